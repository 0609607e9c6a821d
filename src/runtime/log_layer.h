// Layers: exporters that the process-wide subscriber feeds with spans and events, each in a named
// slot that its set-up fills (or refills) at any time after the subscriber was installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/log.h"

namespace vornex::log {

/// The slots of the process-wide subscriber, one per exporter kind.
enum class LayerSlot : std::uint8_t { Otlp = 0, Langfuse = 1 };

/// A layer's own data for one span, made when the span opens and handed back when it closes.
class SpanExtension {
 public:
  virtual ~SpanExtension() = default;
};

/// An event as a layer sees it.
struct EventInfo {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>& fields;
  std::chrono::system_clock::time_point time;
};

/// Receives the spans (and the events inside them) that its own filter lets through. Callbacks
/// run on whatever thread opens, records or closes the span; they must be quick and must not log.
class Layer {
 public:
  explicit Layer(Filter filter) : filter_(std::move(filter)) {}
  virtual ~Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  const Filter& filter() const { return filter_; }

  /// A span opened (its fields as given at creation, `end` unset). `parent` is the extension of
  /// its nearest enclosing span that this layer saw (null for a root, as this layer sees it);
  /// called with that parent's lock held. Returns this span's extension, possibly null.
  virtual std::unique_ptr<SpanExtension> on_new_span(const SpanRecord& span,
                                                     SpanExtension* parent) = 0;
  /// A field was recorded on a span whose extension is `ext`; called with the span's lock held.
  virtual void on_record(SpanExtension& /*ext*/, const SpanField& /*field*/) {}
  /// An event inside a span (the nearest enclosing one this layer saw); called with its lock held.
  virtual void on_event(SpanExtension& /*ext*/, const EventInfo& /*event*/) {}
  /// The span's last handle is gone: `span` has its final fields and its end time.
  virtual void on_close(const SpanRecord& span, std::unique_ptr<SpanExtension> ext) = 0;
  /// Sends what the layer still holds, waiting until `deadline` at most; true when all went.
  virtual bool flush(std::chrono::steady_clock::time_point /*deadline*/) { return true; }

 private:
  Filter filter_;
};

/// The layers of a subscriber at one moment, indexed by slot.
struct LayerSet {
  std::shared_ptr<Layer> slots[kLayerSlots];
};

/// Puts `layer` in `slot` of the process-wide subscriber (installing the one configured from the
/// environment first if none is) and returns the layer it replaces. Null empties the slot.
std::shared_ptr<Layer> set_layer(LayerSlot slot, std::shared_ptr<Layer> layer);

/// Flushes every installed layer, all by one deadline; true when each flushed everything.
bool flush_layers(std::chrono::steady_clock::time_point deadline);

}  // namespace vornex::log
