/*
 * Speaks JSON-RPC to a remote server, with one HTTP POST per message through its own curl handle.
 * Request and Notify go through post(), which runs the transfer on the calling thread; the
 * callbacks collect a plain JSON body or read server-sent events until the awaited answer arrives.
 * Messages the server sends in between go to handleServerMessage, which may itself call post()
 * from inside the running transfer. The session id, protocol version and dead or closed flags are
 * shared under mu_, which is released before any network work. Once marked dead, a connection
 * refuses further requests, and Client makes a new one.
 */
#include "mcp/http_connection.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "llm/sse_reader.h"

namespace orv::mcp {

namespace {

// 16 MiB (16,777,216 bytes), applied to answers that are not event streams.
constexpr size_t kMaxBody = 16 << 20;
constexpr long kConnectTimeoutMs = 10000;
// Notifications and the session's end are small: they get a short limit.
constexpr auto kNotifyTimeout = std::chrono::seconds(5);

// curl's global setup should run once before handles are used; call_once makes concurrent first
// starts wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Replaces each ${NAME} by its environment value, or by nothing when the variable is unset. For
// "Bearer ${TOK}!" with TOK=abc, open is 7 and close is 12, so the name is the 3 characters from 9
// and the result is "Bearer abc!". An unclosed "${" stays as text, and inserted values are not
// expanded again.
std::string ExpandEnv(std::string_view value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    size_t open = value.find("${", i);
    if (open == std::string_view::npos) break;
    size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(value.substr(i, open - i));
    std::string name(value.substr(open + 2, close - open - 2));
    if (const char* v = name.empty() ? nullptr : std::getenv(name.c_str())) out += v;
    i = close + 1;
  }
  out.append(value.substr(i));
  return out;
}

// Both members are empty only for an accepted message that awaits no answer (id 0).
struct HttpConnection::Outcome {
  std::optional<Message> response;    // the answer to the request
  std::optional<RequestError> error;  // set when there is none
};

namespace {

// Everything the callbacks of one transfer touch; they run on the calling
// thread inside curl_easy_perform.
struct Transfer {
  CURL* easy = nullptr;
  int64_t id = 0;
  const Context* ctx = nullptr;
  std::function<void(const Message&)> onServerMessage;
  bool sse = false;
  bool typeKnown = false;
  std::string body;  // a JSON answer (or an error body)
  llm::SseReader sse_reader;
  std::optional<Message> response;
  std::string sessionId;
  bool tooLong = false;

  // False stops the transfer.
  bool handleEvent(std::string_view data) {
    auto m = ParseMessage(data);
    if (!m) return true;  // not a JSON-RPC message: skipped
    // Only a response with our id ends the stream. Anything else is passed on and reading
    // continues, since a server may send notifications or requests before the answer.
    if (m->kind == Message::Kind::kResponse && m->id.is_number_integer() &&
        m->id.get<int64_t>() == id) {
      response = std::move(*m);
      return false;  // got what we came for
    }
    onServerMessage(*m);
    return true;
  }
};

// Returning less than `len` makes curl stop with a write error. That is used both when the answer
// has arrived and when data is too long, so post() tells them apart by `response` and `tooLong`.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The headers are complete by the first body chunk, so the content type is looked up once, here.
  if (!t->typeKnown) {
    t->typeKnown = true;
    char* type = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &type);
    t->sse = type && ToLowerAscii(type).starts_with("text/event-stream");
  }
  if (!t->sse) {
    // Checked before appending, so the body never grows past the limit.
    if (t->body.size() + len > kMaxBody) {
      t->tooLong = true;
      return 0;
    }
    t->body.append(data, len);
    return len;
  }
  t->sse_reader.Feed(std::string_view(data, len));
  std::string_view event;
  // A chunk can hold several events or just part of one, so finished events are taken out until
  // the reader needs more data.
  while (true) {
    llm::SseStatus st = t->sse_reader.Next(&event);
    if (st == llm::SseStatus::kNeedMore || st == llm::SseStatus::kDone) break;
    if (st == llm::SseStatus::kTooLong) {
      t->tooLong = true;
      return 0;
    }
    if (!t->handleEvent(event)) return 0;
  }
  return len;
}

// Called for each header line. For "Mcp-Session-Id: abc" the colon is at 14 and the trimmed rest
// is "abc"; the name is compared in lower case because header names ignore case. Returning
// anything but the full size would abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos &&
      ToLowerAscii(line.substr(0, colon)) == "mcp-session-id") {
    t->sessionId = std::string(Trim(line.substr(colon + 1)));
  }
  return size * n;
}

// A nonzero return aborts the transfer. On an idle connection curl calls this only about once a
// second, so cancelling can take that long.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx && t->ctx->Cancelled() ? 1 : 0;
}

}  // namespace

// Sends nothing, so an unreachable server first shows up when initialize is requested. Environment
// variables in headers are read once, here.
Result<std::shared_ptr<HttpConnection>> HttpConnection::Start(const ServerConfig& cfg) {
  globalInit();
  std::shared_ptr<HttpConnection> c(new HttpConnection());
  c->name_ = cfg.name;
  c->url_ = cfg.url;
  for (const auto& [k, v] : cfg.headers) c->headers_.emplace_back(k, ExpandEnv(v));
  return c;
}

std::vector<std::string> HttpConnection::headerLines() const {
  // The empty "Expect:" stops curl from adding "Expect: 100-continue" to larger posts and waiting
  // for that reply.
  std::vector<std::string> lines = {"Content-Type: application/json",
                                    "Accept: application/json, text/event-stream", "Expect:"};
  {
    // Both values are empty until the server has supplied them, so the first initialize goes out
    // without these two headers.
    MutexLock lock(mu_);
    if (!sessionId_.empty()) lines.push_back("Mcp-Session-Id: " + sessionId_);
    if (!protocolVersion_.empty()) lines.push_back("MCP-Protocol-Version: " + protocolVersion_);
  }
  for (const auto& [k, v] : headers_) {
    // A value that became unsafe through a variable is left out.
    if (v.find_first_of("\r\n") != std::string::npos) continue;
    lines.push_back(k + ": " + v);
  }
  return lines;
}

void HttpConnection::markDead(std::string reason) {
  MutexLock lock(mu_);
  // Only the first failure is logged, though a later one replaces the stored reason.
  if (!dead_) Logf("[mcp %s] 连接已断开: %s", name_.c_str(), reason.c_str());
  dead_ = true;
  exitReason_ = std::move(reason);
}

void HttpConnection::handleServerMessage(const Message& m) {
  if (m.kind == Message::Kind::kRequest) {
    // Each request gets a reply, so the server is not left waiting: an empty result for ping, an
    // error for other methods. The reply is a nested post with its own context and 5 second limit,
    // so cancelling the outer request does not stop it.
    std::string answer = m.method == "ping"
                             ? EncodeResult(m.id, Json::object())
                             : EncodeError(m.id, kMethodNotFound, "method not found: " + m.method);
    (void)post(answer, 0, Context(), kNotifyTimeout);
  } else if (m.kind == Message::Kind::kNotification) {
    if (m.method == "notifications/tools/list_changed") {
      // Only sets a flag; Client::Tools picks it up later and lists again outside this callback.
      MutexLock lock(mu_);
      toolsChanged_ = true;
    } else if (m.method == "notifications/message" && m.params.is_object()) {
      auto data = m.params.find("data");
      std::string text = data == m.params.end() ? std::string()
                         : data->is_string()     ? data->get<std::string>()
                                                 : DumpJson(*data);
      Logf("[mcp %s] %s", name_.c_str(), std::string(TruncateChars(text, 500)).c_str());
    }
  }
}

HttpConnection::Outcome HttpConnection::post(const std::string& body, int64_t id,
                                             const Context& ctx,
                                             std::chrono::milliseconds timeout) {
  Outcome out;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : headerLines()) {
    // curl returns the list head, which is the same pointer after the first append, so ownership
    // must be released before reset or the list would be freed while in use. On failure it returns
    // null and the old list stays owned.
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  }
  Transfer t;
  t.id = id;
  t.ctx = &ctx;
  t.onServerMessage = [this](const Message& m) { handleServerMessage(m); };
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    out.error = RequestError{RequestError::Kind::kExited, 0, "cannot create HTTP client"};
    return out;
  }
  CURL* h = easy.get();
  t.easy = h;
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl does not copy this buffer, so `body` must live until the transfer ends. The explicit size
  // means no terminating NUL is needed.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // curl calls the progress function only with this switched off, and cancellation depends on it.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which do not mix well with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "orvanta");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // A `timeout` of 0 means no overall limit, but the 10 second connect limit still holds.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Redirects would send the session and the configured headers elsewhere.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // The first session id is kept and later ones are ignored. It is sent back as a header line, so
  // one with a line break is refused.
  if (!t.sessionId.empty() && t.sessionId.find_first_of("\r\n") == std::string::npos) {
    MutexLock lock(mu_);
    if (sessionId_.empty()) sessionId_ = t.sessionId;
  }
  // Must come before the checks of `rc`: a matching event stops the transfer from onWrite, so curl
  // reports a write error although the answer is here.
  if (t.response) {
    out.response = std::move(t.response);
    return out;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    out.error = RequestError{RequestError::Kind::kCancelled, 0, "cancelled"};
    return out;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && status != 0) {
    out.error = RequestError{RequestError::Kind::kTimeout, 0, "timeout"};
    return out;
  }
  // Tested before the general failure below, which would mark the connection dead for one
  // oversized answer.
  if (t.tooLong) {
    out.error = RequestError{RequestError::Kind::kExited, 0, "the answer is too long"};
    return out;
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // A timeout leaves the connection alive; the server may just be slow with this request.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      out.error = RequestError{RequestError::Kind::kTimeout, 0, why};
      return out;
    }
    markDead(why);
    out.error = RequestError{RequestError::Kind::kExited, 0, why};
    return out;
  }
  // In Streamable HTTP, 404 on a request with a session id means the session is gone, and a new
  // one needs a fresh initialize. Without a session it is handled as an ordinary HTTP error below.
  if (status == 404) {
    bool hadSession;
    {
      MutexLock lock(mu_);
      hadSession = !sessionId_.empty();
    }
    if (hadSession) {
      markDead("session expired");
      out.error = RequestError{RequestError::Kind::kExited, 0, "session expired"};
      return out;
    }
  }
  // A JSON answer (also one with an error status that carries a JSON-RPC error).
  if (!t.sse && !Trim(t.body).empty()) {
    if (auto m = ParseMessage(Trim(t.body)); m && m->kind == Message::Kind::kResponse) {
      // A 400 whose body is a JSON-RPC error with our id counts as the response, so Request
      // reports kRpc. With a null id it does not match and ends as "HTTP 400: " plus the body's
      // start.
      if (id == 0 || (m->id.is_number_integer() && m->id.get<int64_t>() == id)) {
        out.response = std::move(*m);
        return out;
      }
    }
  }
  if (status >= 200 && status < 300 && id == 0) return out;  // a notification was accepted
  std::string why = status >= 300 ? Sprintf("HTTP %ld", status) : "no answer to the request";
  if (status >= 300 && !Trim(t.body).empty())
    why += ": " + std::string(TruncateChars(Trim(t.body), 200));
  // The connection is not marked dead here, so a single 500 does not force a new handshake.
  out.error = RequestError{RequestError::Kind::kExited, 0, why};
  return out;
}

std::expected<Json, RequestError> HttpConnection::Request(std::string_view method,
                                                          const Json& params, const Context& ctx,
                                                          std::chrono::milliseconds timeout) {
  int64_t id;
  {
    MutexLock lock(mu_);
    if (dead_ || closed_)
      return std::unexpected(RequestError{RequestError::Kind::kExited, 0,
                                          exitReason_.empty() ? "closed" : exitReason_});
    // Ids are handed out under the lock, so concurrent requests differ and each post() can match
    // its own answer.
    id = nextId_++;
  }
  // Nothing was sent yet, so no cancellation notice is needed.
  if (ctx.Cancelled()) return std::unexpected(RequestError{RequestError::Kind::kCancelled, 0, "cancelled"});
  Outcome o = post(EncodeRequest(id, method, params), id, ctx, timeout);
  if (o.response) {
    if (o.response->error)
      return std::unexpected(
          RequestError{RequestError::Kind::kRpc, o.response->error->code, o.response->error->message});
    // Stored before returning, so the initialized notification that follows already carries the
    // version header.
    if (method == "initialize" && o.response->result.is_object()) {
      auto v = o.response->result.find("protocolVersion");
      if (v != o.response->result.end() && v->is_string()) {
        MutexLock lock(mu_);
        protocolVersion_ = v->get<std::string>();
      }
    }
    return std::move(o.response->result);
  }
  if (o.error->kind == RequestError::Kind::kTimeout || o.error->kind == RequestError::Kind::kCancelled) {
    Json cancel;
    cancel["requestId"] = id;
    cancel["reason"] =
        o.error->kind == RequestError::Kind::kCancelled ? "cancelled by the user" : "timed out";
    // Notify uses a fresh context, since the cancelled one would abort this post too. The caller
    // may wait up to 5 more seconds for it.
    Notify("notifications/cancelled", cancel);
  }
  return std::unexpected(std::move(*o.error));
}

// Failures are only logged, and on a dead or closed connection the message is dropped silently.
void HttpConnection::Notify(std::string_view method, const Json& params) {
  {
    MutexLock lock(mu_);
    if (dead_ || closed_) return;
  }
  Outcome o = post(EncodeNotification(method, params), 0, Context(), kNotifyTimeout);
  if (o.error) Logf("[mcp %s] %s: %s", name_.c_str(), std::string(method).c_str(), o.error->message.c_str());
}

// Tells the last known state without contacting the server; a lost server is noticed by the next
// post.
bool HttpConnection::Alive() const {
  MutexLock lock(mu_);
  return !dead_ && !closed_;
}

std::string HttpConnection::ExitReason() const {
  MutexLock lock(mu_);
  return exitReason_;
}

bool HttpConnection::TakeToolsChanged() {
  MutexLock lock(mu_);
  // Reads and clears in one locked step, so an announcement that arrives afterwards sets the flag
  // again.
  return std::exchange(toolsChanged_, false);
}

void HttpConnection::Close() {
  std::vector<std::string> lines;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // Set before any network work, so a second Close returns at once and new requests are refused.
    // Transfers already running are not interrupted.
    closed_ = true;
    // Without a live session there is nothing to end on the server.
    if (dead_ || sessionId_.empty()) return;
  }
  // Called after the block above because headerLines takes mu_ itself.
  lines = headerLines();
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : lines) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  // DELETE with the session header asks the server to end the session; the result is ignored
  // because the connection is closed either way.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kNotifyTimeout).count()));
  // Discards the answer; without a write function curl would print it to standard output.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  (void)curl_easy_perform(h);
}

}  // namespace orv::mcp
