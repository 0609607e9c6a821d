// The Prometheus endpoint: an HTTP/1.1 listener on its own thread that answers "/health" with
// "OK" and every other path with the registry's exposition.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "telemetry/metrics.h"

namespace vornex::telemetry {

/// What one endpoint lets its clients hold: the endpoint serves a few scrapers, and no client
/// may take the descriptors of the process it runs in.
struct PrometheusLimits {
  /// Connections open at once. A new client beyond them takes the place of the connection that
  /// has waited longest for a request; when every one is being answered, it waits in the listen
  /// queue until one closes.
  std::size_t max_connections = 64;
  /// How long a connection may take to send a whole request (and, once answered, to read the
  /// answer) before it is closed; an idle kept-alive connection is closed after it too.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
};

/// A running listener; destroying it closes the socket and joins its thread.
class PrometheusServer {
 public:
  /// Binds `address`:`port` (port 0: one the system picks) and starts serving `registry`.
  /// Errors: "failed to create HTTP listener: ..." or the thread's failure.
  static std::expected<std::unique_ptr<PrometheusServer>, std::string> start(
      std::string_view address, std::uint16_t port, std::shared_ptr<metrics::Registry> registry,
      PrometheusLimits limits = {});
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  std::uint16_t port() const;

  struct State;

 private:
  explicit PrometheusServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Installs a Prometheus registry as the process-wide metrics recorder and serves it on
/// `address`:`port` for the rest of the process. A failure leaves no socket bound, no thread
/// running and the recorder slot as it was.
std::expected<void, std::string> install_prometheus_exporter(
    std::uint16_t port, std::string_view address = "127.0.0.1");

}  // namespace vornex::telemetry
