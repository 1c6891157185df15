"""SIGTERM takes the server down cleanly: the reply that was streaming is
kept as far as it came with a notice, browsers are told to reconnect, the
database is whole, and the process ends with 0 within five seconds."""
import json
import os
import signal
import sqlite3
import struct
import tempfile
import time
import unittest

import websocket

from harness import FakeLLM, Server, model_agent_md, write

REPLY = "这是一个很长的回答，" * 40
MCP_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mcp_server.py")


def read_pid(path):
    try:
        with open(path) as f:
            text = f.read().strip()
        return int(text) if text.endswith(tuple("0123456789")) else None
    except (OSError, ValueError):
        return None


def alive(pid):
    """Whether the process runs (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class ShutdownTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM([{"content": REPLY, "fragment_chars": 2, "delay_ms": 50}])
        self.tmp = tempfile.TemporaryDirectory(prefix="orvanta-shutdown-")
        write(self.tmp.name + "/agents/boss/AGENT.md", model_agent_md("boss", self.fake.base_url))
        write(self.tmp.name + "/rooms/r/room.md", "---\nname: r\ntype: project\nmaster: boss\n---\n")

    def tearDown(self):
        self.fake.stop()
        self.tmp.cleanup()

    def close_code(self, client, timeout=5):
        """Reads frames until the server's close frame; its code."""
        client.ws.settimeout(timeout)
        deadline = time.time() + timeout
        while time.time() < deadline:
            opcode, frame = client.ws.recv_data_frame(True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                return struct.unpack("!H", frame.data[:2])[0] if len(frame.data) >= 2 else None
        raise AssertionError("no close frame")

    def test_sigterm_during_a_streaming_reply(self):
        s = Server(workdir=self.tmp.name).start()
        try:
            c = s.ws("r")
            c.send({"type": "user_message", "content": "写一个长回答"})
            streamed = 0
            while streamed < 5:
                ev = c.recv_json()
                if ev["type"] == "agent_message" and ev.get("streaming"):
                    streamed += 1
            start = time.time()
            s.proc.send_signal(signal.SIGTERM)
            try:
                code = self.close_code(c)
            except websocket.WebSocketConnectionClosedException:
                code = None
            rc = s.proc.wait(timeout=5)
            self.assertLess(time.time() - start, 5)
            self.assertEqual(rc, 0, s.log())
        finally:
            s.stop()

        db = sqlite3.connect(self.tmp.name + "/data.db")
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        finally:
            db.close()

        s = Server(workdir=self.tmp.name).start()
        try:
            status, _, body = s.request("GET", "/api/rooms/r/messages")
            self.assertEqual(status, 200)
            rows = [(m.get("agent"), m.get("role"), m.get("content")) for m in json.loads(body)]
            self.assertEqual(rows[0][:2], ("用户", "user"))
            agent, role, partial = rows[1]
            self.assertEqual((agent, role), ("boss", "master"))
            self.assertTrue(partial and REPLY.startswith(partial) and len(partial) < len(REPLY),
                            partial)
            self.assertEqual(rows[2], ("system", "error", "boss 的回复中断: 服务器正在关闭"))
            self.assertEqual(len(rows), 3, rows)
        finally:
            s.stop()
        # The browser was told that the server is going away.
        self.assertEqual(code, 1001)

    def test_sigterm_while_a_skill_command_and_an_mcp_server_ignore_it(self):
        # alice runs a skill command that ignores SIGTERM and sleeps, beside
        # an MCP server that ignores SIGTERM and the end of its input; the
        # server still ends within five seconds, and both with it.
        pid_file = self.tmp.name + "/rooms/r/child.pid"  # the command may write its room only
        starts_file = self.tmp.name + "/mcp-starts"
        write(self.tmp.name + "/mcp.json", json.dumps({"mcpServers": {"demo": {
            "command": "/usr/bin/python3",
            "args": [MCP_SERVER, "--starts", starts_file, "--ignore-eof"]}}}))
        write(self.tmp.name + "/skills/slow/SKILL.md",
              "---\nname: slow\ndescription: 很慢的命令\n---\n用 bash 调用脚本。\n")
        write(self.tmp.name + "/skills/slow/scripts/run.sh",
              "#!/bin/bash\ntrap '' TERM\nread -r p r < /proc/self/stat\necho $p > %s\nsleep 60\n"
              % pid_file)
        write(self.tmp.name + "/agents/alice/AGENT.md",
              model_agent_md("alice", self.fake.base_url, "执行者", "mcp: [demo]\n"))
        write(self.tmp.name + "/rooms/r/room.md",
              "---\nname: r\ntype: project\nmaster: boss\nmembers:\n  - alice\n---\n")
        command = json.dumps({"command": "bash $SKILLS_ROOT/slow/scripts/run.sh"})
        self.fake.script([
            {"system_contains": "你是 alice", "last_role": "user",
             "tool_calls": [{"id": "c1", "name": "skill_slow", "arguments": command}]},
            {"content": "好的"},
        ])
        s = Server(workdir=self.tmp.name).start()
        try:
            c = s.ws("r")
            c.send({"type": "user_message", "content": "@alice 运行很慢的命令，等它结束后报告结果"})
            deadline = time.time() + 20
            while not read_pid(pid_file):
                self.assertLess(time.time(), deadline, s.log())
                time.sleep(0.05)
            child = read_pid(pid_file)
            mcp = read_pid(starts_file)
            self.assertTrue(mcp and alive(mcp), "the MCP server runs")
            start = time.time()
            s.proc.send_signal(signal.SIGTERM)
            self.assertEqual(s.proc.wait(timeout=5), 0, s.log())
            self.assertLess(time.time() - start, 5)
            deadline = time.time() + 2
            while (alive(child) or alive(mcp)) and time.time() < deadline:
                time.sleep(0.05)
            self.assertFalse(alive(child), "the skill command outlived the server")
            self.assertFalse(alive(mcp), "the MCP server outlived the server")
        finally:
            s.stop()

    def test_a_second_signal_ends_the_process_at_once(self):
        # An MCP server that ignores SIGTERM holds the shutdown for its grace
        # time; a second signal does not wait for it.
        starts_file = self.tmp.name + "/mcp-starts"
        write(self.tmp.name + "/mcp.json", json.dumps({"mcpServers": {"demo": {
            "command": "/usr/bin/python3",
            "args": [MCP_SERVER, "--starts", starts_file, "--ignore-eof"]}}}))
        write(self.tmp.name + "/agents/alice/AGENT.md",
              model_agent_md("alice", self.fake.base_url, "执行者", "mcp: [demo]\n"))
        write(self.tmp.name + "/rooms/r/room.md",
              "---\nname: r\ntype: project\nmaster: boss\nmembers:\n  - alice\n---\n")
        self.fake.script([{"content": "好的"}])
        s = Server(workdir=self.tmp.name).start()
        try:
            c = s.ws("r")
            c.send({"type": "user_message", "content": "@alice 写一份很长的市场调研报告，包括竞品分析"})
            deadline = time.time() + 20
            while not read_pid(starts_file):
                self.assertLess(time.time(), deadline, s.log())
                time.sleep(0.05)
            mcp = read_pid(starts_file)
            s.proc.send_signal(signal.SIGTERM)
            self.assertTrue(s.wait_log("shutting down"), s.log())
            start = time.time()
            s.proc.send_signal(signal.SIGTERM)
            s.proc.wait(timeout=5)
            self.assertLess(time.time() - start, 1.4, s.log())  # the grace alone is 1.5 s
            self.assertIn("again: exiting now", s.log())
            # The MCP server does not outlive the server for long either.
            deadline = time.time() + 5
            while alive(mcp) and time.time() < deadline:
                time.sleep(0.05)
            self.assertFalse(alive(mcp), "the MCP server outlived the server")
        finally:
            s.stop()

    def test_sigint_when_idle(self):
        s = Server(workdir=self.tmp.name).start()
        try:
            start = time.time()
            s.proc.send_signal(signal.SIGINT)
            self.assertEqual(s.proc.wait(timeout=5), 0, s.log())
            self.assertLess(time.time() - start, 5)
        finally:
            s.stop()


if __name__ == "__main__":
    unittest.main()
