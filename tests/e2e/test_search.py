"""GET /api/search: stored messages and workspace documents of every room,
Chinese by substrings and Latin by words; rows and files that predate the
index are found after a start; user syntax never breaks the query; a
deleted room's rows are gone."""
import json
import os
import random
import socket
import sqlite3
import threading
import time
import unittest
from urllib.parse import quote

from harness import FakeLLM, Server, model_agent_md, wait_for, write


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
        wait_for(lambda: "[search] workspace index complete" in cls.s.log())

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


COMMON = ("的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子"
          "说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点")
HEAVY = "的 " * 128  # 128 words that every row holds: costly to intersect


class CostlySearchTest(unittest.TestCase):
    """A costly search is bounded: in its text, its time (a marked partial
    answer), its client (it stops when the client leaves) and the searches
    that run at once (503 past the bound); other requests keep their pace."""

    @classmethod
    def setUpClass(cls):
        cls.s = Server()
        write(cls.s.path("rooms", "big", "room.md"), "---\nname: big\ntype: project\n---\n")
        cls.s.start()
        cls.s.proc.terminate()
        cls.s.proc.wait()
        cls.s.proc.stderr.close()
        rnd = random.Random(1)
        db = sqlite3.connect(cls.s.path("data.db"))
        db.executemany("INSERT INTO messages (room_id, agent, role, content) VALUES (?, ?, ?, ?)",
                       [("big", "boss", "master", "".join(rnd.choice(COMMON) for _ in range(800)))
                        for _ in range(12000)])
        db.commit()
        db.close()
        cls.s.start()  # indexes the rows

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def search(self, q):
        status, _, body = self.s.request("GET", "/api/search?q=" + quote(q))
        return status, json.loads(body)

    def test_a_text_longer_than_any_real_query_is_refused(self):
        status, body = self.search("a" * 257)
        self.assertEqual((status, body), (400, {"error": "search text too long (at most 256 characters)"}))
        status, body = self.search("的" * 256)
        self.assertEqual(status, 200, body)

    def test_a_costly_search_answers_within_its_time(self):
        start = time.time()
        status, body = self.search(HEAVY)
        took = time.time() - start
        print("costly search: %.2f s" % took)
        self.assertEqual(status, 200, body)
        self.assertTrue(body["timed_out"])
        self.assertLess(took, 4)

    def test_a_search_stops_when_its_client_leaves(self):
        mark = len(self.s.log())
        c = socket.create_connection(("127.0.0.1", self.s.port))
        c.sendall(self.s.authorize(
            ("GET /api/search?q=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % quote(HEAVY)).encode()))
        time.sleep(0.3)  # the search is under way
        c.close()
        left = time.time()
        wait_for(lambda: "the client has gone" in self.s.log()[mark:], timeout=5)
        print("search stopped %.2f s after its client left" % (time.time() - left))
        self.assertLess(time.time() - left, 1.5)

    def test_parallel_costly_searches_are_bounded(self):
        results = []

        def one():
            results.append(self.search(HEAVY))
        threads = [threading.Thread(target=one) for _ in range(12)]
        for t in threads:
            t.start()
        slowest = 0
        while any(t.is_alive() for t in threads):
            start = time.time()
            status, _, _ = self.s.request("GET", "/api/rooms")
            self.assertEqual(status, 200)
            slowest = max(slowest, time.time() - start)
        for t in threads:
            t.join()
        print("GET /api/rooms during 12 costly searches: slowest %.0f ms" % (slowest * 1000))
        self.assertLess(slowest, 0.5)
        busy = [b for st, b in results if st == 503]
        self.assertTrue(busy)
        self.assertIn("too many searches at once", busy[0]["error"])
        self.assertTrue(all(b.get("timed_out") for st, b in results if st == 200))


if __name__ == "__main__":
    unittest.main()
