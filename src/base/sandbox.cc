#include "base/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/text.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

// The parts of the Landlock ABI that the installed headers may be too old
// to name (the kernel's interface is stable; these are its values).
constexpr uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;   // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;
constexpr uint32_t kCreateRulesetVersion = 1U << 0;

// struct landlock_ruleset_attr as of ABI 6; older kernels accept it as long
// as the fields they do not know are zero.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// struct landlock_path_beneath_attr (packed in the kernel's header).
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

int landlockAbi() {
#ifdef SYS_landlock_create_ruleset
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
#else
  return 0;
#endif
}

// Every file-system right the kernel at `abi` knows.
uint64_t fsRights(int abi) {
  uint64_t r = (1ULL << 13) - 1;  // ABI 1: execute … make_sym
  if (abi >= 2) r |= 1ULL << 13;  // refer
  if (abi >= 3) r |= kFsTruncate;
  if (abi >= 5) r |= kFsIoctlDev;
  return r;
}

// The rights a rule on a file (not a folder) may carry.
uint64_t fileRights(int abi) {
  uint64_t r =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE;
  if (abi >= 3) r |= kFsTruncate;
  if (abi >= 5) r |= kFsIoctlDev;
  return r;
}

constexpr uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// The program `name` on PATH, or empty.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

SandboxInfo detect() {
  SandboxInfo s;
  const char* mode = std::getenv("ORVANTA_SANDBOX");
  std::string_view m = mode ? mode : "";
  if (m == "off") {
    s.mode = SandboxMode::kOff;
    s.warning = "ORVANTA_SANDBOX=off: skill commands run unconfined";
    return s;
  }
  if (m == "strict") s.mode = SandboxMode::kStrict;
  const char* sim = std::getenv("ORVANTA_SANDBOX_SIMULATE");
  std::string_view simulate = sim ? sim : "";
  const bool noLandlock = simulate.find("no-landlock") != std::string_view::npos;
  const bool noBwrap = simulate.find("no-bwrap") != std::string_view::npos;
  s.landlock_abi = noLandlock ? 0 : landlockAbi();
  if (s.landlock_abi > 0) {
    s.kind = SandboxKind::kLandlock;
    if (s.mode == SandboxMode::kStrict && s.landlock_abi < 4)
      s.warning = "ORVANTA_SANDBOX=strict: this kernel's Landlock cannot forbid TCP";
    return s;
  }
  s.bwrap = noBwrap ? std::string() : onPath("bwrap");
  if (!s.bwrap.empty()) {
    s.kind = SandboxKind::kBubblewrap;
    return s;
  }
  s.warning = "no Landlock and no bubblewrap: skill commands run unconfined";
  return s;
}

void addPathRule(int ruleset, const fs::path& path, uint64_t rights, int abi) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;  // missing: nothing to allow
  struct stat st{};
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= fileRights(abi);
  PathBeneathAttr attr{rights, fd};
  // A rule that is not added leaves the path out: the ruleset only grants.
  (void)::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0);
  ::close(fd);
}

}  // namespace

const SandboxInfo& Sandbox() {
  static const SandboxInfo info = detect();
  return info;
}

void LogSandbox() {
  const SandboxInfo& s = Sandbox();
  if (!s.warning.empty()) Logf("警告: %s", s.warning.c_str());
  if (s.mode == SandboxMode::kOff) return;
  const char* net = s.mode == SandboxMode::kStrict ? ", no TCP" : "";
  switch (s.kind) {
    case SandboxKind::kLandlock:
      Logf("skill commands confined by Landlock (ABI %d%s)", s.landlock_abi, net);
      break;
    case SandboxKind::kBubblewrap:
      Logf("skill commands confined by bubblewrap (%s%s)", s.bwrap.c_str(), net);
      break;
    case SandboxKind::kNone:
      break;
  }
}

std::vector<fs::path> SystemReadPaths() {
  return {"/usr",      "/bin",      "/sbin",       "/lib",         "/lib32",
          "/lib64",    "/libx32",   "/etc",        "/opt",         "/proc",
          "/dev/null", "/dev/zero", "/dev/random", "/dev/urandom", "/dev/tty"};
}

Result<int> LandlockRuleset(const Confinement& c, int abi) {
#ifdef SYS_landlock_create_ruleset
  RulesetAttr attr{};
  attr.handled_access_fs = fsRights(abi);
  if (c.deny_tcp && abi >= 4) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  if (abi >= 6) attr.scoped = kScopeAbstractUnix | kScopeSignal;
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return Fail(std::string("landlock: ") + std::strerror(errno));
  const int ruleset = static_cast<int>(fd);
  for (const auto& p : c.read) addPathRule(ruleset, p, kReadRights, abi);
  // Writing to the null device and the terminal is harmless.
  for (const char* dev : {"/dev/null", "/dev/tty", "/dev/zero"})
    addPathRule(ruleset, dev, fileRights(abi) & ~LANDLOCK_ACCESS_FS_EXECUTE, abi);
  for (const auto& p : c.write) addPathRule(ruleset, p, fsRights(abi), abi);
  // No port rule: with deny_tcp every TCP connect and bind fails.
  return ruleset;
#else
  // Unused without Landlock in the build.
  (void)c;
  (void)abi;
  return Fail("landlock: not supported by this build");
#endif
}

int EnterLandlock(int ruleset) {
#ifdef SYS_landlock_restrict_self
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return errno;
  return 0;
#else
  (void)ruleset;  // unused without Landlock in the build
  return ENOSYS;
#endif
}

std::vector<std::string> BubblewrapArgv(const std::string& bwrap, const Confinement& c,
                                        const fs::path& dir, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {
      bwrap, "--die-with-parent", "--unshare-pid", "--unshare-ipc", "--proc", "/proc", "--dev",
      "/dev"};
  auto exists = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
  };
  for (const auto& p : c.read) {
    if (p == "/proc" || p.string().starts_with("/dev/") || !exists(p)) continue;
    out.insert(out.end(), {"--ro-bind", p.string(), p.string()});
  }
  for (const auto& p : c.write)
    if (exists(p)) out.insert(out.end(), {"--bind", p.string(), p.string()});
  // What is not bound above lives on bubblewrap's own root: read-only too.
  out.insert(out.end(), {"--remount-ro", "/"});
  if (c.deny_tcp) out.push_back("--unshare-net");
  std::error_code ec;
  if (!dir.empty()) out.insert(out.end(), {"--chdir", fs::absolute(dir, ec).string()});
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace orv
