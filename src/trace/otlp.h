// Finished request timelines sent to an OpenTelemetry collector as OTLP/HTTP
// JSON traces (service name "orvanta"). One worker thread, owned by the
// exporter and joined by its destructor, posts the batches in order; a
// batch that cannot be delivered is logged and dropped, and at most
// kMaxQueued batches wait (older ones are dropped first), so a slow or
// absent collector never holds up a request.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "trace/span.h"

namespace orv::trace {

// The OTLP JSON body of one batch. A request's trace id is derived from its
// room and group, a span's id from those and its own id, so the batches of
// late spans join their request's trace.
std::string OtlpJson(const std::vector<store::Span>& spans);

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
  Mutex mu_;
  CondVar cv_;
  std::deque<std::vector<store::Span>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread worker_;
};

}  // namespace orv::trace
