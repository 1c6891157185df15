"""Room endpoints: listing, creation and binding a room to an installed team."""
import json
import os
import unittest

from harness import Server, agent_md, make_room, write


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def team_yaml(agents, skills=()):
    def block(items):
        return "".join("  - %s\n" % i for i in items) + "\n" if items else "  []\n"
    return ("name: T\ndescription: d\nauthor: a\nrepo_url: \nagents:\n" + block(agents) +
            "skills:\n" + block(skills) + "installed_at: 2024-01-01\nupdated_at: \n")


def room_md(name, master="", members=(), type_="project", color="", team=""):
    return ("---\nname: %s\ntype: %s\nmaster: %s\ncolor: %s\nteam: %s\nmembers:\n%s---\n" % (
        name, type_, master, color, team, "".join("  - %s\n" % m for m in members)))


JSON = {"Content-Type": "application/json"}


class RoomEndpointsTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        write(self.s.path("agents", "m", "AGENT.md"), agent_md("m"))
        write(self.s.path("agents", "w", "AGENT.md"), agent_md("w"))
        self.s.start()

    def tearDown(self):
        self.s.stop()

    def post_room(self, body):
        return self.s.request("POST", "/api/rooms", body)

    def test_empty_registry_lists_null(self):
        status, headers, body = self.s.request("GET", "/api/rooms")
        self.assertEqual((status, body), (200, b"null\n"))
        self.assertTrue(headers["content-type"].startswith("application/json"))

    def test_create_writes_room_file_and_lists_room(self):
        status, _, body = self.post_room({"name": "r1", "master": "m"})
        self.assertEqual((status, body), (201, b'{"id":"r1"}\n'))
        self.assertEqual(read_text(self.s.path("rooms", "r1", "room.md")), room_md("r1", "m"))
        self.assertTrue(os.path.isdir(self.s.path("rooms", "r1", "workspace")))
        self.assertTrue(os.path.isdir(self.s.path("rooms", "r1", "history")))
        self.assertEqual(sorted(os.listdir(self.s.path("rooms", "r1"))),
                         ["history", "room.md", "workspace"])
        status, _, body = self.s.request("GET", "/api/rooms")
        self.assertEqual(status, 200)
        self.assertEqual(body, b'[{"id":"r1","name":"r1","type":"project","status":"pending",'
                               b'"master":"m","members":null,"color":"","team":"","mode":"plan"}]\n')

    def test_create_with_all_fields_and_escaping(self):
        status, _, _ = self.post_room({"name": "r2", "type": "chat", "master": "m",
                                       "members": ["w"], "color": "red<&>", "team": "",
                                       "unknown": 1})
        self.assertEqual(status, 201)
        self.assertEqual(read_text(self.s.path("rooms", "r2", "room.md")),
                         room_md("r2", "m", ["w"], "chat", "red<&>"))
        _, _, body = self.s.request("GET", "/api/rooms")
        self.assertEqual(body, b'[{"id":"r2","name":"r2","type":"chat","status":"pending",'
                               b'"master":"m","members":["w"],"color":"red\\u003c\\u0026\\u003e",'
                               b'"team":"","mode":"plan"}]\n')

    def test_keys_match_without_letter_case(self):
        status, _, body = self.post_room({"NAME": "r3", "Master": "m", "MEMBERS": ["w"]})
        self.assertEqual((status, body), (201, b'{"id":"r3"}\n'))
        self.assertEqual(read_text(self.s.path("rooms", "r3", "room.md")),
                         room_md("r3", "m", ["w"]))

    def test_recreate_replaces_room_and_keeps_workspace(self):
        self.assertEqual(self.post_room({"name": "r", "master": "m"})[0], 201)
        write(self.s.path("rooms", "r", "workspace", "doc.md"), "keep")
        write(self.s.path("rooms", "r", "history", "2024-01-01.md"), "keep")
        status, _, body = self.post_room({"name": "r", "master": "w", "members": ["m"]})
        self.assertEqual((status, body), (201, b'{"id":"r"}\n'))
        self.assertEqual(read_text(self.s.path("rooms", "r", "room.md")), room_md("r", "w", ["m"]))
        self.assertEqual(read_text(self.s.path("rooms", "r", "workspace", "doc.md")), "keep")
        self.assertEqual(read_text(self.s.path("rooms", "r", "history", "2024-01-01.md")), "keep")
        rooms = json.loads(self.s.request("GET", "/api/rooms")[2])
        self.assertEqual([(r["id"], r["master"], r["members"]) for r in rooms],
                         [("r", "w", ["m"])])

    def test_loader_failure_answers_500_and_leaves_registry(self):
        status, _, body = self.post_room({"name": "bad", "master": "ghost"})
        self.assertEqual(status, 500)
        err = json.loads(body)["error"]
        self.assertTrue(err.startswith("load master ghost: "), err)
        self.assertEqual(list(json.loads(body)), ["error"])
        self.assertTrue(os.path.isfile(self.s.path("rooms", "bad", "room.md")))
        self.assertEqual(self.s.request("GET", "/api/rooms")[2], b"null\n")

    def test_unsafe_names_are_refused(self):
        before = sorted(os.listdir(self.s.dir))
        for name in ["", ".", "..", "a/b", "../x", "a\\b", "/abs"]:
            with self.subTest(name=name):
                status, _, body = self.post_room({"name": name, "master": "m"})
                self.assertEqual(status, 400)
                self.assertEqual(list(json.loads(body)), ["error"])
        self.assertEqual(os.listdir(self.s.path("rooms")), [])
        self.assertEqual(sorted(os.listdir(self.s.dir)), before)
        self.assertFalse(os.path.exists(self.s.path("room.md")))
        self.assertFalse(os.path.exists(self.s.path("workspace")))

    def test_router_answers_bad_bodies(self):
        status, _, body = self.s.request("POST", "/api/rooms", "{nope", JSON)
        self.assertEqual(status, 400)
        self.assertEqual(list(json.loads(body)), ["message"])
        status, _, _ = self.s.request("POST", "/api/rooms", '{"name":"x"}',
                                      {"Content-Type": "text/plain"})
        self.assertEqual(status, 415)
        status, _, body = self.s.request("POST", "/api/rooms", {"name": 5})
        self.assertEqual(status, 400)
        self.assertEqual(list(json.loads(body)), ["message"])
        status, _, body = self.s.request("POST", "/api/rooms", {"name": "o", "master": "m"},
                                         {"Origin": "http://evil.example"})
        self.assertEqual((status, body), (403, b'{"error":"forbidden origin"}\n'))
        status, _, body = self.s.request("PUT", "/api/rooms/o/team", {"team": "T"},
                                         {"Origin": "http://evil.example"})
        self.assertEqual((status, body), (403, b'{"error":"forbidden origin"}\n'))
        status, _, _ = self.s.request("PUT", "/api/rooms/o/team", "team=T",
                                      {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 415)
        self.assertEqual(os.listdir(self.s.path("rooms")), [])


class SetRoomTeamTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        make_room(self.s, "r", master="m")
        self.s.start()

    def tearDown(self):
        self.s.stop()

    def install_team(self, name, agents, marked=(), body_marked=(), missing=()):
        write(self.s.path("teams", name, "team.yaml"), team_yaml(agents))
        for a in agents:
            if a in missing:
                continue
            extra = "role: master\n" if a in marked else ""
            text = agent_md(a, extra)
            if a in body_marked:
                text += "注意 role: master 在正文里\n"
            write(self.s.path("agents", name, a, "AGENT.md"), text)

    def bind(self, room, team, headers=None):
        return self.s.request("PUT", "/api/rooms/%s/team" % room, {"team": team}, headers)

    def test_team_is_checked_before_room(self):
        for team in ["nope", "", ".", "..", "a/b"]:
            with self.subTest(team=team):
                for room in ["r", "missing"]:
                    status, _, body = self.bind(room, team)
                    self.assertEqual((status, body), (404, b'{"error":"team not found"}\n'))

    def test_missing_room(self):
        self.install_team("T", ["a"])
        status, _, body = self.bind("missing", "T")
        self.assertEqual((status, body), (404, b'{"error":"room not found"}\n'))
        status, _, body = self.s.raw(b"PUT /api/rooms/%2e%2e/team HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     b"Content-Type: application/json\r\nContent-Length: 12\r\n"
                                     b"Connection: close\r\n\r\n{\"team\":\"T\"}").partition(
                                         b"\r\n\r\n")
        self.assertIn(b" 404 ", status)
        self.assertEqual(body, b'{"error":"room not found"}\n')

    def test_master_selection(self):
        cases = [
            ("none", ["a", "b", "c"], {}, b'{"master":"a","members":["b","c"],"team":"none"}\n'),
            ("middle", ["a", "b", "c"], {"marked": ["b"]},
             b'{"master":"b","members":["a","c"],"team":"middle"}\n'),
            ("body", ["a", "b"], {"body_marked": ["b"]},
             b'{"master":"b","members":["a"],"team":"body"}\n'),
            ("two", ["a", "b", "c"], {"marked": ["a", "c"]},
             b'{"master":"c","members":["b"],"team":"two"}\n'),
            ("only", ["a"], {"marked": ["a"]}, b'{"master":"a","members":null,"team":"only"}\n'),
            ("single", ["a"], {}, b'{"master":"a","members":[],"team":"single"}\n'),
            ("empty", [], {}, b'{"master":"","members":null,"team":"empty"}\n'),
        ]
        for team, agents, kw, want in cases:
            with self.subTest(team=team):
                self.install_team(team, agents, **kw)
                status, _, body = self.bind("r", team)
                self.assertEqual((status, body), (200, want))
                got = json.loads(body)
                self.assertEqual(read_text(self.s.path("rooms", "r", "room.md")),
                                 room_md("r", got["master"], got["members"] or [], team=team))
                listed = json.loads(self.s.request("GET", "/api/rooms")[2])[0]
                self.assertEqual((listed["team"], listed["master"], listed["members"]),
                                 (team, got["master"], got["members"] or None))

    def test_binding_keeps_name_type_colour_and_files(self):
        s = Server()
        write(s.path("rooms", "c", "room.md"), room_md("c", "m", type_="chat", color="blue"))
        write(s.path("agents", "m", "AGENT.md"), agent_md("m"))
        write(s.path("rooms", "c", "workspace", "doc.md"), "keep")
        write(s.path("teams", "T", "team.yaml"), team_yaml(["x", "y"]))
        write(s.path("agents", "T", "x", "AGENT.md"), agent_md("x"))
        write(s.path("agents", "T", "y", "AGENT.md"), agent_md("y", "role: master\n"))
        with s:
            status, _, body = s.request("PUT", "/api/rooms/c/team", {"Team": "T"})
            self.assertEqual((status, body), (200, b'{"master":"y","members":["x"],"team":"T"}\n'))
            self.assertEqual(read_text(s.path("rooms", "c", "room.md")),
                             room_md("c", "y", ["x"], "chat", "blue", "T"))
            self.assertEqual(read_text(s.path("rooms", "c", "workspace", "doc.md")), "keep")
            listed = json.loads(s.request("GET", "/api/rooms")[2])
            self.assertEqual(listed, [{"id": "c", "name": "c", "type": "chat",
                                       "status": "pending", "master": "y", "members": ["x"],
                                       "color": "blue", "team": "T", "mode": "plan"}])

    def restart(self):
        self.s.proc.kill()
        self.s.proc.wait()
        self.s.start()

    def listed(self):
        return {r["id"]: r for r in json.loads(self.s.request("GET", "/api/rooms")[2])}

    def test_missing_agent_file_is_member_and_load_failure_keeps_old_room(self):
        before = read_text(self.s.path("rooms", "r", "room.md"))
        self.install_team("T", ["a", "b"], marked=["a"], missing=["b"])
        status, _, body = self.bind("r", "T")
        self.assertEqual(status, 500)
        self.assertTrue(json.loads(body)["error"].startswith("load member b: "), body)
        # room.md gets its old text back and the registry keeps the old room,
        # so the room is there after a restart too.
        self.assertEqual(read_text(self.s.path("rooms", "r", "room.md")), before)
        for restarted in (False, True):
            if restarted:
                self.restart()
            room = self.listed()["r"]
            self.assertEqual((room["master"], room["team"]), ("m", ""))
            self.assertNotIn("load_problem", room)

    def test_a_room_of_a_deleted_team_stays_and_says_why(self):
        self.install_team("T", ["a", "b"], marked=["a"])
        self.assertEqual(self.bind("r", "T")[0], 200)
        self.assertEqual(self.s.request("DELETE", "/api/teams/T")[0], 200)
        # The loaded room keeps running until its next load, which keeps it
        # in the listing without its agents, saying why.
        self.restart()
        room = self.listed()["r"]
        self.assertEqual((room["master"], room["team"]), ("a", "T"))
        self.assertIn("团队 T 未安装", room["load_problem"])
        # A message is refused with the reason.
        ws = self.s.ws("r")
        ws.send({"type": "user_message", "content": "你好"})
        ev, _ = ws.expect(lambda e: e.get("role") == "error")
        self.assertTrue(ev["content"].startswith("消息未处理: 团队 T 未安装"), ev)
        ws.close()

    def test_bad_bodies(self):
        self.install_team("T", ["a"])
        status, _, body = self.s.request("PUT", "/api/rooms/r/team", {"team": ["T"]})
        self.assertEqual(status, 400)
        self.assertEqual(list(json.loads(body)), ["message"])
        status, _, _ = self.s.request("PUT", "/api/rooms/r/team", "[1", JSON)
        self.assertEqual(status, 400)


class RoomFileValuesTest(unittest.TestCase):
    """Values that YAML would misread are written so that they load back equal."""

    def test_colour_and_odd_names_survive_a_restart(self):
        s = Server()
        write(s.path("agents", "m", "AGENT.md"), agent_md("m"))
        write(s.path("agents", "123", "AGENT.md"), agent_md("123"))
        write(s.path("agents", "#w", "AGENT.md"), agent_md("#w"))
        try:
            s.start()
            for name, color in (("r1", "#fff"), ("r2", "#5865F2"), ("null", "true")):
                status, _, raw = s.request("POST", "/api/rooms", {
                    "name": name, "master": "m", "members": ["123", "#w"], "color": color})
                self.assertEqual(status, 201, raw)
            self.assertIn('color: "#fff"\n', read_text(s.path("rooms", "r1", "room.md")))
            self.assertIn("master: m\n", read_text(s.path("rooms", "r1", "room.md")))
            want = {"r1": "#fff", "r2": "#5865F2", "null": "true"}

            def listed():
                rooms = json.loads(s.request("GET", "/api/rooms")[2])
                return {r["id"]: (r["name"], r["color"], r["members"]) for r in rooms}

            for rooms in (listed(), None):
                if rooms is None:  # the same after a restart, read from room.md
                    s.proc.kill()
                    s.proc.wait()
                    s.start()
                    rooms = listed()
                self.assertEqual(rooms, {k: (k, v, ["123", "#w"]) for k, v in want.items()})
        finally:
            s.stop()


class UnsafeTeamTest(unittest.TestCase):
    """A team value that leaves the agents directory fails the room load."""

    def test_team_outside_the_agents_directory(self):
        from harness import FakeLLM, model_agent_md
        fake = FakeLLM([{"content": "好的"}])
        s = Server()
        try:
            write(s.path("agents", "m", "AGENT.md"), model_agent_md("m", fake.base_url))
            write(s.path("outside", "knowledge", "secret.md"), "外部机密")
            write(s.path("rooms", "bad", "room.md"),
                  "---\nname: bad\nmaster: m\nteam: ../outside\n---\n")
            s.start()
            self.assertEqual(s.request("GET", "/api/rooms")[2], b"null\n")  # not loaded
            status, _, raw = s.request("POST", "/api/rooms",
                                       {"name": "bad2", "master": "m", "team": "../outside"})
            self.assertEqual((status, json.loads(raw)),
                             (500, {"error": 'invalid team name "../outside"'}))
            # A message to either room reaches no model, so no prompt holds the file.
            for room in ("bad", "bad2"):
                c = s.ws(room)
                c.send({"type": "user_message", "content": "你好"})
                c.nothing_within(0.5)
                c.close()
            self.assertEqual(fake.requests(), [])
        finally:
            s.stop()
            fake.stop()


if __name__ == "__main__":
    unittest.main()
