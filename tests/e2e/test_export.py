"""GET /api/rooms/:id/export: the room as a ZIP of room.md, the workspace,
the transcript and the token usage."""
import io
import os
import json
import socket
import sqlite3
import time
import unittest
import zipfile
from urllib.parse import quote

from harness import FakeLLM, Server, model_agent_md, write

# A sanitizer build keeps shadow memory and a quarantine of freed blocks.
SANITIZER_SLACK_MB = 300 if os.environ.get("ORVANTA_SANITIZE") else 0
from test_conversation import collect_until_pending


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([{"content": "这是回答", "usage": {"prompt": 7, "completion": 3, "total": 10}}])
        self.s = Server()
        write(self.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", self.fake.base_url))
        write(self.s.path("rooms", "exp", "room.md"), "---\nname: exp\ntype: project\nmaster: boss\n---\n")
        self.s.start()

    def tearDown(self):
        self.s.stop()
        self.fake.stop()

    def test_export_holds_room_workspace_transcript_and_tokens(self):
        c = self.s.ws("exp")
        c.send({"type": "user_message", "content": "你好"})
        collect_until_pending(c)
        c.close()
        for name, text in (("报告.md", "# 报告\n正文"), ("chapters/第1章.md", "第一章")):
            path = "/api/rooms/exp/workspace/" + quote(name, safe="")
            if "/" in name:
                write(self.s.path("rooms", "exp", "workspace", *name.split("/")), text)
            else:
                status, _, body = self.s.request("PUT", path, {"content": text})
                self.assertEqual(status, 200, body)

        status, headers, body = self.s.request("GET", "/api/rooms/exp/export")
        self.assertEqual(status, 200, body[:200])
        self.assertEqual(headers["content-type"], "application/zip")
        self.assertIn("filename*=UTF-8''exp.zip", headers["content-disposition"])
        z = zipfile.ZipFile(io.BytesIO(body))
        self.assertEqual(sorted(z.namelist()), ["room.md", "token-usage.json", "transcript.md",
                                                "workspace/chapters/第1章.md", "workspace/报告.md"])
        self.assertIn("name: exp", z.read("room.md").decode())
        self.assertEqual(z.read("workspace/报告.md").decode(), "# 报告\n正文")
        transcript = z.read("transcript.md").decode()
        self.assertRegex(transcript, r"## 用户 \(user\) · \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n\n你好\n")
        self.assertIn("## boss (master) · ", transcript)
        self.assertIn("\n这是回答\n", transcript)
        tokens = json.loads(z.read("token-usage.json"))
        status, _, usage = self.s.request("GET", "/api/rooms/exp/token-usage")
        usage = json.loads(usage)
        self.assertEqual(tokens["total_tokens"], usage["total_tokens"])
        self.assertEqual(sum(c["total_tokens"] for c in tokens["calls"]), usage["total_tokens"])
        self.assertGreaterEqual(tokens["by_agent"]["boss"]["total_tokens"], 10)

        status, _, _ = self.s.request("GET", "/api/rooms/nope/export")
        self.assertEqual(status, 404)


def mib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(field)


class LargeExportTest(unittest.TestCase):
    """An export is written while it is sent: the server's memory does not
    grow with the room, and a client that does not read holds one piece."""

    FILES, FILE_MIB, MESSAGES = 24, 2, 2000

    def test_a_large_room_exports_in_bounded_memory(self):
        s = Server()
        write(s.path("rooms", "big", "room.md"), "---\nname: big\ntype: project\n---\n")
        line = ("大房间的工作记录，" * 8 + "\n").encode()
        for i in range(self.FILES):
            path = s.path("rooms", "big", "workspace", "doc%02d.md" % i)
            write(path, "")
            with open(path, "wb") as f:
                f.write(line * (self.FILE_MIB * 1024 * 1024 // len(line)))
        with s:
            db = sqlite3.connect(s.path("data.db"))
            db.executemany("INSERT INTO messages (room_id, agent, role, content) VALUES (?, ?, ?, ?)",
                           [("big", "boss", "master", "第%d条 " % i + "回答" * 4000)
                            for i in range(self.MESSAGES)])
            db.commit()
            db.close()
            pid = s.proc.pid
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # the peak counts from here
            base = mib(pid, "VmRSS")
            start = time.time()
            status, _, body = s.request("GET", "/api/rooms/big/export")
            took = time.time() - start
            self.assertEqual(status, 200, body[:200])
            z = zipfile.ZipFile(io.BytesIO(body))
            self.assertEqual(len(z.namelist()), self.FILES + 3)
            self.assertEqual(z.read("workspace/doc07.md"),
                             line * (self.FILE_MIB * 1024 * 1024 // len(line)))
            transcript = z.read("transcript.md").decode()
            self.assertEqual(transcript.count("\n## boss (master) · "), self.MESSAGES)
            self.assertIn("第1999条 ", transcript)
            peak = mib(pid, "VmHWM") - base
            room = (self.FILES * self.FILE_MIB * 1024 * 1024 + self.MESSAGES * 12000) / 2**20
            print("export of a %.0f MiB room: %.2f s, peak RSS +%.1f MiB" % (room, took, peak))
            self.assertLess(peak, 30 + SANITIZER_SLACK_MB)

            # A client that asks and never reads: the server holds a piece, and
            # other requests are served as usual.
            never = socket.create_connection(("127.0.0.1", s.port))
            never.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            never.sendall(s.authorize(b"GET /api/rooms/big/export HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            self.assertTrue(never.recv(1))
            before = mib(pid, "VmRSS")
            start = time.time()
            status, _, _ = s.request("GET", "/api/rooms")
            self.assertEqual(status, 200)
            self.assertLess(time.time() - start, 0.5)
            self.assertLess(mib(pid, "VmRSS") - base, 30 + SANITIZER_SLACK_MB)
            print("with a never-reading export client: RSS +%.1f MiB" % (before - base))
            never.close()


if __name__ == "__main__":
    unittest.main()
