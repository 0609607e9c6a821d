// Trace export to an OpenTelemetry collector over OTLP/gRPC: the settings (from the caller and the
// standard OTEL_* variables) and the layer that turns closed spans into exported ones through a
// bounded queue and one batch thread, "OpenTelemetry.Traces.BatchProcessor".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "runtime/log_layer.h"

namespace vornex::telemetry {

inline constexpr std::string_view kOtlpTarget = "vornex_telemetry::otlp";

enum class SamplerKind : std::uint8_t { AlwaysOn, AlwaysOff, Ratio };

/// Everything the export needs, read once at set-up.
struct OtlpSettings {
  std::string endpoint;   // as chosen: the caller's, else the variables', else the default
  bool tls = false;       // "https" endpoints
  std::string authority;  // host:port, the gRPC target
  std::string host;
  bool explicit_endpoint = false;  // given by the caller rather than the environment or default
  std::vector<std::pair<std::string, std::string>> headers;  // gRPC metadata of every export
  std::chrono::milliseconds export_timeout{10'000};
  std::size_t max_queue = 2048;
  std::size_t max_batch = 512;
  std::chrono::milliseconds schedule_delay{5'000};
  std::chrono::milliseconds batch_timeout{30'000};
  SamplerKind sampler = SamplerKind::AlwaysOn;
  bool parent_based = true;
  double ratio = 1.0;
  std::size_t attribute_limit = 128;
  std::size_t event_limit = 128;
  std::string service_name;
  log::Filter filter;
};

/// Reads an environment variable (none when unset).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

/// The settings for `endpoint` (empty: from OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, then
/// OTEL_EXPORTER_OTLP_ENDPOINT, then http://localhost:4317) and `service_name`, with the OTEL_*
/// variables and the log filter (`VORNEX_LOG`, "info" when unset or invalid) read through `env`.
/// Fails with the message of an endpoint that is not an http(s) URI or of a compression setting.
std::expected<OtlpSettings, std::string> otlp_settings(const std::string& endpoint,
                                                       std::string service_name,
                                                       const EnvLookup& env);

/// The OTLP layer: spans its filter takes become OpenTelemetry spans, exported in batches by its
/// own thread. A collector that is down or slow never holds up the spans' threads: a full queue
/// drops the span, and failed exports only log an error.
class OtlpLayer final : public log::Layer {
 public:
  /// Starts the batch thread; fails with "Failed to spawn thread" when the system refuses it.
  static std::expected<std::shared_ptr<OtlpLayer>, std::string> start(OtlpSettings settings);
  ~OtlpLayer() override;

  std::unique_ptr<log::SpanExtension> on_new_span(const log::SpanRecord& span,
                                                  log::SpanExtension* parent) override;
  void on_event(log::SpanExtension& ext, const log::EventInfo& event) override;
  void on_close(const log::SpanRecord& span, std::unique_ptr<log::SpanExtension> ext) override;
  bool flush(std::chrono::steady_clock::time_point deadline) override;

  /// Spans dropped because the queue was full, since the start.
  std::uint64_t dropped() const;

  struct Shared;

 private:
  OtlpLayer(const OtlpSettings& settings, std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  SamplerKind sampler_;
  bool parent_based_;
  double ratio_;
  std::size_t event_limit_;
};

/// The whole set-up short of installing: settings, then the layer with its thread (a failure
/// leaves nothing behind). Logs one warning when headers go over plaintext to another host.
std::expected<std::shared_ptr<OtlpLayer>, std::string> make_otlp_layer(
    const std::string& endpoint, std::string service_name, const EnvLookup& env = process_env());

}  // namespace vornex::telemetry
