"""Hostile and slow clients against the built server: readers that never
read, connections that hold slots without doing anything, bodies built to
cost parse time, and WebSocket messages larger than any client sends."""
import json
import os
import socket
import sqlite3
import time
import unittest

import websocket

from harness import Server, make_room, write


def proc_status(pid):
    """(RSS in MiB, threads) of a process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_quiet(pid, timeout=30):
    """Waits until the process has used under 10% of a core for 0.3 s: the
    hostile connections have taken what the kernel would buffer for them."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        before = cpu_seconds(pid)
        time.sleep(0.3)
        if cpu_seconds(pid) - before < 0.03:
            return
    raise AssertionError("the server did not settle")


def connect(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def request_bytes(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()


def closed_within(sock, timeout):
    """Reads (and drops) until the server closes the connection; False when
    it is still open after `timeout` seconds."""
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            sock.settimeout(max(0.01, deadline - time.time()))
            try:
                if not sock.recv(1 << 20):
                    return True
            except socket.timeout:
                return False
    except (ConnectionResetError, BrokenPipeError):
        return True
    return False


def served_within(fn, seconds):
    """Calls fn until it succeeds (no exception, truthy result), for at most
    `seconds`; returns the time it took or None."""
    start = time.time()
    while time.time() - start < seconds:
        try:
            if fn():
                return time.time() - start
        except (OSError, websocket.WebSocketException):
            pass
        time.sleep(0.02)
    return None


BIG = "大文件内容 <&> \"quoted\"\n" * 200_000  # about 5.6 MB, escaped on the way out


class SlowReaderTest(unittest.TestCase):
    def setUp(self):
        self.s = Server(env={"WRITE_TIMEOUT": "2"})
        make_room(self.s, "r1")
        write(self.s.path("rooms", "r1", "workspace", "big.md"), BIG)
        self.s.start()

    def tearDown(self):
        self.s.stop()

    def test_readers_that_never_read_are_closed_and_cost_little(self):
        path = "/api/rooms/r1/workspace/big.md"
        # The answer of the pieces path is the one of the small-file path.
        status, headers, body = self.s.request("GET", path)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"content": BIG})
        self.assertTrue(body.endswith(b"}\n"))
        self.assertIn("\\u003c\\u0026\\u003e", body.decode())

        rss0, threads0 = proc_status(self.s.proc.pid)
        stuck = []
        try:
            for _ in range(200):
                c = connect(self.s.port, rcvbuf=4096)
                c.sendall(self.s.authorize(request_bytes(path)))
                stuck.append(c)
            wait_quiet(self.s.proc.pid)
            # Meanwhile a normal client is served, the big answer included.
            self.assertIsNotNone(served_within(
                lambda: self.s.request("GET", "/api/rooms")[0] == 200, 1.0))
            self.assertEqual(self.s.request("GET", path)[:3:2], (200, body))
            rss1, threads1 = proc_status(self.s.proc.pid)
            # Threads bounded by work, not by the readers; memory by pieces.
            self.assertLess(threads1, threads0 + 40, (threads0, threads1))
            self.assertLess(rss1 - rss0, 200, (rss0, rss1))
            # Each is closed (reset) once its answer made no progress for 2 s.
            deadline = time.time() + 20
            while time.time() < deadline and self.s.log().count("took nothing") < len(stuck):
                time.sleep(0.05)
            self.assertEqual(self.s.log().count("took nothing of its answer for 2s"), len(stuck))
            for c in stuck:
                self.assertTrue(closed_within(c, 5))
        finally:
            for c in stuck:
                c.close()
        self.assertEqual(self.s.request("GET", "/api/rooms")[0], 200)


class HostileConnectionsTest(unittest.TestCase):
    PER_KIND = 100

    def test_a_normal_client_is_served_beside_every_kind_of_hostile_connection(self):
        s = Server(env={"MAX_CONNECTIONS": "200", "WRITE_TIMEOUT": "60"})
        make_room(s, "r1")
        write(s.path("rooms", "r1", "workspace", "big.md"), BIG)
        with s:
            held = []
            try:
                for _ in range(self.PER_KIND):
                    # A header that never ends.
                    c = connect(s.port)
                    c.sendall(s.authorize(b"GET /api/rooms HTTP/1.1\r\nHost: 127.0.0.1\r\n"))
                    held.append(c)
                    # A body that stops after 13 bytes.
                    c = connect(s.port)
                    c.sendall(s.authorize(b"PUT /api/user/profile HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          b"Content-Type: application/json\r\n"
                                          b"Content-Length: 100000\r\n\r\n{\"content\":\"x"))
                    held.append(c)
                    # An idle WebSocket.
                    c = connect(s.port)
                    c.sendall(s.authorize(
                        b"GET /ws/r1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))
                    held.append(c)
                    # A reader that never reads.
                    c = connect(s.port, rcvbuf=4096)
                    c.sendall(s.authorize(request_bytes("/api/rooms/r1/workspace/big.md")))
                    held.append(c)
                wait_quiet(s.proc.pid)
                took = served_within(lambda: s.request("GET", "/api/rooms")[0] == 200, 1.0)
                self.assertIsNotNone(took, s.log()[-2000:])

                def ws_ok():
                    ws = s.ws("r1")
                    ws.send({"type": "stop"})
                    ok = ws.recv_json(timeout=1)["type"] == "room_status"
                    ws.close()
                    return ok
                self.assertIsNotNone(served_within(ws_ok, 1.0), s.log()[-2000:])
                self.assertIn("closed the one idle the longest", s.log())
            finally:
                for c in held:
                    c.close()


class ParseCostTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        make_room(self.s, "r1")
        self.s.start()

    def tearDown(self):
        self.s.stop()

    def body(self, keys):
        fields = {"name": "keys%d" % keys}
        fields.update({"k%06d" % i: i for i in range(keys - 1)})
        return fields

    def test_objects_with_more_than_1000_keys_are_refused(self):
        status, _, data = self.s.request("POST", "/api/agents", self.body(1000))
        self.assertEqual(status, 201, data)
        status, _, data = self.s.request("POST", "/api/agents", self.body(1001))
        self.assertEqual(status, 400)
        self.assertIn("more than 1000 keys", json.loads(data)["message"])
        # A huge object is refused as fast as it is read, nested ones too.
        started = time.time()
        status, _, _ = self.s.request("POST", "/api/agents", self.body(300_000))
        self.assertEqual(status, 400)
        status, _, _ = self.s.request("POST", "/api/agents",
                                      {"name": "n", "x": {"k%d" % i: 1 for i in range(300_000)}})
        self.assertEqual(status, 400)
        self.assertLess(time.time() - started, 10)

    def test_websocket_messages_over_1_mib_are_closed_with_1009(self):
        ws = self.s.ws("r1")
        # At the bound: read and handled.
        ws.send('{"type":"stop","pad":"%s"}' % ("x" * (1024 * 1024 - 40)))
        self.assertEqual(ws.recv_json()["type"], "room_status")
        # Sent in fragments, so that the client has sent it all when the
        # server answers.
        big = "x" * (1024 * 1024 + 1)
        piece = 64 * 1024
        for i in range(0, len(big), piece):
            opcode = websocket.ABNF.OPCODE_TEXT if i == 0 else websocket.ABNF.OPCODE_CONT
            ws.ws.send_frame(websocket.ABNF.create_frame(big[i:i + piece], opcode,
                                                         fin=i + piece >= len(big)))
        frame = ws.ws.recv_data_frame(control_frame=True)[1]
        self.assertEqual(frame.opcode, websocket.ABNF.OPCODE_CLOSE)
        self.assertEqual(int.from_bytes(frame.data[:2], "big"), 1009)
        # Others are unaffected.
        other = self.s.ws("r1")
        other.send({"type": "stop"})
        self.assertEqual(other.recv_json()["type"], "room_status")


class HistoryPageTest(unittest.TestCase):
    def test_a_page_holds_at_most_1000_messages(self):
        with Server() as s:
            make_room(s, "r1")
            with sqlite3.connect(s.path("data.db")) as db:
                db.executemany("INSERT INTO messages (room_id, agent, role, content) "
                               "VALUES ('r1', 'boss', 'assistant', ?)",
                               [("m%d" % i,) for i in range(1100)])
            for limit, count in (("", 200), ("3", 3), ("1000", 1000), ("1001", 1000),
                                 ("2147483647", 1000), ("-1", 200), ("0", 200)):
                query = "?limit=" + limit if limit else ""
                status, _, body = s.request("GET", "/api/rooms/r1/messages" + query)
                self.assertEqual(status, 200)
                self.assertEqual(len(json.loads(body) or []), count, limit)
            # The rest is reached with offset.
            status, _, body = s.request("GET", "/api/rooms/r1/messages?limit=5000&offset=1000")
            self.assertEqual(len(json.loads(body)), 100)


if __name__ == "__main__":
    unittest.main()
