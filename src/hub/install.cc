#include "hub/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/nfc.h"
#include "base/safe_name.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/yaml.h"
#include "hub/installed_files.h"

namespace orv::hub {
namespace {

std::string localTime(const char* format) {
  // strftime returns 0 when the result does not fit in the buffer, so a format that expands past
  // 63 characters gives an empty string. localtime_r fills the local tm and so shares no static
  // buffer with other threads.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The canonical form of a directory (or the path itself when it cannot be
// resolved), used as the root for containment checks.
fs::path treeRoot(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  // Both fallbacks return a usable path instead of an error: the path as given when it cannot be
  // made absolute, the absolute one when links cannot be resolved.
  if (ec) return dir;
  fs::path root = fs::weakly_canonical(abs, ec);
  return ec ? abs : root;
}

// True when `p`, with its symbolic links resolved, lies inside `root`
// (a canonical path) or is `root` itself.
bool resolvesInside(const fs::path& p, const fs::path& root) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return false;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) return false;
  // Compares whole path elements, not text. With root /tmp/a, the path /tmp/ab/x fails at "a"
  // against "ab", although a string prefix test would accept it; /tmp/a/x uses up the root's
  // elements and passes.
  auto r = root.begin();
  auto q = resolved.begin();
  for (; r != root.end(); ++r, ++q) {
    // Running out of elements in `resolved` first means it is a parent of the root, which is
    // outside.
    if (q == resolved.end() || *q != *r) {
      // A trailing empty element ("dir/") of the root matches anything.
      if (r->empty() && std::next(r) == root.end()) return true;
      return false;
    }
  }
  return true;
}

Error errnoError(const char* op, const fs::path& p, int err) {
  return Error(Sprintf("%s %s: %s", op, p.c_str(), std::strerror(err)));
}

bool isSymlink(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Copies one regular file to `to` (a 0644 file replacing any old one) in
// blocks; anything but a regular file fails.
Status copyFile(const fs::path& from, const fs::path& to) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(errnoError("open", from, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Sprintf("read %s: not a regular file", from.c_str()));
  }
  Status written = WriteFileFrom(to, fd);
  ::close(fd);
  return written;
}

// CopyDir with the containment root of the whole tree being copied.
Status copyTree(const fs::path& src, const fs::path& dst, const fs::path& root) {
  if (!Exists(src)) return {};
  if (!resolvesInside(src, root)) return {};
  ORV_TRY(MakeDirs(dst));
  auto entries = ORV_TRY(ListDir(src));
  for (const auto& entry : entries) {
    fs::path from = src / entry.name;
    fs::path to = dst / entry.name;
    if (entry.is_dir) {
      ORV_TRY(copyTree(from, to, root));
      continue;
    }
    // A link is followed only while it stays inside the tree.
    if (isSymlink(from) && !resolvesInside(from, root)) continue;
    ORV_TRY(MakeDirs(to.parent_path()));
    ORV_TRY(copyFile(from, to));
  }
  return {};
}

// The names of the real sub-directories of `dir`, in name order.
std::vector<std::string> subDirs(const fs::path& dir) {
  std::vector<std::string> out;
  auto entries = ListDir(dir);
  // An unreadable directory looks the same as one without sub-directories.
  if (!entries) return out;
  for (const auto& e : *entries)
    if (e.is_dir) out.push_back(e.name);
  return out;
}

// A folder of the source that may be used: present and not a link that
// leaves the source.
bool hasFolder(const fs::path& dir, const fs::path& root) {
  return Exists(dir) && resolvesInside(dir, root);
}

std::string signalName(int sig) {
  // The system's text is lowercased to fit inside an error message; with glibc, signal 9 turns
  // from "Killed" into "killed".
  const char* s = ::strsignal(sig);
  return ToLowerAscii(s != nullptr ? s : Sprintf("signal %d", sig));
}

// Clones `url` into the existing empty directory `dir`. Git's output goes to
// the server's standard error as it comes, so a long clone shows its progress.
Status gitClone(const std::string& url, const fs::path& dir) {
  SpawnOptions opts;
  opts.argv = {"git", "clone", "--depth=1", "--", url, dir.string()};
  // Never wait for a password prompt on a terminal.
  opts.extra_env = {"GIT_TERMINAL_PROMPT=0"};
  // Within the per-child budget of lines (progress lines end in CR).
  LogLimit budget;
  bool lineStart = true, dropping = false;
  opts.on_output = [&](std::string_view piece) {
    std::string out;
    for (size_t i = 0; i < piece.size();) {
      size_t end = piece.find_first_of("\r\n", i);
      size_t stop = end == std::string_view::npos ? piece.size() : end + 1;
      if (lineStart) {
        auto verdict = budget.Take(LogLimit::Clock::now());
        dropping = !verdict.log;
        if (verdict.dropped > 0) out += DroppedLinesText(verdict.dropped) + "\n";
      }
      if (!dropping) out.append(piece.substr(i, stop - i));
      lineStart = end != std::string_view::npos;
      i = stop;
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  };
  auto res = Spawn(opts);
  if (uint64_t dropped = budget.TakeDropped(); dropped > 0)
    std::fprintf(stderr, "%s\n", DroppedLinesText(dropped).c_str());
  if (!res) return Wrapf("git clone", std::move(res).error());
  if (res->term_signal != 0)
    return Wrapf("git clone", Error("signal: " + signalName(res->term_signal)));
  if (res->exit_code != 0)
    return Wrapf("git clone", Error(Sprintf("exit status %d", res->exit_code)));
  return {};
}

// Places the files below `src` into `dst` through the record (see
// InstalledFiles::Place), keyed "<key>/<relative path>", in name order;
// links that leave the tree are skipped.
Status placeTree(InstalledFiles& record, const fs::path& src, const fs::path& dst,
                 const std::string& key, const fs::path& root, std::vector<std::string>& kept) {
  if (!Exists(src) || !resolvesInside(src, root)) return {};
  ORV_TRY(MakeDirs(dst));
  auto entries = ORV_TRY(ListDir(src));
  for (const auto& entry : entries) {
    fs::path from = src / entry.name;
    std::string k = key + "/" + entry.name;
    if (entry.is_dir) {
      ORV_TRY(placeTree(record, from, dst / entry.name, k, root, kept));
      continue;
    }
    if (isSymlink(from) && !resolvesInside(from, root)) continue;
    ORV_TRY(record.Place(from, dst / entry.name, k, kept));
  }
  return {};
}

// The knowledge folder of the source into the team's; a file the user
// edited since the hub wrote it is kept (and named in `kept`). A failure
// is logged and ends nothing: the knowledge already placed stays.
void placeKnowledge(InstalledFiles& record, const fs::path& src, const fs::path& teamAgents,
                    const fs::path& root, std::vector<std::string>& kept) {
  Status st = MakeDirs(teamAgents / "knowledge");
  if (st && hasFolder(src / "knowledge", root))
    st = placeTree(record, src / "knowledge", teamAgents / "knowledge", "knowledge", root, kept);
  if (!st) Logf("[hub] 知识库复制失败: %s", st.error().message().c_str());
}

// The record of the files the hub wrote serves later updates only: a
// failed save is logged.
void saveRecord(const InstalledFiles& record) {
  if (auto st = record.Save(); !st)
    Logf("[hub] installed.json 写入失败: %s", st.error().message().c_str());
}

Result<Team> installFromDir(const fs::path& src, const std::string& name, const std::string& url,
                            const fs::path& agentsDir, const fs::path& skillsDir,
                            const fs::path& teamsDir, std::vector<std::string>& kept) {
  fs::path root = treeRoot(src);
  InstalledFiles record = InstalledFiles::Load(teamsDir / name);
  Team t;
  if (hasFolder(src / "agents", root)) {
    if (copyTree(src / "agents", agentsDir / name, root)) t.Agents = subDirs(src / "agents");
    // The project template as written, so that an update can tell whether
    // the user has edited it since.
    if (auto tmpl = ReadFile(agentsDir / name / "TEAM.md")) record.Record("agents/TEAM.md", *tmpl);
  }
  if (hasFolder(src / "skills", root)) {
    if (copyTree(src / "skills", skillsDir / name, root)) t.Skills = subDirs(src / "skills");
  }
  placeKnowledge(record, src, agentsDir / name, root, kept);

  Team meta = readTeamMeta(src, name);
  t.Name = meta.Name;
  t.Description = meta.Description;
  t.Author = meta.Author;
  t.RepoURL = url;
  t.InstalledAt = localTime("%Y-%m-%d");
  // Without team.yaml the team is not installed for the listing and the rooms.
  ORV_TRY(MakeDirs(teamsDir / name));
  ORV_TRY(t.Save(teamsDir / name / "team.yaml"));
  saveRecord(record);
  return t;
}

// Updates one installed agent from the repository's copy, leaving its
// "memory" directory and files the repository lacks in place.
Status updateAgentDir(const fs::path& src, const fs::path& dst, const fs::path& root) {
  ORV_TRY(MakeDirs(dst));
  auto entries = ORV_TRY(ListDir(src));
  for (const auto& entry : entries) {
    fs::path from = src / entry.name;
    if (entry.is_dir) {
      if (entry.name == "memory") continue;
      ORV_TRY(copyTree(from, dst / entry.name, root));
      continue;
    }
    if (isSymlink(from) && !resolvesInside(from, root)) continue;
    ORV_TRY(copyFile(from, dst / entry.name));
  }
  return {};
}

// Joins a ZIP entry name to the destination; nothing for an absolute name or
// one with a ".." element.
std::optional<fs::path> joinEntry(const fs::path& dst, std::string_view name) {
  if (name.starts_with("/")) return std::nullopt;
  fs::path out = dst;
  for (std::string_view element : Split(name, "/")) {
    // Refused even where the result would stay below `dst`, as in "a/../b"; nothing is normalised.
    if (element == "..") return std::nullopt;
    // Doubled and trailing slashes give empty elements: "a//./b/" becomes dst/a/b. A name made
    // only of such elements yields `dst` itself.
    if (element.empty() || element == ".") continue;
    out /= std::string(element);
  }
  return out;
}

std::string zipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  // The text belongs to `ze`, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// The defaults describe a plain file and hold for an entry whose attributes cannot be read or come
// from another system.
struct EntryMode {
  bool is_dir = false;
  mode_t perm = 0644;
};

// Directory flag and permission bits of an entry. Unix archives carry the
// mode in the upper half of the external attributes; DOS ones only a
// read-only flag. Set-id and sticky bits are never kept.
EntryMode entryMode(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryMode m;
  m.is_dir = name.ends_with("/");
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return m;
  if (opsys == ZIP_OPSYS_UNIX) {
    // For example, attributes 0x81ED0000 shift down to 0x81ED, octal 0100755: a regular file with
    // permissions 0755.
    mode_t mode = static_cast<mode_t>(attr >> 16);
    if (S_ISDIR(mode)) m.is_dir = true;
    // An entry with no permission bits keeps 0644; taking the zero over would create a file nobody
    // could open normally.
    if ((mode & 0777) != 0) m.perm = mode & 0777;
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    if ((attr & 0x10) != 0) m.is_dir = true;
    // The process umask narrows this when the file is created: 0666 under umask 022 gives 0644.
    m.perm = (attr & 0x01) != 0 ? 0444 : 0666;
  }
  return m;
}

// Used for the declared size and for the bytes really read, so both checks report the same text
// and code.
Error entryTooLarge(const std::string& name, uint64_t limit) {
  return Error(Sprintf("entry %s is larger than %llu bytes", Quote(name).c_str(),
                       static_cast<unsigned long long>(limit)),
               ErrorCode::kTooLarge);
}

Error archiveTooLarge(uint64_t limit) {
  return Error(
      Sprintf("archive expands to more than %llu bytes", static_cast<unsigned long long>(limit)),
      ErrorCode::kTooLarge);
}

// What an extraction may still write.
struct Budget {
  // A reference, so the limits must outlive the budget; in ExtractZIP they are the caller's
  // argument.
  const ZipLimits& limits;
  // Carried from entry to entry, unlike the count for one entry, which starts at zero in each
  // extractFile call.
  uint64_t left;  // bytes of the whole archive
};

// Writes one file entry to `target`, counting its bytes against the budget.
Status extractFile(zip_t* za, zip_uint64_t index, const std::string& name, const fs::path& target,
                   mode_t perm, Budget& budget) {
  // An archive need not list its directories, so the parent is made here.
  ORV_TRY(MakeDirs(target.parent_path()));
  // O_NOFOLLOW makes the open fail when the last element of the target is a symbolic link. `perm`
  // applies only to a file created here; an existing one keeps its mode.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return Fail(errnoError("open", target, errno));
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) {
    std::string text = zip_strerror(za);
    ::close(fd);
    return Fail(Sprintf("open %s: %s", Quote(name).c_str(), text.c_str()));
  }
  Status st;
  uint64_t written = 0;
  char buf[4096];
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) {
      st = Fail(Sprintf("read %s: %s", Quote(name).c_str(), zip_file_strerror(zf)));
      break;
    }
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    // Tested before the block is written, so the file never grows past the limit. With a limit of
    // 10000 and full blocks, the third brings the count to 12288 and stops with 8192 bytes on
    // disk. An entry of exactly the limit passes.
    if (written > budget.limits.entry_bytes) {
      st = Fail(entryTooLarge(name, budget.limits.entry_bytes));
      break;
    }
    // Compared before the subtraction, because `left` is unsigned and would wrap round to a huge
    // budget.
    if (static_cast<uint64_t>(n) > budget.left) {
      st = Fail(archiveTooLarge(budget.limits.total_bytes));
      break;
    }
    budget.left -= static_cast<uint64_t>(n);
    size_t done = 0;
    // write may take fewer bytes than asked, or be interrupted by a signal before taking any; the
    // loop goes on from `done`.
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        st = Fail(errnoError("write", target, errno));
        break;
      }
      done += static_cast<size_t>(w);
    }
    // The break in the write loop leaves only that loop; this one ends the reading.
    if (!st) break;
  }
  zip_fclose(zf);
  // close can be the first call to report a failed write. An earlier error is kept, since it is
  // nearer the cause.
  if (::close(fd) != 0 && st) st = Fail(errnoError("close", target, errno));
  return st;
}

}  // namespace

std::string cloneURL(std::string_view repo) {
  if (repo.starts_with("http") || repo.starts_with("git@")) return std::string(repo);
  const char* base = std::getenv(kGitBaseURLEnv);
  // A variable that is set but empty counts as unset.
  std::string url = (base != nullptr && *base != '\0') ? base : kDefaultGitBaseURL;
  // Nothing is put between the two, so a base from the environment must end with its own slash.
  url += repo;
  return url;
}

Result<std::string> extractRepoName(std::string_view url) {
  std::string_view name = url;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  if (!IsSafeName(name))
    return Fail(Sprintf("invalid team name %s", Quote(name).c_str()), ErrorCode::kInvalid);
  return ToNFC(name);
}

Result<std::string> zipInstallName(const fs::path& archive) {
  std::string_view name = archive.native();
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  for (std::string_view suffix : {".zip", "-main", "-master"})
    if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  if (!IsSafeName(name))
    return Fail(Sprintf("invalid team name %s", Quote(name).c_str()), ErrorCode::kInvalid);
  return ToNFC(name);
}

Team readTeamMeta(const fs::path& src, std::string_view fallback) {
  Team t;
  fs::path file = src / "TEAM.md";
  // Starts as a failure and stays one when TEAM.md resolves outside the source, so a linked file
  // elsewhere is never read.
  Result<std::string> text = Fail("TEAM.md leaves the source");
  if (resolvesInside(file, treeRoot(src))) text = ReadDefinitionFile(file);
  if (text && text->starts_with("---")) {
    auto parts = SplitAtMarkers(*text);
    // The mapping is the middle one of three parts; with any other count the fields stay empty for
    // the fallbacks below.
    if (parts.size() == 3) {
      if (auto node = ParseYamlMapping(parts[1])) {
        // Each key is read on its own: a bad value leaves only its field empty.
        (void)YamlString(*node, "name", t.Name);
        (void)YamlString(*node, "description", t.Description);
        (void)YamlString(*node, "author", t.Author);
      }
    }
  }
  if (t.Name.empty()) t.Name = std::string(fallback);
  // The default needs a TEAM.md that was read; without one the description stays empty.
  if (text && t.Description.empty()) t.Description = "团队描述";
  return t;
}

Status CopyDir(const fs::path& src, const fs::path& dst) {
  return copyTree(src, dst, treeRoot(src));
}

Status ExtractZIP(const fs::path& archive, const fs::path& dst, const ZipLimits& limits) {
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr)
    return Fail(Sprintf("open %s: %s", archive.c_str(), zipErrorText(code).c_str()));
  struct Closer {
    zip_t* za;
    ~Closer() { zip_discard(za); }
  } closer{za};

  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count > 0 && static_cast<uint64_t>(count) > limits.entries)
    return Fail(Sprintf("archive has %lld entries, more than %llu", static_cast<long long>(count),
                        static_cast<unsigned long long>(limits.entries)),
                ErrorCode::kTooLarge);
  // The sizes the archive declares, checked before anything is written.
  uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &zs) != 0 ||
        (zs.valid & ZIP_STAT_SIZE) == 0)
      continue;
    std::string name = (zs.valid & ZIP_STAT_NAME) != 0 && zs.name != nullptr ? zs.name : "";
    if (zs.size > limits.entry_bytes) return Fail(entryTooLarge(name, limits.entry_bytes));
    declared += zs.size;
    if (declared > limits.total_bytes) return Fail(archiveTooLarge(limits.total_bytes));
  }

  Budget budget{limits, limits.total_bytes};
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return Fail(zip_strerror(za));
    std::string name = raw;
    auto target = joinEntry(dst, name);
    if (!target)
      return Fail(Sprintf("illegal file path in archive: %s", Quote(name).c_str()),
                  ErrorCode::kInvalid);
    EntryMode mode = entryMode(za, index, name);
    if (mode.is_dir) {
      ORV_TRY(MakeDirs(*target));
      continue;
    }
    ORV_TRY(extractFile(za, index, name, *target, mode.perm, budget));
  }
  return {};
}

Result<Team> Install(std::string_view repo, const fs::path& agentsDir, const fs::path& skillsDir,
                     const fs::path& teamsDir, std::vector<std::string>* kept) {
  std::string url = cloneURL(repo);
  std::string name = ORV_TRY(extractRepoName(url));
  auto tmp = TempDir::Create("orvanta-hub-");
  if (!tmp) return Fail(std::move(tmp).error());
  ORV_TRY(gitClone(url, tmp->path()));
  std::vector<std::string> keptHere;
  auto t = installFromDir(tmp->path(), name, url, agentsDir, skillsDir, teamsDir, keptHere);
  if (kept != nullptr) *kept = std::move(keptHere);
  return t;
}

Result<Team> InstallZIP(const fs::path& archive, const fs::path& agentsDir,
                        const fs::path& skillsDir, const fs::path& teamsDir,
                        const ZipLimits& limits, std::vector<std::string>* kept) {
  std::string name = ORV_TRY(zipInstallName(archive));
  auto tmp = TempDir::Create("orvanta-hub-");
  if (!tmp) return Fail(std::move(tmp).error());
  ORV_TRY_CTX(ExtractZIP(archive, tmp->path(), limits), "extract zip");
  fs::path src = tmp->path();
  auto entries = ListDir(src);
  if (entries && entries->size() == 1 && (*entries)[0].is_dir) src /= (*entries)[0].name;
  std::vector<std::string> keptHere;
  auto t = installFromDir(src, name, "", agentsDir, skillsDir, teamsDir, keptHere);
  if (kept != nullptr) *kept = std::move(keptHere);
  return t;
}

namespace {

// The files below `from` whose copy below `to` exists with another text,
// as "<prefix>/<relative path>".
void collectChanged(const fs::path& from, const fs::path& to, const std::string& prefix,
                    std::vector<std::string>& out) {
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    fs::path rel = it->path().lexically_relative(from);
    fs::path installed = to / rel;
    if (!fs::is_regular_file(installed, ec)) continue;
    auto mine = ReadFile(installed);
    auto theirs = ReadFile(it->path());
    if (mine && theirs && *mine != *theirs) out.push_back(prefix + "/" + rel.generic_string());
  }
}

}  // namespace

Result<std::vector<std::string>> ChangedByZIP(const fs::path& archive, const fs::path& agentsDir,
                                              const fs::path& skillsDir, const fs::path& teamsDir,
                                              const ZipLimits& limits) {
  std::string name = ORV_TRY(zipInstallName(archive));
  std::vector<std::string> out;
  if (!Exists(teamsDir / name / "team.yaml")) return out;
  auto tmp = TempDir::Create("orvanta-hub-");
  if (!tmp) return Fail(std::move(tmp).error());
  ORV_TRY_CTX(ExtractZIP(archive, tmp->path(), limits), "extract zip");
  fs::path src = tmp->path();
  auto entries = ListDir(src);
  if (entries && entries->size() == 1 && (*entries)[0].is_dir) src /= (*entries)[0].name;
  collectChanged(src / "agents", agentsDir / name, "agents", out);
  collectChanged(src / "skills", skillsDir / name, "skills", out);
  std::sort(out.begin(), out.end());
  return out;
}

Result<Team> Update(std::string_view name, const fs::path& agentsDir, const fs::path& skillsDir,
                    const fs::path& teamsDir, std::vector<std::string>* kept) {
  std::string team(name);
  Result<std::string> text = Fail("unsafe team name");
  if (IsSafeName(team)) text = ReadDefinitionFile(teamsDir / team / "team.yaml");
  if (!text) return Fail(Sprintf("团队 %s 不存在", team.c_str()), ErrorCode::kNotFound);
  Team recorded = ParseTeamYaml(*text);
  if (recorded.RepoURL.empty())
    return Fail(Sprintf("团队 %s 没有 repo_url，无法更新（可能是 ZIP 安装的）", team.c_str()),
                ErrorCode::kInvalid);

  auto tmp = TempDir::Create("orvanta-update-");
  if (!tmp) return Fail(std::move(tmp).error());
  ORV_TRY(gitClone(recorded.RepoURL, tmp->path()));
  const fs::path& clone = tmp->path();
  fs::path root = treeRoot(clone);

  Team t;
  if (hasFolder(clone / "agents", root)) {
    for (const auto& agent : subDirs(clone / "agents")) {
      t.Agents.push_back(agent);
      auto st = updateAgentDir(clone / "agents" / agent, agentsDir / team / agent, root);
      if (!st) return Wrapf(Sprintf("更新 agent %s 失败", agent.c_str()), std::move(st).error());
    }
  }
  // The project template and the knowledge, each file unless the user
  // edited it since it was installed.
  InstalledFiles record = InstalledFiles::Load(teamsDir / team);
  std::vector<std::string> keptHere;
  fs::path tmpl = clone / "agents" / "TEAM.md";
  if (hasFolder(clone / "agents", root) && Exists(tmpl) && resolvesInside(tmpl, root))
    if (auto st = record.Place(tmpl, agentsDir / team / "TEAM.md", "agents/TEAM.md", keptHere); !st)
      Logf("[hub] TEAM.md 更新失败: %s", st.error().message().c_str());
  placeKnowledge(record, clone, agentsDir / team, root, keptHere);
  saveRecord(record);
  if (kept != nullptr) *kept = std::move(keptHere);
  if (hasFolder(clone / "skills", root)) {
    t.Skills = subDirs(clone / "skills");
    if (auto st = copyTree(clone / "skills", skillsDir / team, root); !st)
      Logf("[hub] 技能更新失败: %s", st.error().message().c_str());
  }

  Team meta = readTeamMeta(clone, team);
  t.Name = meta.Name;
  t.Description = meta.Description;
  t.Author = meta.Author;
  t.RepoURL = recorded.RepoURL;
  t.InstalledAt = recorded.InstalledAt;
  t.UpdatedAt = localTime("%Y-%m-%d %H:%M:%S");
  ORV_TRY(t.Save(teamsDir / team / "team.yaml"));
  return t;
}

}  // namespace orv::hub
