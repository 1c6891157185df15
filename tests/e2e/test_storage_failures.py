"""A locked database, a full disk and a read-only rooms directory: every
failed write answers {"error": cause} and is logged, nothing is half done
(no file changed without its version, no room directory left behind, no
history file with a cut entry), and the room hears of a message it could
not keep."""
import contextlib
import json
import os
import sqlite3
import subprocess
import tempfile
import time
import unittest
from urllib.parse import quote

from harness import FakeLLM, Server, model_agent_md, write


def versions(s, room, name):
    status, _, body = s.request("GET", "/api/rooms/%s/workspace/%s/versions" % (room, quote(name)))
    return json.loads(body)


def put(s, room, name, text):
    status, _, body = s.request("PUT", "/api/rooms/%s/workspace/%s" % (room, quote(name, safe="")),
                                {"content": text})
    return status, json.loads(body)


class LockedDatabaseTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([{"content": "好的"}])
        self.s = Server()
        write(self.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", self.fake.base_url))
        write(self.s.path("rooms", "r", "room.md"), "---\nname: r\nmaster: boss\n---\n")
        self.s.start()

    def tearDown(self):
        self.s.stop()
        self.fake.stop()

    @contextlib.contextmanager
    def locked(self):
        """Another process's write transaction on data.db."""
        db = sqlite3.connect(self.s.path("data.db"), isolation_level=None)
        db.execute("BEGIN IMMEDIATE")
        db.execute("CREATE TABLE IF NOT EXISTS other_program (x)")
        try:
            yield
        finally:
            db.execute("ROLLBACK")
            db.close()

    def test_a_write_while_the_database_is_locked(self):
        self.assertEqual(put(self.s, "r", "doc.md", "第一版"), (200, {"status": "ok"}))
        path = self.s.path("rooms", "r", "workspace", "doc.md")
        c = self.s.ws("r")
        with self.locked():
            start = time.time()
            self.assertEqual(put(self.s, "r", "doc.md", "第二版"), (503, {"error": "database busy"}))
            # The room's page hears of it too.
            notice, _ = c.expect(lambda e: e.get("type") == "agent_message" and e.get("role") == "error")
            self.assertIn("文档 doc.md 未保存", notice["content"])
            print("PUT with a locked database: %.2f s" % (time.time() - start))
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), "第一版")
        self.assertTrue(self.s.wait_log("write doc.md failed: database busy"), self.s.log())
        self.assertEqual(versions(self.s, "r", "doc.md"), [])
        self.assertEqual(put(self.s, "r", "doc.md", "第二版"), (200, {"status": "ok"}))
        self.assertEqual([v["version"] for v in versions(self.s, "r", "doc.md")], [1])

    def test_a_message_while_the_database_is_locked(self):
        c = self.s.ws("r")
        with self.locked():
            start = time.time()
            c.send({"type": "user_message", "content": "你好，在吗"})
            ev, _ = c.expect(lambda e: e.get("role") == "error")
            took = time.time() - start
        self.assertEqual(ev["content"], "消息未处理: 无法保存消息: database busy")
        print("notice of a message that could not be kept: %.2f s" % took)
        self.assertLess(took, 6)
        self.assertTrue(self.s.wait_log("用户消息未保存: database busy"), self.s.log())
        self.assertEqual(self.fake.requests(), [], "a message that is not kept is not answered")
        c.close()


def can_mount():
    """Whether a small tmpfs can be mounted here (root, and a machine that lets it)."""
    if os.geteuid() != 0:
        return False
    with tempfile.TemporaryDirectory() as d:
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", d],
                          capture_output=True).returncode != 0:
            return False
        subprocess.run(["umount", d], capture_output=True)
    return True


@unittest.skipUnless(can_mount(), "needs root to mount a small file system")
class FullDiskTest(unittest.TestCase):
    """The rooms directory on a small tmpfs, filled up, then read-only."""

    def setUp(self):
        self.fake = FakeLLM([{"content": "这是一段回答。" * 2000}])
        self.s = Server()
        self.rooms = self.s.path("rooms")
        os.makedirs(self.rooms)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", self.rooms], check=True)
        write(self.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", self.fake.base_url))
        write(self.s.path("rooms", "r", "room.md"), "---\nname: r\nmaster: boss\n---\n")
        self.s.start()
        self.assertEqual(put(self.s, "r", "doc.md", "第一版"), (200, {"status": "ok"}))

    def tearDown(self):
        if self.s.proc and self.s.proc.poll() is None:
            self.s.proc.kill()
            self.s.proc.wait()
        subprocess.run(["umount", "-l", self.rooms])
        self.s.stop()
        self.fake.stop()

    def fill(self):
        with open(os.path.join(self.rooms, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        # The last blocks, a byte at a time.
        with open(os.path.join(self.rooms, "filler2"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0")
            except OSError:
                pass

    def check_refused_writes(self, cause):
        status, body = put(self.s, "r", "doc.md", "第二版")
        self.assertEqual(status, 500, body)
        self.assertIn(cause, body["error"])
        with open(self.s.path("rooms", "r", "workspace", "doc.md"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "第一版")
        self.assertEqual(versions(self.s, "r", "doc.md"), [], "no version without its file")
        self.assertTrue(self.s.wait_log("write doc.md failed: "), self.s.log())

        status, _, body = self.s.request("POST", "/api/rooms", {"name": "c-full"})
        self.assertEqual(status, 500, body)
        self.assertIn(cause, json.loads(body)["error"])
        self.assertFalse(os.path.exists(self.s.path("rooms", "c-full")))
        self.assertTrue(self.s.wait_log("创建房间 c-full 失败"), self.s.log())

    def test_a_full_disk(self):
        self.fill()
        self.check_refused_writes("No space left on device")
        # A conversation: the history file keeps whole entries only, and what
        # it could not keep is logged.
        c = self.s.ws("r")
        c.send({"type": "user_message", "content": "写一段很长的话"})
        c.expect(lambda e: e.get("type") == "room_status" and e.get("status") == "pending",
                 timeout=20)
        c.close()
        self.assertTrue(self.s.wait_log("history entry not written"), self.s.log())
        hist = os.path.join(self.rooms, "r", "history")
        for name in os.listdir(hist):
            with open(os.path.join(hist, name), encoding="utf-8") as f:
                text = f.read()
            for entry in text.split("\n**[")[1:]:
                self.assertTrue(entry.endswith("\n"), "a cut entry: %r" % entry[-80:])

    def test_a_read_only_rooms_directory(self):
        subprocess.run(["mount", "-o", "remount,ro", self.rooms], check=True)
        self.check_refused_writes("Read-only file system")


class LongNameTest(unittest.TestCase):
    def test_names_longer_than_the_file_system_takes(self):
        s = Server()
        write(s.path("rooms", "r", "room.md"), "---\nname: r\n---\n")
        with s:
            status, body = put(s, "r", "a" * 300 + ".md", "x")
            self.assertEqual(status, 400, body)
            status, _, body = s.request("POST", "/api/rooms", {"name": "长" * 100})
            self.assertEqual((status, json.loads(body)), (400, {"error": "invalid room name"}))
            self.assertEqual(sorted(os.listdir(s.path("rooms"))), ["r"])


if __name__ == "__main__":
    unittest.main()
