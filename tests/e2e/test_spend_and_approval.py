"""The room settings beyond the Parts: a token limit per request and the
approval step before members run — against the fake model."""
import json
import sqlite3
import time
import unittest

from harness import FakeLLM, Server, model_agent_md, write


def rows(server, room):
    db = sqlite3.connect(server.path("data.db"))
    try:
        return db.execute("SELECT agent, role, content FROM messages WHERE room_id = ? "
                          "ORDER BY id", (room,)).fetchall()
    finally:
        db.close()


MEMORY_SYSTEM = "你是一个团队成员，总结工作经验。"


def work_requests(fake):
    """The recorded requests of the work itself (no background memory update)."""
    return [r for r in fake.requests() if r["body"]["messages"][0]["content"] != MEMORY_SYSTEM]


def models(fake):
    return [r["body"]["model"] for r in work_requests(fake)]


def last_content(request):
    return request["body"]["messages"][-1]["content"]


class RoomWithTwoMembers:
    """Room "r": master boss, members alice and bob, on the fake model."""

    def __init__(self, fake, settings=""):
        self.s = Server()
        base = fake.base_url
        for name in ("boss", "alice", "bob"):
            write(self.s.path("agents", name, "AGENT.md"), model_agent_md(name, base))
        write(self.s.path("rooms", "r", "room.md"),
              "---\nname: r\ntype: project\nmaster: boss\nmembers:\n  - alice\n  - bob\n"
              + settings + "---\n")
        self.s.start()

    def build_tab(self):
        c = self.s.ws("r")
        c.send({"type": "set_mode", "mode": "build"})
        c.expect(lambda e: e["type"] == "mode_change")
        return c

    def stop(self):
        self.s.stop()


def until_pending(c, timeout=30):
    return c.expect(lambda e: e["type"] == "room_status" and e.get("status") == "pending",
                    timeout=timeout)[1]


class TokenBudgetTest(unittest.TestCase):
    def tearDown(self):
        self.room.stop()
        self.fake.stop()

    def test_request_stops_after_the_iteration_that_crosses_the_limit(self):
        # Three iterations would run; the second master call crosses 450.
        self.fake = FakeLLM([
            {"model": "fake-boss", "last_contains": "Team results",
             "content": "@alice 第二步", "usage": {"prompt": 250, "completion": 50, "total": 300},
             "times": 1},
            {"model": "fake-boss", "last_contains": "Team results", "content": "@alice 第三步",
             "usage": {"prompt": 50, "completion": 50, "total": 100}},
            {"model": "fake-boss", "content": "@alice 第一步",
             "usage": {"prompt": 80, "completion": 20, "total": 100}},
            {"model": "fake-alice", "content": "完成了",
             "usage": {"prompt": 80, "completion": 20, "total": 100}},
        ])
        self.room = RoomWithTwoMembers(self.fake, "token_budget: 450\n")
        c = self.room.build_tab()
        c.send({"type": "user_message", "content": "开始三步"})
        events = until_pending(c)

        self.assertEqual(models(self.fake), ["fake-boss", "fake-alice", "fake-boss"])
        assigns = [e["task"] for e in events if e["type"] == "task_assign"]
        self.assertEqual(assigns, ["第一步"])
        usage = [e for e in events if e["type"] == "token_usage"]
        self.assertEqual([(e["request_tokens"], e["token_budget"]) for e in usage],
                         [(100, 450), (200, 450), (500, 450)])
        notice = "本次请求已达到 token 上限：已用 500 tokens，上限 450 tokens。请求已停止。"
        self.assertIn(("system", "master", notice), rows(self.room.s, "r"))
        shown = [e for e in events if e["type"] == "agent_message" and e.get("agent") == "system"]
        self.assertEqual([e["content"] for e in shown], [notice])
        # A tab that resumes later (a reload) is told the request's spend.
        late = self.room.s.ws("r?since=0")
        answer, _ = late.expect(lambda e: e["type"] == "resume")
        self.assertEqual((answer["request_tokens"], answer["token_budget"]), (500, 450))

    def test_running_members_finish_and_none_starts(self):
        # alice crosses the limit while bob's call is under way: bob
        # finishes, the master is not called again.
        self.fake = FakeLLM([
            {"model": "fake-boss", "content": "@alice 甲\n@bob 乙",
             "usage": {"prompt": 5, "completion": 5, "total": 10}},
            # alice answers after 0.6 s, bob after 1.2 s: bob's call is under
            # way when alice's usage crosses the limit.
            {"model": "fake-alice", "content": "甲完成", "header_delay_ms": 600,
             "usage": {"prompt": 900, "completion": 100, "total": 1000}},
            {"model": "fake-bob", "content": "乙完成", "header_delay_ms": 1200,
             "usage": {"prompt": 5, "completion": 5, "total": 10}},
        ])
        self.room = RoomWithTwoMembers(self.fake, "token_budget: 500\n")
        c = self.room.build_tab()
        c.send({"type": "user_message", "content": "开始"})
        events = until_pending(c)
        self.assertEqual(sorted(models(self.fake)), ["fake-alice", "fake-bob", "fake-boss"])
        bob = "".join(e.get("content", "") for e in events
                      if e["type"] == "agent_message" and e.get("agent") == "bob")
        self.assertIn("乙完成", bob)
        self.assertTrue(any(r[0] == "system" and "token 上限" in r[2]
                            for r in rows(self.room.s, "r")))

    def test_a_spend_exactly_at_the_limit_stops_the_request(self):
        # 100 + 100 against 200: at the limit is reached, the master is not
        # called again.
        self.fake = FakeLLM([
            {"model": "fake-boss", "content": "@alice 第一步",
             "usage": {"prompt": 80, "completion": 20, "total": 100}},
            {"model": "fake-alice", "content": "完成了",
             "usage": {"prompt": 80, "completion": 20, "total": 100}},
        ])
        self.room = RoomWithTwoMembers(self.fake, "token_budget: 200\n")
        c = self.room.build_tab()
        c.send({"type": "user_message", "content": "开始"})
        events = until_pending(c)
        self.assertEqual(models(self.fake), ["fake-boss", "fake-alice"])
        notice = "本次请求已达到 token 上限：已用 200 tokens，上限 200 tokens。请求已停止。"
        shown = [e["content"] for e in events
                 if e["type"] == "agent_message" and e.get("agent") == "system"]
        self.assertEqual(shown, [notice])
        self.assertIn(("system", "master", notice), rows(self.room.s, "r"))

    def test_a_delegate_does_not_start_after_the_limit(self):
        # alice's call crosses the limit and her reply delegates to bob: bob
        # never starts (no assignment from "team", no "working" status).
        self.fake = FakeLLM([
            {"model": "fake-boss", "content": "@alice 甲",
             "usage": {"prompt": 5, "completion": 5, "total": 10}},
            {"model": "fake-alice", "content": "甲完成\n@bob 接着做乙",
             "usage": {"prompt": 900, "completion": 100, "total": 1000}},
            {"model": "fake-bob", "content": "乙完成"},
        ])
        self.room = RoomWithTwoMembers(self.fake, "token_budget: 500\n")
        c = self.room.build_tab()
        c.send({"type": "user_message", "content": "开始"})
        events = until_pending(c)
        self.assertEqual(models(self.fake), ["fake-boss", "fake-alice"])
        self.assertEqual([(e["from"], e["to"]) for e in events if e["type"] == "task_assign"],
                         [("boss", "alice")])
        self.assertFalse([e for e in events if e.get("agent") == "bob"
                          or e.get("active_agent") == "bob" or e.get("to") == "bob"])
        notice = "本次请求已达到 token 上限：已用 1010 tokens，上限 500 tokens。请求已停止。"
        self.assertIn(("system", "master", notice), rows(self.room.s, "r"))

    def test_no_limit_changes_nothing(self):
        self.fake = FakeLLM([
            {"model": "fake-boss", "last_contains": "Team results", "content": "好的"},
            {"model": "fake-boss", "content": "@alice 第一步"},
            {"model": "fake-alice", "content": "完成了"},
        ])
        self.room = RoomWithTwoMembers(self.fake)
        c = self.room.build_tab()
        c.send({"type": "user_message", "content": "开始"})
        events = until_pending(c)
        self.assertEqual(models(self.fake), ["fake-boss", "fake-alice", "fake-boss"])
        for e in events:
            self.assertNotIn("request_tokens", e)
            self.assertNotIn("token_budget", e)

    def test_settings_over_rest(self):
        self.fake = FakeLLM([])
        self.room = RoomWithTwoMembers(self.fake)
        s = self.room.s
        status, _, body = s.request("PUT", "/api/rooms/r/settings",
                                    {"token_budget": 1200, "approve_assignments": True})
        self.assertEqual((status, json.loads(body)),
                         (200, {"token_budget": 1200, "approve_assignments": True}))
        with open(s.path("rooms", "r", "room.md"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("token_budget: 1200\n", text)
        self.assertIn("approve_assignments: true\n", text)
        status, _, body = s.request("GET", "/api/rooms")
        info = [r for r in json.loads(body) if r["id"] == "r"][0]
        self.assertEqual((info["token_budget"], info["approve_assignments"]), (1200, True))
        for bad in ({"token_budget": -1}, {"token_budget": "many"},
                    {"approve_assignments": "yes"}):
            status, _, _ = s.request("PUT", "/api/rooms/r/settings", bad)
            self.assertEqual(status, 400, bad)
        status, _, _ = s.request("PUT", "/api/rooms/nope/settings", {"token_budget": 1})
        self.assertEqual(status, 404)
        status, _, body = s.request("PUT", "/api/rooms/r/settings", {"token_budget": 0})
        self.assertEqual(json.loads(body), {"token_budget": 0, "approve_assignments": True})


class ApprovalTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([
            {"model": "fake-boss", "last_contains": "换个思路", "content": "好的，我重新想想。"},
            {"model": "fake-boss", "last_contains": "Team results", "content": "都完成了。"},
            {"model": "fake-boss", "content": "分工：\n@alice 调研市场\n@bob 撰写报告"},
            {"model": "fake-alice", "content": "调研结果"},
            {"model": "fake-bob", "content": "报告草稿"},
        ])
        self.room = RoomWithTwoMembers(self.fake, "approve_assignments: true\n")
        self.c = self.room.build_tab()
        self.c.send({"type": "user_message", "content": "开始"})
        self.request, _ = self.c.expect(lambda e: e["type"] == "approval_request")
        self.c.expect(lambda e: e["type"] == "room_status" and e.get("status") == "waiting")

    def tearDown(self):
        self.room.stop()
        self.fake.stop()

    def test_assignments_wait_and_one_approved_task_runs_as_edited(self):
        self.assertEqual(self.request["assignments"],
                         [{"to": "alice", "task": "调研市场"}, {"to": "bob", "task": "撰写报告"}])
        self.assertEqual(models(self.fake), ["fake-boss"], "nobody runs while waiting")
        self.c.send({"type": "approve_assignments",
                     "assignments": [{"to": "alice", "task": "调研市场（只看 2024 年）"}]})
        events = until_pending(self.c)
        self.assertEqual(models(self.fake), ["fake-boss", "fake-alice", "fake-boss"])
        alice = [r for r in work_requests(self.fake) if r["body"]["model"] == "fake-alice"][0]
        self.assertTrue(last_content(alice).startswith("调研市场（只看 2024 年）"))
        assigns = [(e["to"], e["task"]) for e in events if e["type"] == "task_assign"]
        self.assertEqual(assigns, [("alice", "调研市场（只看 2024 年）")])

    def test_reject_sends_the_comment_to_the_master(self):
        self.c.send({"type": "reject_assignments", "comment": "换个思路"})
        events = until_pending(self.c)
        self.assertEqual(models(self.fake), ["fake-boss", "fake-boss"])
        self.assertIn("换个思路", last_content(work_requests(self.fake)[1]))
        self.assertNotIn("task_assign", [e["type"] for e in events])

    def test_a_tab_that_resumes_while_it_waits_gets_the_request_again(self):
        late = self.room.s.ws("r?since=0")
        late.expect(lambda e: e["type"] == "resume")
        again, _ = late.expect(lambda e: e["type"] == "approval_request")
        self.assertEqual(again["assignments"], self.request["assignments"])
        self.assertNotIn("seq", again)
        # A client that does not resume hears nothing of the past, as before.
        self.room.s.ws("r").nothing_within(0.5)
        # Answered, the request is not sent again.
        late.send({"type": "approve_assignments", "assignments": self.request["assignments"]})
        until_pending(self.c)
        after = self.room.s.ws("r?since=0")
        after.expect(lambda e: e["type"] == "resume")
        after.nothing_within(0.5)

    def listing(self, query=""):
        status, _, body = self.room.s.request("GET", "/api/rooms/r/messages" + query)
        self.assertEqual(status, 200)
        return body

    def test_the_decision_is_told_and_stored_apart(self):
        self.c.send({"type": "approve_assignments",
                     "assignments": [{"to": "alice", "task": "调研市场（只看 2024 年）"}]})
        told, _ = self.c.expect(lambda e: e["type"] == "approval_decision")
        until_pending(self.c)
        decision = {"type": "approval_decision", "agent": "boss", "action": "approved",
                    "assignments": [{"to": "alice", "task": "调研市场"},
                                    {"to": "bob", "task": "撰写报告"}],
                    "approved": [{"to": "alice", "task": "调研市场（只看 2024 年）"}]}
        self.assertEqual({k: v for k, v in told.items() if k != "room_id"}, decision)
        plain = self.listing()
        for query in ("?include=approval", "?include=reasoning,approval", "?include=tool,approval"):
            rows = json.loads(self.listing(query))
            kept = [m for m in rows if m["part_type"] == "approval"]
            self.assertEqual([(m["agent"], m["role"], m["title"]) for m in kept],
                             [("boss", "approval", "approved")], query)
            self.assertEqual(json.loads(kept[0]["content"]), decision)
            # The decision comes after the request and before the task it let run.
            roles = [m["role"] for m in rows]
            self.assertLess(roles.index("approval"), roles.index("task_assign"))
            # Without it the listing is the plain one, byte for byte.
            others = [m for m in rows if m["part_type"] != "approval"]
            self.assertEqual(others, json.loads(plain))
        self.assertNotIn(b"approval", plain)
        self.assertEqual(self.listing("?include=reasoning"), plain)
        self.assertEqual(self.listing("?include=nothing,"), plain)

    def test_a_rejection_keeps_its_comment(self):
        self.c.send({"type": "reject_assignments", "comment": "换个思路"})
        until_pending(self.c)
        rows = json.loads(self.listing("?include=approval"))
        kept = [json.loads(m["content"]) for m in rows if m["part_type"] == "approval"]
        self.assertEqual(kept, [{"type": "approval_decision", "agent": "boss", "action": "rejected",
                                 "content": "换个思路",
                                 "assignments": [{"to": "alice", "task": "调研市场"},
                                                 {"to": "bob", "task": "撰写报告"}]}])

    def test_stop_ends_the_wait(self):
        self.c.send({"type": "stop"})
        until_pending(self.c)
        # A late answer finds nothing waiting; nobody runs.
        self.c.send({"type": "approve_assignments", "assignments": [{"to": "alice"}]})
        self.assertTrue(self.room.s.wait_log("approve_assignments ignored"))
        self.assertEqual(models(self.fake), ["fake-boss"])
        # A stop is no decision: nothing joins the conversation.
        self.assertNotIn("approval", [r[1] for r in rows(self.room.s, "r")])


class ToolRowsTest(unittest.TestCase):
    """A member's tool calls are stored apart; a failed member's notice is stored."""

    def setUp(self):
        self.fake = FakeLLM([
            {"model": "fake-boss", "last_contains": "Team results", "content": "收到。"},
            {"model": "fake-boss", "content": "分工：\n@alice 数字数\n@bob 写报告"},
            {"model": "fake-alice", "last_role": "user",
             "tool_calls": [{"id": "c1", "name": "skill_word_count", "arguments": "{}"}]},
            {"model": "fake-alice", "last_role": "tool", "times": 1,
             "tool_calls": [{"id": "c2", "name": "skill_a", "arguments": "{}"},
                            {"id": "c3", "name": "skill_b", "arguments": "{}"}]},
            {"model": "fake-alice", "content": "一共 42 字"},
            {"model": "fake-bob", "status": 400, "error_message": "bad key"},
        ])
        self.room = RoomWithTwoMembers(self.fake)
        self.c = self.room.build_tab()

    def tearDown(self):
        self.room.stop()
        self.fake.stop()

    def test_tool_rounds_are_stored_apart_and_the_failure_with_the_rest(self):
        self.c.send({"type": "user_message", "content": "开始"})
        until_pending(self.c)
        status, _, plain = self.room.s.request("GET", "/api/rooms/r/messages")
        self.assertEqual(status, 200)
        _, _, with_tools = self.room.s.request("GET", "/api/rooms/r/messages?include=tool")
        tools = [(m["agent"], m["role"], m["content"] if m["role"] == "tool_use"
                  else json.loads(m["content"])["tool"])
                 for m in json.loads(with_tools) if m["part_type"] == "tool"]
        # Each round's tool names, then one row per call.
        self.assertEqual(tools, [("alice", "tool_use", "skill_word_count"),
                                 ("alice", "tool_call", "skill_word_count"),
                                 ("alice", "tool_use", "skill_a, skill_b"),
                                 ("alice", "tool_call", "skill_a"),
                                 ("alice", "tool_call", "skill_b")])
        self.assertEqual([m for m in json.loads(with_tools) if m["part_type"] != "tool"],
                         json.loads(plain))
        self.assertNotIn(b"tool_use", plain)
        notices = [m["content"] for m in json.loads(plain) if m["role"] == "error"]
        self.assertEqual(len(notices), 1)
        self.assertTrue(notices[0].startswith("bob 调用模型失败"), notices[0])


if __name__ == "__main__":
    unittest.main()
