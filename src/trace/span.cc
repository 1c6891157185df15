/*
 * Records a request as a tree of timed spans by way of a thread-local context. Request creates the
 * Recorder and makes its root the current span; each active Span then takes the current one as
 * parent, becomes current itself and puts the old context back when it ends. Ended spans collect
 * in the Recorder, and Request's destructor has Finish write them as one batch, first to the store
 * and then to the installed sink. Spans that end later take the same way one by one. Objects on a
 * thread must therefore close in the reverse order of opening.
 */
#include "trace/span.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

#include "base/log.h"
#include "store/store.h"

namespace orv::trace {
namespace {

thread_local Context tlCurrent;

// Random bits for trace and span ids, per thread.
uint64_t Random64() {
  // Seeded once per thread, so no lock is needed. random_device yields 32 bits a call, so two
  // draws fill the seed.
  thread_local std::mt19937_64 rng{[] {
    std::random_device dev;
    return (static_cast<uint64_t>(dev()) << 32) ^ dev();
  }()};
  return rng();
}

std::string Hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

Mutex sinkMu;
std::shared_ptr<Sink> sink GUARDED_BY(sinkMu);

// The returned copy keeps the sink alive, so it can be used after the lock is released even if
// SetSink replaces it meanwhile.
std::shared_ptr<Sink> currentSink() {
  MutexLock lock(sinkMu);
  return sink;
}

}  // namespace

void SetSink(std::shared_ptr<Sink> s) {
  MutexLock lock(sinkMu);
  sink = std::move(s);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Context Current() { return tlCurrent; }

Adopt::Adopt(Context ctx) : prev_(std::move(tlCurrent)) {
  tlCurrent = std::move(ctx);
  // The open Span object belongs to the other thread and may not be touched here. New spans still
  // find their parent through ctx.span, but NoteExit and NoteMessage do nothing until this thread
  // opens a span.
  tlCurrent.open = nullptr;
}

void NoteExit(int exitCode, int signal, bool timedOut) {
  Span* s = tlCurrent.open;
  if (!s) return;
  s->Set("exit", exitCode);
  if (signal) s->Set("signal", signal);
  // Tested first, so a process killed for running too long reads "timed out" rather than "signal
  // 9".
  if (timedOut) {
    s->Fail("timed out");
  } else if (exitCode != 0 || signal != 0) {
    s->Fail(signal ? "signal " + std::to_string(signal) : "exit " + std::to_string(exitCode));
  }
}

void NoteRequestFailed(std::string_view error) {
  if (tlCurrent.rec) tlCurrent.rec->Failed(error);
}

std::string NewTraceID() {
  uint64_t hi = Random64(), lo = Random64();
  // The W3C format declares the all-zero trace id invalid.
  if (hi == 0 && lo == 0) lo = 1;
  return Hex64(hi) + Hex64(lo);
}

void NoteMessage(int64_t id, std::string_view agent) {
  Span* s = tlCurrent.open;
  if (s && id > 0 && (s->data_.Agent.empty() || s->data_.Agent == agent)) s->SetMessage(id);
}

Adopt::~Adopt() { tlCurrent = std::move(prev_); }

Span::Span(std::string_view kind, std::string_view name, std::string_view agent) {
  // With rec_ left null, the setters and End do nothing, so callers need not test for an open
  // request.
  if (!tlCurrent.rec) return;
  rec_ = tlCurrent.rec;
  data_.ID = rec_->NextID();
  data_.ParentID = tlCurrent.span;
  data_.Kind = std::string(kind);
  data_.Name = std::string(name);
  data_.Agent = std::string(agent);
  data_.StartMs = NowMs();
  data_.Status = "ok";
  // Saved before the context changes, because End restores exactly this copy.
  prev_ = tlCurrent;
  tlCurrent.span = data_.ID;
  tlCurrent.open = this;
}

Span::~Span() { End(); }

// The last call wins, unlike Recorder::Failed and SetMessage, which keep the first.
void Span::SetStatus(std::string_view status, std::string_view error) {
  if (!rec_) return;
  data_.Status = std::string(status);
  data_.Error = std::string(error);
}

void Span::Set(std::string_view key, int64_t value) {
  if (rec_) attrs_[std::string(key)] = value;
}

void Span::Set(std::string_view key, std::string_view value) {
  if (rec_) attrs_[std::string(key)] = std::string(value);
}

void Span::SetMessage(int64_t id) {
  if (rec_ && !data_.MessageID) data_.MessageID = id;
}

void Span::End() {
  if (!rec_ || ended_) return;
  // Set before anything else, so the destructor after an explicit End() does nothing. The context
  // below is restored just when this span is still the current one; ended out of order, it leaves
  // the context alone.
  ended_ = true;
  data_.EndMs = NowMs();
  // Spans of one thread close innermost first; the context goes back to
  // the parent's.
  if (tlCurrent.rec == rec_ && tlCurrent.span == data_.ID) tlCurrent = prev_;
  rec_->Add(std::move(data_), attrs_);
}

Request::Request(std::shared_ptr<store::Store> store, std::string roomID, int64_t groupID,
                 std::string_view agent, int64_t queuedMs, WriteGuard guard) {
  // Without a store or a valid group the root stays inactive and the thread's context is
  // unchanged.
  if (!store || groupID <= 0) return;
  auto rec =
      std::make_shared<Recorder>(std::move(store), std::move(roomID), groupID, std::move(guard));
  root_.rec_ = rec;
  root_.data_.ID = rec->NextID();
  root_.data_.Kind = "request";
  root_.data_.Name = "request";
  root_.data_.Agent = std::string(agent);
  int64_t now = NowMs();
  // A missing or future queue time falls back to now. Queued at 1000 and started at 1250, the root
  // begins at 1000, queued_ms is 250 and a "queued" child covers 1000 to 1250.
  root_.data_.StartMs = queuedMs > 0 && queuedMs < now ? queuedMs : now;
  root_.data_.Status = "ok";
  root_.Set("queued_ms", now - root_.data_.StartMs);
  if (now > root_.data_.StartMs) {
    // The wait behind the room's earlier requests, as a step of its own.
    store::Span queued;
    queued.ID = rec->NextID();
    queued.ParentID = root_.data_.ID;
    queued.Kind = "queued";
    queued.Name = "queued";
    queued.Agent = root_.data_.Agent;
    queued.StartMs = root_.data_.StartMs;
    queued.EndMs = now;
    queued.Status = "ok";
    rec->Add(std::move(queued), OrderedJson::object());
  }
  root_.prev_ = tlCurrent;
  tlCurrent = Context{rec, root_.data_.ID, &root_};
}

Request::~Request() {
  if (!root_.rec_ || root_.ended_) return;
  // Stops the root's own destructor, which runs after this body, from adding the root a second
  // time through Span::End.
  root_.ended_ = true;
  root_.data_.EndMs = NowMs();
  // Compares the recorder alone, not the span id, so the context goes back even if an inner span
  // is still open.
  if (tlCurrent.rec == root_.rec_) tlCurrent = root_.prev_;
  root_.rec_->Finish(std::move(root_.data_), std::move(root_.attrs_));
}

Recorder::Recorder(std::shared_ptr<store::Store> store, std::string roomID, int64_t groupID,
                   WriteGuard guard)
    : store_(std::move(store)),
      guard_(std::move(guard)),
      roomID_(std::move(roomID)),
      groupID_(groupID),
      traceID_(NewTraceID()),
      spanSeed_(Random64()) {}

void Recorder::Failed(std::string_view error) {
  MutexLock lock(mu_);
  if (!failure_) failure_ = std::string(error);
}

void Recorder::write(std::vector<store::Span> spans) {
  // The lambda refers to the local spans and moves them out, so the guard must call it before
  // returning and at most once. A guard that skips it prevents both the store write and the
  // export.
  auto run = [&] {
    // Storing comes before the move into Export. A failed insert is logged and the export still
    // takes place.
    if (auto kept = store_->InsertSpans(spans); !kept)
      Logf("[trace] spans not stored: %s", kept.error().message().c_str());
    if (auto s = currentSink()) s->Export(std::move(spans));
  };
  if (guard_) {
    guard_(run);
  } else {
    run();
  }
}

void Recorder::Add(store::Span span, const OrderedJson& attrs) {
  span.RoomID = roomID_;
  span.GroupID = groupID_;
  span.TraceID = traceID_;
  span.SpanSeed = spanSeed_;
  span.Attrs = attrs.is_null() ? "{}" : DumpJson(attrs);
  {
    MutexLock lock(mu_);
    // The test and the push share one lock with Finish, so a span lands either in the final batch
    // or in a late write, not between them.
    if (!finished_) {
      // Model spans alone carry the token sums, and a missing key counts as 0. Calls of 100 + 20
      // and 50 + 10 tokens give the root 150, 30 and a total of 180. Late spans no longer count.
      if (span.Kind == "model") {
        promptTokens_ += attrs.value("prompt_tokens", int64_t{0});
        completionTokens_ += attrs.value("completion_tokens", int64_t{0});
      }
      spans_.push_back(std::move(span));
      return;
    }
  }
  // After the request: stored on its own.
  std::vector<store::Span> late;
  late.push_back(std::move(span));
  write(std::move(late));
}

void Recorder::Finish(store::Span root, OrderedJson attrs) {
  std::vector<store::Span> all;
  {
    MutexLock lock(mu_);
    finished_ = true;
    attrs["prompt_tokens"] = promptTokens_;
    attrs["completion_tokens"] = completionTokens_;
    attrs["total_tokens"] = promptTokens_ + completionTokens_;
    all = std::move(spans_);
    // A noted failure replaces just "ok"; a root already "stopped" or "limit" keeps its status.
    if (failure_ && root.Status == "ok") {
      root.Status = "failed";
      root.Error = *failure_;
    }
  }
  root.RoomID = roomID_;
  root.GroupID = groupID_;
  root.TraceID = traceID_;
  root.SpanSeed = spanSeed_;
  root.Attrs = DumpJson(attrs);
  all.push_back(std::move(root));
  write(std::move(all));
}

}  // namespace orv::trace
