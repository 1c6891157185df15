"""DELETE /api/rooms/:id: a room with running work, a schedule, stored rows and
an open browser is removed completely; other rooms are untouched."""
import json
import os
import sqlite3
import time
import unittest

import websocket

from harness import FakeLLM, Server, model_agent_md, write


def count_rows(server, table, room):
    db = sqlite3.connect(server.path("data.db"))
    try:
        return db.execute("SELECT COUNT(*) FROM %s WHERE room_id = ?" % table, (room,)).fetchone()[0]
    finally:
        db.close()


TABLES = ("messages", "file_versions", "token_usage", "schedules")


class RoomDeleteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeLLM()

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.s = Server()
        write(self.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", self.fake.base_url))
        for room in ("doomed", "kept"):
            write(self.s.path("rooms", room, "room.md"),
                  "---\nname: %s\ntype: project\nmaster: boss\n---\n" % room)
        self.s.start()

    def tearDown(self):
        self.s.stop()

    def delete(self, room, headers=None):
        status, _, body = self.s.request("DELETE", "/api/rooms/" + room, headers=headers)
        return status, json.loads(body) if body else None

    def fill(self, room):
        """One finished exchange (messages, token usage), a document version and a schedule."""
        self.fake.script([{"content": "第一版回答"}])
        c = self.s.ws(room)
        c.send({"type": "user_message", "content": "请写一段话"})
        c.expect(lambda e: e["type"] == "room_status" and e.get("status") == "pending"
                 and e.get("room_id") == room, timeout=20)
        c.close()
        status, _, _ = self.s.request("PUT", "/api/rooms/%s/workspace/doc.md" % room,
                                      {"content": "一"})
        self.assertEqual(status, 200)
        # A stored version, as a rewrite by an agent leaves one.
        db = sqlite3.connect(self.s.path("data.db"))
        with db:
            db.execute("INSERT INTO file_versions (room_id, filename, content, agent, version) "
                       "VALUES (?, 'doc.md', '旧', 'boss', 1)", (room,))
        db.close()
        status, _, _ = self.s.request("POST", "/api/rooms/%s/schedules" % room,
                                      {"cron": "0 9 * * *", "message": "日报"})
        self.assertEqual(status, 201)

    def test_delete_stops_work_disconnects_and_removes_everything(self):
        self.fill("doomed")
        self.fill("kept")
        for table in TABLES:
            self.assertGreater(count_rows(self.s, table, "doomed"), 0, table)

        # A long reply is streaming while the room is deleted.
        self.fake.script([{"content": "很长的回答" * 200, "fragment_chars": 1, "delay_ms": 20}])
        c = self.s.ws("doomed")
        c.send({"type": "user_message", "content": "再写一段很长的话"})
        c.expect(lambda e: e["type"] == "agent_message" and e.get("streaming"), timeout=20)

        self.assertEqual(self.delete("doomed"), (200, {"status": "ok"}))

        # The browser's connection is closed by the server.
        deadline = time.time() + 10
        closed = False
        while time.time() < deadline and not closed:
            try:
                c.recv_json(timeout=max(0.05, deadline - time.time()))
            except (websocket.WebSocketConnectionClosedException, ConnectionError):
                closed = True
            except json.JSONDecodeError:
                closed = True  # the close frame reads as an empty message
        self.assertTrue(closed, "the WebSocket stays open")

        self.assertFalse(os.path.exists(self.s.path("rooms", "doomed")))
        for table in TABLES:
            self.assertEqual(count_rows(self.s, table, "doomed"), 0, table)
            self.assertGreater(count_rows(self.s, table, "kept"), 0, table)
        _, _, body = self.s.request("GET", "/api/rooms")
        self.assertEqual([r["id"] for r in json.loads(body)], ["kept"])
        # The stopped work leaves nothing behind, also a moment later.
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.s.path("rooms", "doomed")))
        self.assertEqual(count_rows(self.s, "messages", "doomed"), 0)
        # The room is gone for the scheduler and the API alike.
        status, _, body = self.s.request("GET", "/api/rooms/doomed/schedules")
        self.assertEqual((status, json.loads(body)), (200, []))
        self.assertEqual(self.delete("doomed")[0], 404)

        # The same name can be used again and starts empty.
        status, _, _ = self.s.request("POST", "/api/rooms", {"name": "doomed", "master": "boss"})
        self.assertEqual(status, 201)
        _, _, body = self.s.request("GET", "/api/rooms/doomed/messages")
        self.assertIn(json.loads(body), (None, []))

    def test_refusals(self):
        cases = [
            ("unknown room", "nosuch", None, 404),
            ("dot-dot", "..", None, 404),
            ("encoded separator", "a%2Fb", None, 404),
            ("another site's page", "kept", {"Origin": "http://evil.example"}, 403),
        ]
        for name, room, headers, want in cases:
            with self.subTest(name):
                self.assertEqual(self.delete(room, headers)[0], want)
        self.assertTrue(os.path.exists(self.s.path("rooms", "kept", "room.md")))
        self.assertTrue(os.path.exists(self.s.path("rooms", "doomed", "room.md")))

    def test_a_room_that_failed_to_load_can_be_deleted(self):
        self.s.stop()
        self.s = Server()
        write(self.s.path("rooms", "broken", "room.md"), "no frontmatter\n")
        self.s.start()
        self.assertEqual(self.delete("broken"), (200, {"status": "ok"}))
        self.assertFalse(os.path.exists(self.s.path("rooms", "broken")))


if __name__ == "__main__":
    unittest.main()
