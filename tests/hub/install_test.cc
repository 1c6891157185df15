/*
 * Exercises the hub's install and update functions by building real inputs, running the function
 * and reading the results back from disk. Archives are written with libzip and repositories with
 * the git command, all below scratch directories. Tests of naming, metadata, copying and
 * extraction stand alone, while those of whole installs share a fixture that supplies the target
 * directories and commits repositories. In the git tests, content must be committed before an
 * install or update can see it, and a guard object must stay alive across both calls because it
 * redirects short references through the process environment.
 */
#include "hub/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/spawn.h"
#include "support/test_support.h"

namespace orv::hub {
namespace {

namespace fs = std::filesystem;

// Masks with 07777, so set-id and sticky bits are kept beside the rwx bits and the file type is
// dropped. stat follows symlinks. If it fails, the check is recorded and the zeroed struct makes
// the result 0.
mode_t permOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Turns a failed read into a visible marker, so a missing file shows up as a plain mismatch in
// EXPECT_EQ instead of a dereferenced empty result.
std::string readOr(const fs::path& p, std::string fallback = "<missing>") {
  auto text = ReadFile(p);
  return text ? *text : fallback;
}

// One entry of a test archive.
struct ZipEntry {
  // The defaults below let a test write just {name, data} for an ordinary 0644 file.
  std::string name;
  std::string data;
  bool dir = false;
  mode_t mode = 0644;  // unix permission bits (with file type added)
};

// Writes a ZIP archive with libzip; entry names are taken as they are.
void MakeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  // ZIP_TRUNCATE ignores whatever an existing file at this path holds, so the archive ends up with
  // just the given entries.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // ASSERT macros return from this helper alone. The calling test carries on after a failure
  // recorded here.
  ASSERT_NE(za, nullptr) << err;
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.dir) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the buffer owned by the caller. libzip reads it as late as
      // zip_close, so the entries must stay alive and unchanged until then; the reference to the
      // caller's vector ensures that.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      ASSERT_NE(src, nullptr);
      // On success the archive takes over the source. With ZIP_FL_OVERWRITE a repeated name
      // replaces the earlier entry instead of failing.
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      // A failed add leaves the source with the caller, so it has to be freed here; after a
      // successful add this would be a double free.
      if (idx < 0) zip_source_free(src);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    // Unix attributes sit in the upper 16 bits of the external attributes: a regular file with
    // mode 0644 becomes 0100644, which is then shifted left by 16.
    zip_uint32_t type = e.dir ? S_IFDIR : S_IFREG;
    ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0,
                                               ZIP_OPSYS_UNIX, (type | e.mode) << 16),
              0);
  }
  // The archive is written to disk here. On failure the handle stays valid, which is why
  // zip_strerror may still read it.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// Runs a command and expects it to succeed.
void RunCommand(std::vector<std::string> argv, const fs::path& dir = {}) {
  SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.dir = dir;
  auto res = Spawn(opts);
  ASSERT_TRUE(res) << res.error().message();
  // The message reads the command from opts because the parameter was moved from. It prints
  // argv[1] too, so callers must pass at least two elements.
  ASSERT_EQ(res->exit_code, 0) << opts.argv[0] << " " << opts.argv[1] << ": " << res->output;
}

// Points short references at a directory of local repositories for the
// duration of a test.
class GitBase {
 public:
  explicit GitBase(const fs::path& dir) {
    const char* old = std::getenv(kGitBaseURLEnv);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    ::setenv(kGitBaseURLEnv, ("file://" + dir.string() + "/").c_str(), 1);
  }
  // Restores the earlier state even when an ASSERT leaves the test early, so later tests in the
  // process don't see this base.
  ~GitBase() {
    if (had_) {
      ::setenv(kGitBaseURLEnv, old_.c_str(), 1);
    } else {
      ::unsetenv(kGitBaseURLEnv);
    }
  }

 private:
  std::string old_;
  // Tells a variable that was unset from one set to an empty string; old_ is empty in both cases.
  bool had_ = false;
};

// A scratch area with the three data directories and a place for
// repositories.
class HubTest : public ::testing::Test {
 protected:
  // These accessors build paths and create nothing, which lets the failure tests check that an
  // install did not make the directories.
  fs::path agents() const { return root_.path() / "agents"; }
  fs::path skills() const { return root_.path() / "skills"; }
  fs::path teams() const { return root_.path() / "teams"; }
  fs::path repos() const { return root_.path() / "repos"; }
  const test::ScratchDir& root() const { return root_; }

  // Commits everything below repos()/rel (which must hold some files) as a
  // fresh or next commit.
  void Commit(const std::string& rel) {
    fs::path dir = repos() / rel;
    // Runs init on the first commit of a directory and skips it afterwards, so a second call adds
    // to the same history. Naming the branch makes the result independent of the user's git
    // configuration.
    if (!Exists(dir / ".git")) RunCommand({"git", "init", "-q", "-b", "main", dir.string()});
    // -A stages deletions as well, which a test relies on when it removes a directory from the
    // repository between two commits.
    RunCommand({"git", "add", "-A"}, dir);
    // The identity is given on the command line so that commits work on a machine without a
    // configured git user.
    RunCommand({"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q",
                "--allow-empty", "-m", "c"},
               dir);
  }
  // Paths here start at the scratch root, unlike those of Commit: write "repos/o/t/x", then commit
  // "o/t".
  void Write(const std::string& rel, const std::string& data) { root_.Write(rel, data); }

 private:
  // googletest builds a new fixture object for each test, so no files carry over from one test to
  // the next.
  test::ScratchDir root_;
};

// One ".git" suffix is removed and the remainder must be a usable directory name. "a.git.git"
// gives "a.git", ".git" leaves nothing, and "...git" leaves "..", so the last two are refused.
TEST(RepoName, FromURL) {
  struct Case {
    const char* url;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://github.com/owner/writers", "writers"},
      {"https://github.com/owner/writers.git", "writers"},
      {"git@github.com:owner/writers.git", "writers"},
      {"https://x/o/a.git.git", "a.git"},
      {"https://github.com/owner/", nullptr},
      {"https://github.com/owner/.git", nullptr},
      {"https://github.com/owner/..", nullptr},
      {"https://github.com/owner/...git", nullptr},
      {"https://github.com/owner/a\\b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = extractRepoName(c.url);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RepoName, CloneURLUsesTheBaseForShortReferences) {
  ::unsetenv(kGitBaseURLEnv);
  // With the variable unset, a short reference is expected to resolve against github.com, while
  // the forms with a web scheme or a git@ prefix come back unchanged.
  EXPECT_EQ(cloneURL("owner/repo"), "https://github.com/owner/repo");
  EXPECT_EQ(cloneURL("https://example.com/o/r.git"), "https://example.com/o/r.git");
  EXPECT_EQ(cloneURL("http://example.com/o/r"), "http://example.com/o/r");
  EXPECT_EQ(cloneURL("git@example.com:o/r.git"), "git@example.com:o/r.git");
  // A host name without a scheme isn't recognised as an address; the whole text is appended like
  // any short reference.
  EXPECT_EQ(cloneURL("gitlab.com/o/r"), "https://github.com/gitlab.com/o/r");
  test::ScratchDir dir;
  GitBase base(dir.path());
  EXPECT_EQ(cloneURL("o/r"), "file://" + dir.path().string() + "/o/r");
}

// The expected names fit one order of trimming: ".zip", then "-main", then "-master", each at most
// once. So "writers-master-main" shrinks to "writers", while "writers-main-master" loses just its
// last part. "-main.zip" leaves an empty name and "..zip" leaves ".", and both are refused.
TEST(RepoName, FromArchiveName) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/tmp/x/writers.zip", "writers"},
      {"writers-main.zip", "writers"},
      {"writers-master.zip", "writers"},
      {"writers-main-master.zip", "writers-main"},
      {"writers-master-main.zip", "writers"},
      {"writers", "writers"},
      {"writers.tar", "writers.tar"},
      {"/tmp/-main.zip", nullptr},
      {"/tmp/..zip", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = zipInstallName(c.path);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TeamMeta, Defaults) {
  test::ScratchDir dir;
  Team none = readTeamMeta(dir.path(), "fallback");
  EXPECT_EQ(none.Name, "fallback");
  // Without a TEAM.md the description stays empty. The default text below appears once the file
  // exists but gives no usable description.
  EXPECT_EQ(none.Description, "");

  dir.Write("TEAM.md", "---\nname: 小说团队\nauthor: 某人\n---\n# 模板\n");
  Team noDesc = readTeamMeta(dir.path(), "fallback");
  EXPECT_EQ(noDesc.Name, "小说团队");
  EXPECT_EQ(noDesc.Author, "某人");
  EXPECT_EQ(noDesc.Description, "团队描述");

  // Frontmatter that doesn't parse is treated as if it set no fields, not as an error.
  dir.Write("TEAM.md", "---\nname: [unclosed\n---\n");
  Team bad = readTeamMeta(dir.path(), "fallback");
  EXPECT_EQ(bad.Name, "fallback");
  EXPECT_EQ(bad.Description, "团队描述");

  // A field of the wrong type falls back by itself: the list in name is dropped, yet the valid
  // description beside it is still used.
  dir.Write("TEAM.md", "---\nname: [a, b]\ndescription: d\n---\n");
  Team wrongType = readTeamMeta(dir.path(), "fallback");
  EXPECT_EQ(wrongType.Name, "fallback");
  EXPECT_EQ(wrongType.Description, "d");

  // A "name:" line counts only between the --- fences.
  dir.Write("TEAM.md", "no frontmatter\nname: x\n");
  EXPECT_EQ(readTeamMeta(dir.path(), "fallback").Name, "fallback");
}

TEST(CopyDirTest, MergesAndWritesRegularFiles) {
  test::ScratchDir dir;
  auto src = dir.path() / "src";
  auto dst = dir.path() / "dst";
  dir.Write("src/a.txt", "new a");
  dir.Write("src/sub/deep/b.txt", "b");
  ASSERT_EQ(::chmod((src / "a.txt").c_str(), 0755), 0);
  // One file exists on both sides and one only in the destination, so the copy has to overwrite
  // the first and leave the second alone.
  dir.Write("dst/a.txt", "old a");
  dir.Write("dst/keep.txt", "keep");

  ASSERT_TRUE(CopyDir(src, dst));
  EXPECT_EQ(readOr(dst / "a.txt"), "new a");
  EXPECT_EQ(readOr(dst / "keep.txt"), "keep");
  EXPECT_EQ(readOr(dst / "sub/deep/b.txt"), "b");
  EXPECT_EQ(permOf(dst / "sub/deep/b.txt"), 0644u);

  // A missing source is a success that creates nothing, not even the destination directory.
  EXPECT_TRUE(CopyDir(dir.path() / "missing", dir.path() / "never"));
  EXPECT_FALSE(Exists(dir.path() / "never"));
}

TEST(CopyDirTest, LinksOutsideTheTreeAreSkipped) {
  test::ScratchDir dir;
  dir.Write("secret.txt", "secret");
  dir.Write("src/inner.txt", "inner");
  dir.Write("src/sub/x.txt", "x");
  auto src = dir.path() / "src";
  fs::create_symlink(dir.path() / "secret.txt", src / "outside.txt");
  // Seen from src/sub, two steps up is the scratch root, so this relative link leaves src just as
  // the absolute one does.
  fs::create_symlink("../../secret.txt", src / "sub" / "relative.txt");
  // The target lies inside src, so this link is expected to arrive as a regular file with the
  // target's content.
  fs::create_symlink("inner.txt", src / "alias.txt");
  // This link points at the parent of src. Following it would lead back into src and to the same
  // link again.
  fs::create_symlink(dir.path(), src / "outside-dir");

  auto dst = dir.path() / "dst";
  ASSERT_TRUE(CopyDir(src, dst));
  EXPECT_FALSE(Exists(dst / "outside.txt"));
  EXPECT_FALSE(Exists(dst / "sub" / "relative.txt"));
  EXPECT_FALSE(Exists(dst / "outside-dir"));
  EXPECT_EQ(readOr(dst / "alias.txt"), "inner");
  // Needed beside the content check, because reading through a copied link would give the same
  // text.
  EXPECT_FALSE(fs::is_symlink(dst / "alias.txt"));
}

TEST(ExtractZipTest, WritesFilesDirectoriesAndPermissions) {
  test::ScratchDir dir;
  auto archive = dir.path() / "a.zip";
  // No entry exists for top/nested/deep or dot, so extraction has to create missing parent
  // directories itself.
  MakeZip(archive, {{"top/", "", true, 0755},
                    {"top/run.sh", "#!/bin/sh\n", false, 04755},
                    {"top/ro.txt", "ro", false, 0640},
                    {"top/nested/deep/file.md", "deep", false, 0644},
                    {"./dot/x.txt", "dot", false, 0644}});
  auto out = dir.path() / "out";
  ASSERT_TRUE(MakeDirs(out));
  auto st = ExtractZIP(archive, out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readOr(out / "top/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(permOf(out / "top/run.sh") & 07000, 0u) << "set-id bits are dropped";
  // Only the owner bits are compared, since the process umask may clear group and other bits: 0640
  // & 0700 is 0600.
  EXPECT_EQ(permOf(out / "top/run.sh") & 0700, 0700u);
  EXPECT_EQ(permOf(out / "top/ro.txt") & 0700, 0600u);
  EXPECT_EQ(readOr(out / "top/nested/deep/file.md"), "deep");
  EXPECT_EQ(readOr(out / "dot/x.txt"), "dot");
}

TEST(ExtractZipTest, LargeEntryIsCopiedWhole) {
  test::ScratchDir dir;
  std::string big(100000, 'x');
  // Breaks up the run of equal bytes, so that a lost, repeated or misplaced block changes the
  // content. Offsets 0, 97 and 194 get 'a', 't' and 'm'.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  auto archive = dir.path() / "big.zip";
  MakeZip(archive, {{"big.bin", big}});
  ASSERT_TRUE(ExtractZIP(archive, dir.path() / "out"));
  EXPECT_EQ(readOr(dir.path() / "out/big.bin"), big);
}

TEST(ExtractZipTest, EntriesThatLeaveTheDestinationAreRefused) {
  // The absolute entry names a file in the test's own directory, so that a
  // failure leaves nothing where a later run would find it.
  const char* names[] = {"../evil.txt",        "a/../../evil.txt",  "a/b/../../../evil.txt",
                         "<dir>/abs-evil.txt", "ok/../../evil.txt", "a/.."};
  // Taken by value because the placeholder is replaced below, before the archive is written and
  // the error text is searched for the name.
  for (std::string name : names) {
    SCOPED_TRACE(name);
    test::ScratchDir dir;
    const fs::path absolute = dir.path() / "abs-evil.txt";
    if (name.starts_with("<dir>")) name = absolute.string();
    auto archive = dir.path() / "bad.zip";
    MakeZip(archive, {{"first.txt", "1"}, {name, "evil"}, {"last.txt", "3"}});
    // The destination lies two levels down, so a climbing entry that did get written would still
    // land in the scratch directory. "a/../../evil.txt" reduces to "../evil.txt", which is
    // deep/evil.txt.
    auto out = dir.path() / "deep" / "out";
    ASSERT_TRUE(MakeDirs(out));
    auto st = ExtractZIP(archive, out);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(name), std::string::npos) << st.error().message();
    EXPECT_FALSE(Exists(dir.path() / "deep" / "evil.txt"));
    EXPECT_FALSE(Exists(dir.path() / "evil.txt"));
    EXPECT_FALSE(Exists(absolute));
    EXPECT_FALSE(Exists(out / "last.txt")) << "extraction stops at the bad entry";
  }
}

TEST(ExtractZipTest, NotAnArchive) {
  test::ScratchDir dir;
  auto path = dir.Write("not.zip", "plain text");
  EXPECT_FALSE(ExtractZIP(path, dir.path() / "out"));
  EXPECT_FALSE(ExtractZIP(dir.path() / "missing.zip", dir.path() / "out"));
}

TEST_F(HubTest, InstallZipFromBranchArchive) {
  auto archive = root().path() / "writers-main.zip";
  MakeZip(archive, {{"writers-main/TEAM.md", "---\nname: 写作团队\n---\n模板\n"},
                    {"writers-main/agents/TEAM.md", "agents team file"},
                    {"writers-main/agents/zed/AGENT.md", "zed"},
                    {"writers-main/agents/alpha/AGENT.md", "alpha"},
                    {"writers-main/agents/alpha/memory/MEMORY.md", "m"},
                    {"writers-main/skills/search/SKILL.md", "s"},
                    {"writers-main/knowledge/k.md", "k"}});
  // The install directory is named after the archive, "writers-main.zip" giving "writers", while
  // the displayed name comes from the TEAM.md inside. The single top-level folder is stepped into
  // before agents, skills and knowledge are looked up.
  auto team = InstallZIP(archive, agents(), skills(), teams());
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->Name, "写作团队");
  EXPECT_EQ(team->Description, "团队描述");
  EXPECT_EQ(team->RepoURL, "");
  // The archive lists zed first, so this order shows that the names are sorted. The file
  // agents/TEAM.md is not counted as an agent.
  EXPECT_EQ(team->Agents, (std::vector<std::string>{"alpha", "zed"}));
  EXPECT_EQ(team->Skills, (std::vector<std::string>{"search"}));
  EXPECT_EQ(team->InstalledAt.size(), 10u);
  EXPECT_EQ(team->UpdatedAt, "");

  EXPECT_EQ(readOr(agents() / "writers/alpha/AGENT.md"), "alpha");
  EXPECT_EQ(readOr(agents() / "writers/alpha/memory/MEMORY.md"), "m");
  EXPECT_EQ(readOr(agents() / "writers/TEAM.md"), "agents team file");
  EXPECT_EQ(readOr(skills() / "writers/search/SKILL.md"), "s");
  EXPECT_TRUE(IsDir(agents() / "writers/knowledge"));
  EXPECT_EQ(readOr(agents() / "writers/knowledge/k.md"), "k") << "knowledge comes with the team";

  // Reads the record back from disk, so that what was saved is checked and not just the returned
  // object.
  auto saved = loadTeam(teams() / "writers" / "team.yaml");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Agents, team->Agents);
  EXPECT_EQ(saved->InstalledAt, team->InstalledAt);

  // A ZIP-installed team has no repository to update from.
  auto upd = Update("writers", agents(), skills(), teams());
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message(), "团队 writers 没有 repo_url，无法更新（可能是 ZIP 安装的）");
}

// A TEAM.md whose description holds further lines cannot add keys to the
// record: the next update clones from the recorded address, the listing
// shows the recorded name.
TEST_F(HubTest, InjectedLinesInTeamMdStayInTheDescription) {
  // This is what the YAML block scalar below yields: "|-" strips the common indent and the final
  // newline, leaving four lines of plain text.
  std::string description = "写小说\nrepo_url: https://evil.example/x.git\nname: evil\n# end";
  auto archive = root().path() / "novel.zip";
  MakeZip(archive, {{"novel/TEAM.md",
                     "---\nname: 小说\ndescription: |-\n  写小说\n  repo_url: "
                     "https://evil.example/x.git\n  name: evil\n  # end\n---\n"},
                    {"novel/agents/a/AGENT.md", "a"}});
  auto team = InstallZIP(archive, agents(), skills(), teams());
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->Description, description);
  auto saved = loadTeam(teams() / "novel" / "team.yaml");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Name, "小说");
  EXPECT_EQ(saved->Description, description);
  EXPECT_EQ(saved->RepoURL, "");
  // Searches for the key at the start of a line, where it would count as a field of the record.
  // Indented or quoted inside the description, the same text is harmless.
  EXPECT_EQ(ReadFile(teams() / "novel" / "team.yaml")->find("\nrepo_url: https://evil"),
            std::string::npos);
}

TEST_F(HubTest, InstallZipWithMacOSXFolderDoesNotDescend) {
  auto archive = root().path() / "team-master.zip";
  // With two top-level folders there is no single one to step into. Agents are then looked up
  // beside them and not found, and the install still succeeds with an empty list, named after the
  // archive.
  MakeZip(archive, {{"team/agents/a/AGENT.md", "a"}, {"__MACOSX/team/._x", "junk"}});
  auto team = InstallZIP(archive, agents(), skills(), teams());
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->Name, "team");
  EXPECT_TRUE(team->Agents.empty());
  EXPECT_TRUE(Exists(teams() / "team" / "team.yaml"));
  EXPECT_FALSE(Exists(agents() / "team" / "a"));
}

TEST_F(HubTest, InstallZipFailuresLeaveNothingInstalled) {
  auto notZip = root().path() / "team.zip";
  Write("team.zip", "not a zip");
  auto bad = InstallZIP(notZip, agents(), skills(), teams());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("extract zip: ")) << bad.error().message();

  auto climbing = root().path() / "climb.zip";
  // The first entry is a valid agent, which shows that one bad entry fails the whole install.
  MakeZip(climbing, {{"agents/a/AGENT.md", "a"}, {"../../escape.txt", "x"}});
  auto refused = InstallZIP(climbing, agents(), skills(), teams());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("extract zip: "));

  // Trimming ".zip" and "-main" leaves no name to install under.
  auto unnamed = root().path() / "-main.zip";
  MakeZip(unnamed, {{"agents/a/AGENT.md", "a"}});
  EXPECT_FALSE(InstallZIP(unnamed, agents(), skills(), teams()));

  // Even the parent directories must be absent, so a failure has to occur before the first write
  // to them.
  EXPECT_FALSE(Exists(teams()));
  EXPECT_FALSE(Exists(agents()));
}

TEST_F(HubTest, InstallFromGitAndUpdateKeepsMemoryAndLocalFiles) {
  // The directory name ends in .git but holds an ordinary working tree. The team installs as
  // "novel", without the suffix.
  Write("repos/owner/novel.git/TEAM.md", "---\nname: 小说\ndescription: 写小说\nauthor: a\n---\n");
  Write("repos/owner/novel.git/agents/TEAM.md", "template");
  Write("repos/owner/novel.git/agents/writer/AGENT.md", "writer v1");
  Write("repos/owner/novel.git/agents/writer/SOUL.md", "soul v1");
  Write("repos/owner/novel.git/agents/writer/memory/MEMORY.md", "repo memory");
  Write("repos/owner/novel.git/skills/outline/SKILL.md", "outline");
  Write("repos/owner/novel.git/knowledge/world.md", "world v1");
  Commit("owner/novel.git");
  GitBase base(repos());

  auto team = Install("owner/novel.git", agents(), skills(), teams());
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->Name, "小说");
  EXPECT_EQ(team->Description, "写小说");
  EXPECT_EQ(team->RepoURL, "file://" + repos().string() + "/owner/novel.git");
  EXPECT_EQ(team->Agents, (std::vector<std::string>{"writer"}));
  EXPECT_EQ(team->Skills, (std::vector<std::string>{"outline"}));
  auto t = agents() / "novel";
  EXPECT_EQ(readOr(t / "writer/AGENT.md"), "writer v1");
  EXPECT_EQ(readOr(t / "TEAM.md"), "template");
  EXPECT_FALSE(Exists(t / ".git"));
  EXPECT_EQ(readOr(t / "knowledge/world.md"), "world v1");

  // Local state: memory, edits and a file of the user's own.
  Write("agents/novel/writer/memory/MEMORY.md", "local memory");
  // This edit is expected to be lost: an agent's AGENT.md follows the repository, and the
  // overwrite is not reported in kept.
  Write("agents/novel/writer/AGENT.md", "local edit");
  Write("agents/novel/writer/NOTES.md", "mine");
  Write("agents/novel/TEAM.md", "local template");

  // The repository moves on: new agent text, a second agent, no skills.
  Write("repos/owner/novel.git/agents/writer/AGENT.md", "writer v2");
  Write("repos/owner/novel.git/agents/writer/SOUL.md", "soul v2");
  Write("repos/owner/novel.git/agents/TEAM.md", "template v2");
  Write("repos/owner/novel.git/agents/editor/AGENT.md", "editor");
  Write("repos/owner/novel.git/knowledge/world.md", "world v2");
  fs::remove_all(repos() / "owner/novel.git/skills");
  Commit("owner/novel.git");

  std::vector<std::string> kept;
  auto upd = Update("novel", agents(), skills(), teams(), &kept);
  ASSERT_TRUE(upd) << upd.error().message();
  // Names files left alone because the user changed them. TEAM.md was edited on both sides, so it
  // is kept and listed; world.md was changed only in the repository, so it is replaced and not
  // listed.
  EXPECT_EQ(kept, (std::vector<std::string>{"agents/TEAM.md"}));
  EXPECT_EQ(upd->Agents, (std::vector<std::string>{"editor", "writer"}));
  // The list mirrors the repository's current content, although the skill files installed earlier
  // stay on disk, as checked below.
  EXPECT_TRUE(upd->Skills.empty());
  EXPECT_EQ(upd->InstalledAt, team->InstalledAt);
  EXPECT_EQ(upd->UpdatedAt.size(), 19u);
  EXPECT_EQ(upd->RepoURL, team->RepoURL);

  EXPECT_EQ(readOr(t / "writer/AGENT.md"), "writer v2");
  EXPECT_EQ(readOr(t / "writer/SOUL.md"), "soul v2");
  EXPECT_EQ(readOr(t / "writer/memory/MEMORY.md"), "local memory");
  EXPECT_EQ(readOr(t / "writer/NOTES.md"), "mine");
  EXPECT_EQ(readOr(t / "editor/AGENT.md"), "editor");
  EXPECT_EQ(readOr(t / "TEAM.md"), "local template") << "the user's edited template stays";
  EXPECT_EQ(readOr(t / "knowledge/world.md"), "world v2");
  EXPECT_EQ(readOr(skills() / "novel/outline/SKILL.md"), "outline") << "skill files stay";

  auto saved = loadTeam(teams() / "novel" / "team.yaml");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Skills.empty());
  EXPECT_EQ(saved->UpdatedAt, upd->UpdatedAt);
  EXPECT_EQ(saved->InstalledAt, team->InstalledAt);
}

TEST_F(HubTest, RepositoryLinksOutsideAreNotCopied) {
  Write("secret.txt", "secret");
  Write("repos/o/linked/agents/a/AGENT.md", "a");
  Write("repos/o/linked/outline.md", "outline");
  // Git stores links as links, so the clone recreates this one, and its absolute target still
  // exists on the same machine. Only the copy step can keep the content out.
  fs::create_symlink(root().path() / "secret.txt", repos() / "o/linked/agents/a/SOUL.md");
  // Leads out of agents/a to the repository root, which is still inside the repository, so its
  // content is copied.
  fs::create_symlink("../../outline.md", repos() / "o/linked/agents/a/inside.md");
  fs::create_symlink(root().path(), repos() / "o/linked/skills");
  // A TEAM.md that links outside is treated as missing, hence the fallback name and the empty
  // description expected below.
  fs::create_symlink(root().path() / "secret.txt", repos() / "o/linked/TEAM.md");
  Write("repos/o/linked/knowledge/k.md", "k");
  fs::create_symlink(root().path() / "secret.txt", repos() / "o/linked/knowledge/leak.md");
  Commit("o/linked");
  GitBase base(repos());

  auto team = Install("o/linked", agents(), skills(), teams());
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(readOr(agents() / "linked/a/AGENT.md"), "a");
  EXPECT_FALSE(Exists(agents() / "linked/a/SOUL.md"));
  EXPECT_EQ(readOr(agents() / "linked/a/inside.md"), "outline");
  EXPECT_TRUE(team->Skills.empty());
  EXPECT_FALSE(Exists(skills() / "linked"));
  EXPECT_EQ(team->Name, "linked");
  EXPECT_EQ(team->Description, "");
  EXPECT_EQ(readOr(agents() / "linked/knowledge/k.md"), "k");
  EXPECT_FALSE(Exists(agents() / "linked/knowledge/leak.md"));

  // Update must apply the same rule to links as the first install.
  auto upd = Update("linked", agents(), skills(), teams());
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_FALSE(Exists(agents() / "linked/a/SOUL.md"));
}

// A team installed before the hub recorded what it wrote: a template or
// knowledge file that differs from the repository's counts as the user's
// and is kept (and named); one that matches, or is missing, is the hub's.
TEST_F(HubTest, FilesWithoutARecordCountAsTheUsers) {
  Write("repos/o/old/agents/TEAM.md", "template v1");
  Write("repos/o/old/knowledge/k.md", "k v1");
  Write("repos/o/old/knowledge/same.md", "same");
  Commit("o/old");
  GitBase base(repos());
  ASSERT_TRUE(Install("o/old", agents(), skills(), teams()));
  ASSERT_TRUE(Exists(teams() / "old/installed.json"));
  fs::remove(teams() / "old/installed.json");

  Write("repos/o/old/agents/TEAM.md", "template v2");
  Write("repos/o/old/knowledge/k.md", "k v2");
  Write("repos/o/old/knowledge/new.md", "new");
  Commit("o/old");
  // The second round repeats the update without new commits. It would differ if the first one had
  // recorded the kept files as the hub's own.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> kept;
    ASSERT_TRUE(Update("old", agents(), skills(), teams(), &kept));
    EXPECT_EQ(kept, (std::vector<std::string>{"agents/TEAM.md", "knowledge/k.md"}));
    EXPECT_EQ(readOr(agents() / "old/TEAM.md"), "template v1");
    EXPECT_EQ(readOr(agents() / "old/knowledge/k.md"), "k v1");
    EXPECT_EQ(readOr(agents() / "old/knowledge/same.md"), "same");
    EXPECT_EQ(readOr(agents() / "old/knowledge/new.md"), "new");
  }
  // Once the user's file matches the repository's, later updates follow it.
  Write("agents/old/knowledge/k.md", "k v2");
  std::vector<std::string> kept;
  ASSERT_TRUE(Update("old", agents(), skills(), teams(), &kept));
  EXPECT_EQ(kept, (std::vector<std::string>{"agents/TEAM.md"}));
  Write("repos/o/old/knowledge/k.md", "k v3");
  Commit("o/old");
  // The vector still holds the result of the previous call, so the single entry expected next
  // shows that Update replaces its content instead of appending.
  ASSERT_TRUE(Update("old", agents(), skills(), teams(), &kept));
  EXPECT_EQ(kept, (std::vector<std::string>{"agents/TEAM.md"}));
  EXPECT_EQ(readOr(agents() / "old/knowledge/k.md"), "k v3");
}

TEST_F(HubTest, CloneFailureInstallsNothing) {
  GitBase base(repos());
  auto team = Install("owner/missing", agents(), skills(), teams());
  ASSERT_FALSE(team);
  // 128 is git's exit status for a fatal error. Nothing may be written to the data directories
  // until the clone has succeeded.
  EXPECT_EQ(team.error().message(), "git clone: exit status 128");
  EXPECT_FALSE(Exists(teams()));
  EXPECT_FALSE(Exists(agents()));

  // A reference is only ever passed as the URL, never as an option.
  auto marker = root().path() / "pwned";
  auto opt = Install("http--upload-pack=touch " + marker.string(), agents(), skills(), teams());
  EXPECT_FALSE(opt);
  EXPECT_FALSE(Exists(marker));
}

TEST_F(HubTest, UpdateFailures) {
  auto missing = Update("ghost", agents(), skills(), teams());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "团队 ghost 不存在");
  // A name that would climb out of the teams directory gets the same answer as an unknown team.
  auto unsafe = Update("..", agents(), skills(), teams());
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), "团队 .. 不存在");

  Write("repos/o/t/agents/a/AGENT.md", "a");
  Write("repos/o/t/agents/b/AGENT.md", "b");
  Commit("o/t");
  GitBase base(repos());
  ASSERT_TRUE(Install("o/t", agents(), skills(), teams()));
  auto before = ReadFile(teams() / "t" / "team.yaml").value();

  // An installed agent file that cannot be replaced stops the update.
  fs::remove(agents() / "t/b/AGENT.md");
  // A directory in place of the file makes the write for agent b fail. Agent a is handled first,
  // so its new text stays, but the record is not rewritten.
  ASSERT_TRUE(MakeDirs(agents() / "t/b/AGENT.md"));
  Write("repos/o/t/agents/a/AGENT.md", "a2");
  Commit("o/t");
  auto upd = Update("t", agents(), skills(), teams());
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().message().starts_with("更新 agent b 失败: ")) << upd.error().message();
  EXPECT_EQ(readOr(agents() / "t/a/AGENT.md"), "a2") << "earlier agents stay updated";
  EXPECT_EQ(ReadFile(teams() / "t" / "team.yaml").value(), before);

  // The recorded URL no longer clones.
  fs::remove_all(repos() / "o/t");
  // The blocking directory is still in place, so an error from git shows that cloning comes before
  // any agent is touched.
  auto gone = Update("t", agents(), skills(), teams());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("git clone: ")) << gone.error().message();
}

TEST_F(HubTest, TemporaryDirectoriesAreRemoved) {
  test::ScratchDir tmp;
  const char* old = std::getenv("TMPDIR");
  // Copied before the variable changes, as the pointer may not survive setenv. Afterwards old
  // serves only to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  Write("repos/o/t/agents/a/AGENT.md", "a");
  Commit("o/t");
  {
    GitBase base(repos());
    // EXPECT is used up to the restore below, because a failed ASSERT would leave the test with
    // TMPDIR still changed.
    EXPECT_TRUE(Install("o/t", agents(), skills(), teams()));
    EXPECT_TRUE(Update("t", agents(), skills(), teams()));
    // A failed clone has to clean up its temporary directory as well.
    EXPECT_FALSE(Install("o/none", agents(), skills(), teams()));
  }
  auto archive = root().path() / "z.zip";
  MakeZip(archive, {{"agents/a/AGENT.md", "a"}});
  EXPECT_TRUE(InstallZIP(archive, agents(), skills(), teams()));
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(ListDir(tmp.path()).value().empty());
}

}  // namespace
}  // namespace orv::hub
