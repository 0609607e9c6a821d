// The process-wide metrics facade and the registry behind it. Recording does nothing until a
// registry is installed (the Prometheus exporter installs one, once per process).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornex::telemetry::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

/// Counters, gauges and histograms by name and label set, rendered in the Prometheus text
/// exposition format. Safe for concurrent use.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void describe(std::string_view name, std::string_view help);
  void counter_add(std::string_view name, const Labels& labels, std::uint64_t amount);
  void gauge_set(std::string_view name, const Labels& labels, double value);
  void gauge_add(std::string_view name, const Labels& labels, double delta);
  /// Histograms are exposed as summaries over their most recent samples.
  void histogram_record(std::string_view name, const Labels& labels, double value);

  /// The exposition: metrics by name, label sets in order; empty while nothing is recorded.
  std::string render() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Puts `registry` in the process-wide slot when the slot is empty; false otherwise. The slot
/// is never emptied.
bool install(std::shared_ptr<Registry> registry);
/// Takes the slot for an installation that may still fail; false when it is not empty.
bool reserve();
/// Ends a reservation: fills the slot with `registry`, or empties it again when null.
void complete_reservation(std::shared_ptr<Registry> registry);
/// The installed registry, or null.
Registry* installed();

inline void counter_add(std::string_view name, const Labels& labels, std::uint64_t amount = 1) {
  if (Registry* r = installed()) r->counter_add(name, labels, amount);
}
inline void gauge_set(std::string_view name, const Labels& labels, double value) {
  if (Registry* r = installed()) r->gauge_set(name, labels, value);
}
inline void histogram_record(std::string_view name, const Labels& labels, double value) {
  if (Registry* r = installed()) r->histogram_record(name, labels, value);
}
inline void describe(std::string_view name, std::string_view help) {
  if (Registry* r = installed()) r->describe(name, help);
}

}  // namespace vornex::telemetry::metrics
