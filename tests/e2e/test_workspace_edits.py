"""One writer for workspace documents: a user's edit over REST keeps the
team's text as a version with its author and reaches every open tab."""
import json
import time
import unittest
from urllib.parse import quote

from harness import FakeLLM, Server, model_agent_md, write

DOC = "# 市场报告\n\n" + "新能源汽车市场持续增长。" * 40


class WorkspaceEditTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([
            {"system_contains": "你是 boss", "last_contains": "写报告", "times": 1,
             "content": "安排如下\n@alice 写市场报告"},
            {"system_contains": "你是 boss", "content": "好的，完成。"},
            {"system_contains": "你是 alice", "content": DOC},
        ])
        self.s = Server()
        base = self.fake.base_url
        write(self.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", base))
        write(self.s.path("agents", "alice", "AGENT.md"), model_agent_md("alice", base))
        write(self.s.path("rooms", "r", "room.md"),
              "---\nname: r\ntype: project\nmaster: boss\nmembers:\n  - alice\n---\n")
        self.s.start()

    def tearDown(self):
        self.s.stop()
        self.fake.stop()

    def test_put_over_a_member_document_keeps_it_and_tells_other_tabs(self):
        tab1 = self.s.ws("r")
        tab2 = self.s.ws("r")
        tab1.send({"type": "set_mode", "mode": "build"})
        tab2.expect(lambda e: e["type"] == "mode_change")
        tab1.send({"type": "user_message", "content": "请写报告"})
        tab2.expect(lambda e: e["type"] == "artifact" and e.get("agent") == "alice", timeout=30)
        tab2.expect(lambda e: e["type"] == "room_status" and e.get("status") == "pending",
                    timeout=30)
        status, _, body = self.s.request("GET", "/api/rooms/r/workspace")
        names = json.loads(body)
        self.assertEqual(len(names), 1, names)
        name = names[0]
        path = "/api/rooms/r/workspace/" + quote(name)

        status, _, body = self.s.request("PUT", path,
                                         {"content": "# 用户改写\n"})
        self.assertEqual(status, 200, body)
        ev, _ = tab2.expect(lambda e: e["type"] == "workspace_file")
        self.assertEqual(ev, {"type": "workspace_file", "room_id": "r", "filename": name,
                              "action": "updated"} | {k: ev[k] for k in ev if k == "seq"})

        status, _, body = self.s.request("GET", path + "/versions")
        versions = json.loads(body)
        self.assertEqual([(v["version"], v["agent"]) for v in versions], [(1, "alice")])
        status, _, body = self.s.request("GET", path + "/versions/1")
        self.assertEqual(json.loads(body)["content"], DOC)

        # The user's text, replaced by a revert, is kept under "user".
        status, _, body = self.s.request("POST", path + "/revert/1")
        self.assertEqual(status, 200, body)
        tab1.expect(lambda e: e["type"] == "workspace_file" and e.get("filename") == name)
        status, _, body = self.s.request("GET", path + "/versions")
        self.assertEqual([(v["version"], v["agent"]) for v in json.loads(body)],
                         [(2, "user"), (1, "alice")])

    def test_a_put_from_a_stale_text_is_refused_with_the_current_text(self):
        path = "/api/rooms/r/workspace/" + quote("草稿.md")
        self.assertEqual(self.s.request("PUT", path, {"content": "第一版"})[0], 200)
        cases = [
            # (base, content, status, file afterwards)
            ("第一版", "我的改动", 200, "我的改动"),
            ("第一版", "过时的改动", 409, "我的改动"),
            (None, "不问就写", 200, "不问就写"),
        ]
        for base, content, want, after in cases:
            body = {"content": content} if base is None else {"content": content, "base": base}
            status, _, answer = self.s.request("PUT", path, body)
            self.assertEqual(status, want, answer)
            if want == 409:
                self.assertEqual(json.loads(answer), {"error": "file changed", "content": "我的改动"})
            self.assertEqual(json.loads(self.s.request("GET", path)[2])["content"], after)
        # A file that does not exist yet holds the empty text.
        new = "/api/rooms/r/workspace/" + quote("新.md")
        self.assertEqual(self.s.request("PUT", new, {"content": "x", "base": "旧"})[0], 409)
        self.assertEqual(self.s.request("PUT", new, {"content": "x", "base": ""})[0], 200)
        self.assertEqual(self.s.request("PUT", path, {"content": "x", "base": 3})[0], 400)


if __name__ == "__main__":
    unittest.main()
