"""POST /api/rooms/:id/fork: a new room whose conversation, workspace and
history are the original's right after one message; the original stays as
it was; bad requests create nothing."""
import json
import os
import sqlite3
import unittest

from harness import FakeLLM, Server, model_agent_md, write
from test_conversation import collect_until_pending, rows
from test_template import MEMORY_RULES, ROOM, RULES, TemplateTeam, chat_requests


def snapshot(server, room, tables=("messages", "file_versions", "token_usage", "document_saves")):
    """The room's stored rows and files."""
    files = {}
    base = server.path("rooms", room)
    for root, _, names in os.walk(base):
        for n in names:
            p = os.path.join(root, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, base)] = f.read()
    db = sqlite3.connect(server.path("data.db"))
    try:
        tables = {t: db.execute("SELECT * FROM %s WHERE room_id = ? ORDER BY 1" % t, (room,)).fetchall()
                  for t in tables}
    finally:
        db.close()
    return files, tables


def workspace(server, room):
    out = {}
    base = server.path("rooms", room, "workspace")
    for root, _, names in os.walk(base):
        for n in names:
            p = os.path.join(root, n)
            with open(p, encoding="utf-8") as f:
                out[os.path.relpath(p, base)] = f.read()
    return out


class TemplateForkTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM(RULES)

    def tearDown(self):
        self.fake.stop()

    def test_fork_mid_run_keeps_first_phase_and_continues_with_the_second(self):
        with TemplateTeam(self.fake) as t:
            c = t.s.ws(ROOM)
            c.send({"type": "set_mode", "mode": "build"})
            c.expect(lambda e: e["type"] == "mode_change")
            c.send({"type": "user_message", "content": "开始写小说，主题是远行"})
            collect_until_pending(c, timeout=60)
            c.close()
            stored = rows(t.s, ROOM)
            # The master's phase-1 document: both phase-1 files exist from here on.
            at = [r[0] for r in stored if r[4] == "设定.md" and r[7] == "document"][0]
            # (The original's memory updates may still add token rows.)
            before = snapshot(t.s, ROOM, ("messages", "file_versions", "document_saves"))

            status, _, body = t.s.request("POST", "/api/rooms/%s/fork" % ROOM,
                                          {"message_id": at, "name": "分支一"})
            self.assertEqual(status, 201, body)
            answer = json.loads(body)
            self.assertEqual(answer["id"], "分支一")
            self.assertEqual(workspace(t.s, "分支一"),
                             {"大纲.md": "# 大纲\n\n大纲正文", "设定.md": "# 设定\n\n世界观设定正文"})
            copied = rows(t.s, "分支一")
            self.assertEqual([r[1:6] + r[7:] for r in copied],
                             [r[1:6] + r[7:] for r in stored if r[0] <= at])
            self.assertEqual(copied[-1][0], answer["message_id"])
            self.assertTrue(all(r[0] > stored[-1][0] for r in copied))  # new ids
            self.assertTrue(all(r[6] == copied[0][0] for r in copied[1:]))  # one group, mapped
            self.assertTrue(os.listdir(t.s.path("rooms", "分支一", "history")))
            with open(t.s.path("rooms", "分支一", "room.md"), encoding="utf-8") as f:
                self.assertIn("team: novel", f.read())
            status, _, body = t.s.request("GET", "/api/rooms")
            self.assertIn("分支一", [r["id"] for r in json.loads(body)])

            # The fork continues with the second phase.
            self.fake.reset()
            self.fake.script(MEMORY_RULES + [
                {"model": "fake-boss", "last_contains": "继续第二阶段", "content": "@writer 写人物小传"},
                {"model": "fake-boss", "content": "好的。"},
                {"model": "fake-writer", "content": "分支里的人物"},
            ])
            c = t.s.ws("分支一")
            c.send({"type": "set_mode", "mode": "build"})
            c.expect(lambda e: e["type"] == "mode_change")
            c.send({"type": "user_message", "content": "继续第二阶段"})
            events = collect_until_pending(c, timeout=60)
            c.close()
            self.assertEqual([(e["from"], e["to"]) for e in events if e["type"] == "task_assign"],
                             [("boss", "writer")])
            self.assertEqual(workspace(t.s, "分支一")["人物.md"], "# 人物\n\n分支里的人物")
            first = chat_requests(self.fake, "fake-boss")[0]
            self.assertIn("开始写小说，主题是远行", [m["content"] for m in first])
            # The original room is untouched.
            self.assertEqual(snapshot(t.s, ROOM, ("messages", "file_versions", "document_saves")),
                             before)


class ForkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeLLM([{"content": "收到"}])

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.s = Server()
        write(self.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", self.fake.base_url))
        for room in ("r", "other"):
            write(self.s.path("rooms", room, "room.md"),
                  "---\nname: %s\ntype: project\nmaster: boss\ntoken_budget: 5000\n---\n" % room)
        self.s.start()

    def tearDown(self):
        self.s.stop()

    def chat(self, room, text):
        c = self.s.ws(room)
        c.send({"type": "user_message", "content": text})
        collect_until_pending(c, timeout=30)
        c.close()

    def put(self, room, text):
        status, _, body = self.s.request("PUT", "/api/rooms/%s/workspace/doc.md" % room,
                                         {"content": text})
        self.assertEqual(status, 200, body)

    def fork(self, room, body):
        status, _, out = self.s.request("POST", "/api/rooms/%s/fork" % room, body)
        return status, json.loads(out)

    def test_fork_after_two_edits_has_the_middle_text_and_leaves_the_original(self):
        self.put("r", "第一版")
        self.chat("r", "第一个问题")
        self.put("r", "第二版")
        self.chat("r", "第二个问题")
        self.put("r", "第三版")
        stored = rows(self.s, "r")
        second_question = [r[0] for r in stored if r[3] == "第二个问题"][0]
        before = snapshot(self.s, "r")

        status, body = self.fork("r", {"message_id": second_question, "name": "b"})
        self.assertEqual(status, 201, body)
        self.assertEqual(workspace(self.s, "b"), {"doc.md": "第二版"})
        with open(self.s.path("rooms", "b", "room.md"), encoding="utf-8") as f:
            self.assertIn("token_budget: 5000", f.read())

        self.chat("b", "分支里的问题")
        self.put("b", "分支版")
        self.assertEqual(snapshot(self.s, "r"), before)
        self.assertEqual(workspace(self.s, "r"), {"doc.md": "第三版"})
        self.assertEqual([r[3] for r in rows(self.s, "b")],
                         ["第一个问题", "收到", "第二个问题", "分支里的问题", "收到"])

    def listed(self):
        return {r["id"]: r for r in json.loads(self.s.request("GET", "/api/rooms")[2])}

    def test_a_fork_keeps_the_mode(self):
        c = self.s.ws("r")
        c.send({"type": "set_mode", "mode": "build"})
        c.expect(lambda e: e["type"] == "mode_change")
        c.close()
        self.chat("r", "问题")
        self.chat("other", "别的问题")
        for room, name, mode in (("r", "b", "build"), ("other", "p", "plan")):
            first = rows(self.s, room)[0][0]
            self.assertEqual(self.fork(room, {"message_id": first, "name": name})[0], 201)
            self.assertEqual(self.listed()[name]["mode"], mode)

    def test_what_an_interrupted_fork_left_is_removed_at_the_start(self):
        self.chat("r", "问题")
        # A fork killed before it finished: its directory, still marked, and
        # rows under its name.
        write(self.s.path("rooms", "b", "room.md"), "---\nname: b\nmaster: boss\n---\n")
        write(self.s.path("rooms", "b", "workspace", "doc.md"), "半个分支")
        write(self.s.path("rooms", "b", ".unfinished-fork"), "")
        self.s.proc.kill()
        self.s.proc.wait()
        db = sqlite3.connect(self.s.path("data.db"))
        with db:
            db.execute("INSERT INTO messages (room_id, agent, role, content, part_type) "
                       "VALUES ('b', 'u', 'user', '复制的', 'text')")
        db.close()
        self.s.start()
        self.assertNotIn("b", self.listed())
        self.assertFalse(os.path.exists(self.s.path("rooms", "b")))
        self.assertEqual(rows(self.s, "b"), [])
        first = rows(self.s, "r")[0][0]
        status, body = self.fork("r", {"message_id": first, "name": "b"})
        self.assertEqual(status, 201, body)
        self.assertEqual([r[3] for r in rows(self.s, "b")], ["问题"])

    def test_bad_forks_create_nothing(self):
        self.chat("r", "问题")
        self.chat("other", "别的问题")
        mine = rows(self.s, "r")[0][0]
        theirs = rows(self.s, "other")[0][0]
        cases = [
            ("r", {"message_id": mine, "name": "../x"}, 400),
            ("r", {"message_id": mine, "name": ""}, 400),
            ("r", {"message_id": mine, "name": "a/b"}, 400),
            ("r", {"message_id": mine, "name": "长" * 200}, 400),
            ("r", {"message_id": mine, "name": "other"}, 409),
            ("r", {"message_id": mine, "name": "r"}, 409),
            ("r", {"message_id": 999999, "name": "n"}, 404),
            ("r", {"message_id": theirs, "name": "n"}, 400),
            ("r", {"message_id": "1", "name": "n"}, 400),
            ("r", {"name": "n"}, 400),
            ("nope", {"message_id": mine, "name": "n"}, 404),
        ]
        listing = sorted(os.listdir(self.s.path("rooms")))
        for room, body, want in cases:
            with self.subTest(body=body, room=room):
                status, out = self.fork(room, body)
                self.assertEqual(status, want, out)
                self.assertIn("error", out)
        self.assertEqual(sorted(os.listdir(self.s.path("rooms"))), listing)
        self.assertEqual(rows(self.s, "n"), [])


if __name__ == "__main__":
    unittest.main()
