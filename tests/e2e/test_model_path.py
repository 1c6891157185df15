"""The model path as providers behave, against the built server and the
scripted fake: reasoning kept apart from the answer, failed tries retried,
silence ended, cut-off replies marked, connections reused."""
import json
import os
import sqlite3
import time
import unittest


from harness import Client, FakeLLM, Server, model_agent_md, write
from test_conversation import collect_until_pending, joined, rows

ROOM = "r"
THOUGHT = "先想一想：用户要一份报告。\n@critic 审一下全部内容\n就这样。"
DECOY = "审一下全部内容"
BODY = "正文内容。" * 70  # long enough to be saved as a document


def split(text, n):
    return [text[i:i + n] for i in range(0, len(text), n)]


# The three forms a reasoning reaches the client in; `answer` is the content.
FORMS = {
    "reasoning_content": lambda answer: {"reasoning": THOUGHT, "content": answer},
    "reasoning": lambda answer: {"reasoning": THOUGHT, "reasoning_field": "reasoning",
                                 "content": answer},
    # A leading block inside the content, its tags split across fragments.
    "think": lambda answer: {"fragments": split(" \n<think>" + THOUGHT + "</think>\n\n" + answer, 3)},
}


def team(fake, env=None, team_md=None):
    """Room ROOM: master boss, members writer and critic, on the fake model."""
    s = Server(env=env)
    agents = ("agents", "t") if team_md else ("agents",)
    for name in ("boss", "writer", "critic"):
        write(s.path(*agents, name, "AGENT.md"), model_agent_md(name, fake.base_url))
    team_line = "team: t\n" if team_md else ""
    if team_md:
        write(s.path("agents", "t", "TEAM.md"), team_md)
    write(s.path("rooms", ROOM, "room.md"),
          "---\nname: %s\ntype: project\nmaster: boss\nmembers:\n  - writer\n  - critic\n%s---\n"
          % (ROOM, team_line))
    return s


def resume_ws(server):
    ws = server.ws_connect("/ws/%s?since=0" % ROOM)
    c = Client(ws)
    hello = c.recv_json()
    assert hello["type"] == "resume", hello
    return c


def build_mode(client):
    client.send({"type": "set_mode", "mode": "build"})
    client.expect(lambda e: e["type"] == "mode_change")


def stats(fake):
    return fake._call("GET", "/_stats")


def model_requests(fake, model):
    return [r["body"]["messages"] for r in fake.requests() if r["body"]["model"] == model]


def notices(events):
    return [e["content"] for e in events if e["type"] == "agent_message" and e.get("role") == "error"]


def workspace_text(server):
    out = []
    for root, _, files in os.walk(server.path("rooms", ROOM, "workspace")):
        for name in sorted(files):
            with open(os.path.join(root, name), encoding="utf-8") as f:
                out.append(f.read())
    return "\n".join(out)


def page(server, query=""):
    return json.loads(server.request("GET", "/api/rooms/%s/messages%s" % (ROOM, query))[2])


class ReasoningTest(unittest.TestCase):
    """Each form × the master's answer, a member's document and a decoy @name line."""

    def run_form(self, form):
        make = FORMS[form]
        fake = FakeLLM([
            dict(make("文档已收到，完成。"), model="fake-boss", last_contains="Team results"),
            dict(make("好的。\n@writer 写报告"), model="fake-boss"),
            dict(make("# 市场报告\n\n" + BODY), model="fake-writer"),
            {"model": "fake-critic", "content": "AGREE"},
        ])
        self.addCleanup(fake.stop)
        with team(fake) as s:
            plain = s.ws(ROOM)
            build_mode(plain)
            resume = resume_ws(s)
            plain.send({"type": "user_message", "content": "写报告"})
            events = collect_until_pending(plain)
            live = collect_until_pending(resume)

            # A client of the plain protocol sees no reasoning at all.
            self.assertEqual([e for e in events if e["type"] == "agent_reasoning"], [])
            self.assertEqual(joined(events, "boss", "master"), "好的。\n@writer 写报告文档已收到，完成。")
            self.assertNotIn(DECOY, json.dumps(events, ensure_ascii=False))
            self.assertEqual(notices(events), [])
            # The decoy started nobody: only the writer was assigned.
            self.assertEqual([e["to"] for e in events if e["type"] == "task_assign"], ["writer"])

            # Resuming clients get it, fragment by fragment, then whole.
            reasoning = [e for e in live if e["type"] == "agent_reasoning"]
            for agent in ("boss", "writer"):
                frags = [e for e in reasoning if e["agent"] == agent and e.get("streaming")]
                whole = [e for e in reasoning if e["agent"] == agent and not e.get("streaming")]
                self.assertEqual("".join(e["content"] for e in frags), THOUGHT * len(whole), agent)
                self.assertTrue(whole and all(e["content"] == THOUGHT and e["duration_ms"] > 0
                                              for e in whole), whole)

            # The document and the stored messages hold the answer only.
            self.assertIn(BODY, workspace_text(s))
            self.assertNotIn(DECOY, workspace_text(s))
            stored = rows(s, ROOM)
            answers = [r for r in stored if r[7] != "reasoning"]
            self.assertNotIn(DECOY, json.dumps(answers, ensure_ascii=False))
            kept = [(r[1], r[3]) for r in stored if r[7] == "reasoning"]
            self.assertEqual(kept, [("boss", THOUGHT), ("writer", THOUGHT), ("boss", THOUGHT)])
            self.assertNotIn("reasoning", [m.get("part_type") for m in page(s)])
            self.assertEqual(len([m for m in page(s, "?include=reasoning")
                                  if m.get("part_type") == "reasoning"]), 3)

            # Nothing of it goes back to a model.
            plain.send({"type": "user_message", "content": "谢谢"})
            collect_until_pending(plain)
            for r in fake.requests():
                self.assertNotIn(DECOY, json.dumps(r["body"], ensure_ascii=False))
            self.assertEqual(model_requests(fake, "fake-critic"), [])

    def test_reasoning_content(self):
        self.run_form("reasoning_content")

    def test_reasoning(self):
        self.run_form("reasoning")

    def test_leading_think_block(self):
        self.run_form("think")

    def test_a_later_think_is_answer_text(self):
        answer = "代码如下：\n```\n<think>x</think>\n```"
        fake = FakeLLM([{"model": "fake-boss", "fragments": split(answer, 3)}])
        self.addCleanup(fake.stop)
        with team(fake) as s:
            c = s.ws(ROOM)
            c.send({"type": "user_message", "content": "写代码"})
            self.assertEqual(joined(collect_until_pending(c), "boss", "master"), answer)

    def test_reasoning_only_reply_is_a_failed_call(self):
        for rule in ({"reasoning": "只想不说", "content": ""},
                     {"fragments": ["<think>只想", "不说</think>"]}):
            fake = FakeLLM([dict(rule, model="fake-boss")])
            self.addCleanup(fake.stop)
            with team(fake) as s:
                c = s.ws(ROOM)
                c.send({"type": "user_message", "content": "你好"})
                events = collect_until_pending(c)
                self.assertEqual(notices(events), ["boss 调用模型失败: 模型只返回了思考过程，没有给出回答"])
                self.assertEqual([(r[1], r[2]) for r in rows(s, ROOM) if r[7] != "reasoning"],
                                 [("用户", "user"), ("system", "error")])

    def test_usage_details_are_kept(self):
        fake = FakeLLM([{"model": "fake-boss", "content": "好",
                         "usage": {"prompt": 100, "completion": 30, "total": 130,
                                   "reasoning": 20, "cache_hit": 64}}])
        self.addCleanup(fake.stop)
        with team(fake) as s:
            c = s.ws(ROOM)
            c.send({"type": "user_message", "content": "你好"})
            collect_until_pending(c)
            usage = json.loads(s.request("GET", "/api/rooms/%s/token-usage" % ROOM)[2])
            self.assertEqual(usage, {"cached_tokens": 64, "completion_tokens": 30,
                                     "prompt_tokens": 100, "reasoning_tokens": 20,
                                     "total_tokens": 130})
            # Each agent's stored sums on request, cached input included.
            by = json.loads(s.request("GET", "/api/rooms/%s/token-usage?by=agent" % ROOM)[2])
            self.assertEqual(by["by_agent"], {"boss": {"cached_tokens": 64, "completion_tokens": 30,
                                                       "prompt_tokens": 100, "total_tokens": 130}})


class RetryTest(unittest.TestCase):
    def run_case(self, first, env=None):
        """The master's first try meets `first`; returns (events, resume events, requests, secs)."""
        fake = FakeLLM([dict(first, model="fake-boss", times=1),
                        {"model": "fake-boss", "content": "好了"}])
        self.addCleanup(fake.stop)
        with team(fake, env=env) as s:
            c = s.ws(ROOM)
            resume = resume_ws(s)
            started = time.time()
            c.send({"type": "user_message", "content": "你好"})
            events = collect_until_pending(c)
            took = time.time() - started
            return events, collect_until_pending(resume), len(fake.requests()), took

    def test_passing_failures_are_retried(self):
        cases = [
            ("429 with Retry-After", {"status": 429, "retry_after": 1}, 1.0),
            ("503", {"status": 503}, 0.3),
            ("closed before the status", {"close_before_status": True}, 0.3),
        ]
        for name, first, at_least in cases:
            with self.subTest(name):
                events, live, requests, took = self.run_case(first)
                self.assertEqual(joined(events, "boss", "master"), "好了")
                self.assertEqual(notices(events), [])
                self.assertEqual(requests, 2)
                self.assertGreaterEqual(took, at_least)
                retries = [e for e in live if e["type"] == "model_retry"]
                self.assertEqual([(e["agent"], e["retry"], e["max_retries"]) for e in retries],
                                 [("boss", 1, 2)])
                self.assertNotIn("model_retry", [e["type"] for e in events])

    def test_refusals_are_not_retried(self):
        for status in (400, 401):
            with self.subTest(status):
                events, _, requests, _ = self.run_case({"status": status, "error_message": "no"})
                self.assertEqual(requests, 1)
                self.assertEqual(notices(events),
                                 ["boss 调用模型失败: llm stream: status %d: no" % status])

    def test_last_failure_says_how_many_tries(self):
        fake = FakeLLM([{"model": "fake-boss", "status": 503, "error_message": "busy"}])
        self.addCleanup(fake.stop)
        with team(fake, env={"LLM_MAX_RETRIES": "1"}) as s:
            c = s.ws(ROOM)
            c.send({"type": "user_message", "content": "你好"})
            self.assertEqual(notices(collect_until_pending(c)),
                             ["boss 调用模型失败: llm stream: status 503: busy (共尝试 2 次)"])
            self.assertEqual(len(fake.requests()), 2)
            self.assertTrue(s.wait_log("status 503: busy; retry 1/1"))

    def test_text_then_a_broken_connection_is_not_retried(self):
        events, _, requests, _ = self.run_case({"content": "半句话没有说完", "fragment_chars": 2,
                                                "break_after": 2})
        self.assertEqual(requests, 1)
        self.assertEqual(joined(events, "boss", "master"), "半句话没")
        got = notices(events)
        self.assertEqual(len(got), 1)
        self.assertTrue(got[0].startswith("boss 的回复中断: "), got)

    def test_stop_ends_a_back_off_at_once(self):
        fake = FakeLLM([{"model": "fake-boss", "status": 429, "retry_after": 30}])
        self.addCleanup(fake.stop)
        with team(fake) as s:
            c = s.ws(ROOM)
            resume = resume_ws(s)
            c.send({"type": "user_message", "content": "你好"})
            resume.expect(lambda e: e["type"] == "model_retry")
            started = time.time()
            c.send({"type": "stop"})
            c.expect(lambda e: e["type"] == "room_status" and e.get("status") == "pending")
            self.assertTrue(s.wait_log("master chat error: llm stream: context canceled", 2))
            self.assertLess(time.time() - started, 0.5)
            self.assertEqual(len(fake.requests()), 1)


class SilenceTest(unittest.TestCase):
    ENV = {"LLM_IDLE_TIMEOUT": "1"}

    def run_case(self, rule):
        fake = FakeLLM([dict(rule, model="fake-boss", times=1),
                        {"model": "fake-boss", "content": "下一个"}])
        self.addCleanup(fake.stop)
        s = team(fake, env=self.ENV)
        self.addCleanup(s.stop)
        s.start()
        c = s.ws(ROOM)
        c.send({"type": "user_message", "content": "你好"})
        events = collect_until_pending(c)
        # The room takes its next request.
        c.send({"type": "user_message", "content": "再来"})
        self.assertEqual(joined(collect_until_pending(c), "boss", "master"), "下一个")
        return s, events

    def test_a_header_then_silence(self):
        s, events = self.run_case({"content": "永远不会到", "stall_before_ms": 20000})
        self.assertEqual(notices(events), ["boss 调用模型失败: llm stream: 模型 1 秒无响应"])

    def test_one_fragment_then_silence_is_a_cut_off_reply(self):
        s, events = self.run_case({"content": "前半句后半句", "fragment_chars": 3,
                                   "stall_after": 1, "stall_ms": 20000})
        self.assertEqual(joined(events, "boss", "master"), "前半句")
        self.assertEqual(notices(events), ["boss 的回复中断: 模型 1 秒无响应"])
        # The reply, its closing event and its row as before, then the notice.
        kinds = [(e.get("agent"), e.get("role"), e.get("content", "")) for e in events
                 if e["type"] == "agent_message" and not e.get("streaming")]
        self.assertEqual(kinds[:2], [("boss", "master", ""),
                                     ("system", "error", "boss 的回复中断: 模型 1 秒无响应")])
        self.assertEqual([(r[1], r[2], r[3]) for r in rows(s, ROOM)][1:3],
                         [("boss", "master", "前半句"), ("system", "error", "boss 的回复中断: 模型 1 秒无响应")])

    def test_silence_before_the_status_is_retried(self):
        s, events = self.run_case({"content": "x", "header_delay_ms": 2500})
        self.assertEqual(notices(events), [])
        self.assertEqual(joined(events, "boss", "master"), "下一个")

    def test_keep_alive_comments_keep_a_slow_call(self):
        s, events = self.run_case({"content": "慢慢来的回答", "fragment_chars": 3, "stall_after": 1,
                                   "stall_ms": 2500, "comment_every_ms": 300})
        self.assertEqual(joined(events, "boss", "master"), "慢慢来的回答")
        self.assertEqual(notices(events), [])


TEMPLATE_TEAM = """---
name: t
description: 团队
---
```project-template
workspace/
├── 设定.md @boss phase:1
```
"""


class CutOffTest(unittest.TestCase):
    """A reply cut off mid-stream keeps what it had, then says so."""

    BROKEN = {"fragment_chars": 2, "break_after": 2}

    def test_member_reply(self):
        fake = FakeLLM([
            {"model": "fake-boss", "last_contains": "Team results", "content": "收到"},
            {"model": "fake-boss", "content": "@writer 写点"},
            dict(self.BROKEN, model="fake-writer", content="成员的回复还没写完"),
            {"model": "fake-critic", "content": "AGREE"},
        ])
        self.addCleanup(fake.stop)
        with team(fake) as s:
            c = s.ws(ROOM)
            build_mode(c)
            c.send({"type": "user_message", "content": "开始"})
            events = collect_until_pending(c)
            got = notices(events)
            self.assertEqual(len(got), 1)
            self.assertTrue(got[0].startswith("writer 的回复中断: "), got)
            stored = [(r[1], r[2], r[3]) for r in rows(s, ROOM) if r[7] != "reasoning"]
            at = stored.index(("writer", "member", "成员的回"))
            self.assertEqual(stored[at + 1][:2], ("system", "error"))

    def test_document_call(self):
        fake = FakeLLM([
            dict(self.BROKEN, model="fake-boss", last_contains="现在请产出文件《设定》",
                 content="# 设定\n\n世界观"),
            {"model": "fake-boss", "content": "我来写设定。"},
        ])
        self.addCleanup(fake.stop)
        with team(fake, team_md=TEMPLATE_TEAM) as s:
            c = s.ws(ROOM)
            build_mode(c)
            c.send({"type": "user_message", "content": "开始"})
            events = collect_until_pending(c)
            got = notices(events)
            self.assertEqual(len(got), 1, events)
            self.assertTrue(got[0].startswith("boss 的回复中断: "), got)
            stored = [(r[1], r[2], r[4], r[7]) for r in rows(s, ROOM)]
            at = stored.index(("boss", "master", "设定.md", "document"))
            self.assertEqual(stored[at + 1][:2], ("system", "error"))

    def test_normal_end_gives_no_notice(self):
        fake = FakeLLM([{"model": "fake-boss", "content": "完整的回答"}])
        self.addCleanup(fake.stop)
        with team(fake) as s:
            c = s.ws(ROOM)
            c.send({"type": "user_message", "content": "你好"})
            self.assertEqual(notices(collect_until_pending(c)), [])


class ProviderSignalsTest(unittest.TestCase):
    """A refusal and a reply the service cut, as the room shows and stores them."""

    REFUSAL = {"choices": [{"index": 0, "delta": {"refusal": "我不能回答这个问题"}}]}

    def test_master_reply(self):
        cases = [
            ("refusal", {"content": "", "chunks": [self.REFUSAL]},
             [("boss", "refusal", "模型拒绝回答: 我不能回答这个问题")], []),
            ("length", {"content": "写到一半", "finish_reason": "length"},
             [("boss", "master", "写到一半"),
              ("system", "error", "boss 的回复被截断: 已达到输出长度上限")],
             ["boss 的回复被截断: 已达到输出长度上限"]),
            ("content_filter", {"content": "有些话", "finish_reason": "content_filter"},
             [("boss", "master", "有些话"), ("system", "error", "boss 的回复被截断: 被内容过滤")],
             ["boss 的回复被截断: 被内容过滤"]),
        ]
        for name, rule, want_rows, want_notices in cases:
            with self.subTest(name):
                fake = FakeLLM([dict(rule, model="fake-boss")])
                self.addCleanup(fake.stop)
                with team(fake) as s:
                    c = s.ws(ROOM)
                    c.send({"type": "user_message", "content": "你好"})
                    events = collect_until_pending(c)
                    self.assertEqual(notices(events), want_notices)
                    shown = [(e["agent"], e["role"], e["content"]) for e in events
                             if e["type"] == "agent_message" and e.get("role") in ("refusal", "error")]
                    self.assertEqual(shown, [r for r in want_rows if r[1] in ("refusal", "error")])
                    self.assertEqual([(r[1], r[2], r[3]) for r in rows(s, ROOM)
                                      if r[7] != "reasoning"], [("用户", "user", "你好")] + want_rows)

    def test_member_document_from_a_cut_reply_says_so(self):
        fake = FakeLLM([
            {"model": "fake-boss", "last_contains": "Team results", "content": "收到"},
            {"model": "fake-boss", "content": "@writer 写点"},
            {"model": "fake-writer", "content": "# 报告\n\n" + BODY, "finish_reason": "length"},
            {"model": "fake-critic", "content": "AGREE"},
        ])
        self.addCleanup(fake.stop)
        with team(fake) as s:
            c = s.ws(ROOM)
            build_mode(c)
            c.send({"type": "user_message", "content": "开始"})
            self.assertEqual(notices(collect_until_pending(c)), ["writer 的回复被截断: 已达到输出长度上限"])
            self.assertTrue(workspace_text(s).endswith("\n\n> writer 的回复被截断: 已达到输出长度上限\n"),
                            workspace_text(s)[-200:])

    def test_member_refusal_is_not_routed(self):
        fake = FakeLLM([
            {"model": "fake-boss", "last_contains": "Team results", "content": "收到"},
            {"model": "fake-boss", "content": "@writer 写点"},
            {"model": "fake-writer", "content": "", "chunks": [self.REFUSAL]},
            {"model": "fake-critic", "content": "AGREE"},
        ])
        self.addCleanup(fake.stop)
        with team(fake) as s:
            c = s.ws(ROOM)
            build_mode(c)
            c.send({"type": "user_message", "content": "开始"})
            collect_until_pending(c)
            stored = [(r[1], r[2], r[3]) for r in rows(s, ROOM)]
            self.assertIn(("writer", "refusal", "模型拒绝回答: 我不能回答这个问题"), stored)
            self.assertFalse([r for r in stored if r[0] == "writer" and r[1] == "member"], stored)
            self.assertEqual(workspace_text(s), "")


class ConnectionReuseTest(unittest.TestCase):
    def test_connections_per_request(self):
        members = ["m%d" % i for i in range(4)]
        # The members write documents, so the next message goes to the master again.
        fake = FakeLLM([
            {"last_contains": "Team results", "content": "好"},
            {"model": "fake-boss", "content": "\n".join("@%s 做" % m for m in members)},
        ] + [{"model": "fake-" + m, "content": "# %s 结果\n\n%s" % (m, BODY), "delay_ms": 50}
             for m in members])
        self.addCleanup(fake.stop)
        s = Server()
        for name in ["boss"] + members:
            write(s.path("agents", name, "AGENT.md"), model_agent_md(name, fake.base_url))
        write(s.path("rooms", ROOM, "room.md"),
              "---\nname: %s\ntype: project\nmaster: boss\nmembers:\n%s---\n"
              % (ROOM, "".join("  - %s\n" % m for m in members)))
        with s:
            c = s.ws(ROOM)
            # Sequential calls: the master alone, three requests.
            for _ in range(3):
                c.send({"type": "user_message", "content": "你好"})
                collect_until_pending(c)
            self.assertEqual(stats(fake), {"connections": 1, "requests": 3})
            # A team request: at most one connection per parallel member.
            build_mode(c)
            c.send({"type": "user_message", "content": "干活"})
            collect_until_pending(c)
            first = stats(fake)
            self.assertEqual(first["requests"], 3 + 2 + len(members))
            self.assertLessEqual(first["connections"], len(members))
            # The same request again opens none.
            c.send({"type": "user_message", "content": "干活"})
            collect_until_pending(c)
            again = stats(fake)
            self.assertEqual(again["requests"], first["requests"] + 2 + len(members))
            self.assertEqual(again["connections"], first["connections"])

    def test_a_connection_closed_while_idle_is_replaced(self):
        fake = FakeLLM([{"model": "fake-boss", "content": "一", "close_after_reply": True, "times": 1},
                        {"model": "fake-boss", "content": "二"}])
        self.addCleanup(fake.stop)
        with team(fake) as s:
            c = s.ws(ROOM)
            for want in ("一", "二"):
                c.send({"type": "user_message", "content": "你好"})
                events = collect_until_pending(c)
                self.assertEqual(joined(events, "boss", "master"), want)
                self.assertEqual(notices(events), [])
            self.assertEqual(stats(fake), {"connections": 2, "requests": 2})


if __name__ == "__main__":
    unittest.main()
