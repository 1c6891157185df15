"""GET /api/search: stored messages and workspace documents of every room,
Chinese by substrings and Latin by words; rows and files that predate the
index are found after a start; user syntax never breaks the query; a
deleted room's rows are gone."""
import json
import os
import sqlite3
import unittest
from urllib.parse import quote

from harness import FakeLLM, Server, model_agent_md, write


def chat(server, room, text):
    c = server.ws(room)
    c.send({"type": "user_message", "content": text})
    c.expect(lambda e: e["type"] == "room_status" and e.get("status") == "pending", timeout=30)
    c.close()


class SearchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeLLM([
            {"last_contains": "人工智能", "content": "人工智能发展很快，machine learning 是核心。"},
            {"last_contains": "doomsday", "content": "收到 doomsday"},
            {"content": "好的"},
        ])
        cls.s = Server()
        write(cls.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", cls.fake.base_url))
        for room in ("alpha", "old", "doomed"):
            write(cls.s.path("rooms", room, "room.md"),
                  "---\nname: %s\ntype: project\nmaster: boss\n---\n" % room)
        # A database and a document written before the index existed.
        db = sqlite3.connect(cls.s.path("data.db"))
        db.execute("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, room_id TEXT NOT NULL, "
                   "agent TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', "
                   "filename TEXT, title TEXT, group_id INTEGER, created_at TEXT NOT NULL DEFAULT "
                   "(datetime('now')))")
        db.execute("INSERT INTO messages (room_id, agent, role, content) VALUES "
                   "('old', '用户', 'user', '上周的会议纪要 quarterly report')")
        db.commit()
        db.close()
        write(cls.s.path("rooms", "old", "workspace", "plan.md"), "# 预算规划文档\n\nbudget for 2027\n")
        cls.s.start()

        chat(cls.s, "alpha", "请总结人工智能的发展历史")
        for text in ("机器学习笔记 neural networks", "深度学习笔记 transformers"):
            status, _, body = cls.s.request("PUT", "/api/rooms/alpha/workspace/notes.md",
                                            {"content": text})
            assert status == 200, body
        chat(cls.s, "doomed", "毁灭之词 doomsday")
        status, _, _ = cls.s.request("DELETE", "/api/rooms/doomed")
        assert status == 200

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.fake.stop()

    def search(self, q, room=None):
        path = "/api/search?q=" + quote(q)
        if room:
            path += "&room=" + quote(room)
        status, _, body = self.s.request("GET", path)
        return status, json.loads(body)

    def found(self, q, room=None):
        status, body = self.search(q, room)
        self.assertEqual(status, 200, (q, body))
        return {(h["room"], h["kind"], h["agent"] if h["kind"] == "message" else h["filename"])
                for h in body["hits"]}

    def test_query_table(self):
        user = ("alpha", "message", "用户")
        master = ("alpha", "message", "boss")
        notes = ("alpha", "document", "notes.md")
        cases = [
            ("人工", {user, master}),                 # two Chinese characters
            ("智能的发", {user}),                      # a substring across words
            ("发展历史", {user}),
            ("machine", {master}),                     # Latin by words ...
            ("machin", set()),                         # ... not by pieces of words
            ("machin*", {master}),                     # unless asked for a prefix
            ("MACHINE", {master}),
            ("learning 人工智能", {master}),           # mixed scripts: all terms
            ('"machine learning"', {master}),          # a phrase
            ('"learning machine"', set()),
            ("人工智能 -machine", {user}),             # exclusion
            ("(machine) learning:^", {master}),        # operators are plain text
            ("NEAR(machine)", set()),
            ("AND", set()),
            ("transformers", {notes}),                 # a document at its save ...
            ("neural", set()),                         # ... its replaced text gone
            ("notes", {notes}),                        # documents by file name
            ("会议纪要", {("old", "message", "用户")}),  # rows older than the index
            ("budget", {("old", "document", "plan.md")}),  # files older than the index
            ("预算", {("old", "document", "plan.md")}),
            ("doomsday", set()),                       # a deleted room
            ("毁灭", set()),
        ]
        for q, want in cases:
            with self.subTest(q=q):
                self.assertEqual(self.found(q), want)

    def test_refused_queries(self):
        for q in ("", "   ", "*", "-", "\"\"", "-machine", "!!! ???"):
            with self.subTest(q=q):
                status, body = self.search(q)
                self.assertEqual(status, 400, body)
                self.assertIn("error", body)

    def test_hostile_text_never_breaks_the_query(self):
        for q in ('machine" OR (NEAR:^', '"""', "a*b*", "-\"x", "col:machine", "^machine",
                  "machine NOT", "{ machine }", "\x00machine", "人工*", "'; DROP TABLE messages; --"):
            with self.subTest(q=q):
                status, body = self.search(q)
                self.assertIn(status, (200, 400), body)
        self.assertEqual(self.found("machine"), {("alpha", "message", "boss")})

    def test_room_filter_and_hit_fields(self):
        self.assertEqual(self.found("人工", room="old"), set())
        status, body = self.search("发展", room="alpha")
        self.assertEqual(status, 200)
        hit = [h for h in body["hits"] if h["agent"] == "用户"][0]
        self.assertEqual(hit["kind"], "message")
        self.assertEqual(hit["role"], "user")
        self.assertEqual(hit["position"], 0)
        self.assertIsNone(hit["group_id"])
        self.assertIn("的<mark>发展</mark>历史", hit["snippet"])
        self.assertRegex(hit["time"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        status, _, body = self.s.request("GET", "/api/rooms/alpha/messages")
        ids = [m["id"] for m in json.loads(body)]
        self.assertEqual(hit["message_id"], ids[0])

    def test_snippet_is_escaped(self):
        status, _, _ = self.s.request("PUT", "/api/rooms/alpha/workspace/x.md",
                                      {"content": "<script>alert(1)</script> zebra"})
        self.assertEqual(status, 200)
        status, body = self.search("zebra")
        self.assertEqual(status, 200)
        self.assertEqual(body["hits"][0]["snippet"],
                         "&lt;script&gt;alert(1)&lt;/script&gt; <mark>zebra</mark>")


if __name__ == "__main__":
    unittest.main()
