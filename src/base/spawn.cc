/*
 * Runs child processes started by StartChild, either to their end with the output collected
 * (Spawn) or handed to the caller with three pipes (StartPiped). Spawn polls the output pipe and a
 * wake pipe, which the cancel callback writes to, until end of file, deadline or cancellation, and
 * then reaps the child. For a piped child the caller drives the rest, with SignalGroup to end the
 * group and WaitChildFor to reap it. Both ways of reaping report the pid to ForgetChild.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/children.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"

namespace orv {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Closes a file descriptor once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Wakes the wait loop when the context is cancelled. The cancel callback may
// still run after it was removed, so it owns a share of this and checks that
// the pipe is still open.
struct Waker {
  // Keeps wake from writing to a descriptor number that shut has just closed and the process may
  // already have reused.
  Mutex mu;
  int writeFd GUARDED_BY(mu) = -1;

  void wake() {
    MutexLock lock(mu);
    // A full pipe already holds a wake-up.
    if (writeFd >= 0) (void)!::write(writeFd, "x", 1);
  }
  void shut() {
    MutexLock lock(mu);
    if (writeFd >= 0) ::close(writeFd);
    writeFd = -1;
  }
};

// A limit of npos keeps nothing, 0 keeps everything, and other values cap the total: with limit 10
// and 8 bytes held, a piece of 5 adds 2.
void appendLimited(std::string& out, const char* data, size_t n, size_t limit) {
  if (limit == std::string::npos) return;  // handed on, not kept
  if (limit == 0) {
    out.append(data, n);
  } else if (out.size() < limit) {
    out.append(data, std::min(n, limit - out.size()));
  }
}

pid_t waitChild(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  ForgetChild(pid);
  return r;
}

}  // namespace

Result<SpawnResult> Spawn(const SpawnOptions& given) {
  // A confined child writes its temporary files into a directory of its own.
  std::optional<TempDir> tmp;
  const SpawnOptions* confined = nullptr;
  SpawnOptions withTmp;
  if (given.confine && Sandbox().mode != SandboxMode::kOff) {
    auto made = TempDir::Create("orvanta-cmd-");
    if (!made) return Fail(std::move(made).error());
    tmp.emplace(std::move(*made));
    // The caller's options are const, so the extra writable path and TMPDIR go into a copy.
    withTmp = given;
    withTmp.confine->write.push_back(tmp->path());
    withTmp.extra_env.push_back("TMPDIR=" + tmp->path().string());
    confined = &withTmp;
  }
  const SpawnOptions& opts = confined ? *confined : given;

  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Fail("pipe: " + errnoText(errno));
  Fd readEnd(outPipe[0]), writeEnd(outPipe[1]);

  int wakePipe[2];
  // Non-blocking, so that wake cannot stall the cancelling thread while it holds the mutex.
  if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("pipe: " + errnoText(errno));
  Fd wakeRead(wakePipe[0]);
  auto waker = std::make_shared<Waker>();
  {
    MutexLock lock(waker->mu);
    waker->writeFd = wakePipe[1];
  }

  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return Fail("open /dev/null: " + errnoText(errno));
  Fd nullIn(devNull);
  auto started = StartChild(opts, {nullIn.get(), writeEnd.get(), writeEnd.get()});
  // As long as this process held a write end, the loop below could not see end of file.
  writeEnd.reset();  // the child holds the only write end now
  nullIn.reset();
  if (!started) {
    waker->shut();
    return Fail(std::move(started).error());
  }
  const pid_t pid = *started;

  std::unique_ptr<CancelCallback> onCancel;
  // A cancellation that came earlier is still seen by the Cancelled check at the top of the loop.
  if (opts.ctx) onCancel = std::make_unique<CancelCallback>(*opts.ctx, [waker] { waker->wake(); });

  using Clock = std::chrono::steady_clock;
  const bool hasDeadline = opts.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + opts.timeout;

  SpawnResult res;
  char buf[16384];
  const size_t keep = opts.on_output ? std::string::npos : opts.output_limit;
  auto take = [&](ssize_t got) {
    if (opts.on_output) opts.on_output(std::string_view(buf, static_cast<size_t>(got)));
    appendLimited(res.output, buf, static_cast<size_t>(got), keep);
  };
  bool killed = false;
  while (true) {
    if (opts.ctx && opts.ctx->Cancelled()) {
      res.cancelled = true;
      killed = true;
      break;
    }
    int waitMs = -1;
    if (hasDeadline) {
      // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and does not count as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        res.timed_out = true;
        killed = true;
        break;
      }
      // The cap keeps the value within int. It is about 12 days; after a longer wait poll returns
      // 0 and the loop computes the rest anew.
      waitMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd fds[2] = {{readEnd.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      killed = true;  // cannot wait any more: do not leave the group running
      break;
    }
    if (n == 0) continue;  // deadline, checked at the top
    // A hang-up also leads to a read, since data may remain in the pipe after the last writer
    // closed it.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file depends on the writers, not on the child: a descendant that inherited the pipe
      // keeps the loop going after the child has exited.
      if (got <= 0) break;  // every writer is gone
      take(got);
    }
    // A wake-up is handled by the cancel check at the top.
  }

  onCancel.reset();
  waker->shut();

  if (killed) {
    ::kill(-pid, SIGKILL);
    // Keep what the group wrote before it died.
    int flags = ::fcntl(readEnd.get(), F_GETFL);
    // A descendant that left the group may still hold the write end. Non-blocking reads let the
    // drain below stop at an empty pipe instead of waiting for it.
    if (flags >= 0) ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK);
  }
  int status = 0;
  if (waitChild(pid, &status) < 0) return Fail("wait: " + errnoText(errno));
  // Drained after the reap, when the child can write no more, so its last output is already in the
  // pipe.
  if (killed) {
    ssize_t got;
    while ((got = ::read(readEnd.get(), buf, sizeof buf)) > 0) take(got);
  }

  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    res.term_signal = WTERMSIG(status);
  }
  return res;
}

// An early return closes the pipe ends through the Fd destructors. Only the three parent ends are
// released, once nothing can fail any more.
Result<PipedChild> StartPiped(const SpawnOptions& opts) {
  // [0] the child's end, [1] ours; stdin is the other way round.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail("pipe: " + errnoText(errno));
  Fd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail("pipe: " + errnoText(errno));
  Fd outRead(out[0]), outWrite(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return Fail("pipe: " + errnoText(errno));
  Fd errRead(err[0]), errWrite(err[1]);

  const int pid = ORV_TRY(StartChild(opts, {inRead.get(), outWrite.get(), errWrite.get()}));

  PipedChild child;
  child.pid = pid;
  // The two ends of a pipe have separate status flags, so the child's ends stay blocking.
  for (Fd* fd : {&inWrite, &outRead, &errRead}) {
    int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK);
  }
  child.stdin_fd = inWrite.release();
  child.stdout_fd = outRead.release();
  child.stderr_fd = errRead.release();
  return child;
}

// The guard matters because kill with 0 would signal the caller's own group, and the default pid
// of -1 would be negated to process 1.
void SignalGroup(int pid, int sig) {
  if (pid > 0) ::kill(-pid, sig);
}

// With a positive timeout this polls every 10 ms, so it may return slightly after the deadline.
// With 0 waitpid itself blocks, and the deadline check is not reached. After an empty result the
// child is still unreaped and can be waited for again.
std::optional<ChildExit> WaitChildFor(int pid, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, timeout.count() > 0 ? WNOHANG : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ForgetChild(pid);
      return ChildExit{-1, 0};  // not our child any more: nothing to wait for
    }
    if (r == pid) {
      ForgetChild(pid);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ChildExit e;
  if (WIFEXITED(status)) {
    e.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.exit_code = -1;
    e.term_signal = WTERMSIG(status);
  }
  return e;
}

std::string ExitText(const ChildExit& e) {
  if (e.term_signal != 0) {
    const char* name = ::strsignal(e.term_signal);
    return "signal: " + ToLowerAscii(name ? name : std::to_string(e.term_signal));
  }
  return Sprintf("exit status %d", e.exit_code);
}

}  // namespace orv
