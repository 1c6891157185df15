#include "base/children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <variant>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"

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
  int maxFd = 0;  // for closing one by one when close_range is missing
};

// Where the child failed, sent through the error pipe with errno.
enum Stage : int { kSetup = 1, kChdir = 2, kExec = 3 };

[[noreturn]] void childFail(const Prepared& p, int stage) {
  int msg[2] = {stage, errno};
  (void)!::write(p.report, msg, sizeof msg);
  ::_exit(127);
}

void closeFrom(const Prepared& p, unsigned from, unsigned to) {
  if (from > to) return;
  if (::close_range(from, to, 0) == 0) return;
  unsigned last = std::min<unsigned>(to, static_cast<unsigned>(p.maxFd));
  for (unsigned fd = from; fd <= last; ++fd) ::close(static_cast<int>(fd));
}

// Runs in the child between vfork and exec: system calls only.
[[noreturn]] void childMain(const Prepared& p) {
  if (::setpgid(0, 0) != 0) childFail(p, kSetup);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(p, kSetup);
  if (::getppid() != p.parent) ::_exit(127);  // the server is already gone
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
    (void)::sigaction(sig, &dfl, nullptr);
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
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Job {
    Prepared* p;
    Outcome out;
    bool done;
  };

  Forker() = default;

  void loop() {
    // No handler of ours may run in a child between fork and exec.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    AdoptOrphans();
    while (true) {
      Job* job;
      {
        MutexLock lock(mu_);
        cv_.Wait(lock, [&]() REQUIRES(mu_) { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, nothing left
        job = jobs_.front();
        jobs_.pop_front();
      }
      ReapAdopted();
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
    pid_t pid = ::vfork();
    if (pid == 0) childMain(p);
    int forkErr = errno;
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      return {-1, kSetup, forkErr};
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
  std::thread thread_;  // started on first use, under mu_
};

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

  Forker::Outcome o = Forker::Get().Run(p);
  closeMoved();
  if (o.pid > 0) return o.pid;
  switch (o.stage) {
    case kChdir:
      return Fail(Sprintf("chdir %s: %s", dir.c_str(), errnoText(o.err).c_str()));
    case kExec:
      return Fail(Sprintf("exec %s: %s", Quote(opts.argv[0]).c_str(), errnoText(o.err).c_str()));
    default:
      return Fail("spawn: " + errnoText(o.err));
  }
}

}  // namespace orv
