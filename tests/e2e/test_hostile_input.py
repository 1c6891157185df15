"""Hostile input against the built server: deeply nested bodies, archive
bombs, oversize files, alias bombs in definition files, kill -9 during
writes, and direct conversations that would outgrow the model's context."""
import io
import json
import os
import random
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

import websocket

from harness import FakeLLM, Server, make_room, model_agent_md, write
from test_agents import multipart


# The peak a refused input may cost; a sanitizer build keeps shadow memory
# and freed blocks in quarantine besides.
RSS_BOUND_MB = 300 if os.environ.get("ORVANTA_SANITIZE") else 150


def peak_rss_mb(server):
    """The server's peak resident set size (VmHWM) in MiB."""
    with open("/proc/%d/status" % server.proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def error_of(raw):
    return json.loads(raw)


class NestedBodyTest(unittest.TestCase):
    """Every body is decoded with a nesting limit: 400 {"message"}, and the
    server lives on."""

    ROUTES = [("POST", "/api/rooms"), ("PUT", "/api/rooms/r/team"), ("POST", "/api/agents"),
              ("PUT", "/api/agents/a/files/AGENT.md"), ("PUT", "/api/user/profile"),
              ("PUT", "/api/user/config"), ("PUT", "/api/rooms/r/workspace/a.md"),
              ("POST", "/api/rooms/r/schedules"), ("PUT", "/api/teams/t/knowledge/k.md")]

    def test_deep_bodies_are_refused_on_every_route(self):
        with Server() as s:
            make_room(s, "r")
            cases = {
                "arrays 10 000 deep (20 KB)": "[" * 10000 + "]" * 10000,
                "objects 100 000 deep (700 KB)": '{"a":' * 100000 + "1" + "}" * 100000,
                "a deep value under a known key": '{"content":' + "[" * 5000 + "]" * 5000 + "}",
            }
            for name, body in cases.items():
                for method, path in self.ROUTES:
                    with self.subTest(case=name, route=path):
                        status, _, raw = s.request(method, path, body,
                                                   {"Content-Type": "application/json"})
                        self.assertEqual(status, 400, raw)
                        answer = error_of(raw)
                        self.assertIn("nesting", answer.get("message", answer.get("error")))
            # 64 levels are still a body (the shape is then the route's business).
            status, _, _ = s.request("PUT", "/api/user/profile",
                                     '{"x":' + "[" * 63 + "]" * 63 + ',"content":"ok"}',
                                     {"Content-Type": "application/json"})
            self.assertEqual(status, 200)
            # A deep WebSocket message is dropped; the server keeps serving.
            ws = s.ws("r")
            ws.send("[" * 100000 + "]" * 100000)
            ws.close()
            self.assertEqual(s.request("GET", "/api/rooms")[0], 200)
            self.assertIsNone(s.proc.poll())


class ArchiveLimitsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="orvanta-e2e-tmp-")
        self.s = Server(env={"TMPDIR": self.tmp.name, "MAX_ZIP_BYTES": str(1 << 20),
                             "MAX_ZIP_ENTRY_BYTES": str(256 << 10), "MAX_ZIP_ENTRIES": "50"})
        self.s.start()

    def tearDown(self):
        self.s.stop()
        self.tmp.cleanup()

    def upload(self, route, filename, data):
        body, headers = multipart({}, {"file": (filename, data)})
        return self.s.request("POST", route, body, headers)

    def test_bounds_stop_extraction_on_both_routes(self):
        skill = ("bomb/SKILL.md", "---\nname: bomb\ndescription: x\n---\n")
        cases = [
            ("one entry past the entry bound", [("bomb/big.bin", b"\0" * (300 << 10))],
             "larger than 262144 bytes"),
            ("entries past the total bound", [("bomb/%d.bin" % i, b"\0" * (200 << 10))
                                             for i in range(6)], "more than 1048576 bytes"),
            ("more entries than allowed", [("bomb/%d.txt" % i, b"x") for i in range(60)],
             "more than 50"),
        ]
        for name, entries, text in cases:
            archive = zip_bytes([skill] + entries)
            for route in ("/api/hub/install-zip", "/api/skills/install-zip"):
                with self.subTest(case=name, route=route):
                    status, _, raw = self.upload(route, "bomb.zip", archive)
                    self.assertEqual(status, 500, raw)
                    self.assertIn(text, error_of(raw)["error"])
                    self.assertEqual(os.listdir(self.tmp.name), [], "temporary files left")
        self.assertFalse(os.path.exists(self.s.path("agents", "bomb")))
        self.assertFalse(os.path.exists(self.s.path("skills", "bomb")))
        self.assertFalse(os.path.exists(self.s.path("teams", "bomb")))
        # Within the bounds an archive installs.
        status, _, raw = self.upload("/api/skills/install-zip", "ok.zip",
                                     zip_bytes([skill, ("bomb/a.bin", b"\0" * (200 << 10))]))
        self.assertEqual(status, 200, raw)

    def test_default_bounds_refuse_a_small_bomb_without_memory(self):
        s = Server()
        with s:
            # A small archive that would expand to 256 MiB.
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("t/agents/a/AGENT.md", "---\nname: a\n---\n")
                with z.open("t/agents/a/big.bin", "w", force_zip64=True) as f:
                    block = b"\0" * (1 << 20)
                    for _ in range(256):
                        f.write(block)
            archive = buf.getvalue()
            self.assertLess(len(archive), 1 << 20)
            body, headers = multipart({}, {"file": ("t.zip", archive)})
            status, _, raw = s.request("POST", "/api/hub/install-zip", body, headers)
            self.assertEqual(status, 500, raw)
            self.assertIn("larger than 67108864 bytes", error_of(raw)["error"])
            self.assertLess(peak_rss_mb(s), RSS_BOUND_MB)


class FileReadLimitTest(unittest.TestCase):
    def test_file_reads_past_the_bound_answer_413(self):
        s = Server(env={"MAX_FILE_BYTES": "1000"})
        with s:
            make_room(s, "r")
            big, small = "x" * 1001, "x" * 1000
            files = {
                "/api/rooms/r/workspace/%s.md": ("rooms", "r", "workspace"),
                "/api/agents/a/files/%s.md": ("agents", "a"),
                "/api/teams/t/agents/a/files/%s.md": ("agents", "t", "a"),
                "/api/teams/t/knowledge/%s.md": ("agents", "t", "knowledge"),
            }
            for route, where in files.items():
                write(s.path(*where, "big.md"), big)
                write(s.path(*where, "small.md"), small)
                with self.subTest(route=route):
                    status, _, raw = s.request("GET", route % "big")
                    self.assertEqual(status, 413, raw)
                    self.assertEqual(error_of(raw), {"error": "file is larger than 1000 bytes"})
                    status, _, raw = s.request("GET", route % "small")
                    self.assertEqual((status, error_of(raw)["content"]), (200, small))

    def test_a_huge_file_is_refused_without_loading_it(self):
        with Server() as s:
            make_room(s, "r")
            path = s.path("rooms", "r", "workspace", "huge.md")
            os.makedirs(os.path.dirname(path))
            with open(path, "wb") as f:
                f.truncate(1 << 30)  # sparse: 1 GiB that takes no disk
            status, _, raw = s.request("GET", "/api/rooms/r/workspace/huge.md")
            self.assertEqual(status, 413, raw)
            self.assertLess(peak_rss_mb(s), RSS_BOUND_MB)


class DefinitionFileTest(unittest.TestCase):
    def test_alias_bomb_and_oversize_files_are_refused_at_start(self):
        s = Server()
        anchor = "x" * 100000
        bomb = ("---\nname: bomb\nanchor: &a \"%s\"\nskills: [%s]\n---\n你是 bomb。\n"
                % (anchor, ", ".join(["*a"] * 10000)))
        self.assertLess(len(bomb), 300000)
        write(s.path("agents", "bomb", "AGENT.md"), bomb)
        write(s.path("agents", "big", "AGENT.md"),
              "---\nname: big\n---\n" + "字" * (1 << 19))  # 1.5 MiB
        write(s.path("skills", "big", "SKILL.md"),
              "---\nname: big\ndescription: x\n---\n" + "y" * (1 << 20))
        write(s.path("agents", "ok", "AGENT.md"), "---\nname: ok\n---\n你是 ok。\n")
        for room, master in (("bomb-room", "bomb"), ("big-room", "big"), ("ok-room", "ok")):
            write(s.path("rooms", room, "room.md"),
                  "---\nname: %s\ntype: project\nmaster: %s\n---\n" % (room, master))
        with s:
            status, _, raw = s.request("GET", "/api/rooms")
            self.assertEqual([r["name"] for r in json.loads(raw)], ["ok-room"])
            status, _, raw = s.request("GET", "/api/skills")
            self.assertEqual(json.loads(raw), None)
            self.assertLess(peak_rss_mb(s), RSS_BOUND_MB)
            # Binding reloads the room and names the loader's error.
            write(s.path("teams", "t", "team.yaml"), "name: t\nagents:\n  - bomb\n")
            write(s.path("agents", "t", "bomb", "AGENT.md"), bomb)
            status, _, raw = s.request("PUT", "/api/rooms/ok-room/team", {"team": "t"})
            self.assertEqual(status, 500, raw)
            self.assertIn("aliases expand", error_of(raw)["error"])
            self.assertLess(peak_rss_mb(s), RSS_BOUND_MB)


class KillDuringWritesTest(unittest.TestCase):
    """kill -9 while large files are being replaced: every file is whole,
    old or new."""

    def test_every_file_is_old_or_new_after_kill(self):
        size = 8 << 20
        versions = [c * size for c in "abcd"]
        targets = {
            "/api/rooms/r/workspace/doc.md": ("rooms", "r", "workspace", "doc.md"),
            "/api/agents/a/files/SOUL.md": ("agents", "a", "SOUL.md"),
            "/api/teams/t/knowledge/k.md": ("agents", "t", "knowledge", "k.md"),
            "/api/user/profile": ("users", "default", "PROFILE.md"),
        }
        workdir = tempfile.TemporaryDirectory(prefix="orvanta-e2e-kill-")
        valid = {route: set(versions) for route in targets}
        try:
            for round_ in range(6):
                s = Server(workdir=workdir.name)
                if round_ == 0:
                    make_room(s, "r")
                s.start()
                if round_ == 0:
                    # The profile starts as the default text, the rest absent.
                    with open(s.path("users", "default", "PROFILE.md"), encoding="utf-8") as f:
                        valid["/api/user/profile"].add(f.read())
                stop = threading.Event()

                def writer(route, n):
                    i = n
                    while not stop.is_set():
                        try:
                            s.request("PUT", route, {"content": versions[i % len(versions)]})
                        except OSError:
                            return
                        i += 1

                threads = [threading.Thread(target=writer, args=(route, n))
                           for route in targets for n in range(2)]
                for t in threads:
                    t.start()
                time.sleep(0.3 + random.random() * 0.7)
                os.kill(s.proc.pid, signal.SIGKILL)
                s.proc.wait()
                stop.set()
                for t in threads:
                    t.join()
                s.stop()
                for route, parts in targets.items():
                    path = os.path.join(workdir.name, *parts)
                    if not os.path.exists(path):
                        continue
                    with open(path, encoding="utf-8") as f:
                        text = f.read()
                    with self.subTest(round=round_, file=route):
                        self.assertIn(text, valid[route], "cut file: %d bytes" % len(text))
                        self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
        finally:
            workdir.cleanup()


class DirectConversationTest(unittest.TestCase):
    def test_a_long_direct_conversation_is_compressed(self):
        fake = FakeLLM([{"system_contains": "你现在在与用户直接对话", "content": "字" * 30000,
                         "fragment_chars": 10000}])
        try:
            s = Server()
            write(s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", fake.base_url))
            write(s.path("agents", "alice", "AGENT.md"), model_agent_md("alice", fake.base_url))
            write(s.path("rooms", "r", "room.md"),
                  "---\nname: r\ntype: project\nmaster: boss\nmembers:\n  - alice\n---\n")
            with s:
                c = s.ws("r")
                c.send({"type": "set_mode", "mode": "build"})
                for i in range(8):
                    c.send({"type": "user_message",
                            "content": "@alice 你好" if i == 0 else "再说一点吧，第 %d 次" % i})
                    c.expect(lambda e: e["type"] == "agent_message" and e.get("agent") == "alice"
                             and not e.get("streaming"), timeout=20)
                    c.expect(lambda e: e["type"] == "room_status" and e["status"] == "pending")
                reqs = [r["body"]["messages"] for r in fake.requests()]
                self.assertEqual(len(reqs), 8)
                self.assertTrue(all(r[0]["role"] == "system" for r in reqs))
                last = reqs[-1]
                self.assertLessEqual(sum(len(m["content"]) for m in last), 120000)
                self.assertIn("之前有", last[1]["content"])
                self.assertEqual(last[-1], {"role": "user", "content": "再说一点吧，第 7 次"})
                self.assertTrue(s.wait_log("[context]"))
        finally:
            fake.stop()


class LongTitleTest(unittest.TestCase):
    def test_long_and_nul_titles_are_cut_and_saved(self):
        long_title = "很" * 88  # 264 bytes: with ".md" past the 255 the file systems allow
        body = "正文" * 150
        fake = FakeLLM([
            {"last_contains": "长标题", "content": "# %s\n\n%s" % (long_title, body)},
            {"last_contains": "空字符", "content": "# 坏\u0000名字\n\n%s" % body},
        ])
        try:
            s = Server()
            write(s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", fake.base_url))
            write(s.path("rooms", "r", "room.md"), "---\nname: r\ntype: project\nmaster: boss\n---\n")
            with s:
                c = s.ws("r")
                for msg in ("请写一篇长标题的文章", "请写一篇空字符的文章"):
                    c.send({"type": "user_message", "content": msg})
                    art, _ = c.expect(lambda e: e["type"] == "artifact", timeout=20)
                    name = art["filename"]
                    self.assertLessEqual(len(name.encode()), 255)
                    self.assertTrue(name.endswith(".md"))
                    self.assertNotIn("\u0000", name)
                    path = s.path("rooms", "r", "workspace", name)
                    self.assertTrue(os.path.isfile(path), name)
                    c.expect(lambda e: e["type"] == "room_status" and e["status"] == "pending")
                self.assertEqual(sorted(os.listdir(s.path("rooms", "r", "workspace"))),
                                 sorted(["很" * 84 + ".md", "坏名字.md"]))

                # A save that still fails is told, not announced.
                fake.script([{"content": "# 失败\n\n%s" % body}])
                ws_dir = s.path("rooms", "r", "workspace")
                for f in os.listdir(ws_dir):
                    os.remove(os.path.join(ws_dir, f))
                os.rmdir(ws_dir)
                write(ws_dir, "not a directory")
                c.send({"type": "user_message", "content": "再写一篇文章给我看看吧"})
                ev, seen = c.expect(lambda e: e["type"] == "room_status" and e["status"] == "pending",
                                    timeout=20)
                self.assertFalse([e for e in seen if e["type"] in ("artifact", "workspace_file")])
                notices = [e for e in seen if e["type"] == "agent_message" and e.get("role") == "error"]
                self.assertEqual(len(notices), 1, seen)
                self.assertEqual(notices[0]["agent"], "system")
                self.assertIn("保存文档 失败.md 失败", notices[0]["content"])
        finally:
            fake.stop()


if __name__ == "__main__":
    unittest.main()
