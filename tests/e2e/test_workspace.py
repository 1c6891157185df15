"""Workspace files and versions, tasks, history, stored messages and token usage."""
import json
import os
import sqlite3
import unittest

from harness import Server, write


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class WorkspaceTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        self.s.start()
        self.assertTrue(self.s.wait_log("orvanta server starting"))

    def tearDown(self):
        self.s.stop()

    # Helpers -----------------------------------------------------------------
    def get(self, path):
        status, _, body = self.s.request("GET", path)
        return status, body

    def get_json(self, path):
        status, body = self.get(path)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def sql(self, statement, rows=()):
        db = sqlite3.connect(self.s.path("data.db"), timeout=10)
        try:
            with db:
                if rows:
                    db.executemany(statement, rows)
                else:
                    db.execute(statement)
        finally:
            db.close()

    def add_version(self, room, filename, version, content, agent,
                    created="2024-05-01 10:00:00"):
        self.sql("INSERT INTO file_versions (room_id, filename, content, agent, version, "
                 "created_at) VALUES (?, ?, ?, ?, ?, ?)",
                 [(room, filename, content, agent, version, created)])

    def ws(self, *parts):
        return self.s.path("rooms", "r", "workspace", *parts)

    # Workspace listing and files ---------------------------------------------
    def test_list_workspace_keeps_visible_files_in_name_order(self):
        for name in ("b.md", "a.txt", ".hidden", "中文.md"):
            write(self.ws(name), "x")
        os.makedirs(self.ws("sub"))
        status, body = self.get("/api/rooms/r/workspace")
        self.assertEqual(status, 200)
        self.assertEqual(body, '["a.txt","b.md","中文.md"]\n'.encode())

    def test_list_workspace_empty_answers_null(self):
        write(self.s.path("rooms", "hidden", "workspace", ".keep"), "")
        os.makedirs(self.s.path("rooms", "hidden", "workspace", "dir"))
        os.makedirs(self.s.path("rooms", "empty", "workspace"))
        for room in ("hidden", "empty", "nosuchroom"):
            self.assertEqual(self.get("/api/rooms/%s/workspace" % room), (200, b"null\n"), room)

    def test_get_workspace_file(self):
        write(self.ws("plan.md"), "# 计划\n<a> & b\n")
        self.assertEqual(self.get("/api/rooms/r/workspace/plan.md"),
                         (200, '{"content":"# 计划\\n\\u003ca\\u003e \\u0026 b\\n"}\n'.encode()))
        os.makedirs(self.ws("dir"))
        for path in ("/api/rooms/r/workspace/missing.md", "/api/rooms/r/workspace/dir",
                     "/api/rooms/nosuchroom/workspace/plan.md"):
            self.assertEqual(self.get(path), (404, b'{"error":"not found"}\n'), path)

    def test_put_keeps_the_replaced_text_as_a_version_by_user(self):
        status, _, body = self.s.request("PUT", "/api/rooms/fresh/workspace/notes.md",
                                         {"content": "第一版"})
        self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))
        status, _, body = self.s.request("PUT", "/api/rooms/fresh/workspace/notes.md",
                                         {"content": "第二版"})
        self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))
        self.assertEqual(read_text(self.s.path("rooms", "fresh", "workspace", "notes.md")),
                         "第二版")
        self.assertEqual(self.get_json("/api/rooms/fresh/workspace/notes.md"),
                         {"content": "第二版"})
        versions = self.get_json("/api/rooms/fresh/workspace/notes.md/versions")
        self.assertEqual([(v["version"], v["agent"]) for v in versions], [(1, "user")])
        self.assertEqual(
            self.get_json("/api/rooms/fresh/workspace/notes.md/versions/1")["content"], "第一版")

    def test_put_body_failures_go_to_the_router(self):
        path = "/api/rooms/r/workspace/x.md"
        status, _, body = self.s.request("PUT", path, "{not json",
                                         {"Content-Type": "application/json"})
        self.assertEqual(status, 400)
        self.assertIn(b'"message"', body)
        status, _, body = self.s.request("PUT", path, "content=x",
                                         {"Content-Type": "text/plain"})
        self.assertEqual(status, 415)
        status, _, body = self.s.request("PUT", path, {"content": 5})
        self.assertEqual(status, 400)
        self.assertFalse(os.path.exists(self.ws("x.md")))
        # A directory in the file's place cannot be written.
        os.makedirs(self.ws("dir"))
        status, _, body = self.s.request("PUT", "/api/rooms/r/workspace/dir", {"content": "x"})
        self.assertEqual((status, body), (500, b'{"message":"Internal Server Error"}\n'))

    # Versions ----------------------------------------------------------------
    def test_versions_newest_first(self):
        self.add_version("r", "plan.md", 1, "v1", "writer", "2024-05-01 10:00:00")
        self.add_version("r", "plan.md", 2, "v2 <b>", "editor", "2024-05-01 11:00:00")
        self.add_version("r", "other.md", 1, "o1", "writer")
        self.add_version("q", "plan.md", 7, "q7", "writer")
        self.assertEqual(
            self.get("/api/rooms/r/workspace/plan.md/versions"),
            (200, b'[{"version":2,"agent":"editor","created_at":"2024-05-01 11:00:00"},'
                  b'{"version":1,"agent":"writer","created_at":"2024-05-01 10:00:00"}]\n'))
        self.assertEqual(self.get("/api/rooms/r/workspace/none.md/versions"), (200, b"[]\n"))

        self.assertEqual(
            self.get("/api/rooms/r/workspace/plan.md/versions/2"),
            (200, b'{"agent":"editor","content":"v2 \\u003cb\\u003e",'
                  b'"created_at":"2024-05-01 11:00:00"}\n'))
        # The number is read from the start of the value.
        self.assertEqual(self.get_json("/api/rooms/r/workspace/plan.md/versions/1st")["content"],
                         "v1")
        not_found = (404, b'{"error":"version not found"}\n')
        for v in ("3", "x", "-1"):
            self.assertEqual(self.get("/api/rooms/r/workspace/plan.md/versions/" + v),
                             not_found, v)
        self.assertEqual(self.get("/api/rooms/q/workspace/other.md/versions/1"), not_found)

    def test_non_number_version_asks_for_version_zero(self):
        self.add_version("r", "zero.md", 0, "version zero", "")
        self.assertEqual(self.get_json("/api/rooms/r/workspace/zero.md/versions/x")["content"],
                         "version zero")

    def test_revert_stores_the_replaced_text(self):
        self.add_version("r", "plan.md", 1, "v1", "writer")
        self.add_version("r", "plan.md", 2, "v2", "editor")
        write(self.ws("plan.md"), "current text")
        status, _, body = self.s.request("POST", "/api/rooms/r/workspace/plan.md/revert/2")
        self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))
        self.assertEqual(read_text(self.ws("plan.md")), "v2")
        versions = self.get_json("/api/rooms/r/workspace/plan.md/versions")
        self.assertEqual([(v["version"], v["agent"]) for v in versions],
                         [(3, ""), (2, "editor"), (1, "writer")])
        self.assertEqual(self.get_json("/api/rooms/r/workspace/plan.md/versions/3")["content"],
                         "current text")

    def test_revert_on_missing_or_empty_file_adds_no_version(self):
        self.add_version("r", "plan.md", 1, "v1", "writer")
        self.add_version("r", "empty.md", 1, "e1", "writer")
        write(self.ws("empty.md"), "")
        for name, want in (("plan.md", "v1"), ("empty.md", "e1")):
            status, _, body = self.s.request("POST", "/api/rooms/r/workspace/%s/revert/1" % name)
            self.assertEqual((status, body), (200, b'{"status":"ok"}\n'), name)
            self.assertEqual(read_text(self.ws(name)), want)
            self.assertEqual(len(self.get_json("/api/rooms/r/workspace/%s/versions" % name)), 1)

    def test_revert_to_unknown_version_changes_nothing(self):
        self.add_version("r", "plan.md", 1, "v1", "writer")
        write(self.ws("plan.md"), "current")
        for v in ("9", "x"):
            status, _, body = self.s.request("POST", "/api/rooms/r/workspace/plan.md/revert/" + v)
            self.assertEqual((status, body), (404, b'{"error":"version not found"}\n'), v)
        self.assertEqual(read_text(self.ws("plan.md")), "current")
        self.assertEqual(len(self.get_json("/api/rooms/r/workspace/plan.md/versions")), 1)

    # Tasks and history -------------------------------------------------------
    def test_tasks(self):
        self.assertEqual(self.get("/api/rooms/r/tasks"), (200, b'{"content":""}\n'))
        write(self.s.path("rooms", "r", "tasks.md"), "# Tasks\n\n- [ ] [writer] 写 <草稿>\n")
        self.assertEqual(self.get("/api/rooms/r/tasks"),
                         (200, '{"content":"# Tasks\\n\\n- [ ] [writer] 写 \\u003c草稿\\u003e\\n"}\n'
                               .encode()))

    def test_history_lists_every_entry(self):
        self.assertEqual(self.get("/api/rooms/r/history"), (200, b"null\n"))
        write(self.s.path("rooms", "r", "history", "2024-05-02.md"), "x")
        write(self.s.path("rooms", "r", "history", "2024-05-01.md"), "x")
        write(self.s.path("rooms", "r", "history", ".draft"), "x")
        os.makedirs(self.s.path("rooms", "r", "history", "archive"))
        self.assertEqual(self.get("/api/rooms/r/history"),
                         (200, b'[".draft","2024-05-01.md","2024-05-02.md","archive"]\n'))

    # Messages and token usage ------------------------------------------------
    def add_messages(self, room, n):
        # Inserted newest first, so row ids run against the chronological order.
        rows = [(room, "agent%d" % i, "member", "m%d" % i,
                 "2024-05-01 %02d:%02d:%02d" % (i // 3600, i // 60 % 60, i % 60))
                for i in reversed(range(n))]
        self.sql("INSERT INTO messages (room_id, agent, role, content, created_at) "
                 "VALUES (?, ?, ?, ?, ?)", rows)

    def test_messages_pages_oldest_first(self):
        self.add_messages("r", 205)
        self.add_messages("other", 3)
        contents = lambda q: [m["content"] for m in self.get_json("/api/rooms/r/messages" + q)]
        self.assertEqual(contents(""), ["m%d" % i for i in range(200)])
        self.assertEqual(contents("?limit=abc"), ["m%d" % i for i in range(200)])
        self.assertEqual(contents("?limit=5&offset=5"), ["m%d" % i for i in range(5, 10)])
        self.assertEqual(contents("?limit=3abc&offset=+1"), ["m1", "m2", "m3"])
        self.assertEqual(contents("?limit=&offset=x"), ["m%d" % i for i in range(200)])
        self.assertEqual(contents("?offset=203"), ["m203", "m204"])
        self.assertEqual(contents("?limit=1000"), ["m%d" % i for i in range(205)])
        # 0 or less means the default page; only larger values meet the ceiling.
        for limit in ("0", "-5", "-1000000"):
            self.assertEqual(contents("?limit=" + limit), ["m%d" % i for i in range(200)], limit)
        self.assertEqual(self.get("/api/rooms/nosuchroom/messages"), (200, b"[]\n"))

    def test_message_fields(self):
        self.sql("INSERT INTO messages (room_id, agent, role, content, created_at) VALUES "
                 "('r', 'master', 'master', 'a < b', '2024-05-01 10:00:00')")
        self.sql("INSERT INTO messages (room_id, agent, role, content, filename, title, group_id, "
                 "created_at, part_type) VALUES ('r', 'writer', 'member', '# 文档', 'plan.md', "
                 "'计划', 1, '2024-05-01 10:00:01', 'document')")
        self.assertEqual(
            self.get("/api/rooms/r/messages"),
            (200, '[{"id":1,"agent":"master","role":"master","content":"a \\u003c b",'
                  '"created_at":"2024-05-01 10:00:00","part_type":"text"},'
                  '{"id":2,"agent":"writer","role":"member","content":"# 文档",'
                  '"filename":"plan.md","title":"计划","group_id":1,'
                  '"created_at":"2024-05-01 10:00:01","part_type":"document"}]\n'.encode()))

    def test_token_usage(self):
        zeros = b'{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}\n'
        self.assertEqual(self.get("/api/rooms/r/token-usage"), (200, zeros))
        self.sql("INSERT INTO token_usage (room_id, agent, prompt_tokens, completion_tokens, "
                 "total_tokens) VALUES (?, ?, ?, ?, ?)",
                 [("r", "master", 100, 20, 120), ("r", "writer", 5000000000, 7, 5000000007),
                  ("other", "master", 1, 1, 2)])
        self.assertEqual(self.get("/api/rooms/r/token-usage"),
                         (200, b'{"completion_tokens":27,"prompt_tokens":5000000100,'
                               b'"total_tokens":5000000127}\n'))
        self.assertEqual(self.get("/api/rooms/nosuchroom/token-usage"), (200, zeros))

    # Unsafe names and foreign origins ----------------------------------------
    def test_unsafe_names_are_answered_as_missing(self):
        # Targets of an escape: the room's own files and the working directory.
        write(self.s.path("rooms", "r", "room.md"), "secret room")
        write(self.s.path("rooms", "r", "workspace", "plan.md"), "plan")
        write(self.s.path("tasks.md"), "outside tasks")
        write(self.s.path("workspace", "outside.md"), "outside")
        write(self.s.path("history", "2024-05-01.md"), "outside")
        self.add_version("r", "../room.md", 1, "v1", "writer")
        self.add_version("..", "plan.md", 1, "v1", "writer")
        not_found = (404, b'{"error":"not found"}\n')
        cases = [
            ("/api/rooms/r/workspace/%2e%2e", not_found),
            ("/api/rooms/r/workspace/%2E%2E%2Froom.md", not_found),
            ("/api/rooms/r/workspace/..%2Froom.md", not_found),
            ("/api/rooms/r/workspace/%2e", not_found),
            ("/api/rooms/%2e%2e/workspace/outside.md", not_found),
            ("/api/rooms/r%2F..%2F..%2Fworkspace/workspace/outside.md", not_found),
            ("/api/rooms/%2e%2e/workspace", (200, b"null\n")),
            ("/api/rooms/%2e%2e/history", (200, b"null\n")),
            ("/api/rooms/%2e%2e/tasks", (200, b'{"content":""}\n')),
            ("/api/rooms/r/workspace/..%2Froom.md/versions", (200, b"[]\n")),
            ("/api/rooms/r/workspace/..%2Froom.md/versions/1",
             (404, b'{"error":"version not found"}\n')),
        ]
        for path, want in cases:
            self.assertEqual(self.get(path), want, path)
        # A literal ".." segment, as clients that do not normalise send it.
        for target, want in ((b"/api/rooms/r/workspace/..", not_found),
                             (b"/api/rooms/../tasks", (200, b'{"content":""}\n'))):
            out = self.s.raw(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             b"Connection: close\r\n\r\n")
            head, _, body = out.partition(b"\r\n\r\n")
            self.assertEqual((int(head.split(b" ")[1]), body), want, target)

    def test_unsafe_names_are_refused_for_writes(self):
        write(self.s.path("rooms", "r", "room.md"), "room")
        self.add_version("r", "../escape.md", 1, "v1", "writer")
        self.add_version("..", "escape.md", 1, "v1", "writer")
        cases = [
            ("PUT", "/api/rooms/r/workspace/%2e%2e"),
            ("PUT", "/api/rooms/r/workspace/..%2Froom.md"),
            ("PUT", "/api/rooms/r/workspace/%2E%2E%2F%2E%2E%2Fescape.md"),
            ("PUT", "/api/rooms/%2e%2e/workspace/escape.md"),
            ("PUT", "/api/rooms/a%2Fb/workspace/escape.md"),
            ("POST", "/api/rooms/r/workspace/..%2Fescape.md/revert/1"),
            ("POST", "/api/rooms/%2e%2e/workspace/escape.md/revert/1"),
            ("POST", "/api/rooms/r/workspace/%2e/revert/1"),
        ]
        for method, path in cases:
            status, _, body = self.s.request(method, path, {"content": "escaped"})
            self.assertEqual(status, 400, path)
            self.assertEqual(list(json.loads(body)), ["error"], path)
        out = self.s.raw(b"PUT /api/rooms/r/workspace/.. HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Type: application/json\r\nContent-Length: 19\r\n"
                         b"Connection: close\r\n\r\n"
                         b'{"content":"gone!"}')
        self.assertFalse(out.startswith(b"HTTP/1.1 200"), out)
        self.assertEqual(read_text(self.s.path("rooms", "r", "room.md")), "room")
        # Nothing was written anywhere but the untouched room directory.
        written = []
        for root, _, files in os.walk(self.s.dir):
            written += [os.path.relpath(os.path.join(root, f), self.s.dir) for f in files]
        self.assertEqual([p for p in written if "escape" in p or p.startswith(("workspace",
                                                                                  "rooms/a"))],
                         [])
        self.assertFalse(os.path.exists(self.s.path("rooms", "r", "workspace")))

    def test_foreign_origin_writes_are_forbidden(self):
        self.add_version("r", "plan.md", 1, "v1", "writer")
        write(self.ws("plan.md"), "current")
        forbidden = (403, b'{"error":"forbidden origin"}\n')
        origin = {"Origin": "http://evil.example"}
        status, _, body = self.s.request("PUT", "/api/rooms/r/workspace/plan.md",
                                         {"content": "evil"}, origin)
        self.assertEqual((status, body), forbidden)
        status, _, body = self.s.request("POST", "/api/rooms/r/workspace/plan.md/revert/1",
                                         None, origin)
        self.assertEqual((status, body), forbidden)
        self.assertEqual(read_text(self.ws("plan.md")), "current")
        self.assertEqual(len(self.get_json("/api/rooms/r/workspace/plan.md/versions")), 1)
        # Reads from any origin and writes from the server's own origin pass.
        status, _, _ = self.s.request("GET", "/api/rooms/r/workspace/plan.md", None, origin)
        self.assertEqual(status, 200)
        status, _, _ = self.s.request("PUT", "/api/rooms/r/workspace/plan.md",
                                      {"content": "mine"},
                                      {"Origin": "http://127.0.0.1:%d" % self.s.port})
        self.assertEqual(status, 200)
        self.assertEqual(read_text(self.ws("plan.md")), "mine")


if __name__ == "__main__":
    unittest.main()
