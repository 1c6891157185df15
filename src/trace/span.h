// The timeline of a request: a tree of timed spans, recorded while the
// request runs and stored (and exported) when it ends.
//
// A request opens a `Request` on the thread that runs it. From then on any
// `Span` made on that thread is a child of the innermost open span there;
// a span made on a thread without an open request records nothing and
// costs one thread-local read. Work handed to another thread takes the
// context along: `Context ctx = Current();` before, `Adopt adopt(ctx);` in
// the thread.
//
// Threads: a Recorder is shared by the request's threads; its finished
// spans are kept under `mu_`, never held across the store or the exporter.
// Spans that end after their request (background memory updates) are
// stored on their own as they end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "store/records.h"

namespace orv::store {
class Store;
}

namespace orv::trace {

class Recorder;

// Runs the store write of the spans, or not (the room was deleted): the
// owner's rule for writing its rows. Null: always write.
using WriteGuard = std::function<void(const std::function<void()>& write)>;

// Receives the spans of finished requests (the OTLP exporter).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Export(std::vector<store::Span> spans) = 0;
};

// Installs the process's sink (null: none). Call before requests run.
void SetSink(std::shared_ptr<Sink> sink);

// Unix time in milliseconds.
int64_t NowMs();

class Span;

// Where new spans on this thread attach: a recorder and the open span's id.
struct Context {
  std::shared_ptr<Recorder> rec;
  int64_t span = 0;
  Span* open = nullptr;  // the open span object of this thread; never carried to another
};

// The context of this thread (empty when no request is open here).
Context Current();

// Notes on the innermost span open on this thread (when it has none yet)
// the message it produced: a message of the span's own agent (or of any
// agent for a span without one).
void NoteMessage(int64_t id, std::string_view agent);

// Notes a child process's end (a skill command) on the innermost open span:
// its exit status, and "failed" unless it exited 0.
void NoteExit(int exitCode, int signal, bool timedOut);

// Notes that the request open on this thread failed (a model call whose
// failure the room reported): its root ends "failed" with the first such
// error, unless it was stopped or reached its limit.
void NoteRequestFailed(std::string_view error);

// A new random W3C trace id: 32 lower-case hex digits, not all zero.
std::string NewTraceID();

// Makes `ctx` the context of this thread until destroyed.
class Adopt {
 public:
  explicit Adopt(Context ctx);
  ~Adopt();
  Adopt(const Adopt&) = delete;
  Adopt& operator=(const Adopt&) = delete;

 private:
  Context prev_;
};

// One timed step. Ends (status "ok" unless set otherwise) when destroyed.
class Span {
 public:
  Span(std::string_view kind, std::string_view name, std::string_view agent = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool active() const { return rec_ != nullptr; }
  // "ok", "failed", "stopped" or "limit", with the error's text.
  void SetStatus(std::string_view status, std::string_view error = {});
  void Fail(std::string_view error) { SetStatus("failed", error); }
  void Set(std::string_view key, int64_t value);
  void Set(std::string_view key, std::string_view value);
  // The message this span produced.
  void SetMessage(int64_t id);
  // Ends now; later calls do nothing.
  void End();

 private:
  friend class Request;
  friend void NoteMessage(int64_t id, std::string_view agent);
  Span() = default;
  std::shared_ptr<Recorder> rec_;
  store::Span data_;
  OrderedJson attrs_;
  Context prev_;
  bool ended_ = false;
};

// The root of one request's timeline, open on the thread that runs it. The
// request was queued at `queuedMs` and starts running now. Destroying it
// ends the root and stores the spans.
class Request {
 public:
  Request(std::shared_ptr<store::Store> store, std::string roomID, int64_t groupID,
          std::string_view agent, int64_t queuedMs, WriteGuard guard = nullptr);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  void SetStatus(std::string_view status, std::string_view error = {}) {
    root_.SetStatus(status, error);
  }

 private:
  Span root_;
};

class Recorder {
 public:
  Recorder(std::shared_ptr<store::Store> store, std::string roomID, int64_t groupID,
           WriteGuard guard);

  int64_t NextID() { return next_.fetch_add(1); }
  const std::string& room() const { return roomID_; }
  int64_t group() const { return groupID_; }
  // Keeps one finished span (stores it at once when the request is over).
  void Add(store::Span span, const OrderedJson& attrs) EXCLUDES(mu_);
  // Ends the request: stores and exports the spans kept so far, `root` last.
  void Finish(store::Span root, OrderedJson attrs) EXCLUDES(mu_);
  // The first failure of the request (see NoteRequestFailed).
  void Failed(std::string_view error) EXCLUDES(mu_);

 private:
  // Stores (and exports) finished spans through guard_.
  void write(std::vector<store::Span> spans);

  const std::shared_ptr<store::Store> store_;
  const WriteGuard guard_;
  const std::string roomID_;
  const int64_t groupID_;
  std::atomic<int64_t> next_{1};
  const std::string traceID_;  // random, one per request
  const uint64_t spanSeed_;    // random; the spans' export ids derive from it

  Mutex mu_;
  std::vector<store::Span> spans_ GUARDED_BY(mu_);
  int64_t promptTokens_ GUARDED_BY(mu_) = 0;
  int64_t completionTokens_ GUARDED_BY(mu_) = 0;
  bool finished_ GUARDED_BY(mu_) = false;
  std::optional<std::string> failure_ GUARDED_BY(mu_);
};

}  // namespace orv::trace
