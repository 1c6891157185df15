"""Members use MCP servers that others wrote, installed from the npm registry
(tests/mcp-peers, pinned by its lockfile): the everything server over stdio
and over Streamable HTTP (a restart between two calls, its event stream,
progress), the filesystem server confined to a scratch directory, and one
memory server shared by two agents."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import SOURCE_DIR, FakeLLM, free_port, model_agent_md, write
from test_conversation import collect_until_pending
from test_mcp import McpRoom, alice_rules, requests_of, tool_call, tool_names, tool_results, MEMORY_RULES

PEERS = os.path.join(SOURCE_DIR, "tests", "mcp-peers")
MODULES = os.path.join(PEERS, "node_modules", "@modelcontextprotocol")
EVERYTHING = os.path.join(MODULES, "server-everything", "dist", "index.js")
FILESYSTEM = os.path.join(MODULES, "server-filesystem", "dist", "index.js")
MEMORY = os.path.join(MODULES, "server-memory", "dist", "index.js")
LOOPBACK = os.path.join(PEERS, "loopback.cjs")
NODE = shutil.which("node")

needs_peers = unittest.skipUnless(
    NODE and os.path.exists(EVERYTHING) and os.path.exists(FILESYSTEM) and os.path.exists(MEMORY),
    "the MCP servers of tests/mcp-peers are not installed (scripts/test installs them)")


def results_by_id(fake, agent):
    return {m["tool_call_id"]: m["content"] for m in tool_results(fake, agent)}


class EverythingOverHttp:
    """The everything server's Streamable HTTP transport on a loopback port
    that the test chose; stop and start again to restart it."""

    def __init__(self):
        self.port = free_port()
        self.proc = None

    @property
    def url(self):
        return "http://127.0.0.1:%d/mcp" % self.port

    def start(self):
        env = dict(os.environ, PORT=str(self.port))
        self.proc = subprocess.Popen([NODE, "--require", LOOPBACK, EVERYTHING, "streamableHttp"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    raise AssertionError("the everything server did not start")
                time.sleep(0.05)

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None


@needs_peers
class EverythingStdioTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM()

    def tearDown(self):
        self.fake.stop()

    def test_tools_content_and_resources(self):
        self.fake.script(alice_rules([
            tool_call("c1", "mcp_everything_echo", {"message": "你好 \r\n 12345678901234567"}),
            tool_call("c2", "mcp_everything_get-tiny-image", {}),
            tool_call("c3", "mcp_everything_get-resource-reference", {"resourceType": "Text", "resourceId": 1}),
            tool_call("c4", "mcp_everything_get-resource-reference", {"resourceType": "Blob", "resourceId": 2}),
            tool_call("c5", "mcp_everything_get-resource-links", {"count": 2}),
            tool_call("c6", "mcp_everything_read_resource", {"uri": "demo://resource/dynamic/text/2"}),
            tool_call("c7", "mcp_everything_trigger-long-running-operation", {"duration": 0.6, "steps": 2}),
        ]))
        config = {"mcpServers": {"everything": {"command": NODE, "args": [EVERYTHING, "stdio"]}}}
        with McpRoom(self.fake, config=config, alice_mcp="[everything]") as r:
            resuming = r.s.ws("lab?since=0")
            resuming.expect(lambda e: e["type"] == "resume")
            r.ask(timeout=90)
            progress = [e["content"] for e in collect_until_pending(resuming)
                        if e["type"] == "tool_progress"]
            self.assertEqual(progress, ["1/2", "2/2"])
            names = tool_names(requests_of(self.fake, "alice")[0])
            self.assertIn("mcp_everything_echo", names)
            # A tool that only runs as a task is left out; resources can be read.
            self.assertNotIn("mcp_everything_simulate-research-query", names)
            self.assertEqual(names[-1], "mcp_everything_read_resource")
            self.assertTrue(r.s.wait_log("只能作为任务运行，已略过"))

            got = results_by_id(self.fake, "alice")
            self.assertEqual(got["c1"], "Echo: 你好 \r\n 12345678901234567")
            self.assertRegex(got["c2"], r"\[image image/png, \d+ bytes\]")
            self.assertIn("[resource demo://resource/dynamic/text/1 text/plain]\nResource 1: ", got["c3"])
            self.assertRegex(got["c4"], r"\[resource demo://resource/dynamic/blob/2 text/plain, \d+ bytes\]")
            self.assertIn("[resource_link demo://resource/dynamic/text/2 text/plain]", got["c5"])
            self.assertTrue(got["c6"].startswith(
                "[resource demo://resource/dynamic/text/2 text/plain]\nResource 2: "), got["c6"])


@needs_peers
class EverythingHttpTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM()
        self.server = EverythingOverHttp()
        self.server.start()

    def tearDown(self):
        self.server.stop()
        self.fake.stop()

    def room(self):
        config = {"mcpServers": {"everything": {"url": self.server.url}}}
        return McpRoom(self.fake, config=config, alice_mcp="[everything]")

    def test_a_restarted_server_gets_a_new_session(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_everything_echo", {"message": "一"})]))
        with self.room() as r:
            r.ask()
            self.assertEqual(results_by_id(self.fake, "alice"), {"c1": "Echo: 一"})
            self.server.stop()
            self.server.start()
            self.fake.reset()
            self.fake.script(alice_rules([tool_call("c2", "mcp_everything_echo", {"message": "二"})]))
            r.ask()
            self.assertEqual(results_by_id(self.fake, "alice"), {"c2": "Echo: 二"})
            self.assertTrue(r.s.wait_log("[mcp everything] 会话已失效，重新初始化"))
            info = r.servers()[0]
            self.assertEqual((info["state"], info["starts"]), ("running", 1))

    def test_event_stream_and_progress(self):
        self.fake.script(alice_rules([
            tool_call("c1", "mcp_everything_toggle-simulated-logging", {}),
            tool_call("c2", "mcp_everything_trigger-long-running-operation", {"duration": 1, "steps": 2}),
        ]))
        with self.room() as r:
            resuming = r.s.ws("lab?since=0")
            resuming.expect(lambda e: e["type"] == "resume")
            plain = r.ask()
            got = results_by_id(self.fake, "alice")
            self.assertIn("Started simulated, random-leveled logging", got["c1"])
            self.assertIn("Long running operation completed", got["c2"])
            # Log messages of no request come on the server's own stream.
            self.assertTrue(r.s.wait_log("-level message - SessionId"))
            events = collect_until_pending(resuming)
            progress = [(e["agent"], e["action"], e["content"]) for e in events
                        if e["type"] == "tool_progress"]
            self.assertEqual(progress, [
                ("alice", "mcp_everything_trigger-long-running-operation", "1/2"),
                ("alice", "mcp_everything_trigger-long-running-operation", "2/2")])
            # A client that does not resume never sees them.
            self.assertEqual([e for e in plain if e["type"] == "tool_progress"], [])


@needs_peers
class FilesystemTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM()
        self.tmp = tempfile.TemporaryDirectory(prefix="orvanta-mcp-fs-")
        self.root = os.path.realpath(self.tmp.name)

    def tearDown(self):
        self.fake.stop()
        self.tmp.cleanup()

    def test_confined_to_its_directory(self):
        inside = os.path.join(self.root, "笔记.txt")
        self.fake.script(alice_rules([
            tool_call("c1", "mcp_files_write_file", {"path": inside, "content": "第一行\n第二行\n"}),
            tool_call("c2", "mcp_files_read_text_file", {"path": inside}),
            tool_call("c3", "mcp_files_read_text_file", {"path": "/etc/hostname"}),
            tool_call("c4", "mcp_files_write_file", {"path": os.path.join(self.root, "..", "escape.txt"),
                                                     "content": "x"}),
        ]))
        config = {"mcpServers": {"files": {"command": NODE, "args": [FILESYSTEM, self.root]}}}
        with McpRoom(self.fake, config=config, alice_mcp="[files]") as r:
            r.ask(timeout=60)
            got = results_by_id(self.fake, "alice")
            self.assertIn("Successfully wrote", got["c1"])
            self.assertEqual(got["c2"], "第一行\n第二行\n")
            for cid in ("c3", "c4"):
                self.assertTrue(got[cid].startswith("工具执行错误: 工具报告失败"), got[cid])
                self.assertIn("Access denied", got[cid])
            with open(inside, encoding="utf-8") as f:
                self.assertEqual(f.read(), "第一行\n第二行\n")
            self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.root), "escape.txt")))


@needs_peers
class SharedMemoryTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM()
        self.tmp = tempfile.TemporaryDirectory(prefix="orvanta-mcp-memory-")

    def tearDown(self):
        self.fake.stop()
        self.tmp.cleanup()

    def test_two_agents_share_one_memory_server(self):
        memory_file = os.path.join(self.tmp.name, "memory.jsonl")
        config = {"mcpServers": {"memory": {"command": NODE, "args": [MEMORY],
                                            "env": {"MEMORY_FILE_PATH": memory_file}}}}
        entity = {"entities": [{"name": "发布计划", "entityType": "project",
                                "observations": ["周五上线"]}]}
        self.fake.script(MEMORY_RULES + [
            {"system_contains": "你是 alice", "last_role": "user",
             "tool_calls": [tool_call("a1", "mcp_memory_create_entities", entity)]},
            {"system_contains": "你是 bob", "last_role": "user",
             "tool_calls": [tool_call("b1", "mcp_memory_search_nodes", {"query": "发布"})]},
            {"last_role": "tool", "content": "记下了，工具调用已经完成。"},
            {"content": "好的"},
        ])
        room = McpRoom(self.fake, config=config, alice_mcp="[memory]")
        write(room.s.path("agents", "bob", "AGENT.md"),
              model_agent_md("bob", self.fake.base_url, "撰稿人", "mcp: [memory]\n"))
        with room as r:
            r.ask("@alice 请把发布计划记到共享记忆里")
            self.assertIn("发布计划", results_by_id(self.fake, "alice")["a1"])
            r.ask("@bob 请查一下共享记忆里的发布计划")
            found = results_by_id(self.fake, "bob")["b1"]
            self.assertIn("周五上线", found)
            info = r.servers()[0]
            self.assertEqual((info["state"], info["starts"], sorted(info["agents"])),
                             ("running", 1, ["alice", "bob"]))
            with open(memory_file, encoding="utf-8") as f:
                self.assertIn("周五上线", f.read())


if __name__ == "__main__":
    unittest.main()
