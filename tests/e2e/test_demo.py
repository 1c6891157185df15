"""The demo as scripts/demo runs it: the starter team installed through the
ZIP upload, the demo script's build request; the writer's skill call
succeeds, and every tool call is kept with its command, status and output."""
import json
import os
import re
import unittest

from harness import SOURCE_DIR, FakeLLM, Server
from test_conversation import collect_until_pending
from test_teams import make_zip, multipart

TEAM_DIR = os.path.join(SOURCE_DIR, "examples", "starter-team")
SCRIPT = os.path.join(SOURCE_DIR, "examples", "demo", "script.json")


def starter_team_zip(base_url):
    """The starter team, its agents on the fake model as demo-<name>."""
    entries = []
    for root, _, files in os.walk(TEAM_DIR):
        for name in sorted(files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, os.path.dirname(TEAM_DIR))
            with open(path, "rb") as f:
                data = f.read()
            parts = rel.split(os.sep)
            if name == "AGENT.md" and parts[1] == "agents":
                text = data.decode("utf-8")
                text = re.sub(r"(?m)^provider: .*$", "provider: openai", text)
                text = re.sub(r"(?m)^model: .*$", "model: demo-%s\nbase_url: %s" % (parts[2], base_url), text)
                data = text.encode("utf-8")
            entries.append((rel, data))
    return make_zip(entries)


class DemoTest(unittest.TestCase):
    def test_the_skill_call_succeeds_and_every_call_is_kept(self):
        with open(SCRIPT, encoding="utf-8") as f:
            rules = [dict(r, delay_ms=0) for r in json.load(f)]
        fake = FakeLLM(rules)
        self.addCleanup(fake.stop)
        with Server() as s:
            body, headers = multipart("starter-team.zip", starter_team_zip(fake.base_url))
            status, _, raw = s.request("POST", "/api/hub/install-zip", body, headers)
            self.assertEqual(status, 200, raw)
            status, _, raw = s.request("POST", "/api/rooms", {"name": "demo", "type": "project"})
            self.assertEqual(status, 201, raw)
            status, _, raw = s.request("PUT", "/api/rooms/demo/team", {"team": "starter-team"})
            self.assertEqual(status, 200, raw)
            c = s.ws("demo")
            c.send({"type": "set_mode", "mode": "build"})
            c.expect(lambda e: e["type"] == "mode_change")
            c.send({"type": "user_message", "content": "写一篇关于城市夜跑的短文，给刚开始跑步的人看"})
            collect_until_pending(c, timeout=60)

            # The result the model got back is the script's count, not an error.
            results = [m["content"] for r in fake.requests() for m in r["body"]["messages"]
                       if m["role"] == "tool"]
            self.assertTrue(results)
            self.assertRegex(results[0], r"^大纲\.md: \d+ 字（不含标题与空白）\n$")

            status, _, raw = s.request("GET", "/api/rooms/demo/messages?include=tool")
            self.assertEqual(status, 200, raw)
            calls = [json.loads(m["content"]) for m in json.loads(raw) if m["role"] == "tool_call"]
            self.assertEqual(len(calls), 1, calls)
            call = calls[0]
            self.assertEqual((call["type"], call["agent"], call["tool"]),
                             ("tool_call", "writer", "skill_word_count"))
            self.assertEqual(call["command"],
                             'bash "$SKILLS_ROOT/word-count/scripts/count.sh" workspace/大纲.md')
            self.assertNotIn("failed", call)
            self.assertNotIn("exit_code", call)  # 0
            self.assertGreater(call["duration_ms"], 0)
            self.assertEqual(call["content"], results[0])
            # Without the include the listing is as before.
            status, _, raw = s.request("GET", "/api/rooms/demo/messages")
            self.assertFalse([m for m in json.loads(raw) if m["role"] in ("tool_call", "tool_use")])


if __name__ == "__main__":
    unittest.main()
