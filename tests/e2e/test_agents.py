"""Agent, skill and user endpoints."""
import io
import json
import os
import unittest
import zipfile

from harness import PrivateTmp, Server, write

JSON = {"Content-Type": "application/json"}
FOREIGN = {"Origin": "http://evil.example"}
FORBIDDEN = (403, b'{"error":"forbidden origin"}\n')

DEFAULT_PROFILE_MD = ("# 我的简介\n\n## 我是谁\n（介绍你的身份、职业背景）\n\n## 工作风格\n"
                      "- 喜欢的沟通方式\n- 重视的点\n- 不喜欢的内容\n")


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def err(text):
    return json.dumps({"error": text}, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


def skill_md(name, description="d"):
    return "---\nname: %s\ndescription: %s\n---\n用法说明\n" % (name, description)


def make_zip(entries):
    """entries: name → text (a name ending in "/" is a directory entry)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries.items():
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)
    return buf.getvalue()


def multipart(fields, files):
    boundary = "----orvanta-test-boundary"
    out = b""
    for name, value in fields.items():
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (
            boundary, name, value)).encode()
    for name, (filename, data) in files.items():
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                "Content-Type: application/zip\r\n\r\n" % (boundary, name, filename)).encode()
        out += data + b"\r\n"
    out += ("--%s--\r\n" % boundary).encode()
    return out, {"Content-Type": "multipart/form-data; boundary=" + boundary}


class AgentEndpointsTest(unittest.TestCase):
    def setUp(self):
        self.s = Server().start()

    def tearDown(self):
        self.s.stop()

    def test_list_agents(self):
        self.assertEqual(self.s.request("GET", "/api/agents")[:3:2], (200, b"null\n"))
        write(self.s.path("agents", "b", "AGENT.md"), "x")
        write(self.s.path("agents", "a", "AGENT.md"), "x")
        write(self.s.path("agents", "T", "w", "AGENT.md"), "x")  # an installed team
        write(self.s.path("agents", "loose.md"), "x")
        status, _, body = self.s.request("GET", "/api/agents")
        self.assertEqual((status, body), (200, b'[{"name":"T"},{"name":"a"},{"name":"b"}]\n'))

    def test_create_agent_writes_defaults_and_resets_existing(self):
        status, _, body = self.s.request("POST", "/api/agents", {"name": "bob"})
        self.assertEqual((status, body), (201, b'{"name":"bob"}\n'))
        agent_md = ("---\nname: bob\ndescription: \nprovider: deepseek\nmodel: deepseek-chat\n"
                    "api_key_env: DEEPSEEK_API_KEY\nskills: []\n---\n")
        self.assertEqual(read_text(self.s.path("agents", "bob", "AGENT.md")), agent_md)
        self.assertEqual(read_text(self.s.path("agents", "bob", "SOUL.md")), "You are bob.")
        self.assertTrue(os.path.isdir(self.s.path("agents", "bob", "memory")))

        write(self.s.path("agents", "bob", "AGENT.md"), "edited")
        write(self.s.path("agents", "bob", "SOUL.md"), "edited")
        write(self.s.path("agents", "bob", "memory", "MEMORY.md"), "remember")
        write(self.s.path("agents", "bob", "notes.md"), "other")
        status, _, body = self.s.request("POST", "/api/agents", {"Name": "bob"})
        self.assertEqual((status, body), (201, b'{"name":"bob"}\n'))
        self.assertEqual(read_text(self.s.path("agents", "bob", "AGENT.md")), agent_md)
        self.assertEqual(read_text(self.s.path("agents", "bob", "SOUL.md")), "You are bob.")
        self.assertEqual(read_text(self.s.path("agents", "bob", "memory", "MEMORY.md")),
                         "remember")
        self.assertEqual(read_text(self.s.path("agents", "bob", "notes.md")), "other")

    def test_create_agent_that_cannot_be_written_is_an_error(self):
        write(self.s.path("agents", "x"), "a plain file")
        status, _, body = self.s.request("POST", "/api/agents", {"name": "x"})
        self.assertEqual(status, 500, body)
        self.assertTrue(json.loads(body)["error"].startswith("create agent: "), body)
        self.assertEqual(read_text(self.s.path("agents", "x")), "a plain file")

    def test_create_agent_refuses_unsafe_names(self):
        before = sorted(os.listdir(self.s.dir))
        for name in ["", ".", "..", "a/b", "../evil", "a\\b"]:
            with self.subTest(name=name):
                status, _, body = self.s.request("POST", "/api/agents", {"name": name})
                self.assertEqual(status, 400)
                self.assertEqual(list(json.loads(body)), ["error"])
        self.assertEqual(os.listdir(self.s.path("agents")), [])
        self.assertEqual(sorted(os.listdir(self.s.dir)), before)
        self.assertFalse(os.path.exists(self.s.path("AGENT.md")))
        self.assertFalse(os.path.exists(self.s.path("memory")))

    def test_read_and_write_agent_files(self):
        status, headers, body = self.s.request("PUT", "/api/agents/new/files/SOUL.md",
                                               {"content": "你好 <b>&</b>"})
        self.assertEqual((status, body), (200, b""))
        self.assertNotIn("content-type", headers)
        self.assertEqual(read_text(self.s.path("agents", "new", "SOUL.md")), "你好 <b>&</b>")
        status, _, body = self.s.request("GET", "/api/agents/new/files/SOUL.md")
        self.assertEqual((status, body),
                         (200, '{"content":"你好 \\u003cb\\u003e\\u0026\\u003c/b\\u003e"}\n'.encode()))
        self.assertEqual(self.s.request("PUT", "/api/agents/new/files/SOUL.md",
                                        {"content": "v2"})[0], 200)
        self.assertEqual(read_text(self.s.path("agents", "new", "SOUL.md")), "v2")

        self.assertEqual(self.s.request("GET", "/api/agents/new/files/none.md")[:3:2],
                         (404, b'{"error":"not found"}\n'))
        self.assertEqual(self.s.request("GET", "/api/agents/ghost/files/AGENT.md")[:3:2],
                         (404, b'{"error":"not found"}\n'))
        # A directory is no file.
        self.assertEqual(self.s.request("POST", "/api/agents", {"name": "m"})[0], 201)
        self.assertEqual(self.s.request("GET", "/api/agents/m/files/memory")[0], 404)

    def raw(self, method, target, body=b"", headers=b""):
        req = (b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n%s"
               b"Content-Length: %d\r\n\r\n" % (method, target, headers, len(body))) + body
        head, _, rest = self.s.raw(req).partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), rest

    def test_unsafe_path_parameters(self):
        write(self.s.path("users", "secret.md"), "secret")
        write(self.s.path("agents", "a", "AGENT.md"), "x")
        reads = [b"/api/agents/%2e%2e/files/users", b"/api/agents/..%2Fusers/files/secret.md",
                 b"/api/agents/a/files/%2e%2e", b"/api/agents/a/files/.",
                 b"/api/agents/%2e/files/a", b"/api/agents/a%5cb/files/x",
                 b"/api/agents/a/files/..%2F..%2Fusers%2Fsecret.md"]
        for target in reads:
            with self.subTest(target=target):
                self.assertEqual(self.raw(b"GET", target), (404, b'{"error":"not found"}\n'))
        before = sorted(os.listdir(self.s.dir))
        writes = [b"/api/agents/%2e%2e/files/x.md", b"/api/agents/a/files/%2e%2e",
                  b"/api/agents/a/files/..%2Fx.md", b"/api/agents/..%2F..%2Fx/files/y.md",
                  b"/api/agents/a%5c..%5cb/files/y.md", b"/api/agents/a/files/%2e"]
        for target in writes:
            with self.subTest(target=target):
                status, body = self.raw(b"PUT", target, b'{"content":"pwn"}',
                                        b"Content-Type: application/json\r\n")
                self.assertEqual(status, 400)
                self.assertEqual(list(json.loads(body)), ["error"])
        for target in [b"/api/agents/%2e%2e", b"/api/agents/%2E%2E", b"/api/agents/%2e",
                       b"/api/agents/..%2F", b"/api/agents/..%2Fusers", b"/api/agents/a%5cb",
                       b"/api/agents/..%5c.."]:
            with self.subTest(target=target):
                status, body = self.raw(b"DELETE", target)
                self.assertEqual(status, 400)
                self.assertEqual(list(json.loads(body)), ["error"])
        self.assertEqual(sorted(os.listdir(self.s.dir)), before)
        self.assertEqual(os.listdir(self.s.path("agents")), ["a"])
        self.assertEqual(read_text(self.s.path("users", "secret.md")), "secret")
        self.assertFalse(os.path.exists(self.s.path("x.md")))

    def test_delete_agent(self):
        write(self.s.path("agents", "a", "memory", "MEMORY.md"), "x")
        write(self.s.path("agents", "b", "AGENT.md"), "x")
        status, headers, body = self.s.request("DELETE", "/api/agents/a")
        self.assertEqual((status, body), (200, b""))
        self.assertNotIn("content-type", headers)
        self.assertEqual(os.listdir(self.s.path("agents")), ["b"])
        self.assertEqual(self.s.request("DELETE", "/api/agents/ghost")[:3:2], (200, b""))

    def test_router_failures_and_origin(self):
        status, _, _ = self.s.request("PUT", "/api/agents/a/files/x.md", "{", JSON)
        self.assertEqual(status, 400)
        status, _, _ = self.s.request("PUT", "/api/agents/a/files/x.md", '{"content":"x"}',
                                      {"Content-Type": "text/plain"})
        self.assertEqual(status, 415)
        status, _, _ = self.s.request("POST", "/api/agents", '{"name":"x"}',
                                      {"Content-Type": "text/plain"})
        self.assertEqual(status, 415)
        status, _, body = self.s.request("PUT", "/api/agents/a/files/x.md", {"content": 1})
        self.assertEqual(status, 400)
        self.assertEqual(list(json.loads(body)), ["message"])
        write(self.s.path("agents", "keep", "AGENT.md"), "x")
        for method, path, body in [("POST", "/api/agents", {"name": "x"}),
                                   ("PUT", "/api/agents/x/files/a.md", {"content": "x"}),
                                   ("DELETE", "/api/agents/keep", None)]:
            with self.subTest(method=method):
                status, _, got = self.s.request(method, path, body, FOREIGN)
                self.assertEqual((status, got), FORBIDDEN)
        self.assertEqual(os.listdir(self.s.path("agents")), ["keep"])
        # A page of this host may write.
        status, _, _ = self.s.request("POST", "/api/agents", {"name": "x"},
                                      {"Origin": "http://127.0.0.1:%d" % self.s.port})
        self.assertEqual(status, 201)


class SkillEndpointsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = PrivateTmp()
        self.s = Server(env={"TMPDIR": self.tmp.path}).start()

    def tearDown(self):
        self.s.stop()
        self.tmp.cleanup()

    def upload(self, filename, data, fields=None, query=""):
        body, headers = multipart(fields or {}, {"file": (filename, data)})
        return self.s.request("POST", "/api/skills/install-zip" + query, body, headers)

    def assert_tmp_clean(self):
        self.assertEqual(os.listdir(self.tmp.path), [])
        self.assertEqual(self.tmp.escaped(), [])

    def tree(self, *parts):
        root = self.s.path("skills", *parts)
        out = {}
        for d, _, files in os.walk(root):
            for f in files:
                p = os.path.join(d, f)
                out[os.path.relpath(p, root)] = read_text(p)
        return out

    def test_list_skills(self):
        self.assertEqual(self.s.request("GET", "/api/skills")[:3:2], (200, b"null\n"))
        write(self.s.path("skills", "b", "SKILL.md"), skill_md("beta", "第二 <x>"))
        write(self.s.path("skills", "a", "SKILL.md"), skill_md("alpha"))
        write(self.s.path("skills", "bad", "SKILL.md"), "no frontmatter")
        status, _, body = self.s.request("GET", "/api/skills")
        self.assertEqual(status, 200)
        self.assertEqual(body, '[{"name":"alpha","description":"d"},'
                               '{"name":"beta","description":"第二 \\u003cx\\u003e"}]\n'.encode())

    def test_layouts(self):
        cases = [
            ("single folder beside __MACOSX and a hidden folder", {
                "s1/SKILL.md": skill_md("one"), "s1/scripts/run.sh": "echo 1",
                "__MACOSX/s1/._SKILL.md": "junk", ".git/config": "junk"},
             "one", {"SKILL.md": skill_md("one"), "scripts/run.sh": "echo 1"}),
            ("top-level SKILL.md and several folders", {
                "SKILL.md": skill_md("two"), "a/x.txt": "x", "b/y.txt": "y"},
             "two", {"SKILL.md": skill_md("two"), "a/x.txt": "x", "b/y.txt": "y"}),
            ("second of two folders", {
                "a/readme.txt": "r", "b/SKILL.md": skill_md("three"), "b/run.py": "p"},
             "three", {"SKILL.md": skill_md("three"), "run.py": "p"}),
            ("top-level SKILL.md and a single folder", {
                "SKILL.md": skill_md("four"), "scripts/": "", "scripts/go.sh": "go"},
             "four", {"SKILL.md": skill_md("four"), "scripts/go.sh": "go"}),
        ]
        for label, entries, name, want in cases:
            with self.subTest(label):
                status, _, body = self.upload("archive.zip", make_zip(entries))
                self.assertEqual((status, body),
                                 (200, ('{"name":"%s","status":"ok"}\n' % name).encode()))
                self.assertEqual(self.tree(name), want)
                self.assert_tmp_clean()

    def test_name_from_file_name_and_merge(self):
        write(self.s.path("skills", "my-skill", "old.txt"), "kept")
        write(self.s.path("skills", "my-skill", "SKILL.md"), "replaced")
        data = make_zip({"SKILL.md": "---\ndescription: 无名\n---\n", "n.txt": "new"})
        status, _, body = self.upload("some/dir/my-skill.zip", data)
        self.assertEqual((status, body), (200, b'{"name":"my-skill","status":"ok"}\n'))
        self.assertEqual(self.tree("my-skill"), {"SKILL.md": "---\ndescription: 无名\n---\n",
                                                 "n.txt": "new", "old.txt": "kept"})
        # Only one ".zip" comes off.
        status, _, body = self.upload("x.zip.zip", data)
        self.assertEqual((status, body), (200, b'{"name":"x.zip","status":"ok"}\n'))
        self.assert_tmp_clean()

    def test_failures(self):
        no_file, headers = multipart({"team": "T"}, {})
        status, _, body = self.s.request("POST", "/api/skills/install-zip", no_file, headers)
        self.assertEqual((status, body), (400, err("未上传文件")))
        status, _, body = self.s.request("POST", "/api/skills/install-zip", {"file": "x"})
        self.assertEqual((status, body), (400, err("未上传文件")))

        status, _, body = self.upload("broken.zip", b"not a zip archive")
        self.assertEqual(status, 500)
        self.assertTrue(json.loads(body)["error"].startswith("解压失败: "), body)

        status, _, body = self.upload("empty.zip", make_zip({"a/readme.md": "x", "b/c.md": "y"}))
        self.assertEqual((status, body), (400, err("zip 中未找到 SKILL.md")))

        status, _, body = self.upload("bad.zip", make_zip({"SKILL.md": "no frontmatter"}))
        self.assertEqual((status, body), (400, err("SKILL.md 格式错误: missing frontmatter")))

        self.assertEqual(os.listdir(self.s.path("skills")), [])
        self.assert_tmp_clean()

    def test_unsafe_names_and_entries(self):
        before = sorted(os.listdir(self.s.dir))
        cases = [
            ("evil.zip", make_zip({"SKILL.md": skill_md("../evil")})),
            ("evil.zip", make_zip({"SKILL.md": skill_md("..")})),
            ("evil.zip", make_zip({"SKILL.md": skill_md("a\\b")})),
            ("...zip", make_zip({"SKILL.md": "---\ndescription: x\n---\n"})),
            ("..", make_zip({"SKILL.md": "---\ndescription: x\n---\n"})),
        ]
        for filename, data in cases:
            with self.subTest(filename=filename):
                status, _, body = self.upload(filename, data)
                self.assertEqual(status, 400, body)
                self.assertEqual(list(json.loads(body)), ["error"])
        status, _, body = self.upload("slip.zip", make_zip({"../../slipped.txt": "x",
                                                            "SKILL.md": skill_md("slip")}))
        self.assertEqual(status, 500)
        self.assertTrue(json.loads(body)["error"].startswith("解压失败: "), body)
        self.assertEqual(os.listdir(self.s.path("skills")), [])
        self.assertEqual(sorted(os.listdir(self.s.dir)), before)
        # "../../slipped.txt" from the extraction directory would land beside TMPDIR.
        self.assertEqual(self.tmp.escaped(), [])
        self.assert_tmp_clean()

    def test_team_skill_list(self):
        yaml = ("name: T\ndescription: d\nauthor: \nrepo_url: \nagents:\n  []\nskills:\n"
                "  - other\n\ninstalled_at: 2024-01-01\nupdated_at: \n")
        write(self.s.path("teams", "T", "team.yaml"), yaml)
        data = make_zip({"SKILL.md": skill_md("new-skill")})
        status, _, _ = self.upload("s.zip", data, fields={"team": "T"})
        self.assertEqual(status, 200)
        want = yaml.replace("  - other\n", "  - other\n  - new-skill\n")
        self.assertEqual(read_text(self.s.path("teams", "T", "team.yaml")), want)
        # Already listed: the file is left unwritten.
        marker = want + "# untouched\n"
        write(self.s.path("teams", "T", "team.yaml"), marker)
        self.assertEqual(self.upload("s.zip", data, fields={"team": "T"})[0], 200)
        self.assertEqual(read_text(self.s.path("teams", "T", "team.yaml")), marker)
        # The query parameter serves too; unknown and unsafe teams are ignored.
        data2 = make_zip({"SKILL.md": skill_md("second")})
        self.assertEqual(self.upload("s.zip", data2, query="?team=T")[0], 200)
        self.assertIn("  - second\n", read_text(self.s.path("teams", "T", "team.yaml")))
        for team in ["ghost", "..", "../teams/T"]:
            self.assertEqual(self.upload("s.zip", data2, fields={"team": team})[0], 200)
        self.assertEqual(sorted(os.listdir(self.s.path("teams"))), ["T"])
        self.assert_tmp_clean()

    def test_origin(self):
        body, headers = multipart({}, {"file": ("a.zip", make_zip({"SKILL.md": skill_md("a")}))})
        headers.update(FOREIGN)
        status, _, got = self.s.request("POST", "/api/skills/install-zip", body, headers)
        self.assertEqual((status, got), FORBIDDEN)
        self.assertEqual(os.listdir(self.s.path("skills")), [])


class UserEndpointsTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()

    def tearDown(self):
        self.s.stop()

    def test_default_user(self):
        with self.s:
            status, _, body = self.s.request("GET", "/api/user")
            self.assertEqual(status, 200)
            self.assertEqual(body, '{"api_key_env":"DEEPSEEK_API_KEY","avatar_color":"#5865F2",'
                                   '"description":"","has_profile":true,"model":"deepseek-chat",'
                                   '"name":"用户","provider":"deepseek"}\n'.encode())
            status, _, body = self.s.request("GET", "/api/user/profile")
            self.assertEqual((status, json.loads(body)), (200, {"content": DEFAULT_PROFILE_MD}))

    def test_profile(self):
        with self.s:
            status, _, body = self.s.request("PUT", "/api/user/profile", {"content": "我 <&>"})
            self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))
            self.assertEqual(read_text(self.s.path("users", "default", "PROFILE.md")), "我 <&>")
            _, _, body = self.s.request("GET", "/api/user/profile")
            self.assertEqual(body, '{"content":"我 \\u003c\\u0026\\u003e"}\n'.encode())
            self.assertEqual(self.s.request("PUT", "/api/user/profile", {"content": ""})[0], 200)
            self.assertFalse(json.loads(self.s.request("GET", "/api/user")[2])["has_profile"])
            self.assertEqual(self.s.request("PUT", "/api/user/profile", "{", JSON)[0], 400)
            self.assertEqual(self.s.request("PUT", "/api/user/profile", "x",
                                            {"Content-Type": "text/plain"})[0], 415)
            self.assertEqual(self.s.request("PUT", "/api/user/profile", {"content": "x"},
                                            FOREIGN)[:3:2], FORBIDDEN)

    def test_config_changes_only_given_values(self):
        write(self.s.path("users", "default", "USER.md"),
              "---\nname: 张三\ndescription: 写代码的人\nprovider: kimi\nmodel: m1\n"
              "api_key_env: KIMI_KEY\navatar_color: \"#123456\"\npreferences:\n"
              "  language: 中文\n  tone: 简洁\n---\n")
        write(self.s.path("users", "default", "PROFILE.md"), "")
        with self.s:
            status, _, body = self.s.request("PUT", "/api/user/config",
                                             {"model": "m2", "description": ""})
            self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))
            status, _, body = self.s.request("GET", "/api/user")
            self.assertEqual(body, '{"api_key_env":"KIMI_KEY","avatar_color":"#123456",'
                                   '"description":"写代码的人","has_profile":false,"model":"m2",'
                                   '"name":"张三","provider":"kimi"}\n'.encode())
            user_md = read_text(self.s.path("users", "default", "USER.md"))
            self.assertIn("m2", user_md)
            self.assertIn("中文", user_md)
            self.assertIn("简洁", user_md)
            status, _, _ = self.s.request("PUT", "/api/user/config",
                                          {"name": "李四", "provider": "openai",
                                           "api_key_env": "K", "avatar_color": "red",
                                           "description": "新"})
            self.assertEqual(status, 200)
            got = json.loads(self.s.request("GET", "/api/user")[2])
            self.assertEqual((got["name"], got["provider"], got["api_key_env"],
                              got["avatar_color"], got["description"], got["model"]),
                             ("李四", "openai", "K", "red", "新", "m2"))
            # The saved configuration survives a restart.
            self.s.proc.kill()
            self.s.proc.wait()
            with Server(workdir=self.s.dir) as s2:
                got = json.loads(s2.request("GET", "/api/user")[2])
                self.assertEqual((got["name"], got["model"]), ("李四", "m2"))

    def test_config_failures(self):
        with self.s:
            status, _, body = self.s.request("PUT", "/api/user/config", {"model": 3})
            self.assertEqual(status, 400)
            self.assertEqual(list(json.loads(body)), ["message"])
            self.assertEqual(self.s.request("PUT", "/api/user/config", "model=x",
                                            {"Content-Type": "text/plain"})[0], 415)
            self.assertEqual(self.s.request("PUT", "/api/user/config", {"model": "x"},
                                            FOREIGN)[:3:2], FORBIDDEN)
            got = json.loads(self.s.request("GET", "/api/user")[2])
            self.assertEqual(got["model"], "deepseek-chat")


class AgentKeySignTest(unittest.TestCase):
    """?keys=1: whether each agent's key variable is set, never the key."""

    def setUp(self):
        self.s = Server(env={"ORV_TEST_KEY_SET": "sk-secret-value", "ORV_TEST_KEY_UNSET": ""})
        write(self.s.path("agents", "a", "AGENT.md"), "---\nname: a\napi_key_env: ORV_TEST_KEY_SET\n---\nA\n")
        write(self.s.path("agents", "b", "AGENT.md"), "---\nname: b\napi_key_env: ORV_TEST_KEY_UNSET\n---\nB\n")
        write(self.s.path("agents", "c", "AGENT.md"), "---\nname: [c\n---\nC\n")
        self.s.start()

    def tearDown(self):
        self.s.stop()

    def test_the_sign_is_asked_for_and_never_shows_the_key(self):
        status, _, raw = self.s.request("GET", "/api/agents")
        self.assertEqual(json.loads(raw), [{"name": "a"}, {"name": "b"}, {"name": "c"}])
        status, _, raw = self.s.request("GET", "/api/agents?keys=1")
        self.assertEqual(status, 200)
        self.assertNotIn(b"sk-secret-value", raw)
        got = {a["name"]: a for a in json.loads(raw)}
        self.assertEqual(got["a"], {"name": "a", "api_key_env": "ORV_TEST_KEY_SET", "api_key_set": True})
        self.assertEqual(got["b"], {"name": "b", "api_key_env": "ORV_TEST_KEY_UNSET", "api_key_set": False})
        self.assertIn("agent_md_error", got["c"])
        status, _, raw = self.s.request("GET", "/api/user")
        self.assertNotIn(b"api_key_set", raw)
        status, _, raw = self.s.request("GET", "/api/user?keys=1")
        self.assertIn("api_key_set", json.loads(raw))


if __name__ == "__main__":
    unittest.main()
