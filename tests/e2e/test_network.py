"""The server on the network: loopback by default, the Host check against
DNS rebinding, time limits for slow and idle connections, and the bound on
open connections."""
import http.client
import json
import socket
import time
import unittest

import websocket

from harness import Server, free_port


def non_loopback_address():
    """An address of this machine beyond the loopback interface, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet is sent
            addr = s.getsockname()[0]
        except OSError:
            return None
    return None if addr.startswith("127.") else addr


def closed_by_peer(sock, timeout):
    """True when the server closes the connection (or answers and closes)
    within the timeout; the answer is returned as well."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return True, data
            data += chunk
    except socket.timeout:
        return False, data
    except ConnectionResetError:
        return True, data


def get_with_host(server, host, path="/api/rooms"):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.putrequest("GET", path, skip_host=True)
    conn.putheader("Host", host)
    for k, v in server.auth_headers().items():
        conn.putheader(k, v)
    conn.endheaders()
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, body


class AddressTest(unittest.TestCase):
    def test_explicit_address_beyond_loopback_logs_a_warning(self):
        port = free_port()
        with Server(env={"ADDR": "0.0.0.0:%d" % port}, port=port) as s:
            self.assertTrue(s.wait_log("orvanta server starting on 0.0.0.0:%d" % port))
            self.assertTrue(s.wait_log("warning: listening on 0.0.0.0:%d beyond the loopback" % port))
            # Beyond loopback the Host check is off: the operator chose the network.
            self.assertEqual(get_with_host(s, "example.com")[0], 200)

    def test_loopback_address_is_not_reachable_from_the_network(self):
        addr = non_loopback_address()
        if addr is None:
            self.skipTest("no address beyond loopback")
        with Server() as s:
            self.assertNotIn("warning", s.log())
            with self.assertRaises(OSError):
                socket.create_connection((addr, s.port), timeout=2).close()


class HostCheckTest(unittest.TestCase):
    def test_rebinding_hosts_are_refused_while_on_loopback(self):
        with Server(env={"ALLOWED_HOSTS": "box.lan, Other.Example"}) as s:
            p = s.port
            cases = [
                ("localhost:%d" % p, 200), ("127.0.0.1:%d" % p, 200), ("[::1]:%d" % p, 200),
                ("LOCALHOST", 200), ("127.0.0.2", 200), ("app.localhost:%d" % p, 200),
                ("box.lan:%d" % p, 200), ("other.example", 200),
                ("evil.example:%d" % p, 403), ("127.0.0.1.evil.example", 403),
                ("localhost.evil.example", 403), ("192.168.1.10:%d" % p, 403),
                ("box.lan.evil", 403), ("localhost:80x", 403),
            ]
            for host, want in cases:
                with self.subTest(host=host):
                    status, body = get_with_host(s, host)
                    self.assertEqual(status, want, body)
                    if want == 403:
                        self.assertEqual(json.loads(body), {"error": "forbidden host"})
            # Static files and the WebSocket are guarded too.
            self.assertEqual(get_with_host(s, "evil.example", "/index.html")[0], 403)
            with self.assertRaises(websocket.WebSocketBadStatusException) as ctx:
                websocket.create_connection("ws://127.0.0.1:%d/ws/r" % p, timeout=5,
                                            host="evil.example:%d" % p, suppress_origin=True)
            self.assertEqual(ctx.exception.status_code, 403)


class TimeLimitTest(unittest.TestCase):
    def test_silent_slow_and_idle_connections_are_closed(self):
        with Server(env={"HEADER_TIMEOUT": "1", "BODY_TIMEOUT": "1", "IDLE_TIMEOUT": "1"}) as s:
            # A connection that sends nothing is closed without an answer.
            with socket.create_connection(("127.0.0.1", s.port)) as c:
                started = time.time()
                closed, data = closed_by_peer(c, 5)
                self.assertTrue(closed)
                self.assertEqual(data, b"")
                self.assertLess(time.time() - started, 4)
            # A header that never ends, and a body that never comes: 408.
            for partial in (b"GET /api/rooms HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                            b"PUT /api/user/profile HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"):
                with socket.create_connection(("127.0.0.1", s.port)) as c:
                    c.sendall(s.authorize(partial))
                    closed, data = closed_by_peer(c, 5)
                    self.assertTrue(closed)
                    self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data)
            # A kept-alive connection is served, then closed when idle.
            with socket.create_connection(("127.0.0.1", s.port)) as c:
                c.sendall(s.authorize(b"GET /api/rooms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                closed, data = closed_by_peer(c, 5)
                self.assertTrue(closed)
                self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data)
            self.assertNotIn("accept error", s.log())

    def test_a_client_is_served_while_300_idle_connections_are_open(self):
        with Server() as s:
            idle = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(300)]
            try:
                for _ in range(5):
                    self.assertEqual(s.request("GET", "/api/rooms")[0], 200)
            finally:
                for c in idle:
                    c.close()
            self.assertNotIn("accept error", s.log())

    def test_connections_past_the_limit_are_answered_503(self):
        with Server(env={"MAX_CONNECTIONS": "20"}) as s:
            idle = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(20)]
            try:
                # The listener counts a connection once its thread runs.
                deadline = time.time() + 5
                answer = b""
                while time.time() < deadline:
                    with socket.create_connection(("127.0.0.1", s.port)) as extra:
                        extra.sendall(s.authorize(b"GET /api/rooms HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                  b"Connection: close\r\n\r\n"))
                        _, answer = closed_by_peer(extra, 5)
                    if answer.startswith(b"HTTP/1.1 503 "):
                        break
                self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer)
                self.assertTrue(s.wait_log("http: 20 connections open, the limit"))
            finally:
                for c in idle:
                    c.close()
            # Once they are gone, clients are served again.
            deadline = time.time() + 5
            status = 0
            while time.time() < deadline and status != 200:
                try:
                    status = s.request("GET", "/api/rooms")[0]
                except (OSError, http.client.HTTPException):
                    time.sleep(0.05)
            self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
