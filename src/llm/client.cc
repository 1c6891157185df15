#include "llm/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "llm/providers.h"
#include "llm/sse_reader.h"
#include "llm/stream.h"

namespace orv::llm {
namespace {

// Sent when the key variable is unset or empty; a keyless local server
// (Ollama) ignores it, a remote one refuses it on the first call.
constexpr std::string_view kPlaceholderKey = "zubrek";

// Error bodies beyond this size are cut: only their message is of interest.
constexpr size_t kMaxErrorBody = 64 << 10;
// At most this many characters of a non-JSON error body go into the error.
constexpr size_t kMaxErrorText = 500;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Lets a cancelling thread wake the poll loop of one call. The call clears
// `multi` before it frees the handle, so a late callback finds nothing to do.
struct Waker {
  Mutex mu;
  CURLM* multi GUARDED_BY(mu) = nullptr;
};

// Everything the write callback touches. It runs inside curl_multi_perform,
// that is on the calling thread, so nothing here needs a lock.
struct Transfer {
  CURL* easy = nullptr;
  long status = 0;
  SseReader reader;
  std::string error_body;  // the body of a non-2xx answer
};

bool IsSuccess(long status) { return status >= 200 && status < 300; }

size_t OnWrite(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * nmemb;
  if (t->status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  if (IsSuccess(t->status)) {
    t->reader.Feed(std::string_view(ptr, len));
  } else if (t->error_body.size() < kMaxErrorBody) {
    t->error_body.append(ptr, std::min(len, kMaxErrorBody - t->error_body.size()));
  }
  return len;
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

}  // namespace

Result<Client> Client::New(std::string_view provider, std::string_view model,
                           std::string_view base_url, std::string_view api_key_env) {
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
  const char* key = api_key_env.empty() ? nullptr : std::getenv(std::string(api_key_env).c_str());
  c.api_key_ = key != nullptr && key[0] != '\0' ? key : kPlaceholderKey;
  return c;
}

Result<StreamResult> Client::StreamWithTools(const Context& ctx,
                                             const std::vector<ChatMessage>& msgs,
                                             const std::vector<ToolDefinition>& tools,
                                             const TokenCallback& on_token) const {
  if (ctx.Cancelled()) return Cancelled();
  GlobalInit();

  const std::string body = RequestBody(model_, msgs, tools);
  std::string url = base_url_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/chat/completions";

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& h) {
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  add_header("Authorization: Bearer " + api_key_);
  add_header("Content-Type: application/json");
  add_header("Accept: text/event-stream");
  add_header("Expect:");  // no 100-continue round trip for large requests

  // Everything curl points to is declared before the handles, so it outlives them.
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Wrapf("llm stream", Error("cannot create HTTP client"));
  transfer.easy = easy.get();
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "orvanta");
  // No overall timeout: a call ends with its stream or with its context.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Wrapf("llm stream", Error("cannot start HTTP request"));
  }

  auto waker = std::make_shared<Waker>();
  {
    MutexLock lock(waker->mu);
    waker->multi = multi.get();
  }
  // Declared after the handles, so it is torn down first: the waker is
  // cleared and the callback removed before curl frees anything.
  struct Teardown {
    std::shared_ptr<Waker> waker;
    CURLM* multi;
    CURL* easy;
    ~Teardown() {
      {
        MutexLock lock(waker->mu);
        waker->multi = nullptr;
      }
      curl_multi_remove_handle(multi, easy);
    }
  } teardown{waker, multi.get(), h};
  CancelCallback on_cancel(ctx, [waker] {
    // curl_multi_wakeup only writes to a socket pair; it never blocks.
    MutexLock lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  StreamAccumulator acc;
  bool opened = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (ctx.Cancelled()) return Cancelled();
    if (mc != CURLM_OK) {
      if (!opened) return Wrapf("llm stream", Error(curl_multi_strerror(mc)));
      break;
    }
    if (!opened) {
      if (transfer.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
      opened = IsSuccess(transfer.status);
    }
    if (opened) {
      bool end = false;
      std::string_view data;
      for (;;) {
        SseStatus st = transfer.reader.Next(&data);
        if (st == SseStatus::kNeedMore) break;
        if (st != SseStatus::kEvent || !acc.Apply(data, on_token)) {
          end = true;  // end marker, malformed chunk or oversized event
          break;
        }
        if (ctx.Cancelled()) return Cancelled();
      }
      if (end) break;
    }
    if (running == 0) {
      CURLcode result = CURLE_OK;
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      if (opened) break;  // the stream ended, normally or not
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
      if (transfer.status != 0) {
        return Wrapf("llm stream", StatusError(transfer.status, transfer.error_body, api_key_));
      }
      return Wrapf("llm stream", TransportError(result, errbuf));
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (ctx.Cancelled()) return Cancelled();
    if (mc != CURLM_OK) {
      if (!opened) return Wrapf("llm stream", Error(curl_multi_strerror(mc)));
      break;
    }
  }

  StreamResult out = std::move(acc).Finish();
  // "[llm] usage: prompt=%d completion=%d total=%d"
  Logf("[llm] usage: prompt=%lld completion=%lld total=%lld",
       static_cast<long long>(out.usage.prompt_tokens),
       static_cast<long long>(out.usage.completion_tokens),
       static_cast<long long>(out.usage.total_tokens));
  return out;
}

}  // namespace orv::llm
