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
  MutexLock lock(turnMu_);
  if (!running_) return Fail("no assignments wait for approval", ErrorCode::kNotFound);
  return running_->AnswerApproval(std::move(answer));
}

void Room::Close() {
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
  shuttingDown_.store(true);
  if (calls_) calls_->Shutdown();
  cancelRunning(true);
  if (cancelBackground_) cancelBackground_();
}

Room::~Room() { Close(); }

Status Room::Submit(Request request) {
  if (!master_) {
    // The user sees why nothing answers; the message itself is not recorded.
    Error err("room has no master agent configured");
    emitError("消息未处理: " + err.message());
    return std::unexpected(std::move(err));
  }
  auto done = request.done;
  auto posted = requests_.Post([this, request = std::move(request), queued = trace::NowMs()] {
    Status st = shuttingDown_.load()
                    ? Fail("server is shutting down")
                    : runRequest(request.ctx, request.userName, request.content, queued);
    if (request.done) request.done(st);
  });
  switch (posted) {
    case WorkLine::Posted::kQueued:
      return {};
    case WorkLine::Posted::kFull: {
      Logf("[room %s] request refused: %d requests already wait", config_.Name.c_str(),
           static_cast<int>(kMaxWaitingRequests));
      emitError(Sprintf("消息未处理: 已有 %d 条消息在等待处理，请稍后再发送",
                        static_cast<int>(kMaxWaitingRequests)));
      return Fail("too many waiting requests", ErrorCode::kLimit);
    }
    case WorkLine::Posted::kClosed:
      break;
  }
  return Fail("room was deleted");
}

bool Room::runInBackground(std::function<void(const Context&)> fn) {
  if (closed()) return false;
  // Work a request leaves behind (memory updates) joins its timeline.
  switch (background_.Post([this, fn = std::move(fn), timeline = trace::Current()] {
    trace::Adopt adopt(timeline);
    fn(backgroundCtx_);
  })) {
    case WorkLine::Posted::kQueued:
      return true;
    case WorkLine::Posted::kFull:
      Logf("[room %s] background work dropped: %d jobs already wait", config_.Name.c_str(),
           static_cast<int>(kMaxWaitingBackground));
      break;
    case WorkLine::Posted::kClosed:
      Logf("[room %s] background work dropped: the room is closing", config_.Name.c_str());
      break;
  }
  return false;
}

void Room::queueMasterMemory(std::string task, std::vector<llm::ChatMessage> msgs) {
  {
    MutexLock lock(memoryMu_);
    if (waitingMasterMemory_) {
      auto& w = *waitingMasterMemory_;
      w.msgs = std::move(msgs);
      if (w.tasks.size() >= kMaxMergedMemoryTasks) {
        Logf("[room %s] memory update dropped: %d wait", config_.Name.c_str(),
             static_cast<int>(kMaxMergedMemoryTasks));
        w.tasks.erase(w.tasks.begin());
      }
      w.tasks.push_back({std::move(task), trace::Current()});
      return;
    }
    waitingMasterMemory_.emplace();
    waitingMasterMemory_->msgs = std::move(msgs);
    waitingMasterMemory_->tasks.push_back({std::move(task), trace::Current()});
  }
  bool queued = runInBackground([this](const Context& bctx) {
    std::optional<WaitingMasterMemory> w;
    {
      MutexLock lock(memoryMu_);
      w.swap(waitingMasterMemory_);
    }
    if (!w) return;
    for (auto& t : w->tasks) {
      trace::Adopt adopt(t.timeline);
      updateMasterMemory(bctx, std::move(t.task), w->msgs);
    }
  });
  if (!queued) {
    MutexLock lock(memoryMu_);
    waitingMasterMemory_.reset();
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
