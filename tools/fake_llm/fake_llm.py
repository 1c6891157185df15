#!/usr/bin/env python3
"""A scripted stand-in for an OpenAI-compatible chat-completions service.

POST <anything>/chat/completions answers with a server-sent event stream
chosen by the first matching rule of a JSON script (see README.md). Every
request is recorded (the most recent KEEP_REQUESTS, at most KEEP_BYTES of
bodies); GET /_requests lists them, POST /_script replaces the rules,
POST /_reset forgets the recorded requests.

Usage:
  fake_llm.py --port 0 --script rules.json --port-file F --requests-file R
"""

import argparse
import collections
import json
import os
import socket
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_FRAGMENT_CHARS = 4
# The window of recorded requests: a long run keeps only the latest.
KEEP_REQUESTS = 1000
KEEP_BYTES = 64 << 20


class State:
    """Rules and recorded requests, shared by all handler threads."""

    def __init__(self, rules, requests_file):
        self.lock = threading.Lock()  # guards rules, uses, requests, kept_bytes, counter
        self.rules = []
        self.uses = []
        self.requests = collections.deque()  # (entry, body size), oldest first
        self.kept_bytes = 0
        self.counter = 0
        self.connections = 0  # connections that carried a completion request
        self.completions = 0  # completion requests since the start
        self.requests_file = requests_file
        self.set_rules(rules)

    def set_rules(self, rules):
        if isinstance(rules, dict):
            rules = rules.get("rules", [])
        if not isinstance(rules, list):
            raise ValueError("script must be a list of rules or {\"rules\": [...]}")
        for r in rules:
            if not isinstance(r, dict):
                raise ValueError("every rule must be an object")
        with self.lock:
            self.rules = rules
            self.uses = [0] * len(rules)

    def record(self, entry, size):
        with self.lock:
            self.completions += 1
            self.requests.append((entry, size))
            self.kept_bytes += size
            while len(self.requests) > KEEP_REQUESTS or (
                    self.kept_bytes > KEEP_BYTES and len(self.requests) > 1):
                self.kept_bytes -= self.requests.popleft()[1]
            snapshot = [e for e, _ in self.requests] if self.requests_file else None
        if snapshot is not None:
            write_atomic(self.requests_file, json.dumps(snapshot, ensure_ascii=False, indent=1))

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.kept_bytes = 0
        if self.requests_file:
            write_atomic(self.requests_file, "[]")

    def recorded(self):
        with self.lock:
            return [e for e, _ in self.requests]

    def count_connection(self):
        with self.lock:
            self.connections += 1

    def stats(self):
        with self.lock:
            return {"connections": self.connections, "requests": self.completions}

    def next_id(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def pick(self, body):
        """The first rule that matches the request and is not used up."""
        with self.lock:
            for i, rule in enumerate(self.rules):
                times = rule.get("times")
                if times is not None and self.uses[i] >= times:
                    continue
                if matches(rule, body):
                    self.uses[i] += 1
                    return rule
        return None


def write_atomic(path, text):
    tmp = "%s.tmp.%d.%d" % (path, os.getpid(), threading.get_ident())
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def text_of(content):
    if content is None:
        return ""
    if isinstance(content, str):
        return content
    return json.dumps(content, ensure_ascii=False)


def matches(rule, body):
    messages = body.get("messages") or []
    if not isinstance(messages, list):
        messages = []
    last = messages[-1] if messages and isinstance(messages[-1], dict) else {}
    if "last_contains" in rule and rule["last_contains"] not in text_of(last.get("content")):
        return False
    if "last_role" in rule and rule["last_role"] != last.get("role"):
        return False
    if "model" in rule and rule["model"] != body.get("model"):
        return False
    if "system_contains" in rule:
        system = "\n".join(text_of(m.get("content")) for m in messages
                           if isinstance(m, dict) and m.get("role") == "system")
        if rule["system_contains"] not in system:
            return False
    return True


def split(text, n):
    n = max(1, int(n))
    return [text[i:i + n] for i in range(0, len(text), n)]


def estimate_tokens(text):
    return (len(text) + 3) // 4


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake_llm/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("fake_llm: " + (fmt % args) + "\n")

    # ---- plumbing -------------------------------------------------------

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_json(self, status, value):
        data = (json.dumps(value, ensure_ascii=False) + "\n").encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def write_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def send_event(self, payload):
        if not isinstance(payload, str):
            payload = json.dumps(payload, ensure_ascii=False, separators=(",", ":"))
        self.write_chunk(("data: %s\n\n" % payload).encode("utf-8"))

    def stall(self, ms, comment_every_ms=None):
        """Sends nothing for ms milliseconds, or only SSE comments every comment_every_ms."""
        end = time.time() + ms / 1000.0
        while True:
            left = end - time.time()
            if left <= 0:
                return
            if not comment_every_ms:
                time.sleep(left)
                return
            time.sleep(min(left, comment_every_ms / 1000.0))
            if time.time() < end:
                self.write_chunk(b": keep-alive\n\n")

    def break_connection(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # ---- routes ---------------------------------------------------------

    def do_GET(self):
        if self.path.split("?")[0] == "/_requests":
            self.send_json(200, self.server.state.recorded())
        elif self.path.split("?")[0] == "/_stats":
            self.send_json(200, self.server.state.stats())
        elif self.path.split("?")[0] == "/_health":
            self.send_json(200, {"status": "ok"})
        else:
            self.send_json(404, {"error": {"message": "not found", "type": "invalid_request_error"}})

    def do_POST(self):
        raw = self.read_body()
        path = self.path.split("?")[0]
        if path == "/_script":
            try:
                self.server.state.set_rules(json.loads(raw.decode("utf-8") or "[]"))
            except (ValueError, UnicodeDecodeError) as e:
                self.send_json(400, {"error": {"message": str(e)}})
                return
            self.send_json(200, {"status": "ok"})
            return
        if path == "/_reset":
            self.server.state.reset()
            self.send_json(200, {"status": "ok"})
            return
        if not path.endswith("/chat/completions"):
            self.send_json(404, {"error": {"message": "not found", "type": "invalid_request_error"}})
            return
        try:
            body = json.loads(raw.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            body = raw.decode("utf-8", "replace")
        headers = {k.lower(): v for k, v in self.headers.items()}
        if not getattr(self, "counted", False):
            self.counted = True  # one handler per connection
            self.server.state.count_connection()
        self.server.state.record({"path": self.path, "headers": headers, "body": body},
                                 len(raw))
        if not isinstance(body, dict):
            self.send_json(400, {"error": {"message": "request body is not a JSON object",
                                           "type": "invalid_request_error"}})
            return
        rule = self.server.state.pick(body) or {"content": "ok"}
        if rule.get("header_delay_ms"):
            time.sleep(rule["header_delay_ms"] / 1000.0)
        if rule.get("close_before_status"):
            self.break_connection()
            return
        if rule.get("raw") is not None:
            self.send_raw(rule["raw"])
        elif rule.get("status"):
            self.send_error_status(rule)
        else:
            self.stream(rule, body)

    def send_raw(self, pieces):
        """Sends the pieces as they stand (status line, headers and body),
        each flushed on its own, then closes the connection."""
        try:
            for piece in pieces:
                if isinstance(piece, dict) and "gzip" in piece:
                    z = zlib.compressobj(wbits=31)
                    data = z.compress(piece["gzip"].encode("utf-8")) + z.flush()
                elif isinstance(piece, dict) and "deflate" in piece:
                    data = zlib.compress(piece["deflate"].encode("utf-8"))
                elif isinstance(piece, dict):
                    data = b""
                else:
                    data = str(piece).encode("utf-8")
                self.wfile.write(data)
                self.wfile.flush()
                if isinstance(piece, dict) and piece.get("pause_ms"):
                    time.sleep(piece["pause_ms"] / 1000.0)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.break_connection()

    def send_error_status(self, rule):
        status = int(rule["status"])
        message = rule.get("error_message", "fake error %d" % status)
        value = {"error": {"message": message, "type": "fake_error",
                           "code": rule.get("error_code", status)}}
        data = (json.dumps(value, ensure_ascii=False) + "\n").encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        if rule.get("retry_after") is not None:
            self.send_header("Retry-After", str(rule["retry_after"]))
        self.end_headers()
        self.wfile.write(data)

    def stream(self, rule, body):
        model = body.get("model", "")
        include_usage = bool((body.get("stream_options") or {}).get("include_usage"))
        chunk_id = "chatcmpl-fake-%d" % self.server.state.next_id()
        created = int(time.time())
        n = rule.get("fragment_chars", DEFAULT_FRAGMENT_CHARS)

        def chunk(delta, finish=None):
            c = {"id": chunk_id, "object": "chat.completion.chunk", "created": created,
                 "model": model,
                 "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
            if include_usage:
                c["usage"] = None
            return c

        # Every fragment (reasoning, content, tool-call piece, raw chunk) is one event.
        events = []
        reasoning_field = rule.get("reasoning_field", "reasoning_content")
        if "reasoning_fragments" in rule:
            reasoning = list(rule["reasoning_fragments"])
        else:
            reasoning = split(rule.get("reasoning", ""), n)
        for f in reasoning:
            events.append(chunk({reasoning_field: f}))
        if "fragments" in rule:
            fragments = list(rule["fragments"])
        else:
            fragments = split(rule.get("content", ""), n)
        content = "".join(fragments)
        for f in fragments:
            events.append(chunk({"content": f}))
        calls = rule.get("tool_calls") or []
        for pos, call in enumerate(calls):
            index = call.get("index", pos)
            args = call.get("arguments", "")
            if not isinstance(args, str):
                args = json.dumps(args, ensure_ascii=False)
            pieces = call.get("argument_pieces")
            if pieces is None:
                pieces = split(args, n)
            events.append(chunk({"content": None, "tool_calls": [{
                "index": index, "id": call.get("id", "call_%d" % pos),
                "type": call.get("type", "function"),
                "function": {"name": call.get("name", ""), "arguments": ""}}]}))
            for p in pieces:
                events.append(chunk({"content": None, "tool_calls": [{
                    "index": index, "function": {"arguments": p}}]}))
        for raw in rule.get("chunks") or []:
            events.append(raw)

        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()

        delay = rule.get("delay_ms", 0) / 1000.0
        break_after = rule.get("break_after")
        stall_after = rule.get("stall_after")
        try:
            if rule.get("stall_before_ms"):
                self.stall(rule["stall_before_ms"], rule.get("comment_every_ms"))
            self.send_event(chunk({"role": "assistant", "content": ""}))
            for i, ev in enumerate(events):
                if break_after is not None and i >= break_after:
                    self.break_connection()
                    return
                if stall_after is not None and i == stall_after:
                    self.stall(rule.get("stall_ms", 0), rule.get("comment_every_ms"))
                if delay > 0:
                    time.sleep(delay)
                self.send_event(ev)
            if break_after is not None and break_after <= len(events):
                self.break_connection()
                return
            self.send_event(chunk({}, rule.get("finish_reason") or ("tool_calls" if calls else "stop")))
            usage = rule.get("usage", "default")
            if usage == "default":
                prompt = sum(estimate_tokens(text_of(m.get("content")))
                             for m in body.get("messages") or [] if isinstance(m, dict))
                completion = max(1, estimate_tokens(content))
                usage = {"prompt": prompt, "completion": completion,
                         "total": prompt + completion}
            if include_usage and usage is not None:
                wire = {"prompt_tokens": usage.get("prompt", 0),
                        "completion_tokens": usage.get("completion", 0),
                        "total_tokens": usage.get("total", 0)}
                if "reasoning" in usage:
                    wire["completion_tokens_details"] = {"reasoning_tokens": usage["reasoning"]}
                if "cached" in usage:
                    wire["prompt_tokens_details"] = {"cached_tokens": usage["cached"]}
                if "cache_hit" in usage:
                    wire["prompt_cache_hit_tokens"] = usage["cache_hit"]
                self.send_event({
                    "id": chunk_id, "object": "chat.completion.chunk", "created": created,
                    "model": model, "choices": [], "usage": wire})
            self.send_event("[DONE]")
            self.write_chunk(b"")
            if rule.get("close_after_reply"):
                # Gone while idle, without "Connection: close": the client
                # finds out when it next uses the connection.
                time.sleep(0.05)
                self.break_connection()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # many clients connect at once in concurrency tests

    def handle_error(self, request, client_address):
        # A client that hangs up after "[DONE]" is normal, not worth a traceback.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--script", help="JSON file with the rules")
    ap.add_argument("--port-file", help="write the port number to this file")
    ap.add_argument("--requests-file", help="keep the recorded requests in this file")
    ap.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = ap.parse_args()

    rules = []
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            rules = json.load(f)
    server = Server((args.host, args.port), Handler)
    server.state = State(rules, args.requests_file)
    server.verbose = args.verbose
    if args.requests_file:
        write_atomic(args.requests_file, "[]")
    port = server.server_address[1]
    if args.port_file:
        write_atomic(args.port_file, "%d\n" % port)
    print("fake_llm listening on %s:%d" % (args.host, port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
