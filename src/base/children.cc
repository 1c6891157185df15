#include "base/children.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/mutex.h"
#include "base/sandbox.h"
#include "base/text.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

extern char** environ;

namespace orv {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// `base` (the current environment when absent) with `extra` entries added;
// an extra entry replaces one of the same name.
std::vector<std::string> buildEnv(const std::optional<std::vector<std::string>>& base,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  if (base) {
    env = *base;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& kv : extra) {
    std::string key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (auto& cur : env) {
      if (cur.size() > key.size() && cur.compare(0, key.size(), key) == 0 &&
          cur[key.size()] == '=') {
        cur = kv;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(kv);
  }
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The program execvp would run for `name`, searched on the server's PATH;
// or the errno of the search (EACCES when only unusable files were found).
std::variant<std::string, int> findProgram(const std::string& name) {
  if (name.empty()) return ENOENT;
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  int err = ENOENT;
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return err;
}

// The checks of a working directory before a child is started in it.
Status checkDir(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    return Fail(Sprintf("chdir %s: %s", dir.c_str(), errnoText(errno).c_str()));
  if (!S_ISDIR(st.st_mode))
    return Fail(Sprintf("chdir %s: %s", dir.c_str(), errnoText(ENOTDIR).c_str()));
  if (::access(dir.c_str(), X_OK) != 0)
    return Fail(Sprintf("chdir %s: %s", dir.c_str(), errnoText(errno).c_str()));
  return {};
}

// Moves a descriptor off 0, 1 and 2, so that setting up the child's three
// cannot overwrite it.
int aboveStdio(int fd, std::vector<int>& opened) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved >= 0) opened.push_back(moved);
  return moved;
}

// Everything the forked child needs, ready before the fork: the child only
// makes system calls.
struct Prepared {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr: stay
  int in = -1, out = -1, err = -1;
  int report = -1;  // write end of the error pipe (close-on-exec)
  pid_t parent = 0;
  int maxFd = 0;      // for closing one by one when close_range is missing
  int landlock = -1;  // a ruleset to enter before exec, or -1
  // The first process of new user and PID namespaces: the identity maps
  // that keep its user and group ("<id> <id> 1").
  bool ownNamespace = false;
  char uidMap[32] = {};
  char gidMap[32] = {};
};

// Where the child failed, sent through the error pipe with errno.
enum Stage : int { kSetup = 1, kChdir = 2, kExec = 3, kNamespace = 4, kConfine = 5 };

[[noreturn]] void childFail(const Prepared& p, int stage) {
  int msg[2] = {stage, errno};
  (void)!::write(p.report, msg, sizeof msg);  // the parent sees exit 127 either way
  ::_exit(127);
}

void closeFrom(const Prepared& p, unsigned from, unsigned to) {
  if (from > to) return;
  if (::close_range(from, to, 0) == 0) return;
  unsigned last = std::min<unsigned>(to, static_cast<unsigned>(p.maxFd));
  for (unsigned fd = from; fd <= last; ++fd) ::close(static_cast<int>(fd));
}

#ifdef __SANITIZE_ADDRESS__
void unpoison(void* p, size_t n) { __asan_unpoison_memory_region(p, n); }
#else
void unpoison(void*, size_t) {}
#endif

// Writes `text` to the file at `path`; false on failure, errno set.
bool writeProcFile(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t n = std::strlen(text);
  const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

// Runs in the child between vfork and exec: system calls only.
[[noreturn]] void childMain(const Prepared& p) {
  if (::setpgid(0, 0) != 0) childFail(p, kSetup);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(p, kSetup);
  // (In a PID namespace of its own the parent lies outside: getppid() is 0.)
  if (!p.ownNamespace && ::getppid() != p.parent) ::_exit(127);  // the server is already gone
  if (p.ownNamespace) {
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", p.uidMap) ||
        !writeProcFile("/proc/self/gid_map", p.gidMap))
      childFail(p, kNamespace);
  }
  if (p.landlock >= 0) {
    if (int err = EnterLandlock(p.landlock); err != 0) {
      errno = err;
      childFail(p, kConfine);
    }
  }
  // Handlers of ours must not run here, and a child should not start with
  // the signals a server ignores still ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    bool reset = sa.sa_handler != SIG_DFL;
    if (sa.sa_handler == SIG_IGN)
      reset = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP ||
              sig == SIGQUIT || sig == SIGCHLD;
    if (!reset) continue;
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(sig, &dfl, nullptr);  // cannot fail for a valid signal number
  }
  if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) childFail(p, kSetup);
  // Nothing of ours but the error pipe (closed by exec) beyond the three.
  closeFrom(p, 3, static_cast<unsigned>(p.report) - 1);
  closeFrom(p, static_cast<unsigned>(p.report) + 1, ~0U);
  if (p.dir && ::chdir(p.dir) != 0) childFail(p, kChdir);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  childFail(p, kExec);
}

// The thread that forks every child (see the header for why one thread).
class Forker {
 public:
  static Forker& Get() {
    static Forker f;
    return f;
  }

  // Forks and execs `p`; the child's id, or the stage and errno of the failure.
  struct Outcome {
    pid_t pid = -1;
    int stage = 0;
    int err = 0;
  };
  Outcome Run(Prepared& p) {
    Job job{&p, {}, false};
    MutexLock lock(mu_);
    if (stop_) return {-1, kSetup, ESHUTDOWN};
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        return {-1, kSetup, EAGAIN};
      }
      startReaper();
    }
    jobs_.push_back(&job);
    cv_.NotifyAll();
    cv_.Wait(lock, [&] { return job.done; });
    return job.out;
  }

  ~Forker() {
    {
      MutexLock lock(mu_);
      stop_ = true;
      cv_.NotifyAll();
    }
    if (reaper_.joinable()) {
      (void)!::write(childEnded()[1], "x", 1);  // a full pipe already holds a wake-up
      reaper_.join();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Job {
    Prepared* p;
    Outcome out;
    bool done;
  };

  Forker() = default;

  // The pipe that the SIGCHLD handler writes to; made once.
  static int* childEnded() {
    static int fds[2] = {-1, -1};
    return fds;
  }
  static void onChildEnded(int) {
    const int saved = errno;
    (void)!::write(childEnded()[1], "x", 1);  // a full pipe already holds a wake-up
    errno = saved;
  }

  // Adopted descendants become zombies whenever they end, not only before
  // the next start: a thread of ours waits for SIGCHLD and hands the forking
  // thread a reap (which it does between starts, so that a child it has just
  // started is recorded before the reap can see it). Called under mu_ once.
  void startReaper() REQUIRES(mu_) {
    int* fds = childEnded();
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    try {
      reaper_ = std::thread([this, fd = fds[0]] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        char buf[64];
        while (true) {
          pollfd pfd{fd, POLLIN, 0};
          if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
          while (::read(fd, buf, sizeof buf) > 0) {
          }
          MutexLock lock(mu_);
          if (stop_) return;
          reapWanted_ = true;
          cv_.NotifyAll();
        }
      });
    } catch (const std::system_error&) {
      return;  // reaped before each start only
    }
    struct sigaction sa{};
    sa.sa_handler = &Forker::onChildEnded;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    (void)::sigaction(SIGCHLD, &sa, nullptr);  // cannot fail for SIGCHLD
  }

  void loop() {
    // No handler of ours may run in a child between fork and exec.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    AdoptOrphans();
    while (true) {
      Job* job = nullptr;
      {
        MutexLock lock(mu_);
        cv_.Wait(lock, [&]() REQUIRES(mu_) { return stop_ || reapWanted_ || !jobs_.empty(); });
        const bool reap = std::exchange(reapWanted_, false);
        if (jobs_.empty() && !reap) return;  // stopping, nothing left
        if (!jobs_.empty()) {
          job = jobs_.front();
          jobs_.pop_front();
        }
      }
      ReapAdopted();
      if (!job) continue;
      Outcome out = fork(*job->p);  // no lock held while the child starts
      MutexLock lock(mu_);
      job->out = out;
      job->done = true;
      cv_.NotifyAll();
    }
  }

  static Outcome fork(Prepared& p) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, kSetup, errno};
    if (report[1] < 3) {  // the child's 0, 1 and 2 must not overwrite it
      int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
      int err = errno;
      ::close(report[1]);
      if (moved < 0) {
        ::close(report[0]);
        return {-1, kSetup, err};
      }
      report[1] = moved;
    }
    p.report = report[1];
    p.parent = ::getpid();
    pid_t pid;
    if (p.ownNamespace) {
      // Like vfork (the memory shared, this thread held until exec), but the
      // child is the first process of new user and PID namespaces.
      alignas(16) static char stack[256 * 1024];  // only this thread forks
      // Frames of an earlier child that exec'd never returned: under
      // AddressSanitizer their poisoned shadow would still mark the stack.
      unpoison(stack, sizeof stack);
      pid = ::clone([](void* arg) -> int { childMain(*static_cast<const Prepared*>(arg)); },
                    stack + sizeof stack,
                    CLONE_VM | CLONE_VFORK | CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD, &p);
    } else {
      pid = ::vfork();
      if (pid == 0) childMain(p);
    }
    int forkErr = errno;
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      return {-1, p.ownNamespace ? kNamespace : kSetup, forkErr};
    }
    int msg[2] = {0, 0};
    ssize_t got;
    do {
      got = ::read(report[0], msg, sizeof msg);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof msg)) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return {-1, msg[0], msg[1]};
    }
    ::setpgid(pid, pid);  // already done by the child; harmless
    RecordChild(pid);
    return {pid, 0, 0};
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<Job*> jobs_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  bool reapWanted_ GUARDED_BY(mu_) = false;  // a child ended since the last reap
  std::thread thread_;                       // started on first use, under mu_
  std::thread reaper_;                       // waits for SIGCHLD; started with thread_
};

// False once a child could not be started in namespaces of its own.
std::atomic<bool>& namespacesWork() {
  static std::atomic<bool> works{true};
  return works;
}

}  // namespace

Result<int> StartChild(const SpawnOptions& opts, ChildStdio stdio) {
  if (opts.argv.empty()) return Fail("spawn: empty command", ErrorCode::kInvalid);
  std::string dir = opts.dir.string();
  ORV_TRY(checkDir(dir));
  auto found = findProgram(opts.argv[0]);
  if (auto* err = std::get_if<int>(&found))
    return Fail(Sprintf("exec %s: %s", Quote(opts.argv[0]).c_str(), errnoText(*err).c_str()));

  std::vector<int> moved;
  auto closeMoved = [&] {
    for (int fd : moved) ::close(fd);
  };
  Prepared p;
  p.in = aboveStdio(stdio.in, moved);
  p.out = aboveStdio(stdio.out, moved);
  p.err = aboveStdio(stdio.err, moved);
  if (p.in < 0 || p.out < 0 || p.err < 0) {
    int err = errno;
    closeMoved();
    return Fail("spawn: " + errnoText(err));
  }

  std::string path = std::get<std::string>(found);
  std::vector<std::string> argvStore = opts.argv;
  const SandboxInfo& sandbox = Sandbox();
  const bool confine = opts.confine && sandbox.mode != SandboxMode::kOff;
  int ruleset = -1;
  if (confine && sandbox.kind == SandboxKind::kLandlock) {
    auto made = LandlockRuleset(*opts.confine, sandbox.landlock_abi);
    if (!made) {
      closeMoved();
      return Fail(std::move(made).error());
    }
    ruleset = *made;
    moved.push_back(ruleset);  // closed with the moved descriptors
  } else if (confine && sandbox.kind == SandboxKind::kBubblewrap) {
    argvStore = BubblewrapArgv(sandbox.bwrap, *opts.confine, dir, opts.argv);
    path = sandbox.bwrap;
  }
  std::vector<std::string> envStore = buildEnv(opts.env, opts.extra_env);
  std::vector<char*> argv = cStrings(argvStore);
  std::vector<char*> envp = cStrings(envStore);
  p.path = path.c_str();
  p.argv = argv.data();
  p.envp = envp.data();
  p.dir = dir.empty() ? nullptr : dir.c_str();
  struct rlimit rl{};
  p.maxFd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20))
                : 65536;

  p.landlock = ruleset;
  // bubblewrap makes a PID namespace of its own.
  p.ownNamespace = opts.own_pid_namespace && namespacesWork().load() &&
                   !(confine && sandbox.kind == SandboxKind::kBubblewrap);
  std::snprintf(p.uidMap, sizeof p.uidMap, "%u %u 1", ::getuid(), ::getuid());
  std::snprintf(p.gidMap, sizeof p.gidMap, "%u %u 1", ::getgid(), ::getgid());

  Forker::Outcome o = Forker::Get().Run(p);
  if (o.pid < 0 && o.stage == kNamespace) {
    // No unprivileged namespaces here: the child runs without, which the log
    // says once.
    if (namespacesWork().exchange(false))
      Logf(
          "警告: no PID namespace for commands (%s): a descendant that leaves its process "
          "group may outlive the server",
          errnoText(o.err).c_str());
    p.ownNamespace = false;
    o = Forker::Get().Run(p);
  }
  closeMoved();
  if (o.pid > 0) return o.pid;
  switch (o.stage) {
    case kChdir:
      return Fail(Sprintf("chdir %s: %s", dir.c_str(), errnoText(o.err).c_str()));
    case kExec:
      return Fail(Sprintf("exec %s: %s", Quote(opts.argv[0]).c_str(), errnoText(o.err).c_str()));
    case kConfine:
      return Fail("confine: " + errnoText(o.err));
    default:
      return Fail("spawn: " + errnoText(o.err));
  }
}

}  // namespace orv
