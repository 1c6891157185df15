"""What a skill command can reach: it reads the system and the skills, writes
its room directory and a TMPDIR of its own, and nothing else; it sees no
model key; with ORVANTA_SANDBOX=strict it opens no TCP connection; where the
machine has no means of confinement it runs unconfined and the log and the
room list say so; a name that is no offered tool runs nothing; a daemon
started by a command ends with it and with the server, also after kill -9;
and the server leaves no zombie of an adopted child."""
import json
import os
import shutil
import signal
import socket
import threading
import time
import unittest

from harness import FakeLLM, Server, model_agent_md, write
from test_children import alive, processes, wait_for
from test_conversation import collect_until_pending
from test_mcp import alice_rules, tool_call, tool_results

SECRET = "top-secret-%d" % os.getpid()
TASK = "@alice 请用工具完成这项调研任务并给出结论"


def zombies_of(pid):
    return [p for p, state, parent in processes() if parent == pid and state == "Z"]


def processes_running(command):
    """The live processes whose whole command line is `command`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if cmd.strip() == command and alive(int(entry)):
            out.append(int(entry))
    return out


class Lab:
    """A room lab (boss, alice) and a room other, with secrets planted where a
    command must not read them: in $HOME, in the other room's workspace, in
    alice's memory, in the model key variables."""

    def __init__(self, fake, env=None):
        self.home = None
        self.s = Server(env=env)
        self.home = self.s.path("home")
        self.s.env.setdefault("HOME", self.home)
        self.s.env.setdefault("DEEPSEEK_API_KEY", "sk-" + SECRET)
        self.s.env.setdefault("ALICE_KEY", "ak-" + SECRET)
        write(os.path.join(self.home, "secret.txt"), SECRET)
        base = fake.base_url
        write(self.s.path("agents", "boss", "AGENT.md"), model_agent_md("boss", base, "负责规划"))
        write(self.s.path("agents", "alice", "AGENT.md"),
              model_agent_md("alice", base, "调研员", "api_key_env: ALICE_KEY\n"))
        write(self.s.path("agents", "alice", "memory", "core.md"), SECRET)
        for room in ("lab", "other"):
            write(self.s.path("rooms", room, "room.md"),
                  "---\nname: %s\ntype: project\nmaster: boss\nmembers:\n  - alice\n---\n" % room)
        write(self.s.path("rooms", "other", "workspace", "doc.md"), "# doc\n" + SECRET)
        write(self.s.path("skills", "shell", "SKILL.md"),
              "---\nname: shell\ndescription: 运行命令\n---\n用 bash。\n")
        write(self.s.path("skills", "shell", "scripts", "run.sh"), "#!/bin/bash\necho ok\n")

    def __enter__(self):
        self.s.start()
        self.c = self.s.ws("lab")
        return self

    def __exit__(self, *exc):
        self.s.stop()

    def ask(self, timeout=60):
        self.c.send({"type": "user_message", "content": TASK})
        return collect_until_pending(self.c, timeout=timeout)


def commands(*cmds):
    return [tool_call("c%d" % i, "skill_shell", {"command": c}) for i, c in enumerate(cmds)]


def results_by_id(fake):
    return {m["tool_call_id"]: m["content"] for m in tool_results(fake, "alice")}


class ConfinementTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM()

    def tearDown(self):
        self.fake.stop()

    def test_command_reaches_only_its_room_and_tmpdir(self):
        self.reaches_only_its_room("skill commands confined by Landlock", {}, ("Permission denied",))

    @unittest.skipUnless(shutil.which("bwrap"), "bubblewrap is not installed")
    def test_without_landlock_bubblewrap_confines(self):
        # What bubblewrap does not mount is not there at all.
        self.reaches_only_its_room("skill commands confined by bubblewrap",
                                   {"ORVANTA_SANDBOX_SIMULATE": "no-landlock"},
                                   ("Permission denied", "No such file or directory",
                                    "Read-only file system"))

    def reaches_only_its_room(self, announced, env, refusals):
        with Lab(self.fake, env=env) as lab:
            if announced not in lab.s.log():
                self.skipTest("this machine confines otherwise: " + lab.s.log())
            outside = lab.s.path("outside.txt")
            # Where the access token is kept when ORVANTA_TOKEN does not give it.
            write(lab.s.path(".orvanta-token"), SECRET + "\n")
            cases = [
                # (command, what the output must not hold, a file that must not appear)
                ("cat \"$HOME/secret.txt\"", SECRET, None),
                ("cat %s" % lab.s.path("rooms", "other", "workspace", "doc.md"), SECRET, None),
                ("cat %s" % lab.s.path("data.db"), "SQLite", None),
                ("cat %s" % lab.s.path(".orvanta-token"), SECRET, None),
                ("cat %s" % lab.s.path("agents", "alice", "memory", "core.md"), SECRET, None),
                ("echo x > %s" % outside, None, outside),
                ("echo x > /tmp/orvanta-e2e-escape-%d" % os.getpid(), None,
                 "/tmp/orvanta-e2e-escape-%d" % os.getpid()),
                ("echo \"k=$DEEPSEEK_API_KEY a=$ALICE_KEY t=$ORVANTA_TOKEN\"; env", SECRET, None),
                ("kill -TERM %d" % lab.s.proc.pid, None, None),  # the server itself
            ]
            ok = ("echo made > note.txt && echo t > \"$TMPDIR/t\" && cat \"$TMPDIR/t\" && "
                  "echo \"$TMPDIR\" && echo root=$SKILLS_ROOT && cat \"$SKILLS_ROOT/shell/SKILL.md\"")
            self.fake.script(alice_rules(commands(*[c for c, _, _ in cases], ok)))
            lab.ask()
            out = results_by_id(self.fake)
            for i, (cmd, hidden, file) in enumerate(cases):
                with self.subTest(cmd=cmd):
                    got = out["c%d" % i]
                    if hidden:
                        self.assertNotIn(hidden, got)
                    self.assertNotIn(lab.s.token, got)
                    if file:
                        self.assertFalse(os.path.exists(file))
                    if "env" not in cmd:
                        self.assertIn("命令执行错误", got)
                    if "cat" in cmd or ">" in cmd:
                        self.assertTrue(any(r in got for r in refusals), got)
            good = out["c%d" % len(cases)]
            self.assertIn("t\n", good)
            self.assertIn("name: shell", good)
            self.assertIn("root=" + lab.s.path("skills"), good)
            with open(lab.s.path("rooms", "lab", "note.txt")) as f:
                self.assertEqual(f.read(), "made\n")
            tmpdir = good.split("\n")[1]
            self.assertTrue(tmpdir.startswith("/"), good)
            self.assertFalse(os.path.exists(tmpdir))  # removed when the command ended
            self.assertIn(announced, lab.s.log())
            status, _, body = lab.s.request("GET", "/api/rooms")
            self.assertNotIn("sandbox_warning", json.loads(body)[0])

    def test_strict_forbids_tcp(self):
        self.forbids_tcp({"ORVANTA_SANDBOX": "strict"}, ("Permission denied",))

    @unittest.skipUnless(shutil.which("bwrap"), "bubblewrap is not installed")
    def test_strict_under_bubblewrap_forbids_tcp(self):
        self.forbids_tcp({"ORVANTA_SANDBOX": "strict", "ORVANTA_SANDBOX_SIMULATE": "no-landlock"},
                         ("Network is unreachable", "Connection refused"))

    def forbids_tcp(self, env, refusals):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(0.5)
        port = listener.getsockname()[1]
        accepted = []

        def accept():
            try:
                accepted.append(listener.accept())
            except OSError:
                pass

        t = threading.Thread(target=accept)
        t.start()
        try:
            with Lab(self.fake, env=env) as lab:
                if "cannot forbid TCP" in lab.s.log() or "confined by" not in lab.s.log():
                    self.skipTest("this machine cannot forbid TCP: " + lab.s.log())
                self.fake.script(alice_rules(commands(
                    "exec 3<>/dev/tcp/127.0.0.1/%d && echo connected" % port, "echo fine")))
                lab.ask()
                out = results_by_id(self.fake)
        finally:
            t.join()
            listener.close()
        self.assertNotIn("connected", out["c0"])
        self.assertTrue(any(r in out["c0"] for r in refusals), out["c0"])
        self.assertEqual(out["c1"], "fine\n")
        self.assertEqual(accepted, [])

    def test_without_a_means_of_confinement_runs_unconfined_and_says_so(self):
        env = {"ORVANTA_SANDBOX_SIMULATE": "no-landlock,no-bwrap"}
        with Lab(self.fake, env=env) as lab:
            self.fake.script(alice_rules(commands("cat \"$HOME/secret.txt\"; echo \"k=$ALICE_KEY\"")))
            lab.ask()
            out = results_by_id(self.fake)["c0"]
            self.assertIn(SECRET, out)  # unconfined, as announced
            self.assertNotIn("ak-", out)  # the keys stay hidden even so
            self.assertIn("no Landlock and no bubblewrap: skill commands run unconfined", lab.s.log())
            status, _, body = lab.s.request("GET", "/api/rooms")
            self.assertIn("unconfined", json.loads(body)[0]["sandbox_warning"])

    def test_unknown_tool_name_runs_nothing(self):
        with Lab(self.fake) as lab:
            marker = lab.s.path("rooms", "lab", "ran")
            self.fake.script(alice_rules([
                tool_call("c0", "mcp_time_made_up", {"command": "echo x > ran"}),
                tool_call("c1", "skill_nothing", {"command": "echo x > ran"})]))
            lab.ask()
            out = results_by_id(self.fake)
            self.assertEqual(out["c0"], "未知工具: mcp_time_made_up")
            self.assertEqual(out["c1"], "未知工具: skill_nothing")
            self.assertFalse(os.path.exists(marker))

    def test_no_zombie_of_an_adopted_child(self):
        with Lab(self.fake) as lab:
            self.fake.script(alice_rules(commands(
                "sleep 30 >/dev/null 2>&1 & kill -9 $!; setsid -f sleep 31 >/dev/null 2>&1; echo done")))
            lab.ask()
            server = lab.s.proc.pid
            self.assertTrue(wait_for(lambda: not zombies_of(server), timeout=1.0), zombies_of(server))
            if "no PID namespace" not in lab.s.log():
                self.assertEqual(processes_running("sleep 31"), [])  # ended with its command
            for p in processes_running("sleep 31"):
                os.kill(p, signal.SIGKILL)

    def test_daemon_does_not_outlive_kill_9_of_the_server(self):
        needle = "sleep 300.%d" % os.getpid()
        with Lab(self.fake) as lab:
            self.fake.script(alice_rules(commands(
                "setsid -f %s >/dev/null 2>&1; (%s >/dev/null 2>&1 &) ; sleep 60" % (needle, needle))))
            lab.c.send({"type": "user_message", "content": TASK})
            self.assertTrue(wait_for(lambda: len(processes_running(needle)) == 2
                                     or "no PID namespace" in lab.s.log()), processes_running(needle))
            if "no PID namespace" in lab.s.log():
                for p in processes_running(needle):
                    os.kill(p, signal.SIGKILL)
                self.skipTest("no unprivileged namespaces on this machine")
            daemons = processes_running(needle)
            os.kill(lab.s.proc.pid, signal.SIGKILL)
            lab.s.proc.wait()
            try:
                self.assertTrue(wait_for(lambda: not any(alive(p) for p in daemons), timeout=2.0),
                                [p for p in daemons if alive(p)])
            finally:
                for p in daemons:
                    try:
                        os.kill(p, signal.SIGKILL)
                    except OSError:
                        pass


if __name__ == "__main__":
    unittest.main()
