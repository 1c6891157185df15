"""A room serves its users' messages one at a time, in the order in which
they reached the server, and says so when too many wait."""
import json
import re
import time
import unittest

from harness import FakeLLM, Server, model_agent_md, wait_for, write

MESSAGE = re.compile(r"^消息 (\d+)$")


def master_order(fake):
    """The numbers of the messages, in the order the master was asked them."""
    out = []
    for req in fake.requests():
        msgs = req["body"].get("messages", [])
        if not msgs or msgs[-1].get("role") != "user":
            continue
        m = MESSAGE.match(msgs[-1].get("content") or "")
        if m:
            out.append(int(m.group(1)))
    return out


class ArrivalOrderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeLLM([
            {"last_contains": "慢慢", "content": "这是一个很慢的回答。", "header_delay_ms": 60000},
            # The first message keeps the room busy while the others arrive.
            {"last_contains": "消息 0", "last_role": "user", "content": "好的",
             "header_delay_ms": 1500},
            {"content": "好的"},
        ])

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.fake.reset()
        self.s = Server()
        write(self.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", self.fake.base_url))
        write(self.s.path("rooms", "r", "room.md"), "---\nname: r\ntype: project\nmaster: boss\n---\n")
        self.s.start()

    def tearDown(self):
        self.s.stop()

    def send(self, client, n):
        client.send({"type": "user_message", "content": "消息 %d" % n})

    def test_burst_on_one_connection_keeps_its_order(self):
        c = self.s.ws("r")
        for n in range(20):
            self.send(c, n)
        order = wait_for(lambda: (lambda o: o if len(o) >= 20 else None)(master_order(self.fake)), timeout=60)
        self.assertEqual(order, list(range(20)))
        c.close()

    def test_messages_across_three_connections_keep_their_order(self):
        clients = [self.s.ws("r") for _ in range(3)]
        # Each message leaves a moment after the one before it, from the
        # next connection in turn.
        for n in range(9):
            self.send(clients[n % 3], n)
            time.sleep(0.2)
        order = wait_for(lambda: (lambda o: o if len(o) >= 9 else None)(master_order(self.fake)), timeout=60)
        self.assertEqual(order, list(range(9)))
        for c in clients:
            c.close()

    def test_a_request_past_the_bound_gets_the_notice(self):
        c = self.s.ws("r")
        c.send({"type": "user_message", "content": "慢慢来"})
        c.expect(lambda e: e["type"] == "room_status" and e.get("status") == "thinking")
        for n in range(101):
            self.send(c, n)
        ev, _ = c.expect(lambda e: e["type"] == "agent_message" and e.get("role") == "error",
                         timeout=30)
        self.assertEqual(ev["agent"], "system")
        self.assertEqual(ev["content"], "消息未处理: 已有 100 条消息在等待处理，请稍后再发送")
        # The refused message is the last one: once the slow request is
        # stopped, the hundred that waited run in their order.
        c.send({"type": "stop"})
        order = wait_for(lambda: (lambda o: o if len(o) >= 100 else None)(master_order(self.fake)),
                         timeout=120)
        self.assertEqual(order, list(range(100)))
        status, _, body = self.s.request("GET", "/api/rooms/r/messages")
        self.assertEqual(status, 200)
        texts = [m.get("content") for m in json.loads(body)]
        self.assertIn("消息未处理: 已有 100 条消息在等待处理，请稍后再发送", texts)
        c.close()


if __name__ == "__main__":
    unittest.main()
