"""A build-mode request: the master assigns two members, a member calls a skill
tool, replies become documents with versions, a challenger objects, the master
reviews and stops; tasks, history and memory are written."""
import json
import os
import signal
import time
import unittest

from harness import FakeLLM, write
from test_conversation import Team, collect_until_pending, history_text, joined, rows

LONG = "新能源汽车市场在过去五年里增长迅速，渗透率持续提升。" * 12

RULES = [
    # Memory updates first: their prompts end with these requests.
    {"last_contains": "总结核心经验", "content": "- 先调研再写作"},
    {"system_contains": "你是一个团队成员，总结工作经验。", "content": "- 工具结果要核对"},
    # The challenger.
    {"system_contains": "审阅 workspace 中的文档内容", "content": "CHALLENGE: 数据来源不足"},
    # alice: a tool call first, then her document.
    {"system_contains": "你是 alice", "last_role": "user",
     "tool_calls": [{"id": "call_1", "name": "skill_web_search",
                     "arguments": json.dumps({"command": "bash \"$SKILLS_ROOT/web-search/scripts/search.sh\" 新能源 5"},
                                             ensure_ascii=False)}]},
    {"system_contains": "你是 alice", "last_role": "tool", "content": "# 市场调研\n\n" + LONG},
    {"system_contains": "你是 bob", "content": "# 报告正文\n\n" + LONG},
    # The master: review, then the plan.
    {"system_contains": "你是 boss", "last_contains": "请审查结果并决定下一步行动", "content": "很好，本轮完成。"},
    {"system_contains": "你是 boss", "last_contains": "继续完善", "content": "@alice 补充最新数据"},
    {"system_contains": "你是 boss",
     "content": "安排如下：\n@alice 调研市场数据，使用 web-search\n@bob 撰写报告正文"},
]


class BuildModeTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM(RULES)

    def tearDown(self):
        self.fake.stop()

    def test_team_request_end_to_end(self):
        with Team(self.fake) as t:
            c = t.s.ws(t.room)
            c.send({"type": "set_mode", "mode": "build"})
            c.expect(lambda e: e["type"] == "mode_change")
            c.send({"type": "user_message", "content": "写一份新能源汽车市场报告，要有数据支撑"})
            events = collect_until_pending(c, timeout=60)

            def of(kind, **kw):
                return [e for e in events if e["type"] == kind and all(e.get(k) == v for k, v in kw.items())]

            assigns = of("task_assign")
            self.assertEqual(sorted((e["from"], e["to"], e["task"]) for e in assigns),
                             [("boss", "alice", "调研市场数据，使用 web-search"),
                              ("boss", "bob", "撰写报告正文")])
            tool_use = [e.get("content", "") for e in of("agent_message", agent="alice", role="tool_use")]
            self.assertEqual(tool_use, ["skill_web_search", "thinking", ""])
            self.assertEqual(sorted((e["agent"], e["filename"]) for e in of("artifact")),
                             [("alice", "市场调研.md"), ("bob", "报告正文.md")])
            self.assertEqual(len(of("task_done")), 2)
            self.assertEqual(joined(events, "critic", "challenge"), "CHALLENGE: 数据来源不足")
            self.assertEqual(len(of("agent_message", agent="critic", role="challenge", streaming=None)), 1)
            self.assertTrue(of("room_status", status="thinking", action="正在审阅成员结果..."))
            self.assertEqual(joined(events, "boss", "master"),
                             "安排如下：\n@alice 调研市场数据，使用 web-search\n@bob 撰写报告正文很好，本轮完成。")
            tasks = of("tasks_update")
            expected_tasks = ("# Tasks\n\n- [ ] [alice] 调研市场数据，使用 web-search\n"
                              "- [ ] [bob] 撰写报告正文\n")
            self.assertEqual(tasks[-1]["content"], expected_tasks)
            with open(t.s.path("rooms", "team", "tasks.md"), encoding="utf-8") as f:
                self.assertEqual(f.read(), expected_tasks)

            # The skill's output reached alice's next model request.
            reqs = self.fake.requests()
            alice = [r["body"] for r in reqs if r["body"]["model"] == "fake-alice"
                     and r["body"]["messages"][-1]["role"] == "tool"]
            self.assertEqual(len(alice), 1)
            tool_msg = alice[0]["messages"][-1]
            self.assertEqual(tool_msg["tool_call_id"], "call_1")
            self.assertEqual(tool_msg["content"], "结果: 新能源 (root=%s)\n" % os.path.realpath(t.s.path("skills")))
            self.assertIn("tools", alice[0])
            self.assertEqual(alice[0]["tools"][0]["function"]["name"], "skill_web_search")
            # The master's second request carries the team results and the file list.
            review = [r["body"]["messages"][-1]["content"] for r in reqs
                      if r["body"]["model"] == "fake-boss"
                      and "Team results" in r["body"]["messages"][-1]["content"]][0]
            self.assertIn("[alice] 《市场调研》已完成，@master 请查阅。\n", review)
            self.assertIn("\n\n当前产出物文件：\n- 市场调研.md\n- 报告正文.md\n", review)
            self.assertTrue(review.endswith("\n\n请审查结果并决定下一步行动。"))

            for name in ("市场调研.md", "报告正文.md"):
                with open(t.s.path("rooms", "team", "workspace", name), encoding="utf-8") as f:
                    self.assertTrue(f.read().startswith("# "))

            stored = rows(t.s, "team")
            user_id = stored[0][0]
            self.assertIsNone(stored[0][6])
            self.assertTrue(all(r[6] == user_id for r in stored[1:]), stored)
            kinds = [(r[1], r[2], r[7]) for r in stored]
            self.assertIn(("alice", "member", "document"), kinds)
            self.assertIn(("critic", "challenge", "text"), kinds)
            self.assertIn(("boss", "task_assign", "text"), kinds)
            self.assertIn(("alice", "artifact", "text"), kinds)
            notices = [r[3] for r in stored if r[1] == "alice" and r[2] == "member" and r[7] == "text"]
            self.assertEqual(notices, ["《市场调研》已完成，@master 请查阅。"])

            history = history_text(t.s, "team")
            self.assertIn("** (challenge)\n\nCHALLENGE: 数据来源不足\n", history)
            self.assertIn("** (member)\n\n# 市场调研", history)

            # A second request overwrites alice's document: the first text becomes version 1.
            c.send({"type": "user_message", "content": "继续完善报告里的市场数据部分"})
            collect_until_pending(c, timeout=60)
            import sqlite3
            db = sqlite3.connect(t.s.path("data.db"))
            versions = db.execute("SELECT filename, version FROM file_versions WHERE room_id='team'").fetchall()
            db.close()
            self.assertEqual(versions, [("市场调研.md", 1)])

            # Memory updates run in the background after the request.
            month = time.strftime("%Y-%m")
            path = t.s.path("agents", "boss", "memory", month + ".md")
            deadline = time.time() + 10
            while time.time() < deadline and not os.path.exists(path):
                time.sleep(0.05)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            self.assertIn("\n## %s — 写一份新能源汽车市场报告，要有数据支撑\n\n- 先调研再写作\n" % time.strftime("%Y-%m-%d"), text)

    def test_stop_ends_a_running_skill_command(self):
        # The command writes its process id (as the server sees it) into its
        # room directory, the one place it may write.
        command = "read -r p r < /proc/self/stat; echo $p > sleeper.pid; sleep 60"
        self.fake.script([
            {"system_contains": "你是 boss", "content": "@alice 运行长任务"},
            {"system_contains": "你是 alice", "last_role": "user",
             "tool_calls": [{"id": "c1", "name": "skill_web_search",
                             "arguments": json.dumps({"command": command})}]},
            {"content": "完成"},
        ])
        with Team(self.fake) as t:
            pid_file = t.s.path("rooms", t.room, "sleeper.pid")
            c = t.s.ws(t.room)
            c.send({"type": "set_mode", "mode": "build"})
            c.send({"type": "user_message", "content": "请运行一个很长的后台任务看看效果"})
            c.expect(lambda e: e.get("role") == "tool_use" and e.get("content") == "skill_web_search")
            deadline = time.time() + 10
            while time.time() < deadline and not os.path.exists(pid_file):
                time.sleep(0.05)
            time.sleep(0.2)
            with open(pid_file) as f:
                pid = int(f.read().strip())
            os.kill(pid, 0)  # running
            c.send({"type": "stop"})
            deadline = time.time() + 5
            gone = False
            while time.time() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    gone = True
                    break
                time.sleep(0.05)
            os.unlink(pid_file)
            self.assertTrue(gone, "the skill command still runs after stop")
            c.expect(lambda e: e["type"] == "room_status" and e.get("status") == "pending")


if __name__ == "__main__":
    unittest.main()
