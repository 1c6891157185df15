"""Request timelines: GET /api/rooms/:id/requests and …/requests/:group/timeline
after a two-member request, and the OTLP/HTTP JSON export to a collector."""
import http.server
import json
import sqlite3
import threading
import unittest

from harness import FakeLLM, Server, model_agent_md, wait_for, write
from test_conversation import collect_until_pending


class Collector(http.server.ThreadingHTTPServer):
    """An OpenTelemetry collector stand-in: keeps every POST body."""

    def __init__(self):
        self.bodies = []
        self.headers = []
        self.got = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", 0))
                body = json.loads(self.rfile.read(n))
                with outer.got:
                    outer.bodies.append((self.path, self.headers.get("Content-Type"), body))
                    outer.headers.append(dict(self.headers))
                    outer.got.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *a):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def wait(self, pred, timeout=15):
        with self.got:
            return self.got.wait_for(lambda: any(pred(b) for b in self.bodies), timeout)


class TimelineTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([
            {"system_contains": "你是 boss", "last_contains": "分头写", "times": 1,
             "content": "@alice 写甲\n@bob 写乙",
             "usage": {"prompt": 11, "completion": 5, "total": 16}},
            {"system_contains": "你是 boss", "content": "都完成了。"},
            {"system_contains": "你是 alice", "content": "甲的结果"},
            {"system_contains": "你是 bob", "content": "乙的结果", "delay_ms": 150},
        ])
        self.collector = Collector()
        self.s = Server(env={"OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:%d/" % self.collector.server_port})
        base = self.fake.base_url
        for name in ("boss", "alice", "bob"):
            write(self.s.path("agents", name, "AGENT.md"), model_agent_md(name, base))
        write(self.s.path("rooms", "t", "room.md"),
              "---\nname: t\ntype: project\nmaster: boss\nmembers:\n  - alice\n  - bob\n---\n")
        self.s.start()

    def tearDown(self):
        self.s.stop()
        self.fake.stop()
        self.collector.shutdown()

    def get(self, path):
        status, _, body = self.s.request("GET", path)
        return status, json.loads(body)

    def test_two_member_request_timeline_and_export(self):
        c = self.s.ws("t")
        c.send({"type": "set_mode", "mode": "build"})
        c.expect(lambda e: e["type"] == "mode_change")
        c.send({"type": "user_message", "content": "请分头写两段"})
        collect_until_pending(c, timeout=30)
        c.close()

        # The request ends (its status stored) just after the room is idle.
        def ended():
            status, reqs = self.get("/api/rooms/t/requests")
            self.assertEqual(status, 200)
            self.assertEqual(len(reqs), 1)
            return reqs[0] if reqs[0]["status"] else None
        r = wait_for(ended)
        self.assertEqual((r["text"], r["user"], r["status"]), ("请分头写两段", "用户", "ok"))
        self.assertGreaterEqual(r["duration_ms"], 150)
        self.assertGreaterEqual(r["total_tokens"], 16)

        status, tl = self.get("/api/rooms/t/requests/%d/timeline" % r["group_id"])
        self.assertEqual(status, 200, tl)
        spans = tl["spans"]
        by_id = {s["id"]: s for s in spans}
        root = [s for s in spans if s["parent_id"] == 0]
        self.assertEqual([s["kind"] for s in root], ["request"])
        members = {s["agent"]: s for s in spans if s["kind"] == "member"}
        self.assertEqual(sorted(members), ["alice", "bob"])
        for name, m in members.items():
            self.assertEqual(by_id[m["parent_id"]]["kind"], "iteration")
            self.assertEqual(by_id[m["parent_id"]]["agent"], "boss")
            models = [s for s in spans if s["kind"] == "model" and s["parent_id"] == m["id"]]
            self.assertEqual(len(models), 1, name)
            self.assertEqual(models[0]["attrs"]["model"], "fake-" + name)
            self.assertIn("message_id", m)
            self.assertLessEqual(root[0]["start_ms"], m["start_ms"])
            self.assertLessEqual(m["end_ms"], root[0]["end_ms"])
        self.assertGreaterEqual(members["bob"]["end_ms"] - members["bob"]["start_ms"], 150)
        # The members ran side by side.
        self.assertLess(members["alice"]["start_ms"], members["bob"]["end_ms"])
        self.assertLess(members["bob"]["start_ms"], members["alice"]["end_ms"])
        first = [s for s in spans if s["kind"] == "model" and s["agent"] == "boss"][0]
        self.assertEqual((first["attrs"]["prompt_tokens"], first["attrs"]["completion_tokens"]), (11, 5))
        self.assertIn("first_token_ms", first["attrs"])
        db = sqlite3.connect(self.s.path("data.db"))
        rows = dict(db.execute("SELECT id, agent FROM messages WHERE room_id = 't'").fetchall())
        db.close()
        self.assertEqual(rows[members["bob"]["message_id"]], "bob")
        self.assertEqual(rows[r["group_id"]], "用户")

        # The collector got the request as one trace, service "orvanta".
        def request_trace(b):
            path, ctype, body = b
            spans = body["resourceSpans"][0]["scopeSpans"][0]["spans"]
            return path == "/v1/traces" and any(s["name"] == "request request" for s in spans)
        self.assertTrue(self.collector.wait(request_trace))
        path, ctype, body = [b for b in self.collector.bodies if request_trace(b)][0]
        self.assertEqual(ctype, "application/json")
        res = body["resourceSpans"][0]["resource"]["attributes"]
        self.assertIn({"key": "service.name", "value": {"stringValue": "orvanta"}}, res)
        otel = body["resourceSpans"][0]["scopeSpans"][0]["spans"]
        self.assertEqual(len({s["traceId"] for s in otel}), 1)
        self.assertEqual({s["spanId"] for s in otel if "parentSpanId" not in s},
                         {s["spanId"] for s in otel if s["name"] == "request request"})

        # Unknown requests and bad groups; the room's deletion takes its spans.
        self.assertEqual(self.get("/api/rooms/t/requests/999999/timeline")[0], 404)
        self.assertEqual(self.get("/api/rooms/t/requests/abc/timeline")[0], 400)
        self.assertEqual(self.s.request("DELETE", "/api/rooms/t")[0], 200)
        db = sqlite3.connect(self.s.path("data.db"))
        self.assertEqual(db.execute("SELECT COUNT(*) FROM spans WHERE room_id = 't'").fetchone()[0], 0)
        db.close()


class FailedRequestTest(unittest.TestCase):
    """Two installations with the same room and request number: their trace
    and span ids differ; a request whose model call failed says failed."""

    def test_ids_differ_and_a_failed_request_says_so(self):
        fake = FakeLLM([{"status": 401, "error_message": "Invalid API key"}])
        self.addCleanup(fake.stop)
        collector = Collector()
        self.addCleanup(collector.shutdown)
        env = {"OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:%d" % collector.server_port,
               "OTEL_SERVICE_NAME": "orvanta-test",
               "OTEL_EXPORTER_OTLP_HEADERS": "x-api-key=s%20cret, bad key=1"}
        traces = []
        for n in range(2):
            s = Server(env=env)
            write(s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", fake.base_url))
            write(s.path("rooms", "t", "room.md"), "---\nname: t\ntype: project\nmaster: boss\n---\n")
            with s:
                c = s.ws("t")
                c.send({"type": "user_message", "content": "你好"})
                collect_until_pending(c)

                def ended():
                    reqs = json.loads(s.request("GET", "/api/rooms/t/requests")[2])
                    return reqs[0] if reqs and reqs[0]["status"] else None
                r = wait_for(ended)
                self.assertEqual(r["status"], "failed")
                tl = json.loads(s.request("GET", "/api/rooms/t/requests/%d/timeline" % r["group_id"])[2])
                root = [x for x in tl["spans"] if x["parent_id"] == 0][0]
                self.assertEqual((root["status"], root["error"]), ("failed", "llm stream: status 401: Invalid API key"))
                model = [x for x in tl["spans"] if x["kind"] == "model"][0]
                self.assertEqual(model["attrs"]["call"], "master chat")

                def request_trace(b):
                    spans = b[2]["resourceSpans"][0]["scopeSpans"][0]["spans"]
                    return any(x["name"] == "request request" for x in spans)
                self.assertTrue(collector.wait(lambda b: sum(map(request_trace, collector.bodies)) > n))
                self.assertTrue(s.wait_log("跳过无效的条目 \"bad key\""))
        bodies = [b for b in collector.bodies if request_trace(b)]
        self.assertEqual(len(bodies), 2)
        spans = [b[2]["resourceSpans"][0]["scopeSpans"][0]["spans"] for b in bodies]
        for body, batch in zip(bodies, spans):
            self.assertIn({"key": "service.name", "value": {"stringValue": "orvanta-test"}},
                          body[2]["resourceSpans"][0]["resource"]["attributes"])
            root = [x for x in batch if "parentSpanId" not in x][0]
            self.assertEqual(root["status"]["code"], 2)
            for x in batch:
                self.assertRegex(x["traceId"], "^[0-9a-f]{32}$")
                self.assertRegex(x["spanId"], "^[0-9a-f]{16}$")
        self.assertNotEqual(spans[0][0]["traceId"], spans[1][0]["traceId"])
        self.assertFalse({x["spanId"] for x in spans[0]} & {x["spanId"] for x in spans[1]})
        self.assertTrue(all(h.get("x-api-key") == "s cret" for h in collector.headers), collector.headers)


if __name__ == "__main__":
    unittest.main()
