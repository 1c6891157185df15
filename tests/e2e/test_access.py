"""The access token: every /api route and the WebSocket upgrade need it, as a
Bearer header or as the cookie that a page opened with ?token= gets; the
static files stay open; ORVANTA_AUTH=none turns it off, never beyond
loopback."""
import glob
import json
import os
import re
import stat
import unittest

import websocket

from harness import SOURCE_DIR, Server, free_port, make_room

UNAUTHORIZED = {"error": "unauthorized"}

# A value for each kind of route parameter.
PARAMS = {"id": "r", "name": "t", "file": "a.md", "agent": "w", "sid": "s1", "group": "1",
          "version": "1"}


def every_route():
    """(method, path) of every route the server registers under /api, read
    from its sources, with sample values for the parameters."""
    routes = set()
    for src in glob.glob(os.path.join(SOURCE_DIR, "src", "api", "*.cc")):
        with open(src, encoding="utf-8") as f:
            text = f.read()
        for method, pattern in re.findall(r'add\("(GET|POST|PUT|DELETE|PATCH)",\s*"(/[^"]*)"', text):
            path = re.sub(r"[:*](\w+)", lambda m: PARAMS.get(m.group(1), "x"), pattern)
            routes.add((method, "/api" + path))
    return sorted(routes)


def status_of(exc):
    return exc.exception.status_code


class AccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server(env={"ORVANTA_GIT_BASE_URL": "file:///nonexistent"})
        make_room(cls.s, "r", master="boss")
        cls.s.start()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_every_route_and_the_upgrade_need_the_token(self):
        routes = every_route()
        self.assertGreater(len(routes), 40)
        wrong = {"Authorization": "Bearer " + self.s.token + "x"}
        for method, path in routes:
            for headers in ({}, wrong, {"Cookie": "orvanta_token_%d=nope" % self.s.port}):
                with self.subTest(method=method, path=path, headers=headers):
                    status, hdrs, body = self.s.request(method, path, headers=headers, auth=False)
                    self.assertEqual(status, 401, body)
                    self.assertEqual(json.loads(body), UNAUTHORIZED)
                    self.assertEqual(hdrs.get("www-authenticate"), "Bearer")
        # Paths that no route takes, and spellings that the router reads as /api.
        for path in ("/api", "/api/", "/api/nothing", "/%61pi/rooms", "/ws/r"):
            with self.subTest(path=path):
                self.assertEqual(self.s.request("GET", path, auth=False)[0], 401)
        # A body is not read before the refusal.
        status, _, body = self.s.request("PUT", "/api/user/profile", body={"content": "x"},
                                         auth=False)
        self.assertEqual((status, json.loads(body)), (401, UNAUTHORIZED))
        with self.assertRaises(websocket.WebSocketBadStatusException) as cm:
            self.s.ws("r", auth=False)
        self.assertEqual(status_of(cm), 401)
        # With the header every route answers as it does without the check.
        for method, path in routes:
            with self.subTest(method=method, path=path):
                self.assertNotEqual(self.s.request(method, path)[0], 401)
        self.assertEqual(self.s.request("GET", "/api/rooms")[0], 200)
        self.s.ws("r").close()
        # Refusals are logged with the peer, a few a second at most.
        for _ in range(30):
            self.s.request("GET", "/api/rooms", auth=False)
        self.assertTrue(self.s.wait_log("http: request without a valid access token from 127.0.0.1:"))
        self.assertLess(self.s.log().count("request without a valid access token"), 15)
        self.assertNotIn(self.s.token, self.s.log().replace("?token=" + self.s.token, ""))

    def test_static_files_stay_open(self):
        for path in ("/", "/index.html", "/assets/x.js", "/apix"):
            with self.subTest(path=path):
                self.assertNotEqual(self.s.request("GET", path, auth=False)[0], 401)

    def test_a_page_opened_with_the_token_gets_the_cookie(self):
        port = self.s.port
        status, hdrs, _ = self.s.request("GET", "/?token=%s&x=1" % self.s.token, auth=False)
        self.assertEqual(status, 302)
        self.assertEqual(hdrs["location"], "/?x=1")
        cookie = hdrs["set-cookie"]
        name_value = cookie.split(";")[0]
        self.assertEqual(name_value, "orvanta_token_%d=%s" % (port, self.s.token))
        attrs = [a.strip() for a in cookie.split(";")[1:]]
        self.assertIn("HttpOnly", attrs)
        self.assertIn("SameSite=Strict", attrs)
        self.assertIn("Path=/", attrs)
        # The cookie carries the token, for the API and the upgrade alike.
        status, _, body = self.s.request("GET", "/api/rooms", headers={"Cookie": name_value},
                                         auth=False)
        self.assertEqual(status, 200, body)
        ws = self.s.ws_connect("/ws/r", auth=False, cookie=name_value)
        ws.close()
        # A wrong token sends the page on without a cookie, and is logged.
        status, hdrs, _ = self.s.request("GET", "/?token=wrong", auth=False)
        self.assertEqual((status, hdrs["location"]), (302, "/"))
        self.assertNotIn("set-cookie", hdrs)
        self.assertTrue(self.s.wait_log("http: a wrong access token from 127.0.0.1:"))
        # An address of another site is never where the page is sent.
        status, hdrs, _ = self.s.request("GET", "//evil.example/?token=" + self.s.token, auth=False)
        self.assertEqual((status, hdrs["location"]), (302, "/"))


class TokenSourceTest(unittest.TestCase):
    def test_a_token_is_made_once_beside_the_database_and_announced(self):
        s = Server(env={"ORVANTA_TOKEN": "", "DB_PATH": "data/x.db"})
        os.makedirs(s.path("data"))
        with s:
            path = s.path("data", ".orvanta-token")
            self.assertTrue(s.wait_log("open http://127.0.0.1:%d/?token=" % s.port))
            with open(path) as f:
                token = f.read().strip()
            self.assertRegex(token, r"^[0-9a-f]{64}$")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            self.assertIn("open http://127.0.0.1:%d/?token=%s\n" % (s.port, token), s.log())
            self.assertEqual(s.request("GET", "/api/rooms")[0], 401)
            s.token = token
            self.assertEqual(s.request("GET", "/api/rooms")[0], 200)
            # A restart keeps it, so that the address stays valid.
            s.proc.kill()
            s.proc.wait()
            s.start()
            with open(path) as f:
                self.assertEqual(f.read().strip(), token)
            s.token = token
            self.assertEqual(s.request("GET", "/api/rooms")[0], 200)

    def test_orvanta_token_is_used_and_a_bad_one_refused(self):
        with Server(env={"ORVANTA_TOKEN": "my-own.token_1"}) as s:
            self.assertTrue(s.wait_log("/?token=my-own.token_1"))
            self.assertEqual(s.request("GET", "/api/rooms")[0], 200)
            self.assertFalse(os.path.exists(s.path(".orvanta-token")))
        s = Server(env={"ORVANTA_TOKEN": "two words"})
        try:
            s.start(wait=False)
            self.assertEqual(s.proc.wait(timeout=10), 1)
            self.assertTrue(s.wait_log("ORVANTA_TOKEN is not a valid access token"))
        finally:
            s.stop()

    def test_auth_none_is_loopback_only(self):
        with Server(env={"ORVANTA_AUTH": "none"}) as s:
            self.assertTrue(s.wait_log("warning: ORVANTA_AUTH=none: the access token is off"))
            self.assertEqual(s.request("GET", "/api/rooms")[0], 200)
            self.assertFalse(os.path.exists(s.path(".orvanta-token")))
        port = free_port()
        s = Server(env={"ORVANTA_AUTH": "none", "ADDR": "0.0.0.0:%d" % port}, port=port)
        try:
            s.start(wait=False)
            self.assertEqual(s.proc.wait(timeout=10), 1)
            self.assertTrue(s.wait_log("refusing to listen on 0.0.0.0:%d beyond the loopback "
                                       "interface with ORVANTA_AUTH=none" % port))
        finally:
            s.stop()


if __name__ == "__main__":
    unittest.main()
