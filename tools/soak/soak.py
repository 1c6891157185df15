"""A bounded soak run of the built server against the fake model.

Loopback only. For DURATION seconds: ROOMS rooms, each with a master and a
member on the fake model; per room a client that sends a message, reads the
events to the end of the request and reconnects, now to the master and now
in a direct conversation with the member; readers that poll the REST
endpoints; and one WebSocket client per room that never reads. Every
INTERVAL seconds it prints the server's RSS, open descriptors and threads;
at the end a summary, memory after warm-up against memory at the end. The
server is then ended with SIGTERM, and its exit status and any sanitizer
report (a leak report of an ASan build at its clean exit) are printed.
"""
import argparse
import http.client
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from harness import FakeLLM, Server, model_agent_md, write  # noqa: E402

import websocket  # noqa: E402


def proc_figures(pid):
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, fds, threads


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, key, n=1):
        with self.lock:
            self.values[key] = self.values.get(key, 0) + n

    def snapshot(self):
        with self.lock:
            return dict(self.values)


def conversation_client(server, room, stop, counts):
    """Sends messages and reads each request to its end, reconnecting now and then."""
    i = 0
    while not stop.is_set():
        try:
            ws = server.ws_connect("/ws/%s" % room, timeout=30)
        except OSError:
            counts.add("connect_errors")
            time.sleep(0.5)
            continue
        try:
            for _ in range(random.randint(1, 4)):
                if stop.is_set():
                    break
                i += 1
                text = ("@member 你好，第 %d 次" % i) if i % 3 == 0 else "请写一份简短的计划，第 %d 次" % i
                ws.send(json.dumps({"type": "user_message", "content": text}, ensure_ascii=False))
                busy = False
                deadline = time.time() + 60
                while time.time() < deadline:
                    ev = json.loads(ws.recv())
                    counts.add("events")
                    if ev.get("role") == "error":
                        counts.add("error_events")  # a failed model call, told to the room
                    if ev["type"] == "room_status":
                        if ev.get("status") != "pending":
                            busy = True
                        elif busy:
                            break
                counts.add("requests")
        except (OSError, websocket.WebSocketException, ValueError):
            counts.add("ws_errors")
        finally:
            ws.close()
            counts.add("reconnects")


def reader(server, room, stop, counts):
    paths = ["/api/rooms", "/api/rooms/%s/messages?limit=50" % room, "/api/rooms/%s/workspace" % room,
             "/api/rooms/%s/tasks" % room, "/api/rooms/%s/token-usage" % room, "/api/agents"]
    while not stop.is_set():
        try:
            status, _, _ = server.request("GET", random.choice(paths))
            counts.add("http_%d" % status)
        except (OSError, http.client.HTTPException):
            counts.add("http_errors")
        time.sleep(0.05)


def never_reading_client(server, room, stop):
    """Connects and never reads: the server must bound what it queues for it."""
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", server.port))
            s.sendall(server.authorize((
                "GET /ws/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n" % room).encode()))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        except OSError:
            time.sleep(1)
            continue
        stop.wait(60)
        s.close()


def clean_exit(server, timeout):
    """SIGTERM, then the exit status and the seconds it took (None: killed
    after timeout); waits for the log to be read to its end."""
    started = time.time()
    server.proc.send_signal(signal.SIGTERM)
    try:
        code = server.proc.wait(timeout)
    except subprocess.TimeoutExpired:
        return None, timeout
    took = time.time() - started
    size, stable = -1, 0
    while stable < 5:  # the log thread reaches the end of the pipe
        now = len(server.log())
        stable = stable + 1 if now == size else 0
        size = now
        time.sleep(0.1)
    return code, took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=120)
    ap.add_argument("--rooms", type=int, default=6)
    ap.add_argument("--readers", type=int, default=4)
    ap.add_argument("--interval", type=int, default=10)
    ap.add_argument("--warmup", type=int, default=30)
    ap.add_argument("--exit-timeout", type=int, default=60,
                    help="seconds the server has to exit after SIGTERM (a leak check takes a while)")
    args = ap.parse_args()

    long_doc = "# 计划\n\n" + "这是一段计划的内容。" * 120
    fake = FakeLLM([
        {"system_contains": "你现在在与用户直接对话", "content": "你好！" + "我在。" * 200,
         "fragment_chars": 8},
        {"last_contains": "计划", "content": "好的。\n@member 写计划", "fragment_chars": 4},
        {"last_contains": "写计划", "content": long_doc, "fragment_chars": 16},
        {"content": "完成。", "fragment_chars": 2},
    ])
    server = Server()
    for r in range(args.rooms):
        room = "soak%d" % r
        write(server.path("agents", "master", "AGENT.md"), model_agent_md("master", fake.base_url))
        write(server.path("agents", "member", "AGENT.md"), model_agent_md("member", fake.base_url))
        write(server.path("rooms", room, "room.md"),
              "---\nname: %s\ntype: project\nmaster: master\nmembers:\n  - member\n---\n" % room)
    server.start()
    counts = Counters()
    stop = threading.Event()
    threads = []
    for r in range(args.rooms):
        room = "soak%d" % r
        threads.append(threading.Thread(target=conversation_client, args=(server, room, stop, counts)))
        threads.append(threading.Thread(target=never_reading_client, args=(server, room, stop)))
    for n in range(args.readers):
        threads.append(threading.Thread(target=reader, args=(server, "soak%d" % (n % args.rooms),
                                                              stop, counts)))
    for t in threads:
        t.daemon = True
        t.start()

    print("%6s %8s %6s %8s  %s" % ("time", "rss_mb", "fds", "threads", "counts"), flush=True)
    started = time.time()
    samples = []
    try:
        while time.time() - started < args.duration:
            time.sleep(args.interval)
            if server.proc.poll() is not None:
                print("server exited with %s" % server.proc.returncode)
                print(server.log()[-4000:])
                return 1
            rss, fds, nthreads = proc_figures(server.proc.pid)
            elapsed = int(time.time() - started)
            samples.append((elapsed, rss, fds, nthreads))
            print("%5ds %8d %6d %8d  %s" % (elapsed, rss, fds, nthreads,
                                            json.dumps(counts.snapshot(), sort_keys=True)),
                  flush=True)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=5)
        code, took = (None, 0) if server.proc.poll() is not None else clean_exit(
            server, args.exit_timeout)
        log = server.log()
        server.stop()
        fake.stop()
    after = [s for s in samples if s[0] >= args.warmup] or samples
    if after:
        first, last = after[0], after[-1]
        peak = max(s[1] for s in after)
        print("summary: after %ds warm-up RSS %d MiB, at the end %d MiB (peak %d MiB); "
              "descriptors %d -> %d; threads %d -> %d" % (
                  first[0], first[1], last[1], peak, first[2], last[2], first[3], last[3]))
    if code is None:
        print("exit: none within %ds of SIGTERM (killed)" % args.exit_timeout)
    else:
        print("exit: status %d %.1fs after SIGTERM" % (code, took))
    markers = ("ERROR", "AddressSanitizer", "LeakSanitizer", "runtime error:")
    bad = [l for l in log.splitlines() if any(m in l for m in markers)]
    print("server log lines: %d, errors: %d" % (len(log.splitlines()), len(bad)))
    for line in bad[:20]:
        print("  " + line.rstrip())
    return 0 if code == 0 and not bad else 1


if __name__ == "__main__":
    sys.exit(main())
