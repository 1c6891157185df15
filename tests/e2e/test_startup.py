"""Start-up, data directories, default user files, static files and /api 404."""
import json
import os
import socket
import time
import unittest
from urllib.parse import quote

from harness import Server, wait_for, write

# A sanitizer build keeps shadow memory and a quarantine of freed blocks
# (of every large document the index took).
SANITIZER_SLACK_MB = 600 if os.environ.get("ORVANTA_SANITIZE") else 0

DEFAULT_USER_MD = ("---\nname: 用户\ndescription: \nprovider: deepseek\nmodel: deepseek-chat\n"
                   "api_key_env: DEEPSEEK_API_KEY\navatar_color: \"#5865F2\"\n---\n")
DEFAULT_PROFILE_MD = ("# 我的简介\n\n## 我是谁\n（介绍你的身份、职业背景）\n\n## 工作风格\n"
                      "- 喜欢的沟通方式\n- 重视的点\n- 不喜欢的内容\n")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class StartupTest(unittest.TestCase):
    def test_first_start_creates_directories_store_and_default_user(self):
        with Server() as s:
            for d in ("agents", "skills", "rooms", "users", "teams"):
                self.assertTrue(os.path.isdir(s.path(d)), d)
            self.assertTrue(os.path.isfile(s.path("data.db")))
            user_md = read_bytes(s.path("users", "default", "USER.md"))
            profile_md = read_bytes(s.path("users", "default", "PROFILE.md"))
            self.assertEqual(user_md, DEFAULT_USER_MD.encode())
            self.assertEqual(len(user_md), 129)
            self.assertEqual(profile_md, DEFAULT_PROFILE_MD.encode())
            self.assertEqual(len(profile_md), 146)
            self.assertTrue(s.wait_log("orvanta server starting on 127.0.0.1:%d" % s.port))
            self.assertRegex(s.log(), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d orvanta server starting")

    def test_settings_from_environment(self):
        s = Server()
        s.env = {"AGENTS_DIR": "data/a", "SKILLS_DIR": "data/s", "ROOMS_DIR": "data/r",
                 "USERS_DIR": "data/u", "TEAMS_DIR": "data/t", "DB_PATH": "data/x.db"}
        with s:
            for d in ("a", "s", "r", "u", "t"):
                self.assertTrue(os.path.isdir(s.path("data", d)), d)
            self.assertTrue(os.path.isfile(s.path("data", "x.db")))
            self.assertTrue(os.path.isfile(s.path("data", "u", "default", "USER.md")))
            self.assertFalse(os.path.exists(s.path("agents")))

    def test_empty_addr_means_loopback_port_8080(self):
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", 8080))
            except OSError:
                self.skipTest("port 8080 is in use")
        s = Server(port=8080)
        s.env = {"ADDR": ""}
        with s:
            self.assertTrue(s.wait_log("orvanta server starting on 127.0.0.1:8080"))
            status, _, _ = s.request("GET", "/api/nothing")
            self.assertEqual(status, 404)
            self.assertNotIn("warning", s.log())

    def test_unparsable_user_file_is_left_alone(self):
        s = Server()
        write(s.path("users", "default", "USER.md"), "no frontmatter here\n")
        with s:
            self.assertEqual(read_bytes(s.path("users", "default", "USER.md")),
                             b"no frontmatter here\n")
            self.assertEqual(read_bytes(s.path("users", "default", "PROFILE.md")),
                             DEFAULT_PROFILE_MD.encode())

    def test_valid_user_without_profile_gets_no_default_files(self):
        s = Server()
        user_md = "---\nname: 小明\nprovider: openai\nmodel: m\n---\n"
        write(s.path("users", "default", "USER.md"), user_md)
        for run in range(2):  # the second start sees what the first one left
            with self.subTest(run=run):
                s.start()
                try:
                    status, _, body = s.request("GET", "/api/user")
                    self.assertEqual(status, 200)
                    self.assertEqual(json.loads(body)["name"], "小明")
                    self.assertFalse(json.loads(body)["has_profile"])
                    self.assertFalse(os.path.exists(s.path("users", "default", "PROFILE.md")))
                    self.assertEqual(read_bytes(s.path("users", "default", "USER.md")),
                                     user_md.encode())
                finally:
                    s.proc.kill()
                    s.proc.wait()
        s.stop()

    def test_symlinked_room_directory_is_not_a_room(self):
        s = Server()
        write(s.path("elsewhere", "linked", "room.md"), "---\nname: linked\n---\n")
        write(s.path("rooms", "real", "room.md"), "---\nname: real\n---\n")
        os.symlink(s.path("elsewhere", "linked"), s.path("rooms", "linked"))
        with s:
            rooms = json.loads(s.request("GET", "/api/rooms")[2])
            self.assertEqual([r["id"] for r in rooms], ["real"])

    def test_store_that_cannot_open_is_fatal(self):
        s = Server()
        os.makedirs(s.path("db-is-a-dir"))
        s.env = {"DB_PATH": "db-is-a-dir"}
        s.start(wait=False)
        try:
            self.assertEqual(s.proc.wait(timeout=10), 1)
            s.proc.stderr.close()
        finally:
            s.stop()

    def test_api_404_and_static_files(self):
        s = Server()
        write(s.path("web", "dist", "index.html"), "<html>client</html>")
        write(s.path("web", "dist", "assets", "app.js"), "console.log(1)")
        write(s.path("secret.txt"), "top secret")
        with s:
            status, _, body = s.request("GET", "/api/no/such/route")
            self.assertEqual(status, 404)
            status, headers, body = s.request("GET", "/assets/app.js")
            self.assertEqual((status, body), (200, b"console.log(1)"))
            self.assertIn("javascript", headers["content-type"])
            status, _, body = s.request("GET", "/")
            self.assertEqual((status, body), (200, b"<html>client</html>"))
            # Client-side routes get the single-page client; so do paths under
            # /ws that are no room's WebSocket.
            for path in ("/rooms/abc", "/ws", "/ws/a/b"):
                status, _, body = s.request("GET", path)
                self.assertEqual((status, body), (200, b"<html>client</html>"), path)
            for target in (b"/../secret.txt", b"/%2e%2e/secret.txt", b"/assets/../../secret.txt",
                           b"/..%2fsecret.txt", b"/../../../etc/passwd"):
                answer = s.raw(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                self.assertNotIn(b"top secret", answer, target)
                self.assertNotIn(b"root:", answer, target)


def mib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(field)


class StartupIndexingTest(unittest.TestCase):
    """A large workspace written while the server was down: the server
    listens at once, indexes it in the background one file at a time, and
    search says so until it is done."""

    FILES, FILE_KIB = 96, 640

    def test_a_large_workspace_is_indexed_after_listening(self):
        s = Server()
        write(s.path("rooms", "big", "room.md"), "---\nname: big\ntype: project\n---\n")
        line = "长文档里的一行字，写给索引看的。\n"
        for i in range(self.FILES):
            text = ("第%d号文件 " % i) + line * (self.FILE_KIB * 1024 // len(line.encode()))
            write(s.path("rooms", "big", "workspace", "doc%03d.md" % i), text)
        start = time.time()
        with s:
            listening = time.time() - start
            status, _, body = s.request("GET", "/api/search?q=" + quote("第95号文件"))
            self.assertEqual(status, 200, body)
            during = json.loads(body)
            self.assertTrue(wait_for(lambda: "[search] workspace index complete" in s.log(),
                                     timeout=60))
            indexed = time.time() - start
            peak = mib(s.proc.pid, "VmHWM")
            status, _, body = s.request("GET", "/api/search?q=" + quote("第95号文件"))
            after = json.loads(body)
            print("%d MiB workspace: listening after %.2f s, indexed after %.2f s, peak RSS %.0f MiB"
                  % (self.FILES * self.FILE_KIB // 1024, listening, indexed, peak))
            self.assertLess(listening, indexed)
            self.assertTrue(during.get("indexing") or during["hits"], during)
            self.assertNotIn("indexing", after)
            self.assertEqual([h["filename"] for h in after["hits"]], ["doc095.md"])
            self.assertLess(peak, 60 + SANITIZER_SLACK_MB)


if __name__ == "__main__":
    unittest.main()
