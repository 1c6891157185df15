"""The server never writes through a symbolic link it did not make: links
planted in a workspace, a room directory, an agent directory and a history
file make the save fail visibly, nothing outside the data directories is
written, and the listings leave the links out."""
import json
import os
import time
import unittest

from harness import FakeLLM, Server, model_agent_md, write
from test_conversation import collect_until_pending


class LinksTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM()
        self.fake.script([{"content": "好的，收到。"}])

    def tearDown(self):
        self.fake.stop()

    def test_no_save_goes_through_a_planted_link(self):
        s = Server()
        outside = s.path("outside")
        target = os.path.join(outside, "target.md")
        write(target, "untouched")
        base = self.fake.base_url
        write(s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", base, "负责规划"))
        write(s.path("rooms", "lab", "room.md"),
              "---\nname: lab\ntype: project\nmaster: boss\n---\n")
        os.makedirs(s.path("rooms", "lab", "workspace"))
        os.makedirs(s.path("rooms", "lab", "history"))
        links = {
            s.path("rooms", "lab", "workspace", "doc.md"): target,  # a workspace file
            s.path("rooms", "lab", "workspace", "sub"): outside,  # a folder in the workspace
            s.path("rooms", "lab", "history", time.strftime("%Y-%m-%d") + ".md"): target,  # history
            s.path("agents", "eve"): outside,  # an agent directory
            s.path("rooms", "evil"): outside,  # a room directory
        }
        write(os.path.join(outside, "AGENT.md"), "---\nname: eve\n---\n你是 eve。\n")
        write(os.path.join(outside, "room.md"), "---\nname: evil\nmaster: boss\n---\n")
        for at, to in links.items():
            os.symlink(to, at)
        before = sorted(os.listdir(outside))
        with s:
            for method, path, body in [
                ("PUT", "/api/rooms/lab/workspace/doc.md", {"content": "PWNED-1"}),
                ("PUT", "/api/rooms/lab/workspace/sub%2Fnew.md", {"content": "PWNED-2"}),
                ("PUT", "/api/agents/eve/files/SOUL.md", {"content": "PWNED-3"}),
                ("PUT", "/api/rooms/evil/workspace/x.md", {"content": "PWNED-4"}),
            ]:
                with self.subTest(path=path):
                    status, _, data = s.request(method, path, body)
                    self.assertGreaterEqual(status, 400, data)
            # The history of a request goes nowhere through the link.
            c = s.ws("lab")
            c.send({"type": "user_message", "content": "你好，请回复"})
            collect_until_pending(c)
            self.assertTrue(s.wait_log("symbolic link refused"), s.log())
            # Reading through a link is refused too, and listings leave links out.
            status, _, _ = s.request("GET", "/api/rooms/lab/workspace/doc.md")
            self.assertGreaterEqual(status, 400)
            status, _, data = s.request("GET", "/api/rooms/lab/workspace")
            self.assertEqual(status, 200)
            self.assertNotIn("doc.md", json.loads(data) or [])
            status, _, data = s.request("GET", "/api/rooms")
            self.assertNotIn("evil", [r["id"] for r in json.loads(data)])
            status, _, data = s.request("GET", "/api/agents")
            self.assertNotIn("eve", [a["name"] for a in json.loads(data) or []])
            # What is no link still saves.
            status, _, data = s.request("PUT", "/api/rooms/lab/workspace/ok.md", {"content": "# ok"})
            self.assertEqual(status, 200, data)
            with open(target) as f:
                self.assertEqual(f.read(), "untouched")
            self.assertEqual(sorted(os.listdir(outside)), before)


if __name__ == "__main__":
    unittest.main()
