#!/usr/bin/env python3
"""A small scripted MCP server (stdio, newline-delimited JSON-RPC 2.0) for
tests and as an example. Python 3 standard library only.

    python3 tests/e2e/mcp_server.py [--log FILE] [--starts FILE] [--page-size N]
                                    [--http PORT_FILE]

Tools: echo (text back), add (two numbers), fail (an isError result), slow
(sleeps, ends early when the call is cancelled), junk (prints lines that are
not JSON-RPC on stdout before its answer), big (a long text), rpc_error (a
JSON-RPC error), die (the process exits in the middle of the call), progress
(three progress notifications for the call's token, then "done") and
announce (a tool list change that adds the tool "extra", a log message and
the request "roots/list" to the client; over HTTP on the session's event
stream, which it then ends so that the client resumes it).

--log appends every message received as one JSON line; --starts appends the
process id at every start; --page-size splits tools/list into pages.
It exits when its stdin closes.

For tests of how it is run: --env-file writes its environment (JSON) at
start; --no-init never answers initialize; --ignore-eof ignores SIGTERM and
stays after its stdin closes; --grandchild PID_FILE starts a process in a
session of its own that keeps every descriptor inherited, ignores SIGTERM
and SIGHUP and sleeps 30 s, and writes its id; --group-child PID_FILE the same, but in
this server's process group.

With --http it serves Streamable HTTP on 127.0.0.1 instead (a free port,
written to PORT_FILE): POST /mcp takes one message; requests are answered
with a JSON body, tools/call with an event stream (a log notification, then
the answer); initialize gives a session id that later messages must carry
(unknown ones get 404, or with --session-error 400 the SDK servers' 400);
DELETE /mcp ends the session. GET /mcp opens the session's event stream.
--resources declares resources and serves test://greeting;
--forget-sessions forgets every session at once; --protocol-version makes
initialize answer that version; --slow-first-init S delays the first
initialize answer by S seconds.
"""
import argparse
import json
import os
import queue
import signal
import sys
import threading
import time

TOOLS = [
    {"name": "echo", "description": "Echoes the text back.",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}},
                     "required": ["text"]}},
    {"name": "add", "description": "Adds two numbers.",
     "inputSchema": {"type": "object", "properties": {"a": {"type": "number"},
                                                      "b": {"type": "number"}}}},
    {"name": "fail", "description": "Always fails.",
     "inputSchema": {"type": "object", "properties": {"reason": {"type": "string"}}}},
    {"name": "slow", "description": "Sleeps for a number of seconds.",
     "inputSchema": {"type": "object", "properties": {"seconds": {"type": "number"}}}},
    {"name": "junk", "description": "Prints junk on stdout before answering.",
     "inputSchema": {"type": "object", "properties": {}}},
    {"name": "big", "description": "Returns a long text.",
     "inputSchema": {"type": "object", "properties": {"bytes": {"type": "integer"}}}},
    {"name": "rpc_error", "description": "Answers with a JSON-RPC error."},
    {"name": "die", "description": "Exits in the middle of the call.",
     "inputSchema": {"type": "object", "properties": {}}},
    {"name": "progress", "description": "Reports progress, then answers.",
     "inputSchema": {"type": "object", "properties": {}}},
    {"name": "announce", "description": "Changes the tool list and asks the client something.",
     "inputSchema": {"type": "object", "properties": {}}},
]
EXTRA = {"name": "extra", "description": "Listed after announce.",
         "inputSchema": {"type": "object", "properties": {}}}
announced = False

out_lock = threading.Lock()
cancelled = {}  # request id -> threading.Event
cancelled_lock = threading.Lock()
args = None


class StdoutSink:
    """Messages of the stdio transport: one line each on stdout."""

    def send(self, obj):
        self.raw(json.dumps(obj, ensure_ascii=False) + "\n")

    def raw(self, text):
        with out_lock:
            sys.stdout.write(text)
            sys.stdout.flush()


sink = StdoutSink()


def send(obj):
    current_sink().send(obj)


def send_raw(text):
    current_sink().raw(text)


local = threading.local()


def current_sink():
    return getattr(local, "sink", None) or sink


def log(msg):
    if args.log:
        with open(args.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(msg, ensure_ascii=False) + "\n")


def text_result(text, is_error=False):
    result = {"content": [{"type": "text", "text": text}]}
    if is_error:
        result["isError"] = True
    return result


def call_tool(rid, name, arguments, stop, meta=None):
    global announced
    if name == "progress":
        token = (meta or {}).get("progressToken")
        for i in (1, 2, 3):
            if token is not None:
                send({"jsonrpc": "2.0", "method": "notifications/progress",
                      "params": {"progressToken": token, "progress": i, "total": 3}})
        return text_result("done")
    if name == "announce":
        announced = True
        msgs = [{"jsonrpc": "2.0", "method": "notifications/tools/list_changed"},
                {"jsonrpc": "2.0", "method": "notifications/message",
                 "params": {"level": "info", "data": "announced"}},
                {"jsonrpc": "2.0", "id": "srv-1", "method": "roots/list"}]
        stream = streams.get(getattr(local, "session", None))
        if stream is not None:
            for m in msgs:
                stream.put(m)
            stream.put(None)  # then the stream ends
        else:
            for m in msgs:
                send(m)
        return text_result("announced")
    if name == "echo":
        return text_result("echo: %s" % arguments.get("text", ""))
    if name == "add":
        return {"content": [{"type": "text", "text": "sum"},
                            {"type": "text", "text": str(arguments.get("a", 0) + arguments.get("b", 0))}]}
    if name == "fail":
        return text_result("failed: %s" % arguments.get("reason", "no reason"), is_error=True)
    if name == "slow":
        seconds = float(arguments.get("seconds", 1))
        if stop.wait(seconds):
            return None  # cancelled: no answer
        return text_result("slept %g" % seconds)
    if name == "junk":
        send_raw("this line is not JSON\n")
        send_raw("{\"half\": \n")
        send_raw("\n")
        send({"jsonrpc": "2.0", "method": "notifications/message",
              "params": {"level": "info", "data": "working on junk"}})
        send({"jsonrpc": "2.0", "id": 987654, "result": {}})
        return text_result("after junk")
    if name == "big":
        n = int(arguments.get("bytes", 20000))
        return text_result("x" * n)
    if name == "die":
        sys.stderr.write("mcp_server: dying on purpose\n")
        sys.stderr.flush()
        os._exit(3)
    raise KeyError(name)


def handle_call(rid, params):
    name = params.get("name")
    arguments = params.get("arguments") or {}
    stop = threading.Event()
    with cancelled_lock:
        cancelled[rid] = stop
    try:
        if name == "rpc_error":
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": "backend unavailable"}})
            return
        try:
            result = call_tool(rid, name, arguments, stop, params.get("_meta"))
        except KeyError:
            send({"jsonrpc": "2.0", "id": rid,
                  "error": {"code": -32602, "message": "unknown tool: %s" % name}})
            return
        if result is not None:
            send({"jsonrpc": "2.0", "id": rid, "result": result})
    finally:
        with cancelled_lock:
            cancelled.pop(rid, None)


def handle(msg):
    method = msg.get("method")
    rid = msg.get("id")
    params = msg.get("params") or {}
    if method == "initialize":
        if args.no_init:
            return
        global slow_init_pending
        if slow_init_pending:
            slow_init_pending = False
            time.sleep(args.slow_first_init)
        send({"jsonrpc": "2.0", "id": rid, "result": {
            "protocolVersion": args.protocol_version or params.get("protocolVersion", "2025-06-18"),
            "capabilities": dict({"tools": {"listChanged": False}},
                                 **({"resources": {}} if args.resources else {})),
            "serverInfo": {"name": "orvanta-test-server", "version": "1.0"}}})
    elif method == "tools/list":
        start = int(params.get("cursor") or 0)
        size = args.page_size or len(TOOLS)
        tools = TOOLS + ([EXTRA] if announced else [])
        page = tools[start:start + size]
        result = {"tools": page}
        if start + size < len(tools):
            result["nextCursor"] = str(start + size)
        send({"jsonrpc": "2.0", "id": rid, "result": result})
    elif method == "tools/call":
        if getattr(local, "sink", None):
            handle_call(rid, params)  # HTTP: answered on this request's stream
        else:
            threading.Thread(target=handle_call, args=(rid, params), daemon=True).start()
    elif method == "resources/read" and args.resources:
        if params.get("uri") == "test://greeting":
            send({"jsonrpc": "2.0", "id": rid, "result": {"contents": [
                {"uri": "test://greeting", "mimeType": "text/plain", "text": "hello resource"}]}})
        else:
            send({"jsonrpc": "2.0", "id": rid,
                  "error": {"code": -32002, "message": "Resource not found"}})
    elif method == "ping":
        send({"jsonrpc": "2.0", "id": rid, "result": {}})
    elif method == "notifications/cancelled":
        with cancelled_lock:
            stop = cancelled.get(params.get("requestId"))
        if stop:
            stop.set()
    elif rid is not None:
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "method not found"}})


class SseSink:
    """Messages of one HTTP request: a JSON body, or an event stream once a
    second message or junk has to go out."""

    def __init__(self, handler, stream):
        self.h = handler
        self.stream = stream
        self.started = False
        self.sent = []

    def _start(self):
        if not self.started:
            self.started = True
            self.h.send_response(200)
            self.h.send_header("Content-Type", "text/event-stream")
            self.h.send_header("Cache-Control", "no-cache")
            self.h.end_headers()

    def send(self, obj):
        if not self.stream:
            self.sent.append(obj)
            return
        self.raw_event(json.dumps(obj, ensure_ascii=False))

    def raw(self, text):
        if self.stream:
            self.raw_event(text.strip("\n"))

    def raw_event(self, data):
        self._start()
        payload = "".join("data: %s\n" % line for line in data.split("\n")) + "\n"
        try:
            self.h.wfile.write(payload.encode("utf-8"))
            self.h.wfile.flush()
        except OSError:
            pass


sessions = set()
sessions_lock = threading.Lock()
streams = {}  # session id -> queue of messages for its event stream
slow_init_pending = False


def serve_http(port_file):
    import http.server
    import uuid

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *a):
            pass

        def _reply(self, status, body=None, headers=None):
            data = json.dumps(body).encode() if body is not None else b""
            self.send_response(status)
            if args.gzip and data:
                # Compressed whether asked for or not, as a proxy may do.
                import gzip
                data = gzip.compress(data)
                self.send_header("Content-Encoding", "gzip")
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            if body is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def _session_error(self):
            if args.session_error == 400:
                return self._reply(400, {"jsonrpc": "2.0", "id": None, "error": {
                    "code": -32000, "message": "Bad Request: No valid session ID provided"}})
            return self._reply(404, {"error": "unknown session"})

        def do_GET(self):
            sid = self.headers.get("Mcp-Session-Id")
            log({"http": "GET", "session": sid, "last_event_id": self.headers.get("Last-Event-ID")})
            with sessions_lock:
                known = sid in sessions
            if not known:
                return self._session_error()
            q = queue.Queue()
            streams[sid] = q
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            n = 0
            try:
                self.wfile.write(b"id: %s-0\nretry: 100\ndata: \n\n" % sid.encode())
                self.wfile.flush()
                while True:
                    try:
                        m = q.get(timeout=0.5)
                    except queue.Empty:
                        self.wfile.write(b": ping\n\n")
                        self.wfile.flush()
                        continue
                    if m is None:
                        return
                    n += 1
                    self.wfile.write(("id: %s-%d\ndata: %s\n\n" % (sid, n, json.dumps(m))).encode())
                    self.wfile.flush()
            except OSError:
                pass
            finally:
                if streams.get(sid) is q:
                    del streams[sid]

        def do_DELETE(self):
            sid = self.headers.get("Mcp-Session-Id")
            with sessions_lock:
                sessions.discard(sid)
            log({"http": "DELETE", "session": sid})
            self._reply(200)

        def do_POST(self):
            if self.path != "/mcp":
                return self._reply(404, {"error": "not found"})
            n = int(self.headers.get("Content-Length") or 0)
            try:
                msg = json.loads(self.rfile.read(n))
            except ValueError:
                return self._reply(400, {"error": "bad json"})
            msg_log = dict(msg)
            msg_log["_headers"] = {k.lower(): v for k, v in self.headers.items()
                                   if k.lower() in ("mcp-session-id", "mcp-protocol-version",
                                                    "authorization", "accept",
                                                    "accept-encoding")}
            log(msg_log)
            method = msg.get("method")
            extra = {}
            if method == "initialize":
                sid = uuid.uuid4().hex
                if not args.forget_sessions:
                    with sessions_lock:
                        sessions.add(sid)
                extra["Mcp-Session-Id"] = sid
            else:
                with sessions_lock:
                    known = self.headers.get("Mcp-Session-Id") in sessions
                if not known:
                    return self._session_error()
            local.session = self.headers.get("Mcp-Session-Id")
            if "id" not in msg or method is None:
                if method is not None:
                    handle(msg)  # a notification, e.g. cancelled
                return self._reply(202)
            stream = method == "tools/call"
            out = SseSink(self, stream)
            local.sink = out
            try:
                if stream:
                    out.send({"jsonrpc": "2.0", "method": "notifications/message",
                              "params": {"level": "info", "data": "call %s" % msg.get("params", {}).get("name")}})
                handle(msg)
            finally:
                local.sink = None
            if not stream:
                self._reply(200, out.sent[-1] if out.sent else None, extra)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, port_file)
    server.serve_forever()


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--log")
    p.add_argument("--starts")
    p.add_argument("--page-size", type=int, default=0)
    p.add_argument("--http", metavar="PORT_FILE")
    p.add_argument("--session-error", type=int, default=404)
    p.add_argument("--gzip", action="store_true", help="--http: gzip every JSON answer")
    p.add_argument("--forget-sessions", action="store_true")
    p.add_argument("--resources", action="store_true")
    p.add_argument("--protocol-version")
    p.add_argument("--slow-first-init", type=float, default=0)
    p.add_argument("--env-file")
    p.add_argument("--no-init", action="store_true")
    p.add_argument("--ignore-eof", action="store_true")
    p.add_argument("--grandchild", metavar="PID_FILE")
    p.add_argument("--group-child", metavar="PID_FILE")
    args = p.parse_args()
    global slow_init_pending
    slow_init_pending = args.slow_first_init > 0
    if args.env_file:
        with open(args.env_file, "w") as f:
            json.dump(dict(os.environ), f)
    if args.ignore_eof:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for pid_file, own_session in ((args.grandchild, True), (args.group_child, False)):
        if pid_file:
            import subprocess
            g = subprocess.Popen(
                [sys.executable, "-c", "import signal, time\n"
                 "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                 "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
                 "time.sleep(30)\n"],
                close_fds=False, start_new_session=own_session)
            with open(pid_file, "w") as f:
                f.write("%d\n" % g.pid)
    if args.starts:
        with open(args.starts, "a") as f:
            f.write("%d\n" % os.getpid())
    if args.http:
        serve_http(args.http)
        return
    sys.stderr.write("mcp_server: ready\n")
    sys.stderr.flush()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        log(msg)
        handle(msg)
    while args.ignore_eof:
        time.sleep(60)


if __name__ == "__main__":
    main()
