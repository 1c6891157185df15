/*
 * Speaks JSON-RPC to an MCP server over HTTP with curl. A request gets its number in send and goes
 * out through post; its answer is a JSON body or an event in a stream, which resume reopens when
 * it ends early. If the server has lost the session, Request lets renewSession initialize again
 * and repeats the request once. After an accepted notifications/initialized, a thread runs
 * streamLoop, which holds a GET open for the server's own messages. `mu_` guards the shared state
 * and is not held during an exchange.
 */
#include "mcp/http_connection.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/curl_handle.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/event_stream.h"
#include "mcp/protocol.h"

namespace orv::mcp {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxBody = 16 << 20;
constexpr long kConnectTimeoutMs = 10000;
// Notifications, answers to the server and the session's end are small.
constexpr auto kNotifyTimeout = 5s;
// Before resuming a stream when the server asked for no delay.
constexpr auto kDefaultRetry = 1000ms;
// The server's event stream is tried again after 1 s, 2 s, … up to this.
constexpr auto kMaxStreamBackoff = 30s;
// GETs that may resume one request's stream before it counts as lost.
constexpr int kMaxResumes = 10;

// Everything the callbacks of one transfer touch; they run on the calling
// thread inside curl_easy_perform.
struct Transfer {
  CURL* easy = nullptr;
  // Also decides in handleEvent whether a response ends the transfer or is passed over.
  int64_t id = 0;  // the request whose answer ends the transfer; 0: none
  const Context* ctx = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  std::function<void(const Message&)> onServerMessage;
  bool sse = false;
  bool typeKnown = false;
  std::string body;  // a JSON answer (or an error body)
  EventStreamReader events;
  bool gotEvent = false;
  std::optional<Message> response;
  std::string sessionId;
  // Tells a limit that was hit from other write errors, which look the same in curl's result code.
  bool tooLong = false;

  // False stops the transfer.
  bool handleEvent(std::string_view data) {
    // Set for any event with data, even one that is no JSON-RPC message: resume and streamLoop
    // read it as proof that the stream worked.
    gotEvent = true;
    auto m = ParseMessage(data);
    if (!m) return true;  // not a JSON-RPC message: skipped
    if (m->kind == Message::Kind::kResponse) {
      // The type is tested first because an id can also be a string or null, which cannot be read
      // as an integer.
      if (id != 0 && m->id.is_number_integer() && m->id.get<int64_t>() == id) {
        response = std::move(*m);
        return false;  // got what we came for
      }
      return true;  // an answer nobody here waits for
    }
    if (onServerMessage) onServerMessage(*m);
    return true;
  }
};

// Takes body bytes from curl. Returning less than was given makes curl stop with a write error,
// and that is also how a transfer ends once its answer is found; post and resume therefore look at
// `response` before the result code.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The headers are complete by the first body byte, so the type can be asked for here, once. The
  // prefix test also accepts "text/event-stream; charset=utf-8".
  if (!t->typeKnown) {
    t->typeKnown = true;
    char* type = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &type);
    t->sse = type && ToLowerAscii(type).starts_with("text/event-stream");
  }
  if (!t->sse) {
    if (t->body.size() + len > kMaxBody) {
      t->tooLong = true;
      return 0;
    }
    t->body.append(data, len);
    return len;
  }
  if (!t->events.Feed(std::string_view(data, len))) {
    t->tooLong = true;
    return 0;
  }
  while (auto event = t->events.Next())
    if (!t->handleEvent(*event)) return 0;
  return len;
}

// Gets one header line per call. Header names ignore case, hence the lowering; the status line and
// other headers pass unused.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos && ToLowerAscii(line.substr(0, colon)) == "mcp-session-id") {
    t->sessionId = std::string(Trim(line.substr(colon + 1)));
  }
  return size * n;
}

// A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which post and resume turn
// into "closed" or "cancelled" by looking at stopping_. On a quiet connection curl calls this only
// about once a second, so stopping is not instant.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx && t->ctx->Cancelled()) return 1;
  return t->stopping && t->stopping->load() ? 1 : 0;
}

}  // namespace

// Shutting wakes a transfer blocked on the socket but leaves the descriptor open, since closing it
// is up to closeStreamSocket. `shut` stays set for a socket that is opened later.
void HttpConnection::StreamSocket::Shut() {
  MutexLock lock(mu);
  shut = true;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

namespace {

// The event stream's sockets: opened close-on-exec and noted, so that Close
// can shut them; the note goes before the socket is closed, under the same
// lock, so that Close never touches a number that was closed and reused.
curl_socket_t openStreamSocket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* w = static_cast<HttpConnection::StreamSocket*>(user);
  curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  MutexLock lock(w->mu);
  w->fd = fd;
  // Shut may have run before this socket existed; the flag carries the request over.
  if (w->shut) ::shutdown(fd, SHUT_RDWR);
  return fd;
}

int closeStreamSocket(void* user, curl_socket_t fd) {
  auto* w = static_cast<HttpConnection::StreamSocket*>(user);
  MutexLock lock(w->mu);
  // Closing a socket other than the noted one leaves the note alone.
  if (w->fd == fd) w->fd = -1;
  return ::close(fd);
}

struct Performed {
  CURLcode rc = CURLE_OK;
  // Stays 0 when no response line arrived.
  long status = 0;
  std::string error;  // curl's words when rc is not CURLE_OK
};

// One HTTP exchange; `timeout` 0 is no limit. With `socket`, the transfer
// has a connection of its own (never taken from or left in the shared
// cache), whose socket is noted there.
Performed perform(Transfer& t, const std::string& url, const char* method, const std::string* body,
                  const std::vector<std::string>& headerLines, std::chrono::milliseconds timeout,
                  HttpConnection::StreamSocket* socket = nullptr) {
  Performed out;
  // Declared before the handle, so the list outlives the handle that points to it.
  curl::HeaderList headers;
  for (const auto& line : headerLines) headers.Add(line);
  curl::Easy easy = curl::NewEasy();
  if (!easy) {
    out.rc = CURLE_FAILED_INIT;
    out.error = "cannot create HTTP client";
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  t.easy = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy these bytes: the body must stay unchanged until curl_easy_perform
    // returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (std::string_view(method) != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Redirects would send the session and the configured headers elsewhere.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (socket) {
    // The socket callbacks stay with the connection: it must end with the
    // transfer, while `socket` lives.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openStreamSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &closeStreamSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, socket);
  }
  out.rc = curl_easy_perform(h);
  // Asked after failures too, because a transfer that was cut off may already have a status; post
  // uses it to word a timeout.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  if (out.rc != CURLE_OK) out.error = errbuf[0] ? errbuf : curl_easy_strerror(out.rc);
  return out;
}

// Turns a deadline into curl's timeout, where 0 means no limit. A deadline that has passed, or
// with less than a millisecond left, therefore becomes 1 ms: 0 would let the transfer run on
// without end.
std::chrono::milliseconds remaining(HttpConnection::Clock::time_point deadline) {
  if (deadline == HttpConnection::Clock::time_point::max()) return 0ms;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                    HttpConnection::Clock::now());
  return std::max(left, 1ms);
}

}  // namespace

// With TOKEN set to abc, "Bearer ${TOKEN}" becomes "Bearer abc". An unset variable or an empty
// name leaves nothing, and a "${" without its "}" stays as text. The scan goes on behind the
// brace, so an inserted value is not expanded again.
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

// Without a session a 404 is just a wrong address. For a 400 the body has to mention a session and
// one of the hints: "Invalid session ID" counts, "invalid params" does not.
bool SessionLost(long status, std::string_view body, bool hadSession) {
  if (status == 404) return hadSession;
  if (status != 400) return false;
  std::string text = ToLowerAscii(body);
  if (text.find("session") == std::string::npos) return false;
  for (const char* word :
       {"unknown", "invalid", "no valid", "missing", "required", "not found", "expired"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// For a request exactly one of `response` and `error` is set on return, which is why Request may
// read the error when there is no response. An accepted notification leaves both empty.
struct HttpConnection::Outcome {
  int64_t id = 0;                     // the request's id
  std::optional<Message> response;    // the answer to the request
  std::optional<RequestError> error;  // set when there is none
  bool sessionLost = false;           // the server does not know the session
};

// Sends nothing: a server that cannot be reached shows at the first request. Variables in header
// values are read here once, so later changes to the environment have no effect on this
// connection.
Result<std::shared_ptr<HttpConnection>> HttpConnection::Start(const ServerConfig& cfg) {
  curl::GlobalInit();
  std::shared_ptr<HttpConnection> c(new HttpConnection());
  c->name_ = cfg.name;
  c->url_ = cfg.url;
  for (const auto& [k, v] : cfg.headers) c->headers_.emplace_back(k, ExpandEnv(v));
  return c;
}

HttpConnection::~HttpConnection() { Close(); }

std::vector<std::string> HttpConnection::headerLines(const std::string& lastEventId) const {
  // The empty "Expect:" removes the header curl may add to larger bodies, which would make it wait
  // for an interim reply before sending them.
  std::vector<std::string> lines = {"Content-Type: application/json",
                                    "Accept: application/json, text/event-stream", "Expect:"};
  {
    MutexLock lock(mu_);
    if (!sessionId_.empty()) lines.push_back("Mcp-Session-Id: " + sessionId_);
    if (!protocolVersion_.empty()) lines.push_back("MCP-Protocol-Version: " + protocolVersion_);
  }
  if (!lastEventId.empty() && lastEventId.find_first_of("\r\n") == std::string::npos)
    lines.push_back("Last-Event-ID: " + lastEventId);
  // Read without the lock, because the list is filled in Start and not changed afterwards.
  for (const auto& [k, v] : headers_) {
    // A value that became unsafe through a variable is left out.
    if (v.find_first_of("\r\n") != std::string::npos) continue;
    lines.push_back(k + ": " + v);
  }
  return lines;
}

// Nothing clears dead_ again, so the owner has to connect anew. The loss is logged once, and not
// after Close, while a later reason replaces an earlier one. The notification wakes the waits in
// pause, renewSession and streamLoop.
void HttpConnection::markDead(std::string reason) {
  MutexLock lock(mu_);
  if (!dead_ && !closed_) Logf("[mcp %s] 连接已断开: %s", name_.c_str(), reason.c_str());
  dead_ = true;
  exitReason_ = std::move(reason);
  cv_.NotifyAll();
}

// Runs on the thread that reads the stream: a caller inside post or resume, or the event stream's
// thread. It takes mu_ and may post an answer itself, so it must not be called with that lock
// held.
void HttpConnection::handleServerMessage(const Message& m) {
  if (m.kind == Message::Kind::kRequest) {
    // This client offers no client features; "ping" is answered as the
    // protocol asks.
    std::string answer = m.method == "ping"
                             ? EncodeResult(m.id, Json::object())
                             : EncodeError(m.id, kMethodNotFound, "method not found: " + m.method);
    // A nested exchange with its own Transfer and handle, while the outer transfer waits in its
    // callback. The empty Context lets the answer go out even if the outer request is cancelled,
    // and the short limit bounds the delay.
    Outcome o = post(answer, 0, false, Context(), Clock::now() + kNotifyTimeout);
    if (o.error)
      Logf("[mcp %s] answer to %s: %s", name_.c_str(), m.method.c_str(), o.error->message.c_str());
  } else if (m.kind == Message::Kind::kNotification) {
    if (m.method == "notifications/tools/list_changed") {
      MutexLock lock(mu_);
      toolsChanged_ = true;
    } else if (m.method == "notifications/progress") {
      progress().Deliver(m.params);
    } else if (m.method == "notifications/message" && m.params.is_object()) {
      auto data = m.params.find("data");
      // A string is logged as it is, any other value as JSON text, and missing data as an empty
      // line.
      std::string text = data == m.params.end() ? std::string()
                         : data->is_string()    ? data->get<std::string>()
                                                : DumpJson(*data);
      logServer(text);
    }
  }
}

// The limiter is asked under its lock, but the lines are written outside it. How many were dropped
// is told just before the next line that passes.
void HttpConnection::logServer(std::string_view text) {
  LogLimit::Verdict verdict;
  {
    MutexLock lock(logMu_);
    verdict = logLimit_.Take(LogLimit::Clock::now());
  }
  if (!verdict.log) return;
  if (verdict.dropped > 0)
    Logf("[mcp %s] %s", name_.c_str(), DroppedLinesText(verdict.dropped).c_str());
  Logf("[mcp %s] %s", name_.c_str(), std::string(TruncateChars(text, 500)).c_str());
}

// Makes one POST and sorts its end into an Outcome. The order of the tests matters: a found answer
// comes first, because stopping the transfer for it leaves a write error behind; then come the
// ends that say nothing against the connection; only the curl errors left over mark it dead.
HttpConnection::Outcome HttpConnection::post(const std::string& body, int64_t id, bool initialize,
                                             const Context& ctx, Clock::time_point deadline) {
  Outcome out;
  out.id = id;
  Transfer t;
  t.id = id;
  t.ctx = &ctx;
  t.stopping = &stopping_;
  t.onServerMessage = [this](const Message& m) { handleServerMessage(m); };
  // Noted before sending, since the session may change during the exchange and SessionLost needs
  // to know whether there was one.
  bool hadSession;
  {
    MutexLock lock(mu_);
    hadSession = !sessionId_.empty();
  }
  Performed p = perform(t, url_, "POST", &body, headerLines(""), remaining(deadline));

  // Only an initialize can set the session. It is stored before the answer is judged, so
  // renewSession can test for it afterwards; the notification wakes a stream that waits for a new
  // id.
  if (initialize && !t.sessionId.empty() &&
      t.sessionId.find_first_of("\r\n") == std::string::npos) {
    MutexLock lock(mu_);
    sessionId_ = t.sessionId;
    cv_.NotifyAll();
  }
  if (t.response) {
    out.response = std::move(t.response);
    return out;
  }
  if (p.rc == CURLE_ABORTED_BY_CALLBACK) {
    out.error = stopping_ ? RequestError{RequestError::Kind::kExited, 0, "closed"}
                          : RequestError{RequestError::Kind::kCancelled, 0, "cancelled"};
    return out;
  }
  if (p.rc == CURLE_OPERATION_TIMEDOUT) {
    // With a status the server had begun to answer; without one, curl's words say more, for
    // example that connecting took too long.
    out.error = RequestError{RequestError::Kind::kTimeout, 0, p.status != 0 ? "timeout" : p.error};
    return out;
  }
  // Must precede the general error test: onWrite stopped the transfer itself, so the connection
  // need not be given up.
  if (t.tooLong) {
    out.error = RequestError{RequestError::Kind::kExited, 0, "the answer is too long"};
    return out;
  }
  if (p.rc != CURLE_OK) {
    markDead(p.error);
    out.error = RequestError{RequestError::Kind::kExited, 0, p.error};
    return out;
  }
  if (SessionLost(p.status, t.body, hadSession)) {
    out.sessionLost = true;
    out.error = RequestError{RequestError::Kind::kExited, 0, "session expired"};
    return out;
  }
  // A JSON answer (also one with an error status that carries a JSON-RPC error).
  if (!t.sse && !Trim(t.body).empty()) {
    if (auto m = ParseMessage(Trim(t.body)); m && m->kind == Message::Kind::kResponse) {
      // An answer with another id, or with null, is not taken for this request and falls through
      // to the status tests.
      if (id == 0 || (m->id.is_number_integer() && m->id.get<int64_t>() == id)) {
        out.response = std::move(*m);
        return out;
      }
    }
  }
  // An event stream that ended before the answer but numbered its events.
  if (t.sse && id != 0 && !t.events.lastEventId().empty() && p.status >= 200 && p.status < 300) {
    Outcome r = resume(id, t.events.lastEventId(),
                       t.events.retryMs().value_or(kDefaultRetry.count()), ctx, deadline);
    r.id = id;
    return r;
  }
  if (p.status >= 200 && p.status < 300 && id == 0) return out;  // a notification was accepted
  // A status 500 with the body "busy" reads "HTTP 500: busy"; long bodies are cut.
  std::string why = p.status >= 300 ? Sprintf("HTTP %ld", p.status) : "no answer to the request";
  if (p.status >= 300 && !Trim(t.body).empty())
    why += ": " + std::string(TruncateChars(Trim(t.body), 200));
  out.error = RequestError{RequestError::Kind::kExited, 0, why};
  return out;
}

// Fetches the rest of an interrupted answer by GET, naming the last event received. Each round
// hands the newest event id and delay to the next, and the one deadline covers all waits and
// transfers together. Messages the server sends in between are handled as in post.
HttpConnection::Outcome HttpConnection::resume(int64_t id, std::string lastEventId, long retryMs,
                                               const Context& ctx, Clock::time_point deadline) {
  Outcome out;
  out.id = id;
  for (int attempt = 0; attempt < kMaxResumes; ++attempt) {
    // Wait the delay the server asked for, minding the caller.
    const auto until = Clock::now() + std::chrono::milliseconds(std::max(0L, retryMs));
    // Short naps keep closing and cancelling prompt: a delay of 25 ms is slept as 10, 10 and about
    // 5.
    while (Clock::now() < until && Clock::now() < deadline && !ctx.Cancelled() && !stopping_)
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 10ms));
    if (stopping_) {
      out.error = RequestError{RequestError::Kind::kExited, 0, "closed"};
      return out;
    }
    if (ctx.Cancelled()) {
      out.error = RequestError{RequestError::Kind::kCancelled, 0, "cancelled"};
      return out;
    }
    if (Clock::now() >= deadline) {
      out.error = RequestError{RequestError::Kind::kTimeout, 0, "timeout"};
      return out;
    }
    Transfer t;
    t.id = id;
    t.ctx = &ctx;
    t.stopping = &stopping_;
    t.onServerMessage = [this](const Message& m) { handleServerMessage(m); };
    Performed p = perform(t, url_, "GET", nullptr, headerLines(lastEventId), remaining(deadline));
    if (t.response) {
      out.response = std::move(t.response);
      return out;
    }
    if (p.rc == CURLE_ABORTED_BY_CALLBACK) {
      out.error = stopping_ ? RequestError{RequestError::Kind::kExited, 0, "closed"}
                            : RequestError{RequestError::Kind::kCancelled, 0, "cancelled"};
      return out;
    }
    if (p.rc == CURLE_OPERATION_TIMEDOUT) {
      out.error = RequestError{RequestError::Kind::kTimeout, 0, "timeout"};
      return out;
    }
    // A stream that breaks after at least one event is resumed in the next round; a failure
    // without any event means the server is out of reach.
    if (p.rc != CURLE_OK && !t.gotEvent) {
      markDead(p.error);
      out.error = RequestError{RequestError::Kind::kExited, 0, p.error};
      return out;
    }
    // A refusal is final for this answer, but a lost session is reported so that Request can renew
    // it and ask again.
    if (p.rc == CURLE_OK && (p.status < 200 || p.status >= 300)) {
      out.sessionLost = SessionLost(p.status, t.body, true);
      out.error = RequestError{RequestError::Kind::kExited, 0,
                               Sprintf("resuming the answer: HTTP %ld", p.status)};
      return out;
    }
    if (!t.events.lastEventId().empty()) lastEventId = t.events.lastEventId();
    if (auto r = t.events.retryMs()) retryMs = *r;
  }
  out.error =
      RequestError{RequestError::Kind::kExited, 0, "the event stream ended without the answer"};
  return out;
}

// The id is drawn under the lock, so that requests of several threads stay distinct; a repeated
// request gets a new one. Request needs it in the Outcome to name the request it gives up.
HttpConnection::Outcome HttpConnection::send(std::string_view method, const Json& params,
                                             const Context& ctx, Clock::time_point deadline) {
  int64_t id;
  {
    MutexLock lock(mu_);
    id = nextId_++;
  }
  return post(EncodeRequest(id, method, params), id, method == "initialize", ctx, deadline);
}

// Lets one thread replace a lost session while the others wait for the result. `lost` is the id
// the caller saw before sending. True means the request can be repeated; on false `why` holds the
// reason.
bool HttpConnection::renewSession(const std::string& lost, const Context& ctx,
                                  Clock::time_point deadline, std::string* why) {
  Json params;
  {
    MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return !renewing_ || closed_ || dead_; });
    if (closed_ || dead_) {
      *why = exitReason_.empty() ? "closed" : exitReason_;
      return false;
    }
    // Two requests fail with session A and the first renews it to B: the second wakes, finds B
    // instead of A and repeats its request without another initialize.
    if (sessionId_ != lost && !sessionId_.empty()) return true;  // renewed meanwhile
    if (initParams_.is_null()) {
      *why = "no initialize to repeat";
      return false;
    }
    renewing_ = true;
    // Cleared so that the new initialize carries neither the old session nor its protocol version.
    sessionId_.clear();
    protocolVersion_.clear();
    params = initParams_;
  }
  Logf("[mcp %s] 会话已失效，重新初始化", name_.c_str());
  Outcome o = send("initialize", params, ctx, deadline);
  bool ok = false;
  if (o.response && !o.response->error) {
    auto version = CheckInitializeResult(o.response->result);
    if (version) {
      MutexLock lock(mu_);
      protocolVersion_ = *version;
      toolsChanged_ = true;  // a restarted server may offer other tools
      // post has stored the new id by now if the server sent one.
      ok = !sessionId_.empty();
      if (!ok) *why = "the server gave no new session";
    } else {
      *why = version.error().message();
    }
  } else {
    *why = o.response ? o.response->error->message : o.error->message;
  }
  if (ok) {
    // Sent before renewing_ falls, so that the threads waiting here send their repeats after the
    // handshake. A failure is only logged and the renewal still counts.
    Outcome n = post(EncodeNotification("notifications/initialized", Json()), 0, false, Context(),
                     Clock::now() + kNotifyTimeout);
    if (n.error)
      Logf("[mcp %s] notifications/initialized: %s", name_.c_str(), n.error->message.c_str());
  }
  // Reached after a failure as well; otherwise the threads waiting for renewing_ would sleep on.
  MutexLock lock(mu_);
  renewing_ = false;
  cv_.NotifyAll();
  return ok;
}

// The deadline is fixed once and spans the first try, the renewal and the repeat: of 30 s, a first
// try of 12 s leaves 18 s for the rest. The session id is read before sending, so that
// renewSession can tell whether another thread has replaced it meanwhile.
std::expected<Json, RequestError> HttpConnection::Request(std::string_view method,
                                                          const Json& params, const Context& ctx,
                                                          std::chrono::milliseconds timeout) {
  std::string session;
  {
    MutexLock lock(mu_);
    if (dead_ || closed_)
      return std::unexpected(RequestError{RequestError::Kind::kExited, 0,
                                          exitReason_.empty() ? "closed" : exitReason_});
    // The first parameters are kept, as renewSession has to repeat them.
    if (method == "initialize" && initParams_.is_null()) initParams_ = params;
    session = sessionId_;
  }
  if (ctx.Cancelled())
    return std::unexpected(RequestError{RequestError::Kind::kCancelled, 0, "cancelled"});
  const Clock::time_point deadline =
      timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  Outcome o = send(method, params, ctx, deadline);
  // An initialize is not renewed, because renewing is itself an initialize.
  if (o.sessionLost && method != "initialize") {
    std::string why;
    if (!renewSession(session, ctx, deadline, &why)) {
      markDead("session expired (" + why + ")");
      return std::unexpected(
          RequestError{RequestError::Kind::kExited, 0, "session expired (" + why + ")"});
    }
    o = send(method, params, ctx, deadline);
    if (o.sessionLost) {
      markDead("session expired again");
      return std::unexpected(RequestError{RequestError::Kind::kExited, 0, "session expired again"});
    }
  }
  if (o.response) {
    if (o.response->error)
      return std::unexpected(RequestError{RequestError::Kind::kRpc, o.response->error->code,
                                          o.response->error->message});
    if (method == "initialize" && o.response->result.is_object()) {
      auto v = o.response->result.find("protocolVersion");
      if (v != o.response->result.end() && v->is_string()) {
        // From here on headerLines adds the version to each exchange.
        MutexLock lock(mu_);
        protocolVersion_ = v->get<std::string>();
      }
    }
    return std::move(o.response->result);
  }
  // The server is told that the answer is no longer awaited (never for
  // initialize).
  if (o.error->kind == RequestError::Kind::kTimeout ||
      o.error->kind == RequestError::Kind::kCancelled)
    NotifyGivenUp(*this, o.id, method, o.error->kind);
  return std::unexpected(std::move(*o.error));
}

// Blocks the caller for at most kNotifyTimeout; a failure is logged, not returned. The event
// stream begins only once the server has accepted notifications/initialized, and its thread is
// started at most once per connection.
void HttpConnection::Notify(std::string_view method, const Json& params) {
  {
    MutexLock lock(mu_);
    if (dead_ || closed_) return;
  }
  Outcome o =
      post(EncodeNotification(method, params), 0, false, Context(), Clock::now() + kNotifyTimeout);
  if (o.error) {
    Logf("[mcp %s] %s: %s", name_.c_str(), std::string(method).c_str(), o.error->message.c_str());
    return;
  }
  if (method != "notifications/initialized") return;
  MutexLock lock(mu_);
  // Tested under the lock with which Close takes the thread over: either the thread exists by then
  // and is joined, or it is not started at all.
  if (streamStarted_ || closed_) return;
  streamStarted_ = true;
  try {
    stream_ = std::thread([this] { streamLoop(); });
  } catch (const std::system_error& e) {
    // The connection goes on without the stream, and as streamStarted_ stays set no other start is
    // tried.
    Logf("[mcp %s] 事件流线程无法启动: %s", name_.c_str(), e.what());
  }
}

// Sleeps on the condition rather than the clock, so that Close and markDead cut it short. False
// tells the loop to leave.
bool HttpConnection::pause(std::chrono::milliseconds d) {
  MutexLock lock(mu_);
  cv_.WaitFor(lock, d, [&]() REQUIRES(mu_) { return closed_ || dead_; });
  return !closed_ && !dead_;
}

// Repeats the GET for as long as the connection lives. A stream that ended normally is resumed
// after a fixed delay, a lost session waits for its successor, and other trouble waits a growing
// time. A status that means no stream is on offer ends the thread for good.
void HttpConnection::streamLoop() {
  std::string lastId, lastSession;
  std::chrono::milliseconds backoff = 1s;
  while (!stopping_) {
    std::string session;
    {
      MutexLock lock(mu_);
      if (closed_ || dead_) return;
      session = sessionId_;
    }
    if (session != lastSession) {
      lastId.clear();  // event ids belong to their session
      lastSession = session;
    }
    Transfer t;
    t.stopping = &stopping_;
    t.onServerMessage = [this](const Message& m) { handleServerMessage(m); };
    // Without a time limit or a context, only stopping_ or the shut socket ends this from our
    // side.
    Performed p = perform(t, url_, "GET", nullptr, headerLines(lastId), 0ms, &streamSocket_);
    if (stopping_) return;
    if (!t.events.lastEventId().empty()) lastId = t.events.lastEventId();
    if (p.rc == CURLE_OK && p.status == 200 && t.sse) {
      // The server ended the stream: resume it after the delay it asked for.
      if (t.gotEvent) backoff = 1s;
      if (!pause(std::chrono::milliseconds(t.events.retryMs().value_or(kDefaultRetry.count()))))
        return;
      continue;
    }
    if (p.rc == CURLE_OK && SessionLost(p.status, t.body, !session.empty())) {
      // The next request renews the session; the stream follows it.
      MutexLock lock(mu_);
      // Has no time limit: if no request comes to renew the session, the thread sleeps until Close
      // or markDead.
      cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || dead_ || sessionId_ != session; });
      continue;
    }
    // A 200 of another content type ends here too, while 500 or 503 go on to the retry below.
    if (p.rc == CURLE_OK && ((p.status >= 200 && p.status < 500) || p.status == 501)) {
      // No event stream on offer (405 says so; the rest is taken alike).
      if (p.status != 405) Logf("[mcp %s] 服务不提供事件流 (HTTP %ld)", name_.c_str(), p.status);
      return;
    }
    // Not reachable, cut off or a server error: try again later.
    if (t.gotEvent) backoff = 1s;
    if (!pause(backoff)) return;
    // Repeated failures wait 1, 2, 4, 8, 16 and then 30 s.
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxStreamBackoff);
  }
}

bool HttpConnection::Alive() const {
  MutexLock lock(mu_);
  return !dead_ && !closed_;
}

std::string HttpConnection::ExitReason() const {
  MutexLock lock(mu_);
  return exitReason_;
}

// Reads and clears under one lock, so a change announced in between is not lost.
bool HttpConnection::TakeToolsChanged() {
  MutexLock lock(mu_);
  return std::exchange(toolsChanged_, false);
}

// The order counts: the flags stop new requests and a new thread, the shut socket wakes a blocked
// read, the join waits for the loop, and the DELETE ends the session last. It must not run on the
// stream's own thread, which cannot join itself.
void HttpConnection::Close() {
  std::thread stream;
  std::string session;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
    cv_.NotifyAll();
    // Moved out so that the join happens without mu_, which the stream thread needs in order to
    // finish.
    stream = std::move(stream_);
    // A dead connection gets no DELETE, since its session is gone or its server out of reach.
    if (!dead_) session = sessionId_;
  }
  streamSocket_.Shut();
  if (stream.joinable()) stream.join();
  if (session.empty()) return;
  Transfer t;  // not stopped by stopping_
  Performed p = perform(t, url_, "DELETE", nullptr, headerLines(""),
                        std::chrono::duration_cast<std::chrono::milliseconds>(kNotifyTimeout));
  if (p.rc != CURLE_OK) Logf("[mcp %s] DELETE: %s", name_.c_str(), p.error.c_str());
}

}  // namespace orv::mcp
