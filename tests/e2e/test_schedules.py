"""Schedules over REST and WebSocket: the store branch of the endpoints, runs
by hand and by the timer, against the built server and the fake model."""
import json
import re
import sqlite3
import tempfile
import time
import unittest

from harness import FakeLLM, Server, model_agent_md, write

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
KEYS = ["id", "room_id", "cron", "message", "user_name", "enabled", "once", "created_at",
        "last_run_at"]


def ordered(raw):
    """The JSON body with the key order of every object kept."""
    return json.loads(raw, object_pairs_hook=list)


def setup_room(server, fake_url, room="r1"):
    write(server.path("agents", "boss", "AGENT.md"), model_agent_md("boss", fake_url))
    write(server.path("rooms", room, "room.md"),
          "---\nname: %s\ntype: project\nmaster: boss\n---\n" % room)


class ScheduleEndpointsTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        write(self.s.path("rooms", "r1", "room.md"), "---\nname: r1\ntype: project\n---\n")
        self.s.start()

    def tearDown(self):
        self.s.stop()

    def call(self, method, path, body=None, headers=None):
        status, _, raw = self.s.request(method, "/api" + path, body, headers)
        return status, raw

    def create(self, body, room="r1"):
        status, raw = self.call("POST", "/rooms/%s/schedules" % room, body)
        self.assertEqual(status, 201, raw)
        return json.loads(raw)

    def test_list_is_empty_array(self):
        self.assertEqual(self.call("GET", "/rooms/r1/schedules"), (200, b"[]\n"))
        self.assertEqual(self.call("GET", "/rooms/unknown/schedules"), (200, b"[]\n"))

    def test_create_fills_defaults_and_ignores_server_fields(self):
        status, raw = self.call("POST", "/rooms/r1/schedules", {
            "cron": "0 9 * * 1-5", "message": "早会 <b>&", "enabled": False, "id": "mine",
            "room_id": "elsewhere", "created_at": "yesterday", "extra": 1})
        self.assertEqual(status, 201, raw)
        self.assertTrue(raw.endswith(b"\n"))
        self.assertIn(b'"message":"\xe6\x97\xa9\xe4\xbc\x9a \\u003cb\\u003e\\u0026"', raw)
        pairs = ordered(raw)
        self.assertEqual([k for k, _ in pairs], KEYS)
        rec = dict(pairs)
        self.assertRegex(rec["id"], r"^\d{16,}$")
        self.assertEqual(rec["room_id"], "r1")
        self.assertEqual(rec["user_name"], "scheduler")
        self.assertIs(rec["enabled"], True)
        self.assertIs(rec["once"], False)
        self.assertRegex(rec["created_at"], RFC3339)
        self.assertEqual(rec["last_run_at"], "")
        listed = ordered(self.call("GET", "/rooms/r1/schedules")[1])
        self.assertEqual([dict(p) for p in listed], [rec])

    def test_create_errors(self):
        status, raw = self.call("POST", "/rooms/r1/schedules", {"cron": "* * *", "once": False})
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(raw),
                         {"error": "无效的 cron 表达式: cron 表达式需要5个字段，得到 3 个"})
        status, raw = self.call("POST", "/rooms/r1/schedules", {"cron": "0 9 * * 7"})
        self.assertEqual(json.loads(raw)["error"],
                         "无效的 cron 表达式: 星期字段错误: 值 7 超出范围 [0, 6]")
        # Bodies that do not decode, of another content type too, are answered
        # by the handler with "error", on creation and on change alike.
        sid = self.create({"cron": "* * * * *", "message": "m"})["id"]
        for body, ctype in (('{"cron": ', "application/json"), ('{"cron": 5}', "application/json"),
                            ('{"once": "yes"}', "application/json"), ("[1]", "application/json"),
                            ('{"cron": "* * * * *"}', "text/plain"),
                            ("cron=x", "application/x-www-form-urlencoded")):
            for method, path in (("POST", "/rooms/r1/schedules"),
                                 ("PUT", "/rooms/r1/schedules/" + sid)):
                status, raw = self.call(method, path, body, {"Content-Type": ctype})
                self.assertEqual(status, 400, (method, body, ctype))
                self.assertEqual(list(json.loads(raw)), ["error"], (method, body, ctype))
        # A once-only time that names no minute that exists could never fire:
        # refused on creation and change, with the message of the file form.
        for text in ("whenever", "tomorrow 9am", "2025-02-30 09:00", "2025-03-01 9:00",
                     "2025-03-01 09:00:00"):
            for method, path in (("POST", "/rooms/r1/schedules"),
                                 ("PUT", "/rooms/r1/schedules/" + sid)):
                status, raw = self.call(method, path, {"cron": text, "once": True, "message": "m"})
                self.assertEqual(status, 400, (method, text))
                self.assertTrue(json.loads(raw)["error"].startswith(
                    "无效的单次时间格式，应为 YYYY-MM-DD HH:MM: "), raw)
        rec = self.create({"cron": "2030-01-01 09:00", "once": True, "message": "m"})
        self.assertIs(rec["once"], True)
        got = json.loads(self.call("GET", "/rooms/r1/schedules")[1])
        self.assertEqual([(r["cron"], r["once"]) for r in got],
                         [("* * * * *", False), ("2030-01-01 09:00", True)])

    def test_update_without_enabled_disables_and_keeps_times(self):
        rec = self.create({"cron": "*/5 * * * *", "message": "a", "user_name": "bob"})
        sid = rec["id"]
        status, raw = self.call("PUT", "/rooms/r1/schedules/" + sid,
                                {"cron": "0 8 * * *", "message": "b", "id": "x",
                                 "created_at": "never"})
        self.assertEqual((status, raw), (200, b'{"status":"ok"}\n'))
        got = json.loads(self.call("GET", "/rooms/r1/schedules")[1])[0]
        self.assertEqual(got["id"], sid)
        self.assertEqual(got["cron"], "0 8 * * *")
        self.assertEqual(got["message"], "b")
        self.assertEqual(got["user_name"], "scheduler")
        self.assertIs(got["enabled"], False)
        self.assertEqual(got["created_at"], rec["created_at"])
        # Errors and unknown ids.
        status, raw = self.call("PUT", "/rooms/r1/schedules/" + sid, {"cron": "bad"})
        self.assertEqual(status, 400)
        self.assertTrue(json.loads(raw)["error"].startswith("无效的 cron 表达式: "))
        self.assertEqual(self.call("PUT", "/rooms/r1/schedules/404", {"cron": "* * * * *"}),
                         (404, b'{"error":"schedule not found"}\n'))
        # A schedule of another room is not changed through this one.
        self.assertEqual(
            self.call("PUT", "/rooms/r2/schedules/" + sid, {"cron": "* * * * *", "message": "c"}),
            (404, b'{"error":"schedule not found"}\n'))
        self.assertEqual(json.loads(self.call("GET", "/rooms/r1/schedules")[1])[0]["message"],
                         "b")

    def test_delete(self):
        a = self.create({"cron": "* * * * *", "message": "a"})
        b = self.create({"cron": "* * * * *", "message": "b"})
        self.assertEqual(self.call("DELETE", "/rooms/r1/schedules/" + a["id"]),
                         (200, b'{"status":"ok"}\n'))
        self.assertEqual([r["id"] for r in json.loads(self.call("GET", "/rooms/r1/schedules")[1])],
                         [b["id"]])
        self.assertEqual(self.call("DELETE", "/rooms/r1/schedules/unknown"),
                         (200, b'{"status":"ok"}\n'))

    def test_run_errors(self):
        status, raw = self.call("POST", "/rooms/r1/schedules/123/run")
        self.assertEqual((status, json.loads(raw)), (400, {"error": "schedule 123 not found"}))
        ghost = self.create({"cron": "* * * * *", "message": "m"}, room="ghost")
        status, raw = self.call("POST", "/rooms/ghost/schedules/%s/run" % ghost["id"])
        self.assertEqual((status, json.loads(raw)), (400, {"error": "room ghost not found"}))
        got = json.loads(self.call("GET", "/rooms/ghost/schedules")[1])[0]
        self.assertEqual(got["last_run_at"], "")

    def test_unsafe_room_ids(self):
        def raw(method, target, body=b""):
            head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: %d\r\nConnection: close\r\n\r\n" % (method, target, len(body)))
            out = self.s.raw(head.encode() + body)
            status = int(out.split(b" ", 2)[1])
            return status, out.partition(b"\r\n\r\n")[2]

        body = b'{"cron": "* * * * *", "message": "m"}'
        for rid in ("%2e%2e", "%2E%2E", "a%2Fb", "..%2F..%2Ftmp"):
            # Reading: as for a room without schedules.
            self.assertEqual(raw("GET", "/api/rooms/%s/schedules" % rid), (200, b"[]\n"), rid)
            for method, path in (("POST", "/api/rooms/%s/schedules"),
                                 ("PUT", "/api/rooms/%s/schedules/1"),
                                 ("DELETE", "/api/rooms/%s/schedules/1"),
                                 ("POST", "/api/rooms/%s/schedules/1/run")):
                status, out = raw(method, path % rid, body)
                self.assertEqual((status, json.loads(out)), (400, {"error": "invalid room id"}),
                                 (method, rid))
        db = sqlite3.connect(self.s.path("data.db"))
        try:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM schedules").fetchone()[0], 0)
        finally:
            db.close()

    def test_compress_memory(self):
        status, raw = self.call("POST", "/rooms/nope/compress-memory")
        self.assertEqual((status, raw), (404, b'{"error":"room not found"}\n'))
        status, raw = self.call("POST", "/rooms/r1/compress-memory")
        self.assertEqual((status, raw), (200, b'{"status":"compressing"}\n'))
        self.assertTrue(self.s.wait_log("[memory] 全部 agent 记忆压缩完成"))


class RunScheduleTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([{"last_contains": "日报", "content": "日报已收到"}])

    def tearDown(self):
        self.fake.stop()

    def test_run_now_posts_the_message_and_records_the_run(self):
        s = Server()
        setup_room(s, self.fake.base_url)
        with s:
            status, _, raw = s.request("POST", "/api/rooms/r1/schedules", {
                "cron": "0 0 1 1 *", "message": "请写日报", "user_name": "老王"})
            self.assertEqual(status, 201, raw)
            rec = json.loads(raw)
            ws = s.ws("r1")
            status, _, raw = s.request("POST", "/api/rooms/r1/schedules/%s/run" % rec["id"])
            self.assertEqual((status, raw), (200, b'{"status":"triggered"}\n'))
            first = ws.recv_json()
            self.assertEqual(first, {"type": "schedule_run", "room_id": "r1", "agent": "老王",
                                     "content": "请写日报"})
            # Then the room answers through the fake model, streamed in fragments.
            reply = ""
            deadline = time.time() + 20
            while "日报已收到" not in reply and time.time() < deadline:
                ev = ws.recv_json(max(0.05, deadline - time.time()))
                if ev["type"] == "agent_message" and ev.get("agent") == "boss":
                    reply += ev.get("content", "") if ev.get("streaming") else ""
            self.assertIn("日报已收到", reply)
            got = json.loads(s.request("GET", "/api/rooms/r1/schedules")[2])[0]
            self.assertRegex(got["last_run_at"], RFC3339)
            self.assertIs(got["enabled"], True)
            self.assertIs(got["once"], False)
            user_msgs = [m for r in self.fake.requests() for m in r["body"]["messages"]
                         if m["role"] == "user" and "请写日报" in m.get("content", "")]
            self.assertTrue(user_msgs)
            ws.close()

    def test_timer_fires_at_start_and_once_per_minute(self):
        with tempfile.TemporaryDirectory(prefix="orvanta-e2e-") as work:
            first = Server(workdir=work)
            setup_room(first, self.fake.base_url)
            with first:
                status, _, raw = first.request("POST", "/api/rooms/r1/schedules", {
                    "cron": "* * * * *", "message": "定时日报"})
                self.assertEqual(status, 201, raw)
                sid = json.loads(raw)["id"]
            # The first check runs when the server starts.
            second = Server(workdir=work)
            with second:
                self.assertTrue(second.wait_log("[scheduler] 调度器已启动，每 30 秒检查一次"))
                self.assertTrue(second.wait_log(
                    "[scheduler] 触发定时任务: room=r1, schedule=%s, message=定时日报" % sid),
                    second.log())
                deadline = time.time() + 10
                while time.time() < deadline:
                    got = json.loads(second.request("GET", "/api/rooms/r1/schedules")[2])[0]
                    if got["last_run_at"]:
                        break
                    time.sleep(0.05)
                self.assertRegex(got["last_run_at"], RFC3339)
                deadline = time.time() + 20
                while time.time() < deadline and not any(
                        "定时日报" in m.get("content", "") for r in self.fake.requests()
                        for m in r["body"]["messages"] if m["role"] == "user"):
                    time.sleep(0.05)
                users = [m for r in self.fake.requests() for m in r["body"]["messages"]
                         if m["role"] == "user" and "定时日报" in m.get("content", "")]
                self.assertTrue(users)
                self.assertEqual(second.log().count("触发定时任务"), 1)


if __name__ == "__main__":
    unittest.main()
