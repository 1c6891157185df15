#include "llm/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "base/curl_handle.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "llm/providers.h"
#include "llm/sse_reader.h"
#include "llm/stream.h"
#include "llm/transfers.h"

namespace orv::llm {
namespace {

using Clock = std::chrono::steady_clock;

// Sent when the key variable is unset or empty; a keyless local server
// (Ollama) ignores it, a remote one refuses it on the first call.
constexpr std::string_view kPlaceholderKey = "zubrek";

// Error bodies beyond this size are cut: only their message is of interest.
constexpr size_t kMaxErrorBody = 64 << 10;
// At most this many characters of a non-JSON error body go into the error.
constexpr size_t kMaxErrorText = 500;

// Back-off between tries: the first wait, its ceiling, and the ceiling of a
// service's Retry-After.
constexpr double kFirstBackoffSeconds = 0.5;
constexpr double kMaxBackoffSeconds = 8;
constexpr double kMaxRetryAfterSeconds = 60;
// After the end marker the rest of the body (the chunked terminator) is
// read for at most this long, so that the connection can be kept.
constexpr auto kDrainAfterEnd = std::chrono::milliseconds(1000);

bool IsSuccess(long status) { return status >= 200 && status < 300; }

// Statuses that say "not now" rather than "not so".
bool IsRetryableStatus(long status) {
  switch (status) {
    case 408:
    case 409:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// Transport failures before the status that another try may not meet.
bool IsRetryableTransport(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// An error sent inside the stream that says "not now": a rate limit or an
// overloaded service, by its type or code.
bool IsRetryableStreamError(const StreamAccumulator::StreamError& e) {
  for (std::string_view field : {std::string_view(e.type), std::string_view(e.code)}) {
    const std::string lower = ToLowerAscii(field);
    if (lower.find("rate_limit") != std::string::npos ||
        lower.find("ratelimit") != std::string::npos ||
        lower.find("rate limit") != std::string::npos ||
        lower.find("overload") != std::string::npos || lower == "429" || lower == "503" ||
        lower == "529") {
      return true;
    }
  }
  return false;
}

// The message of an error body: the OpenAI form {"error":{"message":…}},
// {"error":"…"} or {"message":…}; otherwise the body text itself.
std::string ErrorBodyMessage(std::string_view body) {
  auto doc = ParseJson(body);
  if (doc && doc->is_object()) {
    auto err = doc->find("error");
    if (err != doc->end()) {
      if (err->is_string()) return err->get<std::string>();
      if (err->is_object()) {
        auto msg = err->find("message");
        if (msg != err->end() && msg->is_string()) return msg->get<std::string>();
      }
    }
    auto msg = doc->find("message");
    if (msg != doc->end() && msg->is_string()) return msg->get<std::string>();
  }
  return std::string(TruncateChars(Trim(body), kMaxErrorText));
}

// The service's answer to a failed request; a service that echoes the key
// back never gets it into an error text (errors reach logs and the room).
Error StatusError(long status, std::string_view body, std::string_view key) {
  std::string text = Sprintf("status %ld", status);
  std::string msg = ErrorBodyMessage(body);
  if (!key.empty()) {
    for (size_t at = msg.find(key); at != std::string::npos; at = msg.find(key, at + 3))
      msg.replace(at, key.size(), "***");
  }
  if (!msg.empty()) text += ": " + msg;
  return Error(std::move(text));
}

Error TransportError(CURLcode code, const char* errbuf) {
  if (errbuf[0] != '\0') return Error(errbuf);
  return Error(curl_easy_strerror(code));
}

std::string SilenceText(double seconds) { return Sprintf("模型 %g 秒无响应", seconds); }

std::unexpected<Error> Cancelled() { return Wrapf("llm stream", Context::CancelledError()); }

std::string RequestBody(const std::string& model, const std::vector<ChatMessage>& msgs,
                        const std::vector<ToolDefinition>& tools) {
  OrderedJson req;
  req["model"] = model;
  OrderedJson messages = OrderedJson::array();
  for (const ChatMessage& m : msgs) messages.push_back(ToJson(m));
  req["messages"] = std::move(messages);
  req["stream"] = true;
  req["stream_options"] = OrderedJson{{"include_usage", true}};
  if (!tools.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const ToolDefinition& t : tools) list.push_back(ToJson(t));
    req["tools"] = std::move(list);
  }
  return DumpJson(req);
}

// The outcome of one HTTP request of a call.
struct Try {
  enum Kind { kStreamed, kFailed, kCancelled } kind = kFailed;
  bool retryable = false;
  double retry_after = 0;    // seconds the service asked for; 0: none
  Error error{"no answer"};  // kFailed
  std::string interrupted;   // kStreamed: why the stream ended early
};

// Waits `seconds` or until ctx is cancelled; false when it was.
bool SleepUnlessCancelled(const Context& ctx, double seconds) {
  struct Gate {
    Mutex mu;
    CondVar cv;
    bool woken GUARDED_BY(mu) = false;
  };
  auto gate = std::make_shared<Gate>();
  CancelCallback wake(ctx, [gate] {
    MutexLock lock(gate->mu);
    gate->woken = true;
    gate->cv.NotifyAll();
  });
  MutexLock lock(gate->mu);
  gate->cv.WaitFor(lock, std::chrono::duration<double>(seconds),
                   [&]() REQUIRES(gate->mu) { return gate->woken; });
  return !ctx.Cancelled();
}

double Backoff(int retry, double retry_after) {
  if (retry_after > 0) return std::min(retry_after, kMaxRetryAfterSeconds);
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.75, 1.25);
  double base = std::min(kFirstBackoffSeconds * std::pow(2.0, retry - 1), kMaxBackoffSeconds);
  return std::min(base * jitter(rng), kMaxBackoffSeconds);
}

double EnvNumber(const char* name, double fallback, bool allow_zero) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  if (end == v || *end != '\0' || !std::isfinite(d) || d < 0 || (!allow_zero && d == 0))
    return fallback;
  return d;
}

// One HTTP request: the stream goes into `acc` and the callbacks. The bytes
// move on the shared transfer engine (so that parallel calls to one host
// share its connection); everything else happens on this thread.
Try RunTry(const Context& ctx, const std::string& url, const std::string& body,
           const curl::HeaderList& headers, const CallLimits& limits, const std::string& key,
           const StreamCallbacks& cb, StreamAccumulator& acc) {
  Try out;
  // Everything curl points to is declared before the handle, and the
  // handle before the transfer's end, so that they outlive the engine's use.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl::Easy easy = curl::NewEasy();
  if (!easy) {
    out.error = Error("cannot create HTTP client");
    return out;
  }
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::ceil(limits.connect_timeout_seconds * 1000)));
  // No overall timeout: a call ends with its stream, its context or silence.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  if (!limits.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, limits.ca_file.c_str());

  Transfers& engine = Transfers::Get();
  auto t = std::make_shared<Transfers::Transfer>();
  t->easy = h;
  engine.Start(t);
  struct Teardown {
    Transfers& engine;
    std::shared_ptr<Transfers::Transfer> t;
    ~Teardown() { engine.Stop(t); }
  } teardown{engine, t};
  CancelCallback on_cancel(ctx, [t] {
    MutexLock lock(t->mu);
    t->woken = true;
    t->cv.NotifyAll();
  });

  const auto idle = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(limits.idle_timeout_seconds));
  SseReader reader;
  std::string error_body;  // the body of a non-2xx answer
  size_t body_bytes = 0;   // bytes of a 2xx answer's body
  bool opened = false;
  bool ended = false;  // the end marker was read
  std::optional<Clock::time_point> drain_until;
  auto streamed = [&](std::string why) {
    out.kind = Try::kStreamed;
    out.interrupted = std::move(why);
    return out;
  };
  for (;;) {
    std::string data;
    long status = 0;
    bool done = false;
    CURLcode result = CURLE_OK;
    curl_off_t retry_after = 0;
    Clock::time_point last_byte;
    bool resume = false;
    {
      MutexLock lock(t->mu);
      const auto now = Clock::now();
      auto wait = t->lastByte + idle - now;
      if (drain_until) wait = std::min(wait, *drain_until - now);
      t->cv.WaitFor(lock, std::max(wait, Clock::duration::zero()) + std::chrono::milliseconds(1),
                    [&]() REQUIRES(t->mu) { return !t->bytes.empty() || t->done || t->woken; });
      data.swap(t->bytes);
      status = t->status;
      done = t->done;
      result = t->result;
      retry_after = t->retryAfter;
      last_byte = t->lastByte;
      resume = std::exchange(t->paused, false);
    }
    if (resume) engine.Resume(t);
    if (ctx.Cancelled()) {
      out.kind = Try::kCancelled;
      return out;
    }
    if (!opened) opened = IsSuccess(status);
    if (opened && !ended) {
      body_bytes += data.size();
      reader.Feed(data);
      std::string_view event;
      for (;;) {
        SseStatus st = reader.Next(&event);
        if (st == SseStatus::kNeedMore) break;
        if (st == SseStatus::kDone) {
          ended = true;
          break;
        }
        if (st == SseStatus::kTooLong) return streamed("stream event too large");
        if (!acc.Apply(event, cb.on_token, cb.on_reasoning)) return streamed("malformed chunk");
        if (const auto& err = acc.error()) {
          // The answer ends at the service's error: what came before it is
          // a cut-off reply; with nothing before it the call failed.
          if (acc.answered()) return streamed(err->message);
          out.error = Error(err->message);
          out.retryable = IsRetryableStreamError(*err);
          return out;
        }
        if (ctx.Cancelled()) {
          out.kind = Try::kCancelled;
          return out;
        }
      }
      if (ended) drain_until = Clock::now() + kDrainAfterEnd;
    } else if (!opened && status != 0 && error_body.size() < kMaxErrorBody) {
      error_body.append(data, 0, std::min(data.size(), kMaxErrorBody - error_body.size()));
    }
    if (done) {
      if (opened) {
        if (ended || acc.finished()) return streamed("");
        if (body_bytes == 0) {
          // Closed before any byte of the answer: a lost connection.
          out.error = result != CURLE_OK ? TransportError(result, errbuf)
                                         : Error("connection closed before the answer began");
          out.retryable = true;
          return out;
        }
        if (result != CURLE_OK) return streamed(TransportError(result, errbuf).message());
        return streamed("stream ended before its end marker");
      }
      if (status != 0) {
        out.error = StatusError(status, error_body, key);
        out.retryable = IsRetryableStatus(status);
        if (retry_after > 0) out.retry_after = static_cast<double>(retry_after);
        return out;
      }
      out.error = TransportError(result, errbuf);
      out.retryable = IsRetryableTransport(result);
      return out;
    }
    const auto now = Clock::now();
    if (drain_until && now >= *drain_until) return streamed("");  // the body never ended
    if (now - last_byte >= idle) {
      const std::string silence = SilenceText(limits.idle_timeout_seconds);
      if (!opened) {
        out.error = Error(silence);
        out.retryable = status == 0;  // silence before the status line
        return out;
      }
      if (ended || acc.finished()) return streamed("");
      if (!acc.answered()) {
        out.error = Error(silence);
        return out;
      }
      return streamed(silence);
    }
  }
}

}  // namespace

CallLimits CallLimits::FromEnv() {
  CallLimits l;
  l.max_retries = static_cast<int>(
      std::min(EnvNumber("LLM_MAX_RETRIES", l.max_retries, /*allow_zero=*/true), 100.0));
  l.connect_timeout_seconds =
      EnvNumber("LLM_CONNECT_TIMEOUT", l.connect_timeout_seconds, /*allow_zero=*/false);
  l.idle_timeout_seconds =
      EnvNumber("LLM_IDLE_TIMEOUT", l.idle_timeout_seconds, /*allow_zero=*/false);
  if (const char* ca = std::getenv("LLM_CA_FILE"); ca != nullptr) l.ca_file = ca;
  return l;
}

Client Client::New(std::string_view provider, std::string_view model, std::string_view base_url,
                   std::string_view api_key_env) {
  Client c;
  const ProviderTable& urls = Providers();
  if (!base_url.empty()) {
    c.base_url_ = base_url;
  } else if (auto it = urls.find(provider); it != urls.end()) {
    c.base_url_ = it->second;
  } else {
    c.base_url_ = urls.find(kFallbackProvider)->second;
  }
  const ProviderTable& models = DefaultModels();
  if (!model.empty()) {
    c.model_ = model;
  } else if (auto it = models.find(provider); it != models.end()) {
    c.model_ = it->second;
  } else {
    c.model_ = kFallbackModel;
  }
  if (!api_key_env.empty()) NoteKeyVariable(api_key_env);
  const char* key = api_key_env.empty() ? nullptr : std::getenv(std::string(api_key_env).c_str());
  c.api_key_ = key != nullptr && key[0] != '\0' ? key : kPlaceholderKey;
  c.limits_ = CallLimits::FromEnv();
  return c;
}

Result<StreamResult> Client::StreamWithTools(const Context& ctx,
                                             const std::vector<ChatMessage>& msgs,
                                             const std::vector<ToolDefinition>& tools,
                                             const StreamCallbacks& cb) const {
  if (ctx.Cancelled()) return Cancelled();

  const std::string body = RequestBody(model_, msgs, tools);
  std::string url = base_url_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/chat/completions";

  curl::HeaderList headers;
  headers.Add("Authorization: Bearer " + api_key_);
  headers.Add("Content-Type: application/json");
  headers.Add("Accept: text/event-stream");
  headers.Add("Expect:");  // no 100-continue round trip for large requests

  for (int tries = 1;; ++tries) {
    StreamAccumulator acc;  // a try that is retried leaves nothing behind
    Try t = RunTry(ctx, url, body, headers, limits_, api_key_, cb, acc);
    if (t.kind == Try::kCancelled) return Cancelled();
    if (t.kind == Try::kStreamed) {
      acc.Flush(cb.on_token, cb.on_reasoning);
      StreamResult out = std::move(acc).Finish();
      out.interrupted = std::move(t.interrupted);
      out.tries = tries;
      // "[llm] usage: prompt=%d completion=%d total=%d"
      Logf("[llm] usage: prompt=%lld completion=%lld total=%lld",
           static_cast<long long>(out.usage.prompt_tokens),
           static_cast<long long>(out.usage.completion_tokens),
           static_cast<long long>(out.usage.total_tokens));
      if (!out.interrupted.empty())
        Logf("[llm] %s: reply cut off: %s", model_.c_str(), out.interrupted.c_str());
      return out;
    }
    const int retry = tries;  // the number of the retry that would follow
    if (!t.retryable || retry > limits_.max_retries) {
      if (tries > 1) {
        return Wrapf("llm stream",
                     Error(Sprintf("%s (共尝试 %d 次)", t.error.message().c_str(), tries)));
      }
      return Wrapf("llm stream", std::move(t.error));
    }
    const double delay = Backoff(retry, t.retry_after);
    Logf("[llm] %s: %s; retry %d/%d in %.1f s", model_.c_str(), t.error.message().c_str(), retry,
         limits_.max_retries, delay);
    if (cb.on_retry) cb.on_retry(RetryNotice{retry, limits_.max_retries, t.error.message(), delay});
    if (!SleepUnlessCancelled(ctx, delay)) return Cancelled();
  }
}

}  // namespace orv::llm
