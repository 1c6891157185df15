/*
 * Runs an MCP server as a child process and speaks JSON-RPC over its pipes. One I/O thread,
 * ioLoop, does all reading and writing after Start: callers append lines to outbox_ under mu_ and
 * wake its poll through a pipe, and a Request then waits in pending_ until handleLine delivers the
 * answer with its id. When the server ends, the loop reaps it and finish marks the connection dead
 * and releases the waiting requests. Close and Abort only set flags and send signals, then join
 * the thread, which closes the server's pipes itself.
 */
#include "mcp/stdio_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/log_limit.h"
#include "base/spawn.h"
#include "base/text.h"
#include "mcp/http_connection.h"  // ExpandEnv

namespace orv::mcp {

namespace {

// A JSON-RPC line may be long (a big tool result); stderr lines are only logged.
constexpr size_t kMaxMessageLine = 16 << 20;
constexpr size_t kMaxStderrLine = 64 << 10;
// Junk lines on stdout logged per connection; the rest are counted only.
constexpr int kMaxJunkLogged = 20;
// Closing: the server has this long to end after its stdin closed, then
// this long after SIGTERM; SIGKILL then ends it at once.
constexpr auto kCloseGrace = std::chrono::milliseconds(1000);
// The waits in stop() add up to 1000 + 600 + 400 ms, which is two seconds; a change to one changes
// that total.
constexpr auto kTermGrace = std::chrono::milliseconds(600);
constexpr auto kKillWait = std::chrono::milliseconds(400);

// The -1 makes a second call do nothing and is also how ioLoop knows that a stream is closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes to a pipe whose reader may be gone: SIGPIPE is blocked for this
// thread while writing and a pending one is consumed afterwards.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, data, n);
  // Saved because the sigtimedwait loop ends by setting errno to EAGAIN, which ioLoop would take
  // for a pipe that is merely full, missing that the reader is gone.
  int err = errno;
  // Only EPIPE raises the signal. It must be consumed before the old mask returns, or it would be
  // delivered at that moment.
  if (w < 0 && err == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

}  // namespace

std::vector<std::string> BaseEnvironment() {
  std::vector<std::string> env;
  // A variable that is not set is left out, not passed on as empty. Others from our own
  // environment reach a server through the env entries of its configuration.
  for (const char* key : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER", "LANG", "TZ"}) {
    if (const char* v = std::getenv(key)) env.push_back(std::string(key) + "=" + v);
  }
  return env;
}

Result<std::shared_ptr<StdioConnection>> StdioConnection::Start(const ServerConfig& cfg) {
  SpawnOptions opts;
  opts.argv.push_back(cfg.command);
  opts.argv.insert(opts.argv.end(), cfg.args.begin(), cfg.args.end());
  opts.dir = cfg.cwd;
  opts.env = BaseEnvironment();
  for (const auto& [k, v] : cfg.env) opts.extra_env.push_back(k + "=" + ExpandEnv(v));

  int wake[2];
  // Made before the child, so a failure here leaves no process to end. Non-blocking on both ends:
  // ioLoop can read until the pipe is empty, and wake() does not hang on a full one.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return Fail(std::string("pipe: ") + std::strerror(errno));
  auto child = StartPiped(opts);
  if (!child) {
    ::close(wake[0]);
    ::close(wake[1]);
    return Fail(std::move(child).error());
  }

  std::shared_ptr<StdioConnection> c(new StdioConnection());
  c->name_ = cfg.name;
  c->pid_ = child->pid;
  c->stdin_ = child->stdin_fd;
  c->stdout_ = child->stdout_fd;
  c->stderr_ = child->stderr_fd;
  c->wakeRead_ = wake[0];
  c->wakeWrite_ = wake[1];
  try {
    // Started last, since the thread reads the fields above without a lock. It gets a raw pointer
    // because a shared one would keep the connection alive and put off the destructor, which is
    // what stops the thread.
    c->io_ = std::thread([raw = c.get()] { raw->ioLoop(); });
  } catch (const std::system_error& e) {
    // With no I/O thread, nobody else would end the child or close its pipes. closed_ then makes
    // the destructor's Close return at once, and the destructor still closes the wake pipe.
    SignalGroup(child->pid, SIGKILL);
    (void)WaitChildFor(child->pid, std::chrono::milliseconds(0));  // the reaper takes it if not yet
    closeFd(c->stdin_);
    closeFd(c->stdout_);
    closeFd(c->stderr_);
    {
      MutexLock lock(c->mu_);
      c->dead_ = true;  // nothing to wait for when it goes away
      c->closed_ = true;
    }
    return Fail(std::string("start I/O thread: ") + e.what());
  }
  Logf("[mcp %s] 已启动 (pid %d)", cfg.name.c_str(), child->pid);
  return c;
}

StdioConnection::~StdioConnection() {
  // Must come first: it joins the I/O thread, which polls the wake pipe until then.
  Close();
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

void StdioConnection::wake() {
  // Under mu_ or not: the pipe stays open until the destructor.
  if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, "x", 1);  // a full pipe already wakes it
}

void StdioConnection::enqueue(std::string line) {
  {
    MutexLock lock(mu_);
    // Once the server has ended or is closing, the line is dropped silently; nobody waits for an
    // answer to what is sent this way.
    if (dead_ || closeStdin_) return;
    outbox_ += line;
  }
  wake();
}

void StdioConnection::Notify(std::string_view method, const Json& params) {
  enqueue(EncodeNotification(method, params));
}

bool StdioConnection::Alive() const {
  MutexLock lock(mu_);
  return !dead_;
}

std::string StdioConnection::ExitReason() const {
  MutexLock lock(mu_);
  return exitReason_;
}

bool StdioConnection::TakeToolsChanged() {
  MutexLock lock(mu_);
  // Reading clears the flag, so several changes between two calls count as one.
  return std::exchange(toolsChanged_, false);
}

std::expected<Json, RequestError> StdioConnection::Request(std::string_view method,
                                                           const Json& params, const Context& ctx,
                                                           std::chrono::milliseconds timeout) {
  int64_t id;
  {
    // One lock covers the test of dead_ and the adding of the id. As finish sets dead_ before it
    // ends pending_, a request is either refused here or released there. The id is added before
    // the line is queued, so even the quickest answer finds it.
    MutexLock lock(mu_);
    std::optional<int64_t> added;
    if (!dead_ && !closeStdin_) added = pending_.Add();
    if (!added) {
      // The reason is still empty while a Close is under way and the server has not ended yet.
      return std::unexpected(RequestError{RequestError::Kind::kExited, 0,
                                          exitReason_.empty() ? "closed" : exitReason_});
    }
    id = *added;
    outbox_ += EncodeRequest(id, method, params);
  }
  wake();
  auto out = pending_.Wait(id, ctx, timeout);
  // Only these two leave a server that may still be working on the request. An answer that comes
  // later finds no waiting id and is dropped in handleLine.
  if (!out && (out.error().kind == RequestError::Kind::kTimeout ||
               out.error().kind == RequestError::Kind::kCancelled))
    NotifyGivenUp(*this, id, method, out.error().kind);
  return out;
}

// Runs on the I/O thread, so it must not wait for an answer of the server: only this thread could
// read it. Replies are just queued and go out on a later turn of the loop.
void StdioConnection::handleLine(const std::string& line) {
  if (Trim(line).empty()) return;
  auto msg = ParseMessage(line);
  if (!msg) {
    MutexLock lock(mu_);
    if (junkLogged_ < kMaxJunkLogged) {
      Logf("[mcp %s] 忽略非 JSON-RPC 输出: %s", name_.c_str(),
           std::string(TruncateChars(line, 200)).c_str());
      // The 20th junk line is still logged, followed by the notice; from the 21st on nothing is.
      if (++junkLogged_ == kMaxJunkLogged)
        Logf("[mcp %s] 更多非 JSON-RPC 输出不再记录", name_.c_str());
    }
    return;
  }
  switch (msg->kind) {
    case Message::Kind::kResponse: {
      // Our own ids are integers, so an answer with a null or text id belongs to no request.
      if (!msg->id.is_number_integer()) return;
      // An answer nobody waits for any more is dropped.
      (void)pending_.Deliver(msg->id.get<int64_t>(), std::move(msg->result), std::move(msg->error));
      return;
    }
    case Message::Kind::kRequest:
      // We offer no client features; "ping" is answered as the protocol asks.
      if (msg->method == "ping") {
        enqueue(EncodeResult(msg->id, Json::object()));
      } else {
        enqueue(EncodeError(msg->id, kMethodNotFound, "method not found: " + msg->method));
      }
      return;
    case Message::Kind::kNotification:
      if (msg->method == "notifications/tools/list_changed") {
        MutexLock lock(mu_);
        toolsChanged_ = true;
      } else if (msg->method == "notifications/progress") {
        progress().Deliver(msg->params);
      } else if (msg->method == "notifications/message" && msg->params.is_object()) {
        auto data = msg->params.find("data");
        // The data may be any JSON: a text is logged as it is, anything else as JSON text.
        std::string text = data == msg->params.end() ? std::string()
                           : data->is_string()       ? data->get<std::string>()
                                                     : DumpJson(*data);
        logChild(text);
      }
      return;
  }
}

void StdioConnection::handleStderrLine(const std::string& line) {
  std::string_view text = TrimRight(line);
  if (text.empty()) return;
  logChild(text);
}

// Stderr lines and log notifications share one limit. The number of suppressed lines is logged
// before the next line that passes, and ioLoop logs what is left at the end.
void StdioConnection::logChild(std::string_view text) {
  auto verdict = logLimit_.Take(LogLimit::Clock::now());
  if (!verdict.log) return;
  if (verdict.dropped > 0)
    Logf("[mcp %s] %s", name_.c_str(), DroppedLinesText(verdict.dropped).c_str());
  Logf("[mcp %s] %s", name_.c_str(), std::string(TruncateChars(text, 500)).c_str());
}

void StdioConnection::ioLoop() {
  LineBuffer out(kMaxMessageLine), err(kMaxStderrLine);
  std::string writing;  // bytes taken from the outbox, not yet written
  char buf[65536];
  std::string reason;

  while (true) {
    bool wantWrite = false;
    {
      MutexLock lock(mu_);
      if (stop_) break;
      // Moved to a local buffer so that the write happens without mu_ and callers can go on
      // queueing.
      writing += outbox_;
      outbox_.clear();
      wantWrite = !writing.empty() && stdin_ >= 0;
      // Stdin is closed only when all queued bytes are written, so requests made before Close
      // still reach the server before it sees the end of its input.
      if (writing.empty() && closeStdin_) closeFd(stdin_);
    }
    pollfd fds[4];
    int n = 0;
    fds[n++] = {wakeRead_, POLLIN, 0};
    // An index of -1 marks a stream that is not polled in this turn; the wake pipe is always slot
    // 0.
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (stdout_ >= 0) outIdx = n, fds[n++] = {stdout_, POLLIN, 0};
    if (stderr_ >= 0) errIdx = n, fds[n++] = {stderr_, POLLIN, 0};
    // Polled only when there is something to write: an idle pipe is nearly always writable, and
    // poll would return at once, over and over.
    if (wantWrite) inIdx = n, fds[n++] = {stdin_, POLLOUT, 0};

    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      reason = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (fds[0].revents & POLLIN) {
      // Emptied, or poll would keep returning. The outbox is read after this, at the top of the
      // loop, so a line queued in between is either taken there or has left a new byte.
      while (::read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = writeNoSigpipe(stdin_, writing.data(), writing.size());
      if (w > 0) {
        // A pipe may take only a part: of 100000 bytes, a write of 65536 leaves 34464 for the next
        // turn.
        writing.erase(0, static_cast<size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The server no longer reads its stdin: it cannot take requests.
        reason = "stdin closed";
        break;
      }
    }
    // Read before stdout, whose end leaves the loop. The end of stderr only closes that stream,
    // since the server can still answer without it.
    if (errIdx >= 0 && (fds[errIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(stderr_, buf, sizeof buf);
      if (got > 0) {
        err.Feed(std::string_view(buf, static_cast<size_t>(got)));
        while (auto l = err.Next()) handleStderrLine(*l);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        closeFd(stderr_);
      }
    }
    if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(stdout_, buf, sizeof buf);
      if (got > 0) {
        out.Feed(std::string_view(buf, static_cast<size_t>(got)));
        while (auto l = out.Next()) handleLine(*l);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // the server closed its stdout: it has ended or cannot answer
      }
    }
  }

  // Drain what stderr still holds: it often says why the server ended.
  if (stderr_ >= 0) {
    ssize_t got;
    while ((got = ::read(stderr_, buf, sizeof buf)) > 0) {
      err.Feed(std::string_view(buf, static_cast<size_t>(got)));
      while (auto l = err.Next()) handleStderrLine(*l);
    }
  }
  // Closed before the wait below, so a server that is still running sees the end of its input and
  // has 500 ms to end by itself before SIGKILL.
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
  if (uint64_t dropped = logLimit_.TakeDropped(); dropped > 0)
    Logf("[mcp %s] %s", name_.c_str(), DroppedLinesText(dropped).c_str());

  auto exit = WaitChildFor(pid_, std::chrono::milliseconds(500));
  if (!exit) {
    SignalGroup(pid_, SIGKILL);
    exit = WaitChildFor(pid_, std::chrono::milliseconds(0));
  }
  // How the process ended says more than "stdin closed" or a poll error, so it replaces them when
  // known.
  if (exit) reason = ExitText(*exit);
  if (reason.empty()) reason = "ended";
  finish(std::move(reason));
}

void StdioConnection::finish(std::string reason) {
  bool wasClosing;
  {
    MutexLock lock(mu_);
    // dead_ is set before pending_.End; the other way round, a Request could add its id after End
    // and wait out its full timeout.
    dead_ = true;
    exitReason_ = reason;
    wasClosing = closeStdin_;
    cv_.NotifyAll();
  }
  pending_.End(reason);
  // An exit that we asked for is not logged.
  if (!wasClosing) Logf("[mcp %s] 服务已退出: %s", name_.c_str(), reason.c_str());
}

void StdioConnection::Close() { stop(kCloseGrace); }

void StdioConnection::Abort() { stop(std::chrono::milliseconds(0)); }

// Only the first call does the work; a later one returns at once, even if the first is still
// waiting. Not to be called from the I/O thread, which would then join itself.
void StdioConnection::stop(std::chrono::milliseconds grace) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Only a flag, because the I/O thread may be polling or writing stdin; it closes the
    // descriptor itself. From here on Request and enqueue refuse new lines.
    closeStdin_ = true;
  }
  wake();
  // True once the I/O thread saw the server end, waiting at most `limit`.
  auto ended = [this](std::chrono::milliseconds limit) {
    MutexLock lock(mu_);
    return cv_.WaitFor(lock, limit, [this]() REQUIRES(mu_) { return dead_; });
  };
  // Stdin closed, then SIGTERM, then SIGKILL: two seconds at most in all.
  if (grace.count() == 0 || !ended(grace)) {
    if (grace.count() > 0) SignalGroup(pid_, SIGTERM);
    if (grace.count() == 0 || !ended(kTermGrace)) {
      SignalGroup(pid_, SIGKILL);
      if (!ended(kKillWait)) {
        // Something outside the group keeps the pipes open: leave anyway.
        {
          MutexLock lock(mu_);
          // The loop otherwise leaves only on an error or the end of stdout, which does not come
          // while another process holds the pipe open.
          stop_ = true;
        }
        wake();
      }
    }
  }
  if (io_.joinable()) io_.join();
}

}  // namespace orv::mcp
