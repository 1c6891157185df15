// The room's two lines of work and the end of its requests: Submit puts a
// request in the line, the running request is registered as a Turn so that
// Stop, an approval answer and Shutdown reach it, background work has a
// line of its own, and Close joins both.
#include <optional>
#include <utility>

#include "base/log.h"
#include "room/room.h"
#include "room/turn.h"
#include "trace/span.h"

namespace orv::room {

void Room::Stop() {
  if (auto old = predecessor()) old->Stop();
  cancelRunning(false);
  setStatus(kStatusPending, "", "");
}

void Room::cancelRunning(bool shutdown) {
  std::function<void()> cancel;
  {
    MutexLock lock(turnMu_);
    if (!running_) return;
    if (shutdown) running_->calls().Shutdown();
    cancel = running_->cancelFunction();
  }
  cancel();
}

int64_t Room::runningGroup() const {
  MutexLock lock(turnMu_);
  return running_ ? running_->groupID() : 0;
}

Status Room::AnswerApproval(ApprovalAnswer answer) {
  {
    MutexLock lock(turnMu_);
    if (running_) return running_->AnswerApproval(std::move(answer));
  }
  // The request still running on the room this one replaced.
  if (auto old = predecessor()) return old->AnswerApproval(std::move(answer));
  return Fail("no assignments wait for approval", ErrorCode::kNotFound);
}

void Room::Close() {
  // A room taken over while its request ran goes with this one.
  if (auto old = predecessor()) old->Close();
  cancelRunning(false);
  if (cancelBackground_) cancelBackground_();
  // A room that is deleted writes nothing more from here on; one that the
  // server shuts down lets its request store the reply so far first.
  if (!shuttingDown_.load()) {
    // The flag first: scopes opened from here on write nothing, so a stream
    // of writers cannot keep the exclusive lock from Close, which then
    // waits for the writes already in flight.
    closed_.store(true);
    WriterLock lock(closeMu_);
  }
  requests_.Close();
  background_.Close();
  if (!closed_.load()) {
    WriterLock lock(closeMu_);
    closed_.store(true);
  }
}

void Room::Shutdown() {
  if (auto old = predecessor()) old->Shutdown();
  shuttingDown_.store(true);
  if (calls_) calls_->Shutdown();
  cancelRunning(true);
  if (cancelBackground_) cancelBackground_();
}

Room::~Room() { Close(); }

Status Room::Submit(Request request) {
  if (!master_) {
    // A room replaced meanwhile passes the request on.
    if (auto next = [&] {
          MutexLock lock(lineMu_);
          return successor_.lock();
        }())
      return next->Submit(std::move(request));
    // The user sees why nothing answers; the message itself is not recorded.
    Error err("room has no master agent configured");
    emitError("消息未处理: " + (loadProblem_.empty() ? err.message() : loadProblem_));
    return std::unexpected(std::move(err));
  }
  return enqueue(std::move(request));
}

Status Room::enqueue(Request request) {
  std::shared_ptr<Room> next;
  bool full = false;
  {
    MutexLock lock(lineMu_);
    if (retired_) {
      next = successor_.lock();
    } else if (waiting_.size() >= kMaxWaitingRequests) {
      full = true;
    } else {
      // Under lineMu_, so that the request and its job keep their order and
      // a retirement takes either both or neither.
      waiting_.push_back({std::move(request), trace::NowMs()});
      if (requests_.Post([this] { runNextWaiting(); }) == WorkLine::Posted::kQueued) return {};
      waiting_.pop_back();
      return Fail("room was deleted");
    }
  }
  if (next) return next->Submit(std::move(request));
  if (!full) return Fail("room was deleted");
  Logf("[room %s] request refused: %d requests already wait", config_.Name.c_str(),
       static_cast<int>(kMaxWaitingRequests));
  emitError(Sprintf("消息未处理: 已有 %d 条消息在等待处理，请稍后再发送",
                    static_cast<int>(kMaxWaitingRequests)));
  return Fail("too many waiting requests", ErrorCode::kLimit);
}

void Room::runNextWaiting() {
  std::optional<Waiting> next;
  {
    MutexLock lock(lineMu_);
    if (waiting_.empty()) return;  // handed to the room that replaced this one
    next.emplace(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  Request& request = next->request;
  Status st;
  if (shuttingDown_.load()) {
    st = Fail("server is shutting down");
  } else if (!master_) {
    // A request handed over to a room that opened without a master.
    Error err("room has no master agent configured");
    emitError("消息未处理: " + (loadProblem_.empty() ? err.message() : loadProblem_));
    st = std::unexpected(std::move(err));
  } else {
    st = runRequest(request.ctx, request.userName, request.content, next->queuedMs);
  }
  if (request.done) request.done(st);
}

std::deque<Room::Waiting> Room::retire(std::weak_ptr<Room> successor) {
  MutexLock lock(lineMu_);
  retired_ = true;
  successor_ = std::move(successor);
  return std::exchange(waiting_, {});
}

void Room::TakeOver(const std::shared_ptr<Room>& old) {
  std::deque<Waiting> handed = old->retire(weak_from_this());
  size_t jobs = 0;
  {
    MutexLock lock(lineMu_);
    predecessor_ = old;
    jobs = handed.size();
    for (auto it = handed.rbegin(); it != handed.rend(); ++it) waiting_.push_front(std::move(*it));
  }
  // The line's first job waits for old's running request to end (the
  // handed requests' jobs on old find nothing and return).
  requests_.Post([this, old] {
    old->requests_.WaitIdle();
    MutexLock lock(lineMu_);
    predecessor_.reset();
  });
  for (size_t i = 0; i < jobs; ++i) requests_.Post([this] { runNextWaiting(); });
}

std::shared_ptr<Room> Room::predecessor() const {
  MutexLock lock(lineMu_);
  return predecessor_;
}

bool Room::finished() const {
  {
    MutexLock lock(lineMu_);
    if (!waiting_.empty() || predecessor_) return false;
  }
  return requests_.idle() && background_.idle();
}

void Room::runInBackground(std::function<void(const Context&)> fn) {
  if (closed()) return;
  // Work a request leaves behind (memory updates) joins its timeline.
  switch (background_.Post([this, fn = std::move(fn), timeline = trace::Current()] {
    trace::Adopt adopt(timeline);
    fn(backgroundCtx_);
  })) {
    case WorkLine::Posted::kQueued:
      break;
    case WorkLine::Posted::kFull:
      Logf("[room %s] background work dropped: %d jobs already wait", config_.Name.c_str(),
           static_cast<int>(kMaxWaitingBackground));
      break;
    case WorkLine::Posted::kClosed:
      Logf("[room %s] background work dropped: the room is closing", config_.Name.c_str());
      break;
  }
}

void Room::waitBackgroundForTesting() { background_.WaitIdle(); }

void Room::CompressAllMemory() {
  runInBackground([this](const Context& bctx) { compressAllMemory(bctx); });
}

void Room::rememberTask(std::shared_ptr<agent::Agent> member, std::string task,
                        std::string result) {
  runInBackground([this, member = std::move(member), task = std::move(task),
                   result = std::move(result)](const Context& bctx) mutable {
    updateMemberMemory(bctx, std::move(member), std::move(task), std::move(result));
  });
}

void Room::RunTurnForTesting(int64_t groupID, const std::function<void(Turn&)>& fn) {
  Turn turn(*this, Context(), groupID, 0);
  {
    MutexLock lock(turnMu_);
    running_ = &turn;
  }
  fn(turn);
  MutexLock lock(turnMu_);
  running_ = nullptr;
}

}  // namespace orv::room
