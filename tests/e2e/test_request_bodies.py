"""Every handler that decodes a JSON body matches its keys without regard to
letter case, as the room endpoints always did."""
import json
import unittest

from harness import Server, agent_md, make_room, write


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class BodyKeyCaseTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        make_room(self.s, "r", master="m")
        write(self.s.path("agents", "novel", "w", "AGENT.md"), agent_md("w"))
        self.s.start()

    def tearDown(self):
        self.s.stop()

    def put(self, path, body):
        status, _, raw = self.s.request("PUT", path, body)
        self.assertEqual((status, raw), (200, b'{"status":"ok"}\n'), path)

    def test_file_writes_keep_the_text_they_were_given(self):
        cases = [
            ("/api/rooms/r/workspace/a.md", ("rooms", "r", "workspace", "a.md")),
            ("/api/teams/novel/agents/w/files/SOUL.md", ("agents", "novel", "w", "SOUL.md")),
            ("/api/teams/novel/knowledge/world.md", ("agents", "novel", "knowledge", "world.md")),
            ("/api/user/profile", ("users", "default", "PROFILE.md")),
        ]
        for path, where in cases:
            with self.subTest(path=path):
                self.put(path, {"Content": "新的内容"})
                self.assertEqual(read_text(self.s.path(*where)), "新的内容")
                self.put(path, {"CONTENT": "再改"})
                self.assertEqual(read_text(self.s.path(*where)), "再改")

    def test_user_config(self):
        self.put("/api/user/config", {"Name": "小明", "AVATAR_COLOR": "#123456"})
        user = json.loads(self.s.request("GET", "/api/user")[2])
        self.assertEqual((user["name"], user["avatar_color"]), ("小明", "#123456"))

    def test_schedules(self):
        status, _, raw = self.s.request("POST", "/api/rooms/r/schedules",
                                        {"Cron": "0 9 * * 1", "Message": "周报", "User_Name": "bob"})
        self.assertEqual(status, 201, raw)
        created = json.loads(raw)
        self.assertEqual((created["cron"], created["message"], created["user_name"]),
                         ("0 9 * * 1", "周报", "bob"))
        self.put("/api/rooms/r/schedules/" + created["id"],
                 {"CRON": "0 10 * * 1", "message": "周报二", "Enabled": True})
        listed = json.loads(self.s.request("GET", "/api/rooms/r/schedules")[2])
        self.assertEqual([(x["cron"], x["message"], x["enabled"]) for x in listed],
                         [("0 10 * * 1", "周报二", True)])

    def test_hub_install_reads_the_repo(self):
        # Nothing listens on port 1: the clone fails, which shows the key was read.
        status, _, raw = self.s.request("POST", "/api/hub/install",
                                        {"Repo": "http://127.0.0.1:1/team.git"})
        self.assertEqual(status, 500)
        self.assertTrue(json.loads(raw)["error"].startswith("git clone: "), raw)


if __name__ == "__main__":
    unittest.main()
