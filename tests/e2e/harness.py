"""Runs the built server in a scratch directory for end-to-end tests.

The binary comes from ORVANTA_BIN; the fake chat-completions server from
tools/fake_llm under ORVANTA_SOURCE_DIR.
"""
import http.client
import json
import os
import secrets
import socket
import subprocess
import tempfile
import threading
import time

import websocket

BIN = os.environ.get("ORVANTA_BIN", "")
SOURCE_DIR = os.environ.get(
    "ORVANTA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


# The server's settings: the test's own values only, never the caller's.
SETTINGS = ("AGENTS_DIR", "SKILLS_DIR", "ROOMS_DIR", "USERS_DIR", "TEAMS_DIR", "ADDR", "DB_PATH",
            "ALLOWED_HOSTS", "MAX_ZIP_BYTES", "MAX_ZIP_ENTRY_BYTES", "MAX_ZIP_ENTRIES",
            "MAX_FILE_BYTES", "HEADER_TIMEOUT", "BODY_TIMEOUT", "IDLE_TIMEOUT", "MAX_CONNECTIONS",
            "LLM_MAX_RETRIES", "LLM_CONNECT_TIMEOUT", "LLM_IDLE_TIMEOUT",
            "WRITE_TIMEOUT", "ORVANTA_TOKEN", "ORVANTA_AUTH")


def wait_for(pred, timeout=10):
    """The first true value of pred(), polled until `timeout` seconds have passed."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("condition not met in %ss" % timeout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class PrivateTmp:
    """A TMPDIR for the server inside a directory of the test's own: an archive
    entry that climbs out of an extraction directory lands beside it, where
    `escaped()` finds it, and is removed with it by `cleanup()`."""

    def __init__(self):
        self.outer = tempfile.TemporaryDirectory(prefix="orvanta-archive-")
        self.path = os.path.join(self.outer.name, "tmp")
        os.mkdir(self.path)

    def beside(self, name):
        """An absolute path in the private directory, outside TMPDIR."""
        return os.path.join(self.outer.name, name)

    def escaped(self):
        """Everything in the private directory but TMPDIR itself."""
        out = []
        for d, dirs, files in os.walk(self.outer.name):
            if d == self.outer.name:
                dirs[:] = [x for x in dirs if x != "tmp"]
            out += [os.path.relpath(os.path.join(d, f), self.outer.name) for f in files]
        return sorted(out)

    def cleanup(self):
        self.outer.cleanup()


class Server:
    """The server process in its own working directory."""

    def __init__(self, workdir=None, env=None, port=None):
        self.tmp = None
        if workdir is None:
            self.tmp = tempfile.TemporaryDirectory(prefix="orvanta-e2e-")
            workdir = self.tmp.name
        self.dir = workdir
        self.port = port or free_port()
        self.env = dict(env or {})
        # Every server has an access token of its own (ORVANTA_TOKEN of `env`
        # when it gives one), which the helpers below send; None with
        # ORVANTA_AUTH=none. Set by start().
        self.token = None
        self._own_token = secrets.token_hex(16)
        self.proc = None
        self._log = []
        self._log_lock = threading.Lock()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, wait=True):
        env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
        env.setdefault("ADDR", "127.0.0.1:%d" % self.port)
        env.update(self.env)
        if env.get("ORVANTA_AUTH") == "none":
            self.token = None
        else:
            self.token = env.setdefault("ORVANTA_TOKEN", self._own_token)
        self.proc = subprocess.Popen([BIN], cwd=self.dir, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        threading.Thread(target=self._read_log, daemon=True).start()
        if wait:
            self.wait_ready()
        return self

    def _read_log(self):
        for raw in self.proc.stderr:
            with self._log_lock:
                self._log.append(raw.decode("utf-8", "replace"))

    def log(self):
        with self._log_lock:
            return "".join(self._log)

    def wait_log(self, needle, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.log():
                return True
            time.sleep(0.05)
        return False

    def wait_ready(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited %s:\n%s" % (self.proc.returncode, self.log()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not listen:\n" + self.log())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc and self.proc.stderr and not self.proc.stderr.closed:
            try:
                self.proc.stderr.close()
            except OSError:
                pass
        if self.tmp:
            self.tmp.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # HTTP ------------------------------------------------------------------
    def auth_headers(self):
        """The header that carries the access token ({} without one)."""
        return {"Authorization": "Bearer " + self.token} if self.token else {}

    def authorize(self, data):
        """Raw request bytes with the access token's header after the request line."""
        if not self.token or b"\r\n" not in data:
            return data
        line, _, rest = data.partition(b"\r\n")
        return line + b"\r\nAuthorization: Bearer " + self.token.encode() + b"\r\n" + rest

    def request(self, method, path, body=None, headers=None, auth=True):
        """Returns (status, headers dict, raw body bytes). With `auth` the
        access token is sent unless `headers` carry an Authorization."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        hdrs = dict(headers or {})
        if auth and not any(k.lower() == "authorization" for k in hdrs):
            hdrs.update(self.auth_headers())
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data

    def raw(self, data, auth=True):
        """Sends raw bytes (with the access token's header when `auth`) and
        returns the raw answer (for paths that clients normalise)."""
        if auth:
            data = self.authorize(data)
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(data)
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                out += chunk
                if b"\r\n\r\n" in out:
                    head, _, rest = out.partition(b"\r\n\r\n")
                    for line in head.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            if len(rest) >= int(line.split(b":")[1]):
                                return out
            return out

    # WebSocket ---------------------------------------------------------------
    def ws_connect(self, target, auth=True, **kwargs):
        """A raw WebSocket to ws://127.0.0.1:port<target>, with the access
        token's header when `auth`; no Origin unless one is given."""
        if "origin" not in kwargs:
            kwargs.setdefault("suppress_origin", True)
        if auth and self.token:
            kwargs["header"] = list(kwargs.get("header", [])) + [
                "Authorization: Bearer " + self.token]
        kwargs.setdefault("timeout", 10)
        return websocket.create_connection("ws://127.0.0.1:%d%s" % (self.port, target), **kwargs)

    def ws(self, room, origin=None, auth=True):
        kwargs = {"origin": origin} if origin is not None else {}
        return Client(self.ws_connect("/ws/%s" % room, auth=auth, **kwargs))


class Client:
    """A WebSocket client that collects the events it receives."""

    def __init__(self, ws):
        self.ws = ws

    def send(self, obj):
        self.ws.send(obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=False))

    def recv_json(self, timeout=10):
        self.ws.settimeout(timeout)
        return json.loads(self.ws.recv())

    def expect(self, pred, timeout=10):
        """Reads events until one satisfies pred; returns it and those skipped."""
        deadline = time.time() + timeout
        seen = []
        while time.time() < deadline:
            ev = self.recv_json(max(0.01, deadline - time.time()))
            if pred(ev):
                return ev, seen
            seen.append(ev)
        raise AssertionError("no matching event; saw %r" % seen)

    def nothing_within(self, seconds):
        self.ws.settimeout(seconds)
        try:
            msg = self.ws.recv()
        except websocket.WebSocketTimeoutException:
            return True
        raise AssertionError("unexpected message %r" % msg)

    def close(self):
        self.ws.close()


def agent_md(name, extra=""):
    return "---\nname: %s\ndescription: %s 的描述\n%s---\n你是 %s。\n" % (name, name, extra, name)


def make_room(server, room, master=None, members=(), team=""):
    lines = ["---", "name: " + room, "type: project"]
    if master:
        lines.append("master: " + master)
    if members:
        lines.append("members:")
        lines += ["  - " + m for m in members]
    if team:
        lines.append("team: " + team)
    lines.append("---")
    write(server.path("rooms", room, "room.md"), "\n".join(lines) + "\n")
    base = server.path("agents", team) if team else server.path("agents")
    for a in ([master] if master else []) + list(members):
        write(os.path.join(base, a, "AGENT.md"), agent_md(a))


class FakeLLM:
    """The scripted fake chat-completions server (tools/fake_llm)."""

    def __init__(self, rules=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="orvanta-fake-")
        self.port_file = os.path.join(self.tmp.name, "port")
        script = os.path.join(self.tmp.name, "script.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump(rules or [], f, ensure_ascii=False)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE_DIR, "tools", "fake_llm", "fake_llm.py"),
             "--port", "0", "--script", script, "--port-file", self.port_file],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not os.path.exists(self.port_file):
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("fake model did not start")
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.port = int(f.read().strip())
        self.base_url = "http://127.0.0.1:%d/v1" % self.port

    def _call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        data = json.dumps(body, ensure_ascii=False).encode() if body is not None else None
        conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        out = resp.read()
        conn.close()
        return json.loads(out) if out else None

    def script(self, rules):
        self._call("POST", "/_script", rules)

    def requests(self):
        return self._call("GET", "/_requests")

    def reset(self):
        self._call("POST", "/_reset")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.tmp.cleanup()


def model_agent_md(name, base_url, description="", extra=""):
    """An AGENT.md whose model is the fake server."""
    return ("---\nname: %s\ndescription: %s\nprovider: openai\nmodel: fake-%s\nbase_url: %s\n%s---\n"
            "你是 %s。\n" % (name, description or name + " 的描述", name, base_url, extra, name))
