/*
 * Turns batches of finished spans into OTLP JSON and posts them from one background thread. Export
 * puts a batch on a bounded queue under mu_ and wakes run(), which takes it off, builds the body
 * with OtlpJson and sends it with libcurl outside the lock. Span ids are computed from a seed and
 * the span's own number, so parent links hold across batches without a lookup table. The endpoint,
 * headers and service name come from the standard OTEL environment variables; the headers are read
 * once, when the exporter is built.
 */
#include "trace/otlp.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace orv::trace {
namespace {

std::string hex64(uint64_t v) {
  // Sixteen digits and the terminating NUL. Zero padding keeps the width fixed: 255 gives
  // 00000000000000ff.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// splitmix64's finaliser: a bijection, so distinct ids of one seed never
// collide, and the result looks as random as the seed.
uint64_t mix(uint64_t seed, uint64_t id) {
  // Unsigned arithmetic wraps modulo 2^64. The multiplier is odd, so this step also maps distinct
  // ids to distinct values.
  uint64_t z = seed + id * 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// %XX escapes decoded (the W3C baggage form of OTEL_EXPORTER_OTLP_HEADERS).
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: in "a%20b" the test at i = 1 is 3 < 5 and gives a
    // space, while a final "%4" is copied as it stands. The casts matter because isxdigit is
    // undefined for negative chars.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

OrderedJson attr(const std::string& key, const OrderedJson& value) {
  OrderedJson v;
  // Integers come before is_number(), which is true for them too. They are written as strings, as
  // the protobuf JSON mapping does for 64-bit values, which a JSON double could round.
  if (value.is_number_integer()) {
    v["intValue"] = std::to_string(value.get<int64_t>());
  } else if (value.is_boolean()) {
    v["boolValue"] = value.get<bool>();
  } else if (value.is_number()) {
    v["doubleValue"] = value.get<double>();
  } else if (value.is_string()) {
    v["stringValue"] = value.get<std::string>();
  } else {
    // Null, arrays and objects are sent as their JSON text.
    v["stringValue"] = DumpJson(value);
  }
  return OrderedJson{{"key", key}, {"value", std::move(v)}};
}

// curl takes a count other than size * n as a write error, so the full size is claimed. Without a
// callback curl would print the response to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::string OtlpSpanID(uint64_t seed, int64_t id) {
  uint64_t v = mix(seed, static_cast<uint64_t>(id));
  return hex64(v != 0 ? v : 1);  // all zero is no id
}

std::string OtlpJson(const std::vector<store::Span>& spans) {
  // Spans that come without their request's ids (made by hand) share ids
  // made up for this batch.
  std::string batchTrace;
  uint64_t batchSeed = 0;
  OrderedJson list = OrderedJson::array();
  for (const auto& s : spans) {
    // The shared ids are made at the first span that needs them, then kept by the
    // batchTrace.empty() test. Trace and seed are chosen separately below, so a span that has just
    // one of the two keeps it.
    if ((s.TraceID.empty() || s.SpanSeed == 0) && batchTrace.empty()) {
      batchTrace = NewTraceID();
      // Sixteen hex digits are exactly 64 bits, so stoull cannot overflow.
      batchSeed = std::stoull(NewTraceID().substr(0, 16), nullptr, 16);
    }
    const std::string& trace = s.TraceID.empty() ? batchTrace : s.TraceID;
    const uint64_t seed = s.SpanSeed != 0 ? s.SpanSeed : batchSeed;
    OrderedJson j;
    j["traceId"] = trace;
    j["spanId"] = OtlpSpanID(seed, s.ID);
    // Hashing the parent's number with the same seed gives the very spanId the parent gets, even
    // if it travels in another batch.
    if (s.ParentID) j["parentSpanId"] = OtlpSpanID(seed, s.ParentID);
    j["name"] = s.Name.empty() ? s.Kind : s.Kind + " " + s.Name;
    j["kind"] = s.ParentID ? 1 : 2;  // internal; the request is served
    // Milliseconds to nanoseconds: 1700000000000 becomes "1700000000000000000", which still fits
    // in int64_t.
    j["startTimeUnixNano"] = std::to_string(s.StartMs * 1000000);
    j["endTimeUnixNano"] = std::to_string(s.EndMs * 1000000);
    OrderedJson attrs = OrderedJson::array();
    attrs.push_back(attr("orvanta.kind", s.Kind));
    attrs.push_back(attr("orvanta.room", s.RoomID));
    attrs.push_back(attr("orvanta.request", s.GroupID));
    if (!s.Agent.empty()) attrs.push_back(attr("orvanta.agent", s.Agent));
    if (s.MessageID) attrs.push_back(attr("orvanta.message_id", s.MessageID));
    // With exceptions off, bad JSON gives a discarded value that is no object; the span is then
    // sent without its extra attributes.
    auto extra = OrderedJson::parse(s.Attrs.empty() ? "{}" : s.Attrs, nullptr, false);
    if (extra.is_object()) {
      for (auto it = extra.begin(); it != extra.end(); ++it)
        attrs.push_back(attr("orvanta." + it.key(), it.value()));
    }
    j["attributes"] = std::move(attrs);
    OrderedJson status;
    // OTLP codes: 1 is ok, 2 is error. A "stopped" or "limit" span counts as an error too, with
    // that word in the message.
    status["code"] = s.Status == "ok" ? 1 : 2;
    if (s.Status != "ok")
      status["message"] = s.Error.empty() ? s.Status : s.Status + ": " + s.Error;
    j["status"] = std::move(status);
    list.push_back(std::move(j));
  }
  OrderedJson resource;
  resource["attributes"] = OrderedJson::array({attr("service.name", OtlpServiceName())});
  OrderedJson scope;
  scope["scope"] = OrderedJson{{"name", "orvanta"}};
  scope["spans"] = std::move(list);
  OrderedJson rs;
  rs["resource"] = std::move(resource);
  rs["scopeSpans"] = OrderedJson::array({std::move(scope)});
  OrderedJson body;
  body["resourceSpans"] = OrderedJson::array({std::move(rs)});
  return DumpJson(body);
}

std::string OtlpServiceName() {
  const char* name = std::getenv("OTEL_SERVICE_NAME");
  return name && *name ? name : "orvanta";
}

std::vector<std::string> OtlpHeadersFromEnv() {
  std::vector<std::string> out;
  const char* env = std::getenv("OTEL_EXPORTER_OTLP_HEADERS");
  if (!env) return out;
  std::string_view rest = env;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // The first '=' splits the entry, so "a=b=c" gives the name a and the value "b=c". An entry
    // without one is skipped with no log line.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // Trimming comes before decoding, so a space written as %20 survives at either end.
    std::string key = percentDecoded(Trim(pair.substr(0, eq)));
    std::string value = percentDecoded(Trim(pair.substr(eq + 1)));
    // A name that is no HTTP token, or a value that would end the line, is
    // left out rather than sent broken.
    bool ok = !key.empty() &&
              key.find_first_of(" \t\r\n:()<>@,;\\\"/[]?={}") == std::string::npos &&
              value.find_first_of("\r\n") == std::string::npos;
    if (ok) {
      out.push_back(key + ": " + value);
    } else {
      // Just the name is logged, as header values often carry credentials.
      Logf("[trace] OTEL_EXPORTER_OTLP_HEADERS: 跳过无效的条目 \"%s\"", key.c_str());
    }
  }
  return out;
}

std::string OtlpEndpointFromEnv() {
  if (const char* t = std::getenv("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"); t && *t) return t;
  const char* base = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (!base || !*base) return "";
  // Trailing slashes go first, so that the joined path does not begin with a double slash.
  std::string url = base;
  while (url.ends_with('/')) url.pop_back();
  return url + "/v1/traces";
}

OtlpExporter::OtlpExporter(std::string url) : url_(std::move(url)), headers_(OtlpHeadersFromEnv()) {
  // The thread starts in the body, when the members run() uses are already built.
  worker_ = std::thread([this] { run(); });
}

OtlpExporter::~OtlpExporter() {
  {
    MutexLock lock(mu_);
    // Set under mu_, so the worker cannot miss it between testing its condition and going to
    // sleep. The join then waits until the batches still queued have been tried.
    stopping_ = true;
  }
  cv_.NotifyAll();
  worker_.join();
}

void OtlpExporter::Export(std::vector<store::Span> spans) {
  if (spans.empty()) return;
  {
    MutexLock lock(mu_);
    // At 256 waiting batches the oldest makes room. The batch being sent has already left the
    // queue and is not counted.
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(std::move(spans));
  }
  cv_.NotifyOne();
}

void OtlpExporter::run() {
  for (;;) {
    std::vector<store::Span> batch;
    {
      MutexLock lock(mu_);
      cv_.Wait(lock, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      // While batches remain, stopping_ does not end the loop, so the queue is drained first.
      if (queue_.empty()) return;  // stopping with nothing left
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string body = OtlpJson(batch);
    CURL* h = curl_easy_init();
    if (!h) continue;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    for (const auto& line : headers_) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so body must live until curl_easy_perform returns.
    // The size is passed separately, so curl need not look for a NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    // Keeps curl from using signals for its timeouts, which would be unsound in a threaded
    // process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // curl reports CURLE_OK for a 404 or 500 as well, hence the separate status test. Without a
    // response status stays 0.
    if (rc != CURLE_OK || status < 200 || status >= 300)
      Logf("[trace] OTLP export to %s failed: %s", url_.c_str(),
           rc != CURLE_OK ? curl_easy_strerror(rc) : ("HTTP " + std::to_string(status)).c_str());
    // curl does not own the header list; it must outlast the transfer and be freed here.
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
}

}  // namespace orv::trace
