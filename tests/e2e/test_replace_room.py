"""A room replaced while it answers (team install, team update, binding,
re-creation, a change of an agent's model) finishes the reply on the old room: its text and closing event
reach the page, it is stored, the room goes pending, and the next message
runs on the new room with the new team."""
import json
import os
import sqlite3
import tempfile
import unittest

from harness import FakeLLM, Server, model_agent_md, write
from test_teams import commit

LONG = "很长的回答" * 16


def master_rows(server, room):
    db = sqlite3.connect(server.path("data.db"))
    try:
        return [r[0] for r in db.execute(
            "SELECT content FROM messages WHERE room_id = ? AND role = 'master' ORDER BY id",
            (room,))]
    finally:
        db.close()


class ReplaceWhileStreamingTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([
            # A few fragments, then a pause that the replacement falls into.
            {"last_contains": "长", "content": LONG, "fragment_chars": 4, "stall_after": 2,
             "stall_ms": 1500},
            {"last_contains": "下一条", "content": "新的回答"},
        ])
        self.repos_tmp = tempfile.TemporaryDirectory(prefix="orvanta-repos-")
        self.repo = os.path.join(self.repos_tmp.name, "owner", "novel")
        self.s = Server(env={"ORVANTA_GIT_BASE_URL": "file://" + self.repos_tmp.name + "/"})
        self.s.start()

    def tearDown(self):
        self.s.stop()
        self.fake.stop()
        self.repos_tmp.cleanup()

    def publish(self, model):
        """The team's repository with its master on `model` of the fake."""
        base = self.fake.base_url
        editor = model_agent_md("editor", base, extra="role: master\n").replace(
            "model: fake-editor", "model: " + model)
        write(os.path.join(self.repo, "TEAM.md"), "---\nname: novel\n---\n")
        write(os.path.join(self.repo, "agents", "editor", "AGENT.md"), editor)
        write(os.path.join(self.repo, "agents", "writer", "AGENT.md"),
              model_agent_md("writer", base))
        commit(self.repo)

    def post(self, path, body):
        status, _, raw = self.s.request("POST", path, body)
        self.assertIn(status, (200, 201), raw)

    def replace(self, way):
        if way == "install":
            self.publish("fake-v2")
            self.post("/api/hub/install", {"repo": "owner/novel"})
        elif way == "update":
            self.publish("fake-v2")
            self.post("/api/teams/novel/update", {})
        elif way == "bind":
            self.publish("fake-v2")
            write(self.s.path("teams", "other", "team.yaml"),
                  "name: other\nagents:\n  - boss\n")
            write(self.s.path("agents", "other", "boss", "AGENT.md"),
                  model_agent_md("boss", self.fake.base_url).replace("fake-boss", "fake-v2"))
            status, _, raw = self.s.request("PUT", "/api/rooms/r/team", {"team": "other"})
            self.assertEqual(status, 200, raw)
        elif way == "model":
            status, _, raw = self.s.request("PUT", "/api/rooms/r/agents/editor/model",
                                            {"model": "fake-v2"})
            self.assertEqual((status, json.loads(raw)),
                             (200, {"agent": "editor", "model": "fake-v2", "rooms": ["r"]}))
        elif way == "recreate":
            write(self.s.path("agents", "boss", "AGENT.md"),
                  model_agent_md("boss", self.fake.base_url).replace("fake-boss", "fake-v2"))
            self.post("/api/rooms", {"name": "r", "master": "boss"})

    def test_a_streaming_reply_completes_on_the_replaced_room(self):
        for way in ("install", "update", "bind", "recreate", "model"):
            with self.subTest(way=way):
                self.run_way(way)

    def run_way(self, way):
        room = "r"
        self.publish("fake-v1")
        self.post("/api/hub/install", {"repo": "owner/novel"})
        self.post("/api/rooms", {"name": room, "master": "editor", "members": ["writer"],
                                 "team": "novel"})
        self.fake.reset()
        c = self.s.ws(room)
        try:
            c.send({"type": "user_message", "content": "写一段长的"})
            c.expect(lambda e: e["type"] == "agent_message" and e.get("streaming"))
            self.replace(way)
            c.send({"type": "user_message", "content": "下一条"})

            events = []
            while True:
                ev = c.recv_json(20)
                events.append(ev)
                if ev["type"] == "room_status" and ev.get("status") == "pending":
                    break
            text = "".join(e.get("content", "") for e in events if e["type"] == "agent_message"
                           and e.get("role") == "master" and e.get("streaming"))
            self.assertTrue(LONG.endswith(text) and len(text) > len(LONG) // 2, text)
            self.assertTrue(any(e["type"] == "agent_message" and e.get("role") == "master"
                                and not e.get("streaming") for e in events), events)
            self.assertEqual(master_rows(self.s, room)[-1:], [LONG])

            # The waiting message runs next, on the new room with the new team.
            c.expect(lambda e: e["type"] == "agent_message" and e.get("content") == "新的回答")
            c.expect(lambda e: e["type"] == "room_status" and e.get("status") == "pending")
            models = [r["body"]["model"] for r in self.fake.requests()
                      if "下一条" in r["body"]["messages"][-1]["content"]]
            self.assertEqual(set(models), {"fake-v2"})
            listed = json.loads(self.s.request("GET", "/api/rooms")[2])
            self.assertEqual([r["status"] for r in listed if r["id"] == room], ["pending"])
            self.assertEqual(master_rows(self.s, room)[-2:], [LONG, "新的回答"])
        finally:
            c.close()
            self.assertEqual(self.s.request("DELETE", "/api/rooms/" + room)[0], 200)


class AgentModelRouteTest(unittest.TestCase):
    """PUT /api/rooms/:id/agents/:agent/model writes AGENT.md's model only."""

    def test_refusals_and_the_file(self):
        s = Server()
        text = "---\nname: boss\nprovider: openai\nmodel: old\nx: 1\n---\n你是 boss。\n"
        write(s.path("agents", "boss", "AGENT.md"), text)
        write(s.path("rooms", "r", "room.md"), "---\nname: r\nmaster: boss\n---\n")
        with s:
            put = lambda room, agent, body: s.request(
                "PUT", "/api/rooms/%s/agents/%s/model" % (room, agent), body)
            for room, agent, body, want in (
                    ("nope", "boss", {"model": "m"}, 404),
                    ("r", "ghost", {"model": "m"}, 404),
                    ("r", "boss", {"model": ""}, 400),
                    ("r", "boss", {"model": "a\nb"}, 400),
                    ("r", "boss", {"model": 3}, 400)):
                with self.subTest(room=room, agent=agent, body=body):
                    self.assertEqual(put(room, agent, body)[0], want)
            with open(s.path("agents", "boss", "AGENT.md"), encoding="utf-8") as f:
                self.assertEqual(f.read(), text)
            status, _, raw = put("r", "boss", {"model": "deepseek-reasoner"})
            self.assertEqual(status, 200, raw)
            with open(s.path("agents", "boss", "AGENT.md"), encoding="utf-8") as f:
                self.assertEqual(f.read(), text.replace("model: old", "model: deepseek-reasoner"))
