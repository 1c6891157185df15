/*
 * Runs HTTP transfers on one engine thread around a curl multi handle. Callers queue add, remove
 * and resume operations and wake the thread, which applies them, lets curl work and collects
 * finished transfers. The callbacks put bytes and status into the shared Transfer and notify its
 * taker. A finished transfer stays registered until Stop removes it, so Stop is needed after
 * success as well.
 */
#include "llm/transfers.h"

#include <algorithm>

#include "base/curl_handle.h"

namespace orv::llm {
namespace {

// Bytes a transfer holds for its taker before it pauses.
constexpr size_t kMaxPending = 256 << 10;

// Called by curl on the engine thread. Returning len accepts the block; the pause value makes curl
// keep it and deliver it again later.
size_t OnBytes(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfers::Transfer*>(user);
  const size_t len = size * nmemb;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  MutexLock lock(t->mu);
  if (code != 0) t->status = code;
  // The limit is tested before appending, so the buffer can pass it by one block: with 262143
  // bytes held a block is still taken, with 262144 the transfer pauses.
  if (t->bytes.size() >= kMaxPending) {
    t->paused = true;  // the same bytes come again after Resume
    return CURL_WRITEFUNC_PAUSE;
  }
  t->bytes.append(ptr, len);
  t->lastByte = Transfers::Clock::now();
  t->cv.NotifyAll();
  return len;
}

size_t OnHeader(char*, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfers::Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  MutexLock lock(t->mu);
  if (code != 0) t->status = code;
  // Header lines count as activity too, so lastByte moves before any body has come.
  t->lastByte = Transfers::Clock::now();
  t->cv.NotifyAll();
  return size * nmemb;
}

}  // namespace

Transfers& Transfers::Get() {
  static Transfers engine;
  return engine;
}

Transfers::Transfers() {
  curl::GlobalInit();
  multi_ = curl_multi_init();
  if (multi_ != nullptr) {
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 256L);
  }
  thread_ = std::thread([this] { run(); });
}

Transfers::~Transfers() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  // The thread must have ended before the multi handle is freed, because run uses it up to its
  // last step.
  thread_.join();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void Transfers::post(Op op) {
  {
    MutexLock lock(mu_);
    ops_.push_back(std::move(op));
  }
  // A wakeup sent while the thread is not polling makes its next poll return at once, so the new
  // operation does not wait out the poll time.
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void Transfers::Start(const std::shared_ptr<Transfer>& t) {
  curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, &OnBytes);
  curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(t->easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(t->easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
  // Wait for a connection that may carry this transfer too rather than
  // opening another one at once.
  curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, 1L);
  {
    MutexLock lock(mu_);
    // With no engine to run it, the transfer is marked done here so that its taker does not wait
    // for an end that never comes. The engine's mutex is taken before the transfer's.
    if (stopped_ || multi_ == nullptr) {
      MutexLock tl(t->mu);
      t->done = true;
      t->result = CURLE_FAILED_INIT;
      return;
    }
  }
  post(Op{Op::kAdd, t});
}

void Transfers::Stop(const std::shared_ptr<Transfer>& t) {
  MutexLock lock(mu_);
  if (stopped_ || multi_ == nullptr) return;
  // Each Stop waits for its own number, so concurrent calls can't mistake another removal for
  // theirs.
  const uint64_t id = ++nextRemove_;
  ops_.push_back(Op{Op::kRemove, t, id});
  curl_multi_wakeup(multi_);  // only writes to a socket pair
  removed_.Wait(lock, [&]() REQUIRES(mu_) {
    return stopped_ || std::find(removedIds_.begin(), removedIds_.end(), id) != removedIds_.end();
  });
  // Drops the number once seen, or the list would grow with every call.
  std::erase(removedIds_, id);
}

void Transfers::Resume(const std::shared_ptr<Transfer>& t) { post(Op{Op::kResume, t}); }

// Publishes the outcome under one lock, so a taker that sees done also sees the matching result,
// status and retryAfter.
void Transfers::finish(Transfer& t, CURLcode result) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t after = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_RETRY_AFTER, &after) != CURLE_OK) after = 0;
  MutexLock lock(t.mu);
  if (code != 0) t.status = code;
  t.retryAfter = after;
  t.result = result;
  t.done = true;
  t.cv.NotifyAll();
}

void Transfers::run() {
  for (;;) {
    std::vector<Op> ops;
    bool stopping = false;
    {
      MutexLock lock(mu_);
      // The queue is taken in one swap and worked through without the lock, so callers can post
      // while curl is busy.
      ops.swap(ops_);
      stopping = stopping_;
    }
    std::vector<uint64_t> removed;
    for (Op& op : ops) {
      Transfer* t = op.t.get();
      switch (op.kind) {
        case Op::kAdd:
          if (multi_ == nullptr || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
            finish(*t, CURLE_FAILED_INIT);
          } else {
            // curl holds raw pointers to the Transfer; this shared pointer keeps it alive until
            // removal.
            running_[t] = op.t;
          }
          break;
        case Op::kRemove:
          // A transfer whose add failed is not in the map, yet its number is still reported, or
          // Stop would wait on.
          if (running_.erase(t) > 0) curl_multi_remove_handle(multi_, t->easy);
          removed.push_back(op.id);
          break;
        case Op::kResume:
          // curl may call OnBytes from inside this call, which locks the transfer's mutex; it must
          // not be held here.
          if (running_.contains(t)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
          break;
      }
    }
    if (!removed.empty()) {
      {
        MutexLock lock(mu_);
        removedIds_.insert(removedIds_.end(), removed.begin(), removed.end());
      }
      removed_.NotifyAll();
    }
    // Tested after the queue is worked through, so removals posted before the stop are still
    // answered.
    if (stopping || multi_ == nullptr) break;
    int still = 0;
    curl_multi_perform(multi_, &still);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      // The pointer stored by Start leads from curl's handle back to the Transfer.
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      if (auto* t = static_cast<Transfer*>(priv); t && running_.contains(t))
        finish(*t, m->data.result);
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  // The process ends: every transfer still held ends as aborted.
  for (auto& [t, keep] : running_) {
    curl_multi_remove_handle(multi_, t->easy);
    finish(*t, CURLE_ABORTED_BY_CALLBACK);
  }
  running_.clear();
  {
    MutexLock lock(mu_);
    // Releases callers in Stop whose operation came too late to be handled.
    stopped_ = true;
  }
  removed_.NotifyAll();
}

}  // namespace orv::llm
