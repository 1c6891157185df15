"""The room WebSocket channel against the built server."""
import unittest

import websocket

from harness import Server, make_room


class WebSocketTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        make_room(self.s, "r1", master="boss", members=["writer"])
        make_room(self.s, "plain")  # no master: loads without agents
        self.s.start()

    def tearDown(self):
        self.s.stop()

    def test_set_mode_reaches_every_client_of_the_room(self):
        a, b = self.s.ws("r1"), self.s.ws("r1")
        other = self.s.ws("plain")
        a.send({"type": "set_mode", "mode": "build"})
        for c in (a, b):
            self.assertEqual(c.recv_json(), {"type": "mode_change", "room_id": "r1", "mode": "build"})
        other.nothing_within(0.3)
        # Only the exact words switch the mode.
        a.send({"type": "set_mode", "mode": "Build"})
        a.nothing_within(0.3)
        # Keys match without regard to letter case.
        b.send('{"TYPE":"set_mode","Mode":"plan"}')
        self.assertEqual(a.recv_json()["mode"], "plan")

    def test_stop_on_idle_room_emits_pending(self):
        a = self.s.ws("r1")
        a.send({"type": "stop"})
        self.assertEqual(a.recv_json(), {"type": "room_status", "room_id": "r1", "status": "pending"})

    def test_garbage_and_unknown_rooms_are_ignored_without_closing(self):
        a = self.s.ws("r1")
        for junk in ("not json", "[1,2]", '{"type": 5}', '{"type":"dance"}', "", "null"):
            a.send(junk)
        a.ws.send_binary(b"\x00\xff")
        ghost = self.s.ws("no-such-room")
        ghost.send({"type": "set_mode", "mode": "build"})
        ghost.nothing_within(0.3)
        # Both connections still work.
        a.send({"type": "stop"})
        self.assertEqual(a.recv_json()["type"], "room_status")
        ghost.send({"type": "stop"})
        ghost.nothing_within(0.2)

    def test_foreign_origin_is_refused(self):
        with self.assertRaises(websocket.WebSocketBadStatusException) as cm:
            self.s.ws("r1", origin="http://evil.example")
        self.assertEqual(cm.exception.status_code, 403)
        with self.assertRaises(websocket.WebSocketBadStatusException):
            self.s.ws("r1", origin="http://127.0.0.1:1")  # same host, other port
        same = self.s.ws("r1", origin="http://127.0.0.1:%d" % self.s.port)
        same.send({"type": "stop"})
        self.assertEqual(same.recv_json()["status"], "pending")

    def test_user_message_to_room_without_master_is_logged(self):
        c = self.s.ws("plain")
        c.send({"type": "user_message", "content": "你好"})
        self.assertTrue(self.s.wait_log(
            "[room plain] HandleUserMessage error: room has no master agent configured"))
        # The user is told too, with an error notice.
        notice = c.recv_json()
        self.assertEqual((notice["type"], notice["agent"], notice["role"]),
                         ("agent_message", "system", "error"))
        c.send({"type": "stop"})
        self.assertEqual(c.recv_json()["type"], "room_status")

    def test_room_without_frontmatter_is_not_loaded(self):
        s2 = Server()
        make_room(s2, "good", master="m")
        import os
        os.makedirs(s2.path("rooms", "bad"))
        with open(s2.path("rooms", "bad", "room.md"), "w") as f:
            f.write("name: bad\n")
        with s2:
            bad = s2.ws("bad")
            bad.send({"type": "stop"})
            bad.nothing_within(0.3)
            good = s2.ws("good")
            good.send({"type": "stop"})
            self.assertEqual(good.recv_json()["room_id"], "good")


if __name__ == "__main__":
    unittest.main()
