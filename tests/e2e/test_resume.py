"""Resuming a room's event stream with `since`, against the built server and
the fake model streaming a slow reply."""
import json
import time
import unittest

import websocket

from harness import Client, FakeLLM, Server, model_agent_md, write

SENTENCES = "".join("第%d句。" % i for i in range(1, 61))


def streamed_text(events):
    return "".join(e.get("content", "") for e in events
                   if e["type"] == "agent_message" and e.get("streaming"))


class Resume:
    """A room "r" whose master streams SENTENCES in small, slow fragments."""

    def __init__(self, fake):
        self.s = Server()
        write(self.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", fake.base_url))
        write(self.s.path("rooms", "r", "room.md"), "---\nname: r\ntype: project\nmaster: boss\n---\n")
        self.s.start()

    def ws(self, query=""):
        return Client(self.s.ws_connect("/ws/r" + query))

    def stop(self):
        self.s.stop()


def read_until(client, pred, timeout=30):
    """Events up to and including the first that satisfies pred."""
    out = []
    deadline = time.time() + timeout
    while time.time() < deadline:
        ev = client.recv_json(max(0.05, deadline - time.time()))
        out.append(ev)
        if pred(ev):
            return out
    raise AssertionError("condition not met; saw %r" % out[-5:])


def read_text_until(client, needle, timeout=30):
    """Events until the text streamed in them contains needle."""
    out = []
    deadline = time.time() + timeout
    while needle not in streamed_text(out):
        if time.time() > deadline:
            raise AssertionError("%r not streamed; got %r" % (needle, streamed_text(out)))
        out.append(client.recv_json(max(0.05, deadline - time.time())))
    return out


def is_close(ev):
    return ev["type"] == "agent_message" and ev.get("agent") == "boss" and not ev.get("streaming")


def is_pending(ev):
    return ev["type"] == "room_status" and ev.get("status") == "pending"


class ResumeTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([{"system_contains": "你是 boss", "content": SENTENCES,
                              "fragment_chars": 2, "delay_ms": 15}])
        self.r = Resume(self.fake)

    def tearDown(self):
        self.r.stop()
        self.fake.stop()

    def start_reply(self):
        """A plain client that asks for the reply; it reads the whole stream."""
        plain = self.r.ws()
        plain.send({"type": "user_message", "content": "讲一个长故事"})
        return plain

    def test_plain_client_gets_the_events_unchanged(self):
        plain = self.start_reply()
        first = plain.ws.recv()
        self.assertEqual(first, '{"type":"room_status","room_id":"r","status":"thinking"}')
        events = read_until(plain, is_pending)
        self.assertEqual(streamed_text(events), SENTENCES)
        for e in events:
            self.assertNotIn("seq", e)
            self.assertNotEqual(e["type"], "resume")

    def test_a_message_from_one_tab_reaches_every_resuming_tab_without_a_gap(self):
        sender = self.r.ws("?since=0")
        other = self.r.ws("?since=0")
        plain = self.r.ws()
        epoch = [c.expect(lambda e: e["type"] == "resume")[0] for c in (sender, other)][0]["epoch"]
        sender.send({"type": "user_message", "content": "讲一个长故事"})
        # Every resuming tab, the sender's too, gets the numbered echo; its
        # numbers run 1, 2, 3 … with none missing.
        for c in (other, sender):
            events = read_until(c, is_pending)
            echo = [e for e in events if e["type"] == "user_message"]
            self.assertEqual([{k: e[k] for k in ("room_id", "content")} for e in echo],
                             [{"room_id": "r", "content": "讲一个长故事"}])
            self.assertEqual([e["seq"] for e in events], list(range(1, len(events) + 1)))
        self.assertNotIn("user_message", [e["type"] for e in read_until(plain, is_pending)])
        # A tab that comes back from the sender's last number goes on from there.
        last = events[-1]["seq"]
        sender.send({"type": "user_message", "content": "再讲一个"})
        read_until(other, is_pending)
        back = self.r.ws("?since=%d&epoch=%s" % (last, epoch))
        self.assertEqual(back.recv_json()["seq"], last)
        replay = read_until(back, is_pending)
        self.assertEqual((replay[0]["seq"], replay[0]["type"], replay[0]["content"]),
                         (last + 1, "user_message", "再讲一个"))

    def test_reconnect_mid_stream_continues_without_gap_or_duplicate(self):
        a = self.r.ws("?since=0")
        hello = a.recv_json()
        self.assertEqual((hello["type"], hello["seq"], hello["streams"]), ("resume", 0, []))
        epoch = hello["epoch"]
        plain = self.start_reply()
        before = read_until(a, lambda e: len(streamed_text([e])) > 0 and e["seq"] > 20)
        last = before[-1]["seq"]
        a.close()
        # The reply goes on while nobody of this client listens.
        read_text_until(plain, "第20句")
        b = self.r.ws("?since=%d&epoch=%s" % (last, epoch))
        hello = b.recv_json()
        self.assertEqual(hello, {"type": "resume", "room_id": "r", "seq": last, "epoch": epoch})
        after = read_until(b, is_pending)
        self.assertEqual(streamed_text(before) + streamed_text(after), SENTENCES)
        seqs = [e["seq"] for e in before + after]
        self.assertEqual(seqs, sorted(set(seqs)))  # increasing, none twice
        self.assertEqual(streamed_text(read_until(plain, is_pending)) != "", True)

    def test_reload_mid_stream_gets_the_text_so_far_then_the_rest(self):
        plain = self.start_reply()
        read_text_until(plain, "第10句")
        page = self.r.ws("?since=0")
        hello = page.recv_json()
        self.assertEqual(hello["type"], "resume")
        self.assertNotIn("reset", hello)
        [stream] = hello["streams"]
        self.assertEqual((stream["agent"], stream["role"]), ("boss", "master"))
        self.assertIn("第10句", stream["content"])
        rest = read_until(page, is_close)
        self.assertEqual(stream["content"] + streamed_text(rest), SENTENCES)
        self.assertGreater(rest[0]["seq"], hello["seq"])

    def test_after_the_stream_ended(self):
        a = self.r.ws("?since=0")
        epoch = a.recv_json()["epoch"]
        self.start_reply()
        before = read_text_until(a, "第5句")
        a.close()
        # Wait for the end of the request on a second resumer.
        watcher = self.r.ws("?since=0")
        watcher.recv_json()
        read_until(watcher, is_pending)
        # Everything after `since` is replayed, the closing event included.
        b = self.r.ws("?since=%d&epoch=%s" % (before[-1]["seq"], epoch))
        self.assertNotIn("reset", b.recv_json())
        after = read_until(b, is_pending)
        self.assertEqual(streamed_text(before) + streamed_text(after), SENTENCES)
        self.assertTrue(any(is_close(e) for e in after))
        b.nothing_within(0.3)
        # A new page after the end: no open stream.
        fresh = self.r.ws("?since=0")
        self.assertEqual(fresh.recv_json()["streams"], [])

    def test_since_from_the_future_or_another_run_asks_for_a_reload(self):
        probe = self.r.ws("?since=0")
        hello = probe.recv_json()
        for query in ("?since=999999", "?since=1&epoch=other-run"):
            c = self.r.ws(query)
            answer = c.recv_json()
            self.assertEqual(answer, {"type": "resume", "room_id": "r", "seq": hello["seq"],
                                      "epoch": hello["epoch"], "reset": True, "streams": []})
            c.close()

    def test_a_number_this_run_holds_from_another_run_asks_for_a_reload(self):
        # Three events in this run: seq 1 is in its ring, yet a tab that holds
        # it from another run (a restarted server) must reload, not replay.
        probe = self.r.ws("?since=0")
        epoch = probe.recv_json()["epoch"]
        for mode in ("build", "plan", "build"):
            probe.send({"type": "set_mode", "mode": mode})
        changes = [probe.expect(lambda e: e["type"] == "mode_change")[0] for _ in range(3)]
        last = changes[-1]["seq"]
        self.assertGreaterEqual(last, 3)
        other = self.r.ws("?since=1&epoch=other-run")
        self.assertEqual(other.recv_json(), {"type": "resume", "room_id": "r", "seq": last,
                                             "epoch": epoch, "reset": True, "streams": []})
        other.nothing_within(0.3)
        # The same number from this run replays what followed it.
        same = self.r.ws("?since=1&epoch=%s" % epoch)
        self.assertEqual(same.recv_json(), {"type": "resume", "room_id": "r", "seq": 1,
                                            "epoch": epoch})
        replayed = [same.recv_json() for _ in range(last - 1)]
        self.assertEqual([e["seq"] for e in replayed], list(range(2, last + 1)))

    def test_garbage_since_is_refused_with_a_clear_error(self):
        for query in ("?since=abc", "?since=-1", "?since=", "?since=1e3"):
            with self.assertRaises(websocket.WebSocketBadStatusException) as cm:
                self.r.ws(query)
            self.assertEqual(cm.exception.status_code, 400)
        # The refusal says why.
        answer = self.r.s.raw(
            b"GET /ws/r?since=abc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            b"Sec-WebSocket-Version: 13\r\n\r\n")
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 400"), head)
        self.assertTrue(json.loads(body)["error"].startswith("invalid since"), body)
        # The server goes on serving.
        plain = self.start_reply()
        self.assertEqual(plain.recv_json()["status"], "thinking")


class RingTest(unittest.TestCase):
    """A reply longer than the ring of recent events."""

    def setUp(self):
        self.fake = FakeLLM([{"system_contains": "你是 boss", "content": "字" * 6000,
                              "fragment_chars": 1}])
        self.r = Resume(self.fake)

    def tearDown(self):
        self.r.stop()
        self.fake.stop()

    def test_since_that_fell_out_of_the_ring_asks_for_a_reload(self):
        a = self.r.ws("?since=0")
        epoch = a.recv_json()["epoch"]
        plain = self.r.ws()
        plain.send({"type": "user_message", "content": "写很多字"})
        first = read_until(a, lambda e: e["type"] == "agent_message")
        a.close()
        read_until(plain, is_pending)
        b = self.r.ws("?since=%d&epoch=%s" % (first[-1]["seq"], epoch))
        answer = b.recv_json()
        self.assertTrue(answer.get("reset"))
        self.assertEqual(answer["streams"], [])
        b.nothing_within(0.3)  # nothing replayed: the page reloads the history


if __name__ == "__main__":
    unittest.main()
