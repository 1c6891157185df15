"""Team endpoints: installation from Git and ZIP, listing, agent files,
knowledge, update with room reloads, deletion, and refusal of unsafe names."""
import io
import json
import os
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import zipfile

from harness import PrivateTmp, Server, agent_md, make_room, write


def body(obj):
    """A response body as the server writes it: compact, raw UTF-8, <>& escaped."""
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return (text + "\n").encode()


def make_zip(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def multipart(filename, data, field="file"):
    boundary = "----orvanta-test-boundary"
    head = ('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
            "Content-Type: application/zip\r\n\r\n" % (boundary, field, filename)).encode()
    payload = head + data + ("\r\n--%s--\r\n" % boundary).encode()
    return payload, {"Content-Type": "multipart/form-data; boundary=" + boundary}


def git(*args, cwd=None):
    subprocess.run(["git", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def commit(repo):
    if not os.path.isdir(os.path.join(repo, ".git")):
        git("init", "-q", "-b", "main", repo)
    git("add", "-A", cwd=repo)
    git("-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty",
        "-m", "c", cwd=repo)


def listing(root):
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            out.add(os.path.relpath(os.path.join(dirpath, n), root))
    return out


class TeamsTest(unittest.TestCase):
    def setUp(self):
        self.repos_tmp = tempfile.TemporaryDirectory(prefix="orvanta-repos-")
        self.repos = self.repos_tmp.name
        self.tmpdir_tmp = PrivateTmp()
        self.s = Server(env={"ORVANTA_GIT_BASE_URL": "file://" + self.repos + "/",
                             "TMPDIR": self.tmpdir_tmp.path})
        # A sibling of the data directories that no request may touch.
        write(self.s.path("outside", "keep.txt"), "keep")
        self.s.start()

    def tearDown(self):
        self.s.stop()
        self.repos_tmp.cleanup()
        self.tmpdir_tmp.cleanup()

    def repo(self, rel, files):
        root = os.path.join(self.repos, rel)
        for name, text in files.items():
            write(os.path.join(root, name), text)
        commit(root)
        return root

    def novel_repo(self):
        return self.repo("owner/novel", {
            "TEAM.md": "---\nname: 小说团队\ndescription: 写<小说> & 诗\nauthor: 某人\n---\n",
            "agents/TEAM.md": "# 项目模板\n",
            "agents/writer/AGENT.md": agent_md("writer"),
            "agents/editor/AGENT.md": agent_md("editor", "role: master\n"),
            "agents/writer/memory/MEMORY.md": "repo memory",
            "skills/outline/SKILL.md": "---\nname: outline\ndescription: d\n---\n",
            "knowledge/world.md": "world v1",
        })

    def post(self, path, obj=None, headers=None):
        return self.s.request("POST", path, {} if obj is None else obj, headers)

    def install_novel(self):
        self.novel_repo()
        status, _, raw = self.post("/api/hub/install", {"repo": "owner/novel"})
        self.assertEqual(status, 200, raw)
        return json.loads(raw)

    def install_zip(self, filename, entries, query=""):
        payload, headers = multipart(filename, make_zip(entries))
        return self.s.request("POST", "/api/hub/install-zip" + query, payload, headers)

    def test_reupload_asked_to_check_lists_the_edited_files_first(self):
        entries = [("w/agents/a/AGENT.md", agent_md("a")), ("w/agents/b/AGENT.md", agent_md("b")),
                   ("w/skills/s/SKILL.md", "skill")]
        # A first install with the check installs: nothing of it is there yet.
        self.assertEqual(self.install_zip("w.zip", entries, "?check=1")[0], 200)
        self.assertEqual(self.install_zip("w.zip", entries, "?check=1")[0], 200)
        edited = agent_md("a") + "\n我的改动\n"
        write(self.s.path("agents", "w", "a", "AGENT.md"), edited)
        write(self.s.path("skills", "w", "s", "SKILL.md"), "my skill")
        status, _, raw = self.install_zip("w.zip", entries, "?check=1")
        self.assertEqual(status, 409, raw)
        self.assertEqual(json.loads(raw), {"error": "team files changed",
                                           "files": ["agents/a/AGENT.md", "skills/s/SKILL.md"]})
        with open(self.s.path("agents", "w", "a", "AGENT.md"), encoding="utf-8") as f:
            self.assertEqual(f.read(), edited)
        # Without the check the upload overwrites, as it always did.
        self.assertEqual(self.install_zip("w.zip", entries)[0], 200)
        with open(self.s.path("agents", "w", "a", "AGENT.md"), encoding="utf-8") as f:
            self.assertEqual(f.read(), agent_md("a"))

    def assert_outside_untouched(self):
        self.assertEqual(listing(self.s.path("outside")), {"keep.txt"})
        self.assertEqual(sorted(n for n in os.listdir(self.s.dir) if not n.startswith("data.db")),
                         ["agents", "outside", "rooms", "skills", "teams", "users"])
        self.assertEqual(os.listdir(self.tmpdir_tmp.path), [])
        self.assertEqual(self.tmpdir_tmp.escaped(), [])

    # Installation -----------------------------------------------------------
    def test_install_from_git_answers_the_record(self):
        status, headers, raw = self.post("/api/hub/install", {"repo": "owner/novel"})
        self.assertEqual(status, 500)
        self.assertEqual(raw, body({"error": "git clone: exit status 128"}))
        self.assertFalse(os.path.exists(self.s.path("teams", "novel")))

        self.novel_repo()
        status, headers, raw = self.post("/api/hub/install", {"repo": "owner/novel"})
        self.assertEqual(status, 200, raw)
        self.assertTrue(headers["content-type"].startswith("application/json"))
        rec = json.loads(raw)
        self.assertRegex(rec["InstalledAt"], r"^\d{4}-\d\d-\d\d$")
        self.assertEqual(raw, body({
            "Name": "小说团队", "Description": "写<小说> & 诗", "Author": "某人",
            "RepoURL": "file://" + self.repos + "/owner/novel",
            "Agents": ["editor", "writer"], "Skills": ["outline"],
            "InstalledAt": rec["InstalledAt"], "UpdatedAt": ""}))
        self.assertIn("写\\u003c小说\\u003e \\u0026 诗".encode(), raw)

        with open(self.s.path("teams", "novel", "team.yaml"), encoding="utf-8") as f:
            self.assertEqual(f.read(), (
                "name: 小说团队\ndescription: 写<小说> & 诗\nauthor: 某人\n"
                "repo_url: file://%s/owner/novel\nagents:\n  - editor\n  - writer\n\n"
                "skills:\n  - outline\n\ninstalled_at: %s\nupdated_at: \n")
                % (self.repos, rec["InstalledAt"]))
        self.assertTrue(os.path.isfile(self.s.path("agents", "novel", "writer", "AGENT.md")))
        self.assertTrue(os.path.isfile(self.s.path("agents", "novel", "TEAM.md")))
        self.assertTrue(os.path.isfile(self.s.path("skills", "novel", "outline", "SKILL.md")))
        self.assertEqual(os.listdir(self.s.path("agents", "novel", "knowledge")), ["world.md"])
        self.assert_outside_untouched()

    def test_install_with_empty_lists_and_bad_bodies(self):
        self.repo("o/bare", {"README.md": "nothing"})
        status, _, raw = self.post("/api/hub/install", {"repo": "o/bare"})
        self.assertEqual(status, 200)
        rec = json.loads(raw)
        self.assertEqual(raw, body({"Name": "bare", "Description": "", "Author": "",
                                    "RepoURL": "file://" + self.repos + "/o/bare",
                                    "Agents": [], "Skills": [],
                                    "InstalledAt": rec["InstalledAt"], "UpdatedAt": ""}))

        status, _, raw = self.s.request("POST", "/api/hub/install", "{bad",
                                        {"Content-Type": "application/json"})
        self.assertEqual(status, 400)
        self.assertIn(b'"message"', raw)
        status, _, _ = self.s.request("POST", "/api/hub/install", "repo=x",
                                      {"Content-Type": "text/plain"})
        self.assertEqual(status, 415)
        # A reference whose last element is no usable name is refused.
        for ref in ("o/", "o/..", "o/.git"):
            status, _, raw = self.post("/api/hub/install", {"repo": ref})
            self.assertEqual(status, 500, ref)
            self.assertIn(b'"error"', raw)
        self.assert_outside_untouched()

    def test_install_reloads_every_room(self):
        self.novel_repo()
        # A room that appears on disk after start joins the registry only on reload.
        make_room(self.s, "late", master="boss")
        self.assertEqual(self.s.request("GET", "/api/rooms")[2], b"null\n")
        status, _, _ = self.post("/api/hub/install", {"repo": "owner/novel"})
        self.assertEqual(status, 200)
        rooms = json.loads(self.s.request("GET", "/api/rooms")[2])
        self.assertEqual([r["id"] for r in rooms], ["late"])
        # Installation changes no room.md.
        with open(self.s.path("rooms", "late", "room.md"), encoding="utf-8") as f:
            self.assertNotIn("novel", f.read())

    def test_install_zip(self):
        status, _, raw = self.install_zip("writers-main.zip", [
            ("writers-main/TEAM.md", "---\nname: 写作\n---\n"),
            ("writers-main/agents/a/AGENT.md", agent_md("a")),
            ("writers-main/skills/s/SKILL.md", "skill"),
        ])
        self.assertEqual(status, 200, raw)
        rec = json.loads(raw)
        self.assertEqual(raw, body({"Name": "写作", "Description": "团队描述", "Author": "",
                                    "RepoURL": "", "Agents": ["a"], "Skills": ["s"],
                                    "InstalledAt": rec["InstalledAt"], "UpdatedAt": ""}))
        self.assertTrue(os.path.isfile(self.s.path("agents", "writers", "a", "AGENT.md")))
        self.assertTrue(os.path.isfile(self.s.path("teams", "writers", "team.yaml")))

        # A __MACOSX folder next to the top folder: the top folder is not the source.
        status, _, raw = self.install_zip("mac.zip", [("mac/agents/a/AGENT.md", "a"),
                                                      ("__MACOSX/mac/._a", "junk")])
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(raw)["Agents"], [])
        self.assert_outside_untouched()

    def knowledge(self, team):
        listed = json.loads(self.s.request("GET", "/api/teams/%s/knowledge" % team)[2]) or []
        return {name: json.loads(self.s.request(
            "GET", "/api/teams/%s/knowledge/%s" % (team, urllib.parse.quote(name)))[2])["content"]
            for name in listed}

    def test_installation_brings_the_knowledge_and_keeps_the_users_edits(self):
        # From Git and from an archive, the knowledge arrives with the team; a
        # second installation replaces what the user left alone and keeps what
        # they edited (or wrote themselves), naming those.
        def from_git(files):
            self.repo("owner/kb", files)
            return self.post("/api/hub/install", {"repo": "owner/kb"})

        def from_zip(files):
            return self.install_zip("kb-main.zip", [("kb-main/" + n, t) for n, t in files.items()])

        for install in (from_git, from_zip):
            with self.subTest(install.__name__):
                self.s.request("DELETE", "/api/teams/kb")
                first = {"agents/a/AGENT.md": agent_md("a"),
                         "knowledge/规范.md": "规范 v1", "knowledge/术语.md": "术语 v1"}
                status, _, raw = install(first)
                self.assertEqual(status, 200, raw)
                self.assertNotIn(b"Kept", raw)
                self.assertEqual(self.knowledge("kb"), {"规范.md": "规范 v1", "术语.md": "术语 v1"})

                k = "/api/teams/kb/knowledge/"
                self.s.request("PUT", k + urllib.parse.quote("规范.md"), {"content": "我的规范"})
                self.s.request("PUT", k + "mine.md", {"content": "mine"})
                second = dict(first, **{"knowledge/规范.md": "规范 v2", "knowledge/术语.md": "术语 v2",
                                        "knowledge/mine.md": "theirs", "knowledge/新.md": "新"})
                status, _, raw = install(second)
                self.assertEqual(status, 200, raw)
                self.assertEqual(json.loads(raw)["Kept"], ["knowledge/mine.md", "knowledge/规范.md"])
                self.assertEqual(self.knowledge("kb"), {"mine.md": "mine", "新.md": "新",
                                                        "术语.md": "术语 v2", "规范.md": "我的规范"})
        self.assert_outside_untouched()

    def test_update_replaces_the_template_unless_the_user_edited_it(self):
        self.install_novel()
        repo = os.path.join(self.repos, "owner/novel")
        installed = self.s.path("agents", "novel", "TEAM.md")

        def read(path):
            with open(path, encoding="utf-8") as f:
                return f.read()

        # (the user's template before the update or None, the repository's, the
        # template after it, the answer's "kept")
        for mine, theirs, after, kept in (
                (None, "# 项目模板 v2\n", "# 项目模板 v2\n", None),
                ("# 我的模板\n", "# 项目模板 v3\n", "# 我的模板\n", ["agents/TEAM.md"]),
        ):
            with self.subTest(theirs=theirs):
                if mine is not None:
                    write(installed, mine)
                write(os.path.join(repo, "agents/TEAM.md"), theirs)
                commit(repo)
                status, _, raw = self.post("/api/teams/novel/update")
                self.assertEqual(status, 200, raw)
                self.assertEqual(json.loads(raw).get("kept"), kept)
                self.assertEqual(read(installed), after)
        # An edited knowledge file stays the user's on update too.
        self.s.request("PUT", "/api/teams/novel/knowledge/world.md", {"content": "my world"})
        write(os.path.join(repo, "knowledge/world.md"), "world v3")
        commit(repo)
        status, _, raw = self.post("/api/teams/novel/update")
        self.assertEqual(json.loads(raw)["kept"], ["agents/TEAM.md", "knowledge/world.md"])
        self.assertEqual(self.knowledge("novel"), {"world.md": "my world"})

    def test_install_zip_failures(self):
        status, _, raw = self.s.request("POST", "/api/hub/install-zip", {"x": 1})
        self.assertEqual((status, raw), (400, body({"error": "no file uploaded"})))
        payload, headers = multipart("t.zip", make_zip([("a", "b")]), field="other")
        status, _, raw = self.s.request("POST", "/api/hub/install-zip", payload, headers)
        self.assertEqual((status, raw), (400, body({"error": "no file uploaded"})))

        payload, headers = multipart("broken.zip", b"not a zip archive")
        status, _, raw = self.s.request("POST", "/api/hub/install-zip", payload, headers)
        self.assertEqual(status, 500)
        self.assertTrue(json.loads(raw)["error"].startswith("extract zip: "), raw)

        absolute = self.tmpdir_tmp.beside("abs-evil.txt")
        for name in ("../../outside/evil.txt", absolute, "a/../../evil.txt"):
            status, _, raw = self.install_zip("climb.zip", [("agents/a/AGENT.md", "a"),
                                                            (name, "evil")])
            self.assertEqual(status, 500, name)
            self.assertTrue(json.loads(raw)["error"].startswith("extract zip: "), raw)
        self.assertEqual(self.tmpdir_tmp.escaped(), [])

        # The upload's file name never leaves the private upload directory.
        for filename in ("..", "../", "x\\\\..", ""):
            payload, headers = multipart(filename, make_zip([("agents/a/AGENT.md", "a")]))
            status, _, raw = self.s.request("POST", "/api/hub/install-zip", payload, headers)
            self.assertEqual(status, 400, filename)
            self.assertIn(b'"error"', raw)
        payload, headers = multipart("../../outside/sneaky.zip",
                                     make_zip([("agents/a/AGENT.md", "a")]))
        status, _, raw = self.s.request("POST", "/api/hub/install-zip", payload, headers)
        self.assertEqual(status, 200)
        self.assertTrue(os.path.isdir(self.s.path("teams", "sneaky")))

        self.assertFalse(os.path.exists(self.s.path("teams", "climb")))
        self.assertFalse(os.path.exists(self.s.path("teams", "broken")))
        self.assert_outside_untouched()

    # Listing and single team --------------------------------------------------
    def test_list_and_get(self):
        self.assertEqual(self.s.request("GET", "/api/teams")[2], b"null\n")
        os.makedirs(self.s.path("teams", "junk"))
        self.assertEqual(self.s.request("GET", "/api/teams")[2], b"null\n")

        self.install_novel()
        self.install_zip("plain.zip", [("README", "x")])
        status, _, raw = self.s.request("GET", "/api/teams")
        self.assertEqual(status, 200)
        teams = json.loads(raw)
        self.assertEqual([t["id"] for t in teams], ["novel", "plain"])
        novel = teams[0]
        self.assertEqual(list(novel), ["agents", "author", "description", "id", "installed_at",
                                       "name", "repo_url", "skills", "updated_at"])
        self.assertIn(body({"agents": None, "author": "", "description": "", "id": "plain",
                            "installed_at": teams[1]["installed_at"], "name": "plain",
                            "repo_url": "", "skills": None, "updated_at": ""})[:-1], raw)

        status, _, raw = self.s.request("GET", "/api/teams/novel")
        self.assertEqual(status, 200)
        self.assertEqual(raw, body({k: v for k, v in novel.items() if k != "id"}))
        status, _, raw = self.s.request("GET", "/api/teams/plain")
        self.assertIn(b'"agents":null', raw)
        self.assertIn(b'"skills":null', raw)

        for path in ("/api/teams/ghost", "/api/teams/%2e%2e", "/api/teams/..%2Fteams%2Fnovel",
                     "/api/teams/.."):
            raw = self.s.raw(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                              % path).encode())
            self.assertIn(b" 404 ", raw.split(b"\r\n")[0], path)
            if path != "/api/teams/..":
                self.assertTrue(raw.endswith(body({"error": "team not found"})), (path, raw))

    def test_list_without_teams_directory(self):
        os.rmdir(self.s.path("teams"))
        self.assertEqual(self.s.request("GET", "/api/teams")[:3:2], (200, b"[]\n"))

    # Agent files ----------------------------------------------------------------
    def test_team_agent_files(self):
        self.install_novel()
        base = "/api/teams/novel/agents/writer/files/"
        status, _, raw = self.s.request("GET", base + "AGENT.md")
        self.assertEqual((status, raw), (200, body({"content": agent_md("writer")})))
        status, _, raw = self.s.request("GET", base + "memory/MEMORY.md")
        self.assertEqual((status, raw), (200, body({"content": "repo memory"})))
        status, _, raw = self.s.request("GET", base + "missing.md")
        self.assertEqual((status, raw), (404, body({"error": "file not found"})))

        status, _, raw = self.s.request("PUT", base + "notes/2025/a.md", {"content": "<笔记>"})
        self.assertEqual((status, raw), (200, body({"status": "ok"})))
        with open(self.s.path("agents", "novel", "writer", "notes", "2025", "a.md"),
                  encoding="utf-8") as f:
            self.assertEqual(f.read(), "<笔记>")
        self.assertEqual(self.s.request("GET", base + "notes/2025/a.md")[2],
                         body({"content": "<笔记>"}))
        # A percent-encoded agent name is decoded once more.
        self.assertEqual(self.s.request("GET", "/api/teams/novel/agents/wr%2569ter/files/AGENT.md")[0],
                         200)
        status, _, raw = self.s.request("PUT", base + "x.md", "{bad",
                                        {"Content-Type": "application/json"})
        self.assertEqual(status, 400)
        self.assertIn(b'"message"', raw)

    def test_team_agent_file_paths_that_leave_are_refused(self):
        self.install_novel()
        write(self.s.path("agents", "novel", "secret.md"), "team file, not an agent's")
        paths = [
            "/api/teams/novel/agents/writer/files/../../../outside/keep.txt",
            "/api/teams/novel/agents/writer/files/%2e%2e/secret.md",
            "/api/teams/novel/agents/writer/files/a/%2e%2e/%2e%2e/secret.md",
            "/api/teams/novel/agents/writer/files/..%2Fsecret.md",
            "/api/teams/novel/agents/writer/files///etc/passwd",
            "/api/teams/novel/agents/writer/files/",
            "/api/teams/novel/agents/%2e%2e/files/secret.md",
            "/api/teams/novel/agents/%252e%252e/files/secret.md",
            "/api/teams/novel/agents/%25zz/files/AGENT.md",
            "/api/teams/novel/agents/..%252Fwriter/files/AGENT.md",
            "/api/teams/%2e%2e/agents/agents/files/novel/writer/AGENT.md",
            "/api/teams/..%2Foutside/agents/x/files/keep.txt",
        ]
        for path in paths:
            for method in ("GET", "PUT"):
                data = b'{"content":"pwned"}' if method == "PUT" else b""
                req = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                       % (method, path, len(data))).encode() + data
                raw = self.s.raw(req)
                status_line = raw.split(b"\r\n")[0]
                if method == "GET":
                    self.assertIn(b" 404 ", status_line, path)
                else:
                    self.assertIn(b" 400 ", status_line, path)
                    self.assertIn(b'"error"', raw)
        with open(self.s.path("agents", "novel", "secret.md"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "team file, not an agent's")
        for d, _, files in os.walk(self.s.dir):
            for n in files:
                with open(os.path.join(d, n), "rb") as f:
                    self.assertNotIn(b"pwned", f.read(), os.path.join(d, n))
        self.assert_outside_untouched()

    # Knowledge --------------------------------------------------------------------
    def test_knowledge(self):
        self.install_novel()
        k = "/api/teams/novel/knowledge"
        self.assertEqual(self.s.request("GET", k)[:3:2], (200, b'["world.md"]\n'))
        os.remove(self.s.path("agents", "novel", "knowledge", "world.md"))
        self.assertEqual(self.s.request("GET", k)[:3:2], (200, b"null\n"))
        self.assertEqual(self.s.request("GET", "/api/teams/ghost/knowledge")[:3:2], (200, b"[]\n"))
        status, _, raw = self.s.request("PUT", k + "/b.md", {"content": "B & b"})
        self.assertEqual((status, raw), (200, body({"status": "ok"})))
        self.s.request("PUT", k + "/a.md", {"content": "A"})
        os.makedirs(self.s.path("agents", "novel", "knowledge", "subdir"))
        write(self.s.path("agents", "novel", "knowledge", ".hidden"), "h")
        self.assertEqual(self.s.request("GET", k)[2], b'["a.md","b.md"]\n')
        self.assertEqual(self.s.request("GET", k + "/b.md")[2], body({"content": "B & b"}))
        self.assertEqual(self.s.request("GET", k + "/none.md")[:3:2],
                         (404, body({"error": "file not found"})))

        # PUT creates the folder of a team that has none yet.
        status, _, _ = self.s.request("PUT", "/api/teams/fresh/knowledge/x.md", {"content": "x"})
        self.assertEqual(status, 200)
        self.assertTrue(os.path.isfile(self.s.path("agents", "fresh", "knowledge", "x.md")))

        for name in ("%2e%2e", "..%2Fa.md", "%2e%2e%2F%2e%2e%2Foutside%2Fkeep.txt"):
            raw = self.s.raw(("GET %s/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                              % (k, name)).encode())
            self.assertIn(b" 404 ", raw.split(b"\r\n")[0], name)
            data = b'{"content":"pwned"}'
            raw = self.s.raw(("PUT %s/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                              % (k, name, len(data))).encode() + data)
            self.assertIn(b" 400 ", raw.split(b"\r\n")[0], name)
        for team in ("%2e%2e", "..%2Foutside"):
            raw = self.s.raw(("GET /api/teams/%s/knowledge HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n" % team).encode())
            self.assertTrue(raw.endswith(b"\r\n\r\n[]\n"), raw)
            data = b'{"content":"pwned"}'
            raw = self.s.raw(("PUT /api/teams/%s/knowledge/x.md HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\nContent-Type: application/json\r\n"
                              "Content-Length: %d\r\n\r\n" % (team, len(data))).encode() + data)
            self.assertIn(b" 400 ", raw.split(b"\r\n")[0], team)
        self.assert_outside_untouched()

    # Update -------------------------------------------------------------------------
    def test_update_keeps_memory_and_reloads_bound_rooms(self):
        rec = self.install_novel()
        repo = os.path.join(self.repos, "owner/novel")
        # Two rooms of the team, one of another team.
        make_room(self.s, "bound", master="editor", members=["writer"], team="novel")
        make_room(self.s, "broken", master="editor", members=["writer"], team="novel")
        make_room(self.s, "other", master="x", team="otherteam")
        self.post("/api/hub/install", {"repo": "owner/novel"})  # loads them
        write(self.s.path("agents", "novel", "writer", "memory", "MEMORY.md"), "local memory")
        write(self.s.path("agents", "novel", "writer", "AGENT.md"), agent_md("writer", "x: 1\n"))
        # Changes on disk that only a reload shows.
        for room, color in (("bound", "#111111"), ("other", "#222222")):
            path = self.s.path("rooms", room, "room.md")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            write(path, text.replace("type: project", "type: project\ncolor: \"%s\"" % color))
        write(self.s.path("rooms", "broken", "room.md"), "no frontmatter")

        write(os.path.join(repo, "agents/writer/AGENT.md"), agent_md("writer", "v: 2\n"))
        write(os.path.join(repo, "knowledge/world.md"), "world v2")
        subprocess.run(["rm", "-rf", os.path.join(repo, "skills")], check=True)
        commit(repo)

        status, _, raw = self.post("/api/teams/novel/update")
        self.assertEqual(status, 200, raw)
        got = json.loads(raw)
        self.assertRegex(got["updated_at"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(raw, body({"agents": ["editor", "writer"], "description": "写<小说> & 诗",
                                    "name": "小说团队", "skills": [],
                                    "updated_at": got["updated_at"]}))
        agent_dir = self.s.path("agents", "novel", "writer")
        with open(os.path.join(agent_dir, "memory", "MEMORY.md"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "local memory")
        with open(os.path.join(agent_dir, "AGENT.md"), encoding="utf-8") as f:
            self.assertEqual(f.read(), agent_md("writer", "v: 2\n"))
        with open(self.s.path("agents", "novel", "knowledge", "world.md"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "world v2")
        self.assertTrue(os.path.isfile(self.s.path("skills", "novel", "outline", "SKILL.md")))

        status, _, raw = self.s.request("GET", "/api/teams/novel")
        team = json.loads(raw)
        self.assertEqual(team["skills"], None)
        self.assertEqual(team["installed_at"], rec["InstalledAt"])
        self.assertEqual(team["updated_at"], got["updated_at"])

        rooms = {r["id"]: r for r in json.loads(self.s.request("GET", "/api/rooms")[2])}
        self.assertEqual(rooms["bound"]["color"], "#111111")
        self.assertEqual(rooms["other"]["color"], "")
        self.assertIn("broken", rooms)
        self.assertTrue(self.s.wait_log("[update] 重新加载 room broken 失败: "), self.s.log())
        self.assert_outside_untouched()

    def test_update_failures(self):
        self.install_zip("zipped.zip", [("agents/a/AGENT.md", "a")])
        status, _, raw = self.post("/api/teams/zipped/update")
        self.assertEqual((status, raw),
                         (400, body({"error": "团队 zipped 没有 repo_url，无法更新（可能是 ZIP 安装的）"})))
        status, _, raw = self.post("/api/teams/ghost/update")
        self.assertEqual((status, raw), (400, body({"error": "团队 ghost 不存在"})))
        for name in ("%2e%2e", "..%2Fteams"):
            raw = self.s.raw(("POST /api/teams/%s/update HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\nContent-Length: 0\r\n\r\n" % name).encode())
            self.assertIn(b" 400 ", raw.split(b"\r\n")[0], name)
        self.assert_outside_untouched()

    # Delete -----------------------------------------------------------------------------
    def test_delete(self):
        self.install_novel()
        status, _, raw = self.s.request("DELETE", "/api/teams/novel")
        self.assertEqual((status, raw), (200, body({"status": "ok"})))
        self.assertFalse(os.path.exists(self.s.path("teams", "novel")))
        self.assertFalse(os.path.exists(self.s.path("agents", "novel")))
        self.assertTrue(os.path.isfile(self.s.path("skills", "novel", "outline", "SKILL.md")))
        self.assertEqual(self.s.request("GET", "/api/teams/novel")[0], 404)
        self.assertEqual(self.s.request("DELETE", "/api/teams/ghost")[:3:2],
                         (200, body({"status": "ok"})))
        for name in ("%2e%2e", "..%2Fagents", "..%2F..%2Foutside"):
            raw = self.s.raw(("DELETE /api/teams/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n" % name).encode())
            self.assertIn(b" 400 ", raw.split(b"\r\n")[0], name)
        self.assertTrue(os.path.isdir(self.s.path("teams")))
        self.assertTrue(os.path.isdir(self.s.path("agents")))
        self.assert_outside_untouched()

    # Origin ---------------------------------------------------------------------------------
    def test_foreign_origin_writes_are_refused(self):
        self.novel_repo()
        evil = {"Origin": "http://evil.example"}
        payload, headers = multipart("t.zip", make_zip([("agents/a/AGENT.md", "a")]))
        headers.update(evil)
        cases = [
            ("POST", "/api/hub/install", {"repo": "owner/novel"}, evil),
            ("POST", "/api/hub/install-zip", payload, headers),
            ("POST", "/api/teams/novel/update", {}, evil),
            ("PUT", "/api/teams/novel/knowledge/a.md", {"content": "x"}, evil),
            ("PUT", "/api/teams/novel/agents/a/files/x.md", {"content": "x"}, evil),
            ("DELETE", "/api/teams/novel", None, evil),
        ]
        for method, path, data, hdrs in cases:
            status, _, raw = self.s.request(method, path, data, hdrs)
            self.assertEqual((status, raw), (403, body({"error": "forbidden origin"})), path)
        self.assertEqual(os.listdir(self.s.path("teams")), [])
        self.assertEqual(os.listdir(self.s.path("agents")), [])
        # The same origin as the Host is fine.
        same = {"Origin": "http://127.0.0.1:%d" % self.s.port}
        status, _, _ = self.s.request("POST", "/api/hub/install", {"repo": "owner/novel"}, same)
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
