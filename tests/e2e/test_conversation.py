"""A user message takes the road through the room: master, members, tools,
documents, reviews, history, tasks and memory — against the fake model."""
import glob
import json
import os
import sqlite3
import time
import unittest

from harness import FakeLLM, Server, model_agent_md, wait_for, write


def rows(server, room):
    db = sqlite3.connect(server.path("data.db"))
    try:
        return db.execute("SELECT id, agent, role, content, filename, title, group_id, part_type "
                          "FROM messages WHERE room_id = ? ORDER BY id", (room,)).fetchall()
    finally:
        db.close()


def history_text(server, room):
    files = sorted(glob.glob(server.path("rooms", room, "history", "*.md")))
    out = []
    for f in files:
        with open(f, encoding="utf-8") as fh:
            out.append(fh.read())
    return "".join(out)


class Team:
    """A room with a master, two writers and a challenger, all on the fake model."""

    def __init__(self, fake, room="team", skills=True):
        self.s = Server()
        self.room = room
        base = fake.base_url
        write(self.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", base, "负责规划"))
        write(self.s.path("agents", "alice", "AGENT.md"), model_agent_md("alice", base, "调研员"))
        write(self.s.path("agents", "bob", "AGENT.md"), model_agent_md("bob", base, "撰稿人"))
        write(self.s.path("agents", "critic", "AGENT.md"),
              model_agent_md("critic", base, "评审", "can_challenge: true\n"))
        write(self.s.path("rooms", room, "room.md"),
              "---\nname: %s\ntype: project\nmaster: boss\nmembers:\n  - alice\n  - bob\n"
              "  - critic\n---\n" % room)
        if skills:
            write(self.s.path("skills", "web-search", "SKILL.md"),
                  "---\nname: web-search\ndescription: 搜索网页\n---\n用 bash 调用脚本。\n")
            write(self.s.path("skills", "web-search", "scripts", "search.sh"),
                  "#!/bin/bash\necho \"结果: $1 (root=$SKILLS_ROOT)\"\n")

    def __enter__(self):
        self.s.start()
        return self

    def __exit__(self, *exc):
        self.s.stop()


def collect_until_pending(client, timeout=30):
    """Events of one request, up to the final "pending" status."""
    events = []
    deadline = time.time() + timeout
    while time.time() < deadline:
        ev = client.recv_json(max(0.05, deadline - time.time()))
        events.append(ev)
        if ev["type"] == "room_status" and ev.get("status") == "pending" and any(
                e["type"] == "room_status" and e.get("status") != "pending" for e in events):
            return events
    raise AssertionError("request did not end: %r" % events)


def joined(events, agent, role):
    return "".join(e.get("content", "") for e in events if e["type"] == "agent_message"
                   and e.get("agent") == agent and e.get("role") == role and e.get("streaming"))


class PlanModeTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([
            {"system_contains": "你是 boss", "last_contains": "写报告",
             "content": "好的，我来安排。\n@alice 调研市场数据\n@bob 写报告初稿"},
            {"system_contains": "你是 boss", "content": "你好！有什么可以帮你？"},
        ])

    def tearDown(self):
        self.fake.stop()

    def test_plan_mode_refuses_assignments_with_the_notice(self):
        with Team(self.fake) as t:
            c = t.s.ws(t.room)
            c.send({"type": "user_message", "content": "请帮我写报告，关于新能源汽车市场"})
            events = collect_until_pending(c)
            types = [e["type"] for e in events]
            self.assertEqual(events[0], {"type": "room_status", "room_id": "team",
                                         "status": "thinking"})
            self.assertEqual(joined(events, "boss", "master"),
                             "好的，我来安排。\n@alice 调研市场数据\n@bob 写报告初稿")
            closing = [e for e in events if e["type"] == "agent_message" and not e.get("streaming")]
            self.assertEqual(closing[0], {"type": "agent_message", "room_id": "team",
                                          "agent": "boss", "role": "master"})
            self.assertEqual(closing[1]["content"],
                             "当前是 Plan 模式，无法执行任务。请切换到 Build 模式后发送消息开始执行。")
            self.assertNotIn("task_assign", types)
            self.assertIn("token_usage", types)

            stored = rows(t.s, "team")
            user_id = stored[0][0]
            self.assertEqual(stored[0][1:], ("用户", "user", "请帮我写报告，关于新能源汽车市场",
                                             None, None, None, "text"))
            self.assertEqual([(r[2], r[6]) for r in stored[1:]],
                             [("master", user_id), ("master", user_id)])
            self.assertEqual(stored[2][3], closing[1]["content"])

            # The master's request: system prompt ends with the user and mode lines.
            req = [r for r in self.fake.requests() if r["body"]["model"] == "fake-boss"][0]
            system = req["body"]["messages"][0]["content"]
            self.assertTrue(system.endswith("\n\n当前用户：用户\n当前模式：plan"), system[-60:])
            self.assertIn("<team_members>", system)
            self.assertIn("<user_info>", system)
            self.assertIn("<available_skills>", system)

            history = history_text(t.s, "team")
            self.assertRegex(history, r"^\n\*\*\[\d\d:\d\d:\d\d\] 用户\*\* \(user\)\n\n请帮我写报告")
            self.assertIn("** (master)\n\n好的，我来安排。", history)

    def test_small_talk_mention_talks_to_the_member_directly(self):
        self.fake.script([{"system_contains": "你现在在与用户直接对话", "content": "你好呀，我是 alice。"}])
        with Team(self.fake) as t:
            c = t.s.ws(t.room)
            c.send({"type": "user_message", "content": "@alice 你好", "user_name": "小王"})
            events = collect_until_pending(c)
            self.assertEqual(joined(events, "alice", "member"), "你好呀，我是 alice。")
            self.assertEqual(events[0]["status"], "working")
            self.assertEqual(events[0]["active_agent"], "alice")
            models = [r["body"]["model"] for r in self.fake.requests()]
            self.assertEqual(models, ["fake-alice"])
            req = self.fake.requests()[0]["body"]["messages"]
            self.assertEqual(req[-1], {"role": "user", "content": "你好"})
            # Stored once: the user's message and the member's reply.
            self.assertEqual([(r[1], r[2], r[3]) for r in rows(t.s, "team")],
                             [("小王", "user", "@alice 你好"), ("alice", "member", "你好呀，我是 alice。")])

    def test_stop_during_a_streaming_reply(self):
        story = "一二三四五六七八九十" * 5
        self.fake.script([{"content": story, "fragment_chars": 1, "delay_ms": 100}])
        with Team(self.fake) as t:
            c = t.s.ws(t.room)
            c.send({"type": "user_message", "content": "讲一个很长的故事给我听吧朋友"})
            first = []
            while len(joined(first, "boss", "master")) < 3:
                first.append(c.expect(lambda e: e["type"] == "agent_message" and e.get("streaming"))[0])
            started = time.time()
            c.send({"type": "stop"})
            notice = {"type": "agent_message", "room_id": "team", "agent": "system",
                      "role": "error", "content": "boss 的回复已停止"}
            _, seen = c.expect(lambda e: e == notice)
            seen = first + seen
            # The stream stops at once.
            self.assertLess(time.time() - started, 3)
            shown = joined(seen, "boss", "master")
            self.assertTrue(shown and story.startswith(shown) and shown != story, shown)
            self.assertTrue(t.s.wait_log("master chat error: llm stream: context canceled"))
            # Stored for display as far as it was shown, then the notice: a reload
            # shows what the live room showed.
            self.assertTrue(wait_for(lambda: len(rows(t.s, "team")) == 3))
            stored = rows(t.s, "team")
            self.assertEqual([(r[1], r[2], r[3]) for r in stored],
                             [("用户", "user", "讲一个很长的故事给我听吧朋友"),
                              ("boss", "master", shown), ("system", "error", "boss 的回复已停止")])
            self.assertEqual({r[6] for r in stored[1:]}, {stored[0][0]})
            page = json.loads(t.s.request("GET", "/api/rooms/team/messages")[2])
            self.assertEqual([(m["agent"], m["role"], m["content"]) for m in page],
                             [(r[1], r[2], r[3]) for r in stored])
            # Never acted on: not in the history file, not in the master's next
            # conversation.
            self.assertNotIn(story[:3], history_text(t.s, "team"))
            self.fake.reset()
            self.fake.script([{"content": "好的"}])
            c.send({"type": "user_message", "content": "那就算了吧，谢谢你了朋友们"})
            events = collect_until_pending(c)
            self.assertEqual(joined(events, "boss", "master"), "好的")
            convo = [r for r in self.fake.requests() if r["body"]["model"] == "fake-boss"][0]
            msgs = convo["body"]["messages"]
            self.assertEqual([m["role"] for m in msgs], ["system", "user", "user"])
            self.assertFalse([m for m in msgs if story[:3] in m["content"] or "已停止" in m["content"]])


class StoppedMemberReplyTest(unittest.TestCase):
    """A member's reply in a direct conversation, stopped: kept for display only."""

    def setUp(self):
        self.fake = FakeLLM([{"system_contains": "你现在在与用户直接对话", "last_contains": "你好",
                              "times": 1, "content": "甲乙丙丁戊己庚辛" * 10, "fragment_chars": 1,
                              "delay_ms": 60},
                             {"system_contains": "你现在在与用户直接对话", "content": "在的"}])

    def tearDown(self):
        self.fake.stop()

    def test_stopped_member_reply_is_stored_and_not_continued(self):
        with Team(self.fake) as t:
            c = t.s.ws(t.room)
            c.send({"type": "user_message", "content": "@alice 你好"})
            seen = []
            while len(joined(seen, "alice", "member")) < 3:
                seen.append(c.recv_json())
            c.send({"type": "stop"})
            _, rest = c.expect(lambda e: e.get("content") == "alice 的回复已停止" and e.get("role") == "error")
            shown = joined(seen + rest, "alice", "member")
            self.assertTrue(wait_for(lambda: len(rows(t.s, "team")) == 3))
            self.assertEqual([(r[1], r[2], r[3]) for r in rows(t.s, "team")],
                             [("用户", "user", "@alice 你好"), ("alice", "member", shown),
                              ("system", "error", "alice 的回复已停止")])
            self.assertNotIn(shown, history_text(t.s, "team"))
            c.send({"type": "user_message", "content": "@alice 你好，还在吗"})
            collect_until_pending(c)
            msgs = self.fake.requests()[-1]["body"]["messages"]
            self.assertEqual([m["role"] for m in msgs], ["system", "user", "user"])
            self.assertFalse([m for m in msgs if "甲乙丙" in m["content"]])


class LongMessageTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([{"content": "好的"}])

    def tearDown(self):
        self.fake.stop()

    def test_a_message_over_the_budget_reaches_the_master_cut(self):
        big = "问题开头" + "长" * 125000 + "问题结尾"
        with Team(self.fake) as t:
            c = t.s.ws(t.room)
            for text in ("先随便聊两句吧朋友们", big):
                c.send({"type": "user_message", "content": text})
                collect_until_pending(c)
            asked = [r["body"]["messages"] for r in self.fake.requests()
                     if r["body"]["model"] == "fake-boss" and "总结核心经验" not in r["body"]["messages"][-1]["content"]]
            msgs = asked[-1]
            self.assertEqual([m["role"] for m in msgs], ["system", "user", "user"])
            self.assertTrue(msgs[1]["content"].startswith("[系统提示] 之前有 2 条对话消息"), msgs[1]["content"])
            last = msgs[2]["content"]
            self.assertTrue(last.startswith("问题开头长") and last.endswith("长问题结尾"))
            self.assertIn("[系统提示] 这条消息超出上下文长度限制，中间 ", last)
            self.assertLessEqual(sum(len(m["content"]) for m in msgs), 120000)


class NonMemberMentionTest(unittest.TestCase):
    """A master reply that names only someone outside the room assigns nothing."""

    def setUp(self):
        self.fake = FakeLLM([{"system_contains": "你是 boss", "content": "@nobody 去做调研"}])

    def tearDown(self):
        self.fake.stop()

    def test_one_master_call_no_member_run_no_plan_notice(self):
        with Team(self.fake) as t:
            c = t.s.ws(t.room)
            for mode in ("build", "plan"):
                c.send({"type": "set_mode", "mode": mode})
                c.expect(lambda e: e["type"] == "mode_change")
                self.fake.reset()
                c.send({"type": "user_message", "content": "请安排调研工作，谢谢大家 " + mode})
                events = collect_until_pending(c)
                self.assertEqual([r["body"]["model"] for r in self.fake.requests()
                                  if "总结核心经验" not in r["body"]["messages"][-1]["content"]],
                                 ["fake-boss"], mode)
                self.assertFalse([e for e in events if e["type"] == "task_assign"], mode)
                self.assertEqual({e.get("active_agent", "") for e in events
                                  if e["type"] == "room_status"}, {""}, mode)
                said = [e["content"] for e in events if e["type"] == "agent_message"
                        and not e.get("streaming") and e.get("content")]
                self.assertEqual(said, [], mode)


class FailureNoticeTest(unittest.TestCase):
    """A failed model call, or a message no master can take, is shown and stored."""

    def setUp(self):
        self.fake = FakeLLM([{"status": 500, "error_message": "upstream broke, key sk-e2e-secret"}])

    def tearDown(self):
        self.fake.stop()

    def test_model_error_reaches_the_browser_and_the_history(self):
        t = Team(self.fake)
        t.s.env = {"DEEPSEEK_API_KEY": "sk-e2e-secret"}
        with t:
            c = t.s.ws(t.room)
            c.send({"type": "user_message", "content": "写一份市场报告，越详细越好"})
            events = collect_until_pending(c)
            notices = [e for e in events if e["type"] == "agent_message" and e.get("role") == "error"]
            want = {"type": "agent_message", "room_id": "team", "agent": "system", "role": "error",
                    # A 500 is tried again twice (LLM_MAX_RETRIES) before it fails.
                    "content": "boss 调用模型失败: llm stream: status 500: upstream broke, key *** "
                               "(共尝试 3 次)"}
            self.assertEqual(notices, [want])
            self.assertTrue(t.s.wait_log("master chat error: llm stream: status 500"))
            self.assertNotIn("sk-e2e-secret", t.s.log())
            # Stored in the request's group, so the history shows it after a reload.
            stored = rows(t.s, "team")
            self.assertEqual([(r[1], r[2], r[3]) for r in stored],
                             [("用户", "user", "写一份市场报告，越详细越好"),
                              ("system", "error", want["content"])])
            self.assertEqual(stored[1][6], stored[0][0])
            page = json.loads(t.s.request("GET", "/api/rooms/team/messages")[2])
            self.assertIn(("system", "error", want["content"]),
                          [(m["agent"], m["role"], m["content"]) for m in page])

    def test_room_without_master(self):
        s = Server()
        write(s.path("rooms", "empty", "room.md"), "---\nname: empty\n---\n")
        with s:
            c = s.ws("empty")
            c.send({"type": "user_message", "content": "有人吗"})
            ev, _ = c.expect(lambda e: e["type"] == "agent_message")
            self.assertEqual(ev, {"type": "agent_message", "room_id": "empty", "agent": "system",
                                  "role": "error",
                                  "content": "消息未处理: room has no master agent configured"})
            self.assertTrue(s.wait_log("HandleUserMessage error: room has no master agent configured"))
            self.assertEqual([(r[1], r[2]) for r in rows(s, "empty")], [("system", "error")])
            # No user message was stored, so the notice belongs to no group.
            self.assertEqual(rows(s, "empty")[0][6], None)
            page = json.loads(s.request("GET", "/api/rooms/empty/messages")[2])
            self.assertEqual([m["content"] for m in page],
                             ["消息未处理: room has no master agent configured"])
            self.assertNotIn("group_id", page[0])


if __name__ == "__main__":
    unittest.main()
