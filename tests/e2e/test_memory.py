"""Memory condensing through the REST endpoint, with the fake model."""
import os
import time
import unittest

from harness import FakeLLM, Server, model_agent_md, wait_for, write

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


class WaitingMemoryUpdatesTest(unittest.TestCase):
    """A model that falls behind on memory updates: the updates that wait are
    merged into one job holding one conversation, and every task still gets
    its update."""

    def setUp(self):
        self.fake = FakeLLM([
            {"last_contains": "总结核心经验", "times": 1, "content": "- 第一条", "delay_ms": 1500},
            {"last_contains": "总结核心经验", "content": "- 后来的"},
            {"content": "好的，我知道了。"},
        ])

    def tearDown(self):
        self.fake.stop()

    def test_updates_that_wait_share_the_newest_conversation(self):
        s = Server()
        write(s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", self.fake.base_url))
        write(s.path("rooms", "r", "room.md"), "---\nname: r\nmaster: boss\n---\n")
        tasks = ["第%d个任务：请整理一下本周的工作记录" % i for i in range(5)]
        with s:
            c = s.ws("r")
            for t in tasks:
                c.send({"type": "user_message", "content": t})
                c.expect(lambda e: e.get("type") == "room_status" and e.get("status") == "pending")

            def updates():
                return [r["body"]["messages"] for r in self.fake.requests()
                        if "总结核心经验" in r["body"]["messages"][-1]["content"]]
            wait_for(lambda: len(updates()) == len(tasks), timeout=15)
            calls = updates()
            for t, msgs in zip(tasks, calls):
                self.assertIn(t, msgs[-1]["content"])
            # The first ran alone; those that waited behind it all carry the
            # conversation of the last request.
            for msgs in calls[1:]:
                self.assertIn(tasks[-1], "".join(m["content"] for m in msgs[:-1]))
            c.close()


if __name__ == "__main__":
    unittest.main()
