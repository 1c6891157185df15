"""Memory condensing through the REST endpoint, with the fake model."""
import os
import time
import unittest

from harness import FakeLLM, Server, model_agent_md, write

SYSTEM = "你是一个记忆压缩助手。将详细记录压缩为核心经验。"


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class SharedMasterCondensingTest(unittest.TestCase):
    def setUp(self):
        # Slow answers, so that two runs would overlap if nothing kept them apart.
        self.fake = FakeLLM([{"system_contains": "记忆压缩助手", "content": "- 一条经验",
                              "fragment_chars": 2, "delay_ms": 150}])

    def tearDown(self):
        self.fake.stop()

    def test_two_rooms_with_one_master_condense_each_month_once(self):
        s = Server()
        write(s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", self.fake.base_url))
        for month in ("2024-01", "2024-02"):
            write(s.path("agents", "boss", "memory", month + ".md"), "- %s 的记录\n" % month)
        for room in ("r1", "r2"):
            write(s.path("rooms", room, "room.md"), "---\nname: %s\nmaster: boss\n---\n" % room)
        mem = s.path("agents", "boss", "memory")
        with s:
            for room in ("r1", "r2"):
                status, _, body = s.request("POST", "/api/rooms/%s/compress-memory" % room)
                self.assertEqual((status, body), (200, b'{"status":"compressing"}\n'))
            deadline = time.time() + 20
            while time.time() < deadline and not (
                    os.path.exists(os.path.join(mem, "archive", "2024-01.md")) and
                    os.path.exists(os.path.join(mem, "archive", "2024-02.md"))):
                time.sleep(0.05)
            core = read_text(os.path.join(mem, "core.md"))
            for month in ("2024-01", "2024-02"):
                self.assertEqual(core.count("## %s 经验摘要" % month), 1, core)
            calls = [r for r in self.fake.requests()
                     if r["body"]["messages"][0]["content"] == SYSTEM]
            self.assertEqual(len(calls), 2, "one model call per month in all")
            self.assertEqual(sorted(os.listdir(mem)), ["archive", "core.md"])


if __name__ == "__main__":
    unittest.main()
