// The one thread that moves the bytes of every model call. All transfers
// run on one curl multi handle, so that calls to one host at the same time
// share a connection (streams of one HTTP/2 connection over TLS: libcurl
// multiplexes the transfers of one multi handle) instead of opening one
// each. A call's thread hands its easy handle over, then takes the bytes as
// they come and does the rest itself (the stream's parsing, the callbacks).
//
// Threads: only the engine thread calls into the multi handle and the easy
// handles it holds (curl_multi_wakeup excepted). A Transfer's fields are
// guarded by its own mutex, the engine's queue by the engine's; neither is
// held across a curl call that can block.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace orv::llm {

class Transfers {
 public:
  using Clock = std::chrono::steady_clock;

  // One transfer, shared by its call's thread and the engine thread.
  struct Transfer {
    CURL* easy = nullptr;  // the engine's from Start until Stop returns
    Mutex mu;
    CondVar cv;                        // notified at every change below
    std::string bytes GUARDED_BY(mu);  // received, not yet taken
    long status GUARDED_BY(mu) = 0;    // the HTTP status once its line came
    Clock::time_point lastByte GUARDED_BY(mu) = Clock::now();
    bool paused GUARDED_BY(mu) = false;  // the taker fell behind: Resume
    bool done GUARDED_BY(mu) = false;
    CURLcode result GUARDED_BY(mu) = CURLE_OK;
    curl_off_t retryAfter GUARDED_BY(mu) = 0;  // seconds, once done
    bool woken GUARDED_BY(mu) = false;         // a cancellation
  };

  // The process's engine; its thread starts on first use and is joined
  // when the process ends.
  static Transfers& Get();

  // Hands `t->easy` to the engine (its write and header callbacks are set
  // here). The end of the transfer sets `done`.
  void Start(const std::shared_ptr<Transfer>& t) EXCLUDES(mu_);
  // Takes the transfer back: once it returns the engine no longer touches
  // the easy handle.
  void Stop(const std::shared_ptr<Transfer>& t) EXCLUDES(mu_);
  // Lets a paused transfer go on.
  void Resume(const std::shared_ptr<Transfer>& t) EXCLUDES(mu_);

  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

 private:
  Transfers();
  struct Op {
    enum Kind { kAdd, kRemove, kResume } kind;
    std::shared_ptr<Transfer> t;
    uint64_t id = 0;  // kRemove: the number Stop waits for
  };
  void post(Op op) EXCLUDES(mu_);
  void run() EXCLUDES(mu_);
  static void finish(Transfer& t, CURLcode result);

  CURLM* multi_ = nullptr;  // the engine thread's

  Mutex mu_;
  CondVar removed_;  // notified when a removal is done
  std::vector<Op> ops_ GUARDED_BY(mu_);
  uint64_t nextRemove_ GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> removedIds_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;

  // The engine thread's transfers.
  std::map<Transfer*, std::shared_ptr<Transfer>> running_;
  std::thread thread_;
};

}  // namespace orv::llm
