// Finished request timelines sent to an OpenTelemetry collector as OTLP/HTTP
// JSON traces (service name "orvanta" unless OTEL_SERVICE_NAME names one).
// One worker thread, owned by the exporter and joined by Shutdown, posts the
// batches in order; a batch that cannot be delivered within kPostLimit is
// logged and dropped, and at most kMaxQueued batches wait (older ones are
// dropped first, with a log line), so a slow or absent collector never holds
// up a request. Nor does it hold up the end: Shutdown abandons the post in
// flight, sends what waits in one last post of at most kFinalLimit and drops
// it with a log line when that fails.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "trace/span.h"

namespace orv::trace {

// The OTLP JSON body of one batch. A request's trace id is random (the
// span's TraceID), a span's id is OtlpSpanID of its request's random seed
// and its own id, so the batches of late spans join their request's trace
// and two installations never share ids. The resource's service.name is
// OtlpServiceName().
std::string OtlpJson(const std::vector<store::Span>& spans);
// The 16 hex digits of span `id` of the request whose seed is `seed`.
std::string OtlpSpanID(uint64_t seed, int64_t id);

// OTEL_SERVICE_NAME, or "orvanta" when it is unset or empty.
std::string OtlpServiceName();

// The request headers of OTEL_EXPORTER_OTLP_HEADERS ("k1=v1,k2=v2", values
// percent-decoded) as "Name: value" lines; broken entries are logged and
// left out.
std::vector<std::string> OtlpHeadersFromEnv();

// The traces URL of the environment: OTEL_EXPORTER_OTLP_TRACES_ENDPOINT as
// given, else OTEL_EXPORTER_OTLP_ENDPOINT + "/v1/traces"; empty when neither
// is set.
std::string OtlpEndpointFromEnv();

class OtlpExporter : public Sink {
 public:
  static constexpr size_t kMaxQueued = 256;
  static constexpr std::chrono::milliseconds kPostLimit{5000};
  static constexpr std::chrono::milliseconds kFinalLimit{1000};

  explicit OtlpExporter(std::string url);
  ~OtlpExporter() override;  // Shutdown

  void Export(std::vector<store::Span> spans) override EXCLUDES(mu_);
  // Ends the worker as described above (kFinalLimit and a moment at most);
  // later batches are dropped. A second call returns at once.
  void Shutdown() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // Posts one body; false with the reason when it failed, timed out or was
  // abandoned (`abandonable` and Shutdown began).
  bool post(const std::string& body, std::chrono::milliseconds limit, bool abandonable,
            std::string& why) EXCLUDES(mu_);

  const std::string url_;
  void* multi_ = nullptr;                   // the CURLM of the worker's posts; woken by Shutdown
  const std::vector<std::string> headers_;  // OTEL_EXPORTER_OTLP_HEADERS
  Mutex mu_;
  CondVar cv_;
  std::deque<std::vector<store::Span>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t dropped_ GUARDED_BY(mu_) = 0;  // batches pushed out of a full queue, not yet logged
  Mutex joinMu_ ACQUIRED_BEFORE(mu_);   // held by Shutdown while it joins
  std::thread worker_ GUARDED_BY(joinMu_);
};

}  // namespace orv::trace
