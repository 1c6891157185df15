"""With approve_commands, each skill command waits for the user: a tab that
opens while it waits (a reload, a second tab) is shown the member, the tool
and the whole command; run, refuse with a reason (the model's result) and
run-all each work from that tab; Stop ends the wait and nothing runs."""
import os
import unittest

from harness import FakeLLM
from test_confinement import TASK, Lab, commands, results_by_id
from test_mcp import alice_rules


def until_pending(c, timeout=30):
    return c.expect(lambda e: e["type"] == "room_status" and e.get("status") == "pending",
                    timeout=timeout)


class CommandApprovalTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLLM()
        self.lab = Lab(self.fake)
        md = self.lab.s.path("rooms", "lab", "room.md")
        with open(md) as f:
            text = f.read()
        with open(md, "w") as f:
            f.write(text.replace("---\n", "---\napprove_commands: true\n", 1))

    def tearDown(self):
        self.lab.s.stop()
        self.fake.stop()

    def start(self, *cmds):
        self.fake.script(alice_rules(commands(*cmds)))
        self.lab.__enter__()
        self.lab.c.send({"type": "user_message", "content": TASK})
        first, _ = self.lab.c.expect(lambda e: e["type"] == "command_approval")
        # A reload while it waits: the new tab is shown the waiting command.
        tab = self.lab.s.ws("lab?since=0")
        tab.expect(lambda e: e["type"] == "resume")
        again, _ = tab.expect(lambda e: e["type"] == "command_approval")
        self.assertEqual((again["agent"], again["action"], again["content"]),
                         ("alice", "skill_shell", cmds[0]))
        self.assertEqual(again["content"], first["content"])
        return tab

    def room_file(self, name):
        return self.lab.s.path("rooms", "lab", name)

    def test_run_after_a_reload(self):
        tab = self.start("echo ran > a.txt && echo done")
        self.assertFalse(os.path.exists(self.room_file("a.txt")), "nothing runs while it waits")
        tab.send({"type": "run_command"})
        decision, _ = tab.expect(lambda e: e["type"] == "command_decision")
        self.assertEqual(decision["action"], "run")
        until_pending(self.lab.c)
        self.assertEqual(results_by_id(self.fake)["c0"], "done\n")
        self.assertTrue(os.path.exists(self.room_file("a.txt")))
        # Decided, it is not shown again.
        after = self.lab.s.ws("lab?since=0")
        after.expect(lambda e: e["type"] == "resume")
        with self.assertRaises(Exception):  # a time-out: nothing but the background's usage
            after.expect(lambda e: e["type"] == "command_approval", timeout=0.3)

    def test_refuse_with_a_reason_after_a_reload(self):
        tab = self.start("echo ran > a.txt")
        tab.send({"type": "refuse_command", "comment": "不要写文件"})
        decision, _ = tab.expect(lambda e: e["type"] == "command_decision")
        self.assertEqual((decision["action"], decision["content"]), ("refused", "不要写文件"))
        until_pending(self.lab.c)
        self.assertEqual(results_by_id(self.fake)["c0"], "用户拒绝执行该命令: 不要写文件")
        self.assertFalse(os.path.exists(self.room_file("a.txt")))

    def test_run_all_after_a_reload(self):
        tab = self.start("echo 1 > a.txt && echo one", "echo 2 > b.txt && echo two")
        tab.send({"type": "run_all_commands"})
        until_pending(self.lab.c)
        out = results_by_id(self.fake)
        self.assertEqual((out["c0"], out["c1"]), ("one\n", "two\n"))
        self.assertTrue(os.path.exists(self.room_file("b.txt")))

    def test_stop_ends_the_wait(self):
        tab = self.start("echo ran > a.txt")
        tab.send({"type": "stop"})
        decision, _ = tab.expect(lambda e: e["type"] == "command_decision")
        self.assertEqual(decision["action"], "stopped")
        until_pending(self.lab.c)
        tab.send({"type": "run_command"})
        self.assertTrue(self.lab.s.wait_log("run_command ignored"))
        self.assertFalse(os.path.exists(self.room_file("a.txt")))


if __name__ == "__main__":
    unittest.main()
