"""Members use tools of MCP servers configured in mcp.json: a call's result
reaches the model, errors, time limits, a server that dies and is started
again, stop during a call, and agents without `mcp` keep their tool list."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from harness import SOURCE_DIR, FakeLLM, Server, model_agent_md, write
from test_conversation import collect_until_pending

MCP_SERVER = os.path.join(SOURCE_DIR, "tests", "e2e", "mcp_server.py")
TASK = "@alice 请用工具完成这项调研任务并给出结论"
MEMORY_RULES = [
    {"last_contains": "总结核心经验", "content": "- 无"},
    {"system_contains": "你是一个团队成员，总结工作经验。", "content": "- 无"},
]


def tool_call(cid, name, args):
    return {"id": cid, "name": name, "arguments": json.dumps(args, ensure_ascii=False)}


def alice_rules(calls, reply="调研结论：一切正常，工具调用已经完成。"):
    """alice asks for `calls` first, then answers once a tool result is back."""
    return MEMORY_RULES + [
        {"system_contains": "你是 alice", "last_role": "user", "tool_calls": calls},
        {"system_contains": "你是 alice", "last_role": "tool", "content": reply},
        {"content": "好的"},
    ]


class McpRoom:
    """A room with boss, alice (mcp: [demo]) and bob (no mcp), a skill, and the
    scripted MCP server in mcp.json of the server's working directory."""

    def __init__(self, fake, env=None, config=None, alice_mcp="[demo]"):
        self.s = Server(env=env)
        self.log_file = self.s.path("mcp-log.jsonl")
        self.starts_file = self.s.path("mcp-starts")
        base = fake.base_url
        write(self.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", base, "负责规划"))
        write(self.s.path("agents", "alice", "AGENT.md"),
              model_agent_md("alice", base, "调研员", "mcp: %s\n" % alice_mcp))
        write(self.s.path("agents", "bob", "AGENT.md"), model_agent_md("bob", base, "撰稿人"))
        write(self.s.path("rooms", "lab", "room.md"),
              "---\nname: lab\ntype: project\nmaster: boss\nmembers:\n  - alice\n  - bob\n---\n")
        write(self.s.path("skills", "web-search", "SKILL.md"),
              "---\nname: web-search\ndescription: 搜索网页\n---\n用 bash 调用脚本。\n")
        write(self.s.path("skills", "web-search", "scripts", "search.sh"), "#!/bin/bash\necho ok\n")
        if config is None:
            config = {"mcpServers": {"demo": {
                "command": "/usr/bin/python3",
                "args": [MCP_SERVER, "--log", self.log_file, "--starts", self.starts_file,
                         "--page-size", "3"]}}}
        write(self.s.path("mcp.json"), config if isinstance(config, str) else json.dumps(config))

    def __enter__(self):
        self.s.start()
        self.c = self.s.ws("lab")
        return self

    def __exit__(self, *exc):
        self.s.stop()

    def ask(self, text=TASK, timeout=60):
        self.c.send({"type": "user_message", "content": text})
        return collect_until_pending(self.c, timeout=timeout)

    def received(self):
        if not os.path.exists(self.log_file):
            return []
        with open(self.log_file, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_received(self, method, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(m.get("method") == method for m in self.received()):
                return True
            time.sleep(0.05)
        return False

    def starts(self):
        if not os.path.exists(self.starts_file):
            return []
        with open(self.starts_file) as f:
            return [int(x) for x in f.read().split()]

    def servers(self):
        status, _, body = self.s.request("GET", "/api/mcp/servers")
        assert status == 200, (status, body)
        return json.loads(body)


def requests_of(fake, agent):
    return [r["body"] for r in fake.requests() if r["body"]["model"] == "fake-" + agent]


def tool_results(fake, agent):
    """The tool messages of the agent's last request that carried any."""
    reqs = [b for b in requests_of(fake, agent) if b["messages"][-1]["role"] == "tool"]
    assert reqs, "no request of %s carried a tool result" % agent
    return [m for m in reqs[-1]["messages"] if m["role"] == "tool"]


def tool_names(body):
    return [t["function"]["name"] for t in body.get("tools") or []]


ALL_TOOLS = ["echo", "add", "fail", "slow", "junk", "big", "rpc_error", "die", "progress",
             "announce"]


class McpToolsTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM()

    def tearDown(self):
        self.fake.stop()

    def test_member_calls_an_mcp_tool_and_its_result_reaches_the_model(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_demo_echo", {"text": "你好 MCP"})]) )
        with McpRoom(self.fake) as r:
            # Nothing starts before an agent needs it.
            self.assertEqual(r.servers()[0]["state"], "stopped")
            events = r.ask()
            uses = [e.get("content", "") for e in events
                    if e["type"] == "agent_message" and e.get("role") == "tool_use"]
            self.assertEqual(uses, ["mcp_demo_echo", "thinking", ""])

            results = tool_results(self.fake, "alice")
            self.assertEqual([(m["tool_call_id"], m["content"]) for m in results],
                             [("c1", "echo: 你好 MCP")])
            first = requests_of(self.fake, "alice")[0]
            # The skill's tool first, then every tool of every tools/list page.
            self.assertEqual(tool_names(first),
                             ["skill_web_search"] + ["mcp_demo_" + t for t in ALL_TOOLS])
            echo = [t for t in first["tools"] if t["function"]["name"] == "mcp_demo_echo"][0]
            self.assertEqual(echo["function"]["description"], "Echoes the text back.")
            self.assertEqual(echo["function"]["parameters"]["required"], ["text"])

            # The handshake, as the server saw it.
            methods = [m.get("method") for m in r.received()]
            self.assertEqual(methods[:5], ["initialize", "notifications/initialized",
                                           "tools/list", "tools/list", "tools/list"])
            init = r.received()[0]["params"]
            self.assertEqual(init["clientInfo"]["name"], "orvanta")
            self.assertEqual(init["protocolVersion"], "2025-06-18")

            listed = r.servers()
            self.assertEqual(len(listed), 1)
            demo = listed[0]
            self.assertEqual((demo["name"], demo["transport"], demo["state"], demo["agents"]),
                             ("demo", "stdio", "running", ["alice"]))
            self.assertEqual([t["name"] for t in demo["tools"]], ALL_TOOLS)
            self.assertEqual(demo["tools"][0]["tool_name"], "mcp_demo_echo")
            self.assertTrue(r.s.wait_log("[mcp demo] mcp_server: ready"))

            # A second request shares the running server.
            self.fake.reset()
            r.ask()
            self.assertEqual(len(r.starts()), 1)

    def test_at_most_128_tools_skills_first(self):
        names = ["s%02d" % i for i in range(1, 15)]  # 14 servers × 10 tools + 1 skill = 141
        config = {"mcpServers": {n: {"command": "/usr/bin/python3", "args": [MCP_SERVER]}
                                 for n in names}}
        self.fake.script(alice_rules([tool_call("c1", "mcp_s01_echo", {"text": "x"})]))
        with McpRoom(self.fake, config=config, alice_mcp="[%s]" % ", ".join(names)) as r:
            r.ask()
            offered = [tool_names(b) for b in requests_of(self.fake, "alice") if b.get("tools")]
            self.assertTrue(offered)
            want = ["skill_web_search"] + ["mcp_%s_%s" % (n, t) for n in names for t in ALL_TOOLS]
            for tools in offered:
                self.assertEqual(tools, want[:128])
            left = {s["name"]: s.get("left_out") for s in r.servers()}
            self.assertEqual(left["s13"], [{"agent": "alice", "tools": ALL_TOOLS[7:]}])
            self.assertEqual(left["s14"], [{"agent": "alice", "tools": ALL_TOOLS}])
            self.assertEqual(left["s12"], None)
            self.assertTrue(r.s.wait_log("alice: 工具超过 128 个，未提供 13 个: mcp_s13_die"))

    def test_agent_without_mcp_gets_exactly_the_tools_it_had(self):
        self.fake.script(MEMORY_RULES + [{"system_contains": "你是 bob", "content": "# 报告\n\n正文内容。"},
                                         {"content": "好的"}])
        with McpRoom(self.fake) as r:
            r.ask("@bob 请写一份简短的报告正文，内容随意即可")
            bob = requests_of(self.fake, "bob")
            self.assertEqual(tool_names(bob[0]), ["skill_web_search"])
            self.assertEqual(r.starts(), [])  # no agent asked for the server
            self.assertEqual(r.servers()[0]["state"], "stopped")

    def test_error_results_reach_the_model_as_clear_texts(self):
        self.fake.script(alice_rules([
            tool_call("c1", "mcp_demo_fail", {"reason": "磁盘已满"}),
            tool_call("c2", "mcp_demo_rpc_error", {}),
            tool_call("c3", "mcp_demo_junk", {}),
            tool_call("c4", "mcp_demo_echo", "not an object"),
            {"id": "c5", "name": "mcp_demo_echo", "arguments": "{broken"},
            tool_call("c6", "mcp_demo_big", {"bytes": 15000}),
        ]))
        with McpRoom(self.fake) as r:
            r.ask()
            got = {m["tool_call_id"]: m["content"] for m in tool_results(self.fake, "alice")}
            self.assertEqual(got["c1"], "工具执行错误: 工具报告失败\n输出:\nfailed: 磁盘已满")
            self.assertEqual(got["c2"], "工具执行错误: MCP 服务 demo 返回错误 -32000: backend unavailable")
            # Junk on the server's stdout is skipped; the answer after it counts.
            self.assertEqual(got["c3"], "after junk")
            self.assertEqual(got["c4"], "参数解析错误: arguments are not a JSON object")
            self.assertTrue(got["c5"].startswith("参数解析错误: "), got["c5"])
            self.assertEqual(got["c6"], "x" * 10000 + "\n... (输出已截断)")
            self.assertTrue(r.s.wait_log("忽略非 JSON-RPC 输出: this line is not JSON"))

    def test_timeout_cancels_the_call(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_demo_slow", {"seconds": 30})]))
        with McpRoom(self.fake, env={"ORVANTA_TOOL_TIMEOUT_S": "1"}) as r:
            t0 = time.time()
            r.ask()
            self.assertLess(time.time() - t0, 20)
            got = tool_results(self.fake, "alice")[0]["content"]
            self.assertEqual(got, "工具执行错误: 调用超时（1 秒）已取消")
            self.assertTrue(r.wait_received("notifications/cancelled"))
            call = [m for m in r.received() if m.get("method") == "tools/call"][0]
            cancel = [m for m in r.received() if m.get("method") == "notifications/cancelled"][0]
            self.assertEqual(cancel["params"]["requestId"], call["id"])

    def test_server_that_dies_mid_call_is_started_again_on_next_use(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_demo_die", {})]))
        with McpRoom(self.fake) as r:
            r.ask()
            got = tool_results(self.fake, "alice")[0]["content"]
            self.assertEqual(got, "工具执行错误: MCP 服务 demo 不可用: the server ended (exit status 3)")
            self.assertTrue(r.s.wait_log("[mcp demo] 服务已退出: exit status 3"))
            self.assertEqual(r.servers()[0]["state"], "exited")
            first = r.starts()
            self.assertEqual(len(first), 1)

            self.fake.script(alice_rules([tool_call("c2", "mcp_demo_echo", {"text": "again"})]))
            self.fake.reset()
            r.ask()
            self.assertEqual(tool_results(self.fake, "alice")[0]["content"], "echo: again")
            self.assertEqual(len(r.starts()), 2)
            self.assertEqual(r.servers()[0]["state"], "running")
            self.assertEqual(r.servers()[0]["starts"], 2)

    def test_stop_during_a_call(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_demo_slow", {"seconds": 60})]))
        with McpRoom(self.fake) as r:
            r.c.send({"type": "user_message", "content": TASK})
            r.c.expect(lambda e: e.get("role") == "tool_use" and e.get("content") == "mcp_demo_slow",
                       timeout=30)
            self.assertTrue(r.wait_received("tools/call"))
            t0 = time.time()
            r.c.send({"type": "stop"})
            r.c.expect(lambda e: e["type"] == "room_status" and e.get("status") == "pending")
            self.assertLess(time.time() - t0, 10)
            self.assertTrue(r.wait_received("notifications/cancelled"))
            # The server keeps running for the next request.
            self.assertEqual(r.servers()[0]["state"], "running")

    def test_server_ends_with_the_process(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_demo_echo", {"text": "x"})]))
        r = McpRoom(self.fake)
        with r:
            r.ask()
            pid = r.starts()[0]
            os.kill(pid, 0)
            r.s.proc.kill()
            r.s.proc.wait()
            # Its stdin closes with the server; the MCP server ends on that.
            deadline = time.time() + 10
            gone = False
            while time.time() < deadline and not gone:
                try:
                    os.kill(pid, 0)
                    time.sleep(0.05)
                except ProcessLookupError:
                    gone = True
            self.assertTrue(gone, "the MCP server outlived the server")


class McpHttpTest(unittest.TestCase):
    """The same server over Streamable HTTP."""

    def setUp(self):
        self.fake = FakeLLM()
        self.tmp = tempfile.TemporaryDirectory(prefix="orvanta-mcp-http-")
        port_file = os.path.join(self.tmp.name, "port")
        self.log_file = os.path.join(self.tmp.name, "log.jsonl")
        self.proc = subprocess.Popen(["/usr/bin/python3", MCP_SERVER, "--http", port_file,
                                      "--log", self.log_file],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not os.path.exists(port_file):
            self.assertLess(time.time(), deadline, "the HTTP MCP server did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.url = "http://127.0.0.1:%s/mcp" % f.read().strip()

    def tearDown(self):
        self.proc.kill()
        self.proc.wait()
        self.fake.stop()
        self.tmp.cleanup()

    def test_member_calls_a_tool_over_http(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_remote_echo", {"text": "远程"}),
                                      tool_call("c2", "mcp_remote_fail", {"reason": "no"})]))
        config = {"mcpServers": {"remote": {
            "url": self.url, "headers": {"Authorization": "Bearer ${MCP_E2E_TOKEN}"}}}}
        with McpRoom(self.fake, env={"MCP_E2E_TOKEN": "s3cret"}, config=config,
                     alice_mcp="[remote]") as r:
            r.ask()
            got = {m["tool_call_id"]: m["content"] for m in tool_results(self.fake, "alice")}
            self.assertEqual(got, {"c1": "echo: 远程", "c2": "工具执行错误: 工具报告失败\n输出:\nfailed: no"})
            demo = r.servers()[0]
            self.assertEqual((demo["transport"], demo["command"], demo["state"]), ("http", self.url, "running"))
            with open(self.log_file, encoding="utf-8") as f:
                msgs = [json.loads(line) for line in f if line.strip()]
            self.assertEqual(msgs[0]["_headers"]["authorization"], "Bearer s3cret")
            self.assertNotIn("s3cret", r.s.log())


    def test_shutdown_ends_the_session(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_remote_echo", {"text": "bye"})]))
        config = {"mcpServers": {"remote": {"url": self.url}}}
        with McpRoom(self.fake, config=config, alice_mcp="[remote]") as r:
            r.ask()
            with open(self.log_file, encoding="utf-8") as f:
                msgs = [json.loads(line) for line in f if line.strip()]
            session = [m for m in msgs if m.get("method") == "tools/call"][0]["_headers"]["mcp-session-id"]
            r.s.proc.send_signal(signal.SIGTERM)
            self.assertEqual(r.s.proc.wait(timeout=15), 0)
            with open(self.log_file, encoding="utf-8") as f:
                notes = [json.loads(line) for line in f if line.strip()]
            self.assertIn({"http": "DELETE", "session": session}, notes)


class McpConfigTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM(alice_rules([tool_call("c1", "mcp_other_echo", {"text": "cfg"})]))

    def tearDown(self):
        self.fake.stop()

    def test_bad_entries_and_unknown_names_are_logged_not_fatal(self):
        # MCP_CONFIG names the file; bad entries are skipped by name.
        room = McpRoom(self.fake, alice_mcp="[ghost, other]")
        conf = room.s.path("conf", "servers.json")
        write(conf, json.dumps({"mcpServers": {
            "other": {"command": "/usr/bin/python3", "args": [MCP_SERVER]},
            "broken": {"args": ["x"]},
            "bad name": {"command": "x"}}}))
        room.s.env["MCP_CONFIG"] = conf
        with room as r:
            self.assertTrue(r.s.wait_log('[mcp] 配置跳过: broken: "command" (or "url") must be a non-empty string'))
            self.assertTrue(r.s.wait_log('[mcp] 配置跳过: "bad name": a server name is'))
            self.assertEqual([s["name"] for s in r.servers()], ["other"])
            r.ask()
            r.ask()
            self.assertEqual(tool_results(self.fake, "alice")[0]["content"], "echo: cfg")
            self.assertEqual(r.s.log().count('未配置的 MCP 服务 "ghost"'), 1)
            # The file in the working directory is not read when MCP_CONFIG is set.
            self.assertNotIn("demo", [s["name"] for s in r.servers()])

    def test_unreadable_config_is_no_servers(self):
        with McpRoom(self.fake, config="{not json") as r:
            self.assertTrue(r.s.wait_log("[mcp] 配置跳过: not valid JSON"))
            self.assertEqual(r.servers(), [])
            r.ask()
            self.assertEqual(tool_names(requests_of(self.fake, "alice")[0]), ["skill_web_search"])


if __name__ == "__main__":
    unittest.main()
