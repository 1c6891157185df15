// Finished request timelines sent to an OpenTelemetry collector as OTLP/HTTP
// JSON traces (service name "orvanta" unless OTEL_SERVICE_NAME names one). One worker thread, owned
// by the exporter and joined by its destructor, posts the batches in order; a batch that cannot be
// delivered is logged and dropped, and at most kMaxQueued batches wait (older ones are dropped
// first), so a slow or absent collector never holds up a request.
#pragma once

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

  explicit OtlpExporter(std::string url);
  ~OtlpExporter() override;

  void Export(std::vector<store::Span> spans) override EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  const std::string url_;
  const std::vector<std::string> headers_;  // OTEL_EXPORTER_OTLP_HEADERS
  Mutex mu_;
  CondVar cv_;
  std::deque<std::vector<store::Span>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread worker_;
};

}  // namespace orv::trace
