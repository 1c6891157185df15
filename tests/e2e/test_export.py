"""GET /api/rooms/:id/export: the room as a ZIP of room.md, the workspace,
the transcript and the token usage."""
import io
import json
import unittest
import zipfile
from urllib.parse import quote

from harness import FakeLLM, Server, model_agent_md, write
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


if __name__ == "__main__":
    unittest.main()
