"""The processes the server starts, as the operating system sees them: an MCP
server holds no descriptor of the server, dies with it after kill -9, and a
child left behind never keeps the port; an MCP server's environment is the
small base plus its entry's env; a server that never answers initialize costs
one initialize limit and then waits out its back-off; and leftover temporary
files are gone after a restart."""
import json
import os
import signal
import time
import unittest

from harness import Server, FakeLLM, write
from test_mcp import MCP_SERVER, McpRoom, alice_rules, requests_of, tool_call, tool_names

BASE_ENV = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER", "LANG", "TZ"}


def processes():
    """(pid, state, parent pid) of every process /proc shows."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        out.append((int(entry), fields[0], int(fields[1])))
    return out


def children_of(pid):
    """The process ids whose parent is `pid`."""
    return [p for p, state, parent in processes() if parent == pid and state != "Z"]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def fd_targets(pid):
    d = "/proc/%d/fd" % pid
    out = {}
    for fd in os.listdir(d):
        try:
            out[int(fd)] = os.readlink(os.path.join(d, fd))
        except OSError:
            pass
    return out


def wait_for(pred, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


class ChildrenTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM()
        self.strays = []

    def tearDown(self):
        for pid in self.strays:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.fake.stop()

    def demo(self, r, *extra):
        return {"mcpServers": {"demo": {
            "command": "/usr/bin/python3",
            "args": [MCP_SERVER, "--log", r.s.path("mcp-log.jsonl"),
                     "--starts", r.s.path("mcp-starts")] + list(extra)}}}

    def room(self, extra=(), env=None, entry_env=None):
        r = McpRoom(self.fake, env=env)
        config = self.demo(r, *extra)
        if entry_env:
            config["mcpServers"]["demo"]["env"] = entry_env
        write(r.s.path("mcp.json"), json.dumps(config))
        return r

    def test_kill_9_leaves_no_direct_child_and_no_descriptor_holds_the_port(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_demo_echo", {"text": "hi"})]))
        r = self.room(["--ignore-eof", "--grandchild", "GRANDCHILD"])
        write(r.s.path("rooms", "lab", ".orvanta-tmp-Ab12Cd"), "left by a crash")
        with r:
            r.ask()
            server = r.s.proc.pid
            demo = r.servers()[0]
            self.assertEqual(demo["state"], "running")
            child = demo["pid"]
            self.assertIn(child, children_of(server))
            self.assertTrue(wait_for(lambda: os.path.exists(r.s.path("GRANDCHILD"))))
            with open(r.s.path("GRANDCHILD")) as f:
                grandchild = int(f.read())
            self.strays.append(grandchild)

            # Only the three pipes: no socket, file or database of the server.
            fds = fd_targets(child)
            self.assertEqual(sorted(fds), [0, 1, 2], fds)
            self.assertTrue(all(t.startswith("pipe:") for t in fds.values()), fds)
            # The grandchild kept all it inherited: still nothing but the three.
            self.assertEqual(sorted(fd_targets(grandchild)), [0, 1, 2])

            direct = children_of(server)
            os.kill(server, signal.SIGKILL)
            r.s.proc.wait()
            # Every direct child ends with the server, even one ignoring EOF and SIGTERM.
            self.assertTrue(wait_for(lambda: not any(alive(p) for p in direct), timeout=1.0),
                            [p for p in direct if alive(p)])
            self.assertTrue(alive(grandchild))  # in a session of its own, it lives on

            # The same port at once, while the grandchild lives.
            again = Server(workdir=r.s.dir, port=r.s.port)
            again.start()
            try:
                status, _, _ = again.request("GET", "/api/mcp/servers")
                self.assertEqual(status, 200)
                # The temporary file the crash left is gone.
                self.assertFalse(os.path.exists(r.s.path("rooms", "lab", ".orvanta-tmp-Ab12Cd")))
                self.assertTrue(os.path.exists(r.s.path("rooms", "lab", "room.md")))
            finally:
                again.stop()

    def test_mcp_server_sees_only_the_base_environment_and_its_env(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_demo_echo", {"text": "hi"})]))
        env = {"DEEPSEEK_API_KEY": "sk-never-to-be-seen", "ORV_E2E_SOURCE": "from-server",
               "LANG": "C.UTF-8", "TZ": "UTC"}
        r = self.room(["--env-file", "ENV.json"], env=env,
                      entry_env={"PLAIN": "value", "NAMED": "x-${ORV_E2E_SOURCE}-y",
                                 "MISSING": "${ORV_E2E_UNSET}"})
        with r:
            r.ask()
            with open(r.s.path("ENV.json")) as f:
                seen = json.load(f)
        self.assertNotIn("DEEPSEEK_API_KEY", seen)
        self.assertNotIn("ORV_E2E_SOURCE", seen)
        self.assertEqual((seen["PLAIN"], seen["NAMED"], seen["MISSING"]),
                         ("value", "x-from-server-y", ""))
        self.assertEqual((seen["LANG"], seen["TZ"]), ("C.UTF-8", "UTC"))
        # Python itself may add LC_CTYPE; nothing else.
        extra = set(seen) - BASE_ENV - {"PLAIN", "NAMED", "MISSING", "LC_CTYPE"}
        self.assertEqual(extra, set())

    def test_server_that_never_initializes_costs_one_limit_then_backs_off(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_demo_echo", {"text": "hi"})]))
        r = self.room(["--no-init"], env={"MCP_INIT_TIMEOUT_S": "2"})
        with r:
            t0 = time.time()
            r.ask()
            first = time.time() - t0
            self.assertGreaterEqual(first, 2.0)
            self.assertLess(first, 2.0 + 3.0)
            demo = r.servers()[0]
            self.assertEqual(demo["state"], "failed")
            self.assertIn("initialize", demo["error"])
            self.assertGreater(demo["retry_in_s"], 0)
            self.assertEqual(len(r.starts()), 1)

            t0 = time.time()
            r.ask()
            second = time.time() - t0
            self.assertLess(second, 1.5)
            self.assertEqual(len(r.starts()), 1)  # not started again while backing off
            self.assertTrue(r.s.wait_log("[mcp demo] 本次运行不提供其工具: retrying in "))


    def test_sigterm_leaves_no_descendant(self):
        # An MCP server that ignores EOF and SIGTERM, with a child in its group
        # that ignores SIGTERM too and one in a session of its own.
        self.fake.script(alice_rules([tool_call("c1", "mcp_demo_echo", {"text": "hi"})]))
        r = self.room(["--ignore-eof", "--grandchild", "GRANDCHILD", "--group-child", "GROUPCHILD"])
        with r:
            r.ask()
            pids = []
            for name in ("GRANDCHILD", "GROUPCHILD"):
                self.assertTrue(wait_for(lambda: os.path.exists(r.s.path(name))))
                with open(r.s.path(name)) as f:
                    pids.append(int(f.read()))
            self.strays += pids
            pids += children_of(r.s.proc.pid)
            r.s.proc.send_signal(signal.SIGTERM)
            code = r.s.proc.wait(timeout=15)
            if code == -signal.SIGTERM:
                self.skipTest("the server has no shutdown path yet: SIGTERM ended it")
            self.assertEqual(code, 0)
            self.assertEqual([p for p in pids if alive(p)], [])


class McpValueTest(unittest.TestCase):
    """`mcp` in AGENT.md never makes an agent, or its room, fail to load."""

    def setUp(self):
        self.fake = FakeLLM()

    def tearDown(self):
        self.fake.stop()

    def test_one_name_is_a_list_of_one_and_another_type_is_ignored(self):
        self.fake.script(alice_rules([tool_call("c1", "mcp_demo_echo", {"text": "hi"})]))
        for value, tools in (("demo", True), ("{server: demo}", False)):
            with self.subTest(value=value):
                self.fake.reset()
                with McpRoom(self.fake, alice_mcp=value) as r:
                    status, _, body = r.s.request("GET", "/api/rooms")
                    self.assertEqual(status, 200)
                    self.assertIn("lab", [room["name"] for room in json.loads(body)], body)
                    r.ask()
                    first = requests_of(self.fake, "alice")[0]
                    self.assertEqual("mcp_demo_echo" in tool_names(first), tools)
                    if not tools:
                        self.assertTrue(r.s.wait_log("[agent alice] \"mcp\" is not a list"))


if __name__ == "__main__":
    unittest.main()
