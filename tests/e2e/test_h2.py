"""Parallel members over HTTP/2: M = 16 members of one request against a TLS
model service that speaks h2 (tools/fake_llm/h2_fake.mjs) share its
connection instead of opening one each."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.request
import ssl

from harness import SOURCE_DIR, Server, wait_for, write
from test_conversation import collect_until_pending

M = 16
FAKE = os.path.join(SOURCE_DIR, "tools", "fake_llm", "h2_fake.mjs")


@unittest.skipUnless(shutil.which("node") and shutil.which("openssl"), "needs node and openssl")
class Http2Test(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="orvanta-h2-")
        self.addCleanup(self.tmp.cleanup)
        self.fake = subprocess.Popen(["node", FAKE, "--dir", self.tmp.name],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.fake.wait)
        self.addCleanup(self.fake.kill)
        port_file = os.path.join(self.tmp.name, "port")
        self.assertTrue(wait_for(lambda: os.path.exists(port_file), timeout=20))
        with open(port_file) as f:
            self.port = int(f.read())
        self.cert = os.path.join(self.tmp.name, "cert.pem")

    def stats(self):
        ctx = ssl.create_default_context(cafile=self.cert)
        with urllib.request.urlopen("https://localhost:%d/_stats" % self.port, context=ctx) as r:
            return json.loads(r.read())

    def test_parallel_members_share_one_connection(self):
        s = Server(env={"LLM_CA_FILE": self.cert})
        base = "https://localhost:%d/v1" % self.port
        names = ["w%d" % i for i in range(1, M + 1)]
        agent = "---\nname: %s\ndescription: %s\nprovider: openai\nmodel: %s\nbase_url: %s\n---\n你是 %s。\n"
        write(s.path("agents", "lead", "AGENT.md"), agent % ("lead", "lead", "lead-%d" % M, base, "lead"))
        for n in names:
            write(s.path("agents", n, "AGENT.md"), agent % (n, n, "m-" + n, base, n))
        write(s.path("rooms", "r", "room.md"), "---\nname: r\ntype: project\nmaster: lead\nmembers:\n%s---\n"
              % "".join("  - %s\n" % n for n in names))
        with s:
            c = s.ws("r")
            c.send({"type": "set_mode", "mode": "build"})
            c.expect(lambda e: e["type"] == "mode_change")
            c.send({"type": "user_message", "content": "BENCHGO"})
            events = collect_until_pending(c, timeout=60)
            self.assertFalse([e for e in events if e.get("role") == "error"], events)
            stats = self.stats()
        print("\nh2: %d model calls over %d connections (M = %d)" % (stats["requests"], stats["sessions"], M))
        self.assertGreaterEqual(stats["requests"], M + 2)
        # HTTP/2 connections (the stats request above is HTTP/1.1): the
        # members' calls are streams of the master's connection.
        self.assertLessEqual(stats["sessions"], 2)


if __name__ == "__main__":
    unittest.main()
