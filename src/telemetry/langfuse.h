// The Langfuse exporter: a span layer that turns the system's run, step, stage and model-call
// spans into ingestion events, a bounded queue, and the dispatcher task that sends the queued
// events in batches to "<host>/api/public/ingestion" with HTTP Basic authentication.
//
// The layer's callbacks run inside the code that opens and closes spans: they build a JSON
// value, take one short lock and never wait. Everything that touches the network runs on the
// dispatcher task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "runtime/log.h"
#include "serde/json_value.h"

namespace vornex::telemetry {

inline constexpr std::string_view kLangfuseTarget = "vornex_telemetry::exporters::langfuse";
/// Used when the configuration names no host.
inline constexpr std::string_view kLangfuseCloudHost = "https://cloud.langfuse.com";

/// The exporter's settings; copied into the exporter when it is built.
struct LangfuseConfig {
  std::string public_key;
  std::string secret_key;
  std::optional<std::string> host;         // base URL without path; none: the cloud endpoint
  std::uint64_t batch_size = 100;          // buffered events that trigger a send (0 counts as 1)
  std::uint64_t flush_interval_ms = 5000;  // period of the timed sends (0 counts as 1)
  /// Events held while the server is slow or down; the oldest goes first when it is full.
  std::size_t queue_capacity = 10000;
  /// Limit on one ingestion request, so a stalled server cannot hold every later send.
  std::chrono::milliseconds request_timeout{10000};
};

/// The events waiting to be sent. Bounded: a push into a full queue drops the oldest event and
/// counts it, so a server that stalls costs at most `capacity` events of memory.
class LangfuseQueue {
 public:
  explicit LangfuseQueue(std::size_t capacity, std::size_t batch_size);

  /// Queues `event` without waiting; false once the queue is closed (the event is dropped).
  bool push(json::Value event);
  /// Takes up to `max` events from the front, oldest first.
  std::vector<json::Value> take(std::size_t max);
  std::size_t size() const;
  /// Events dropped because the queue was full.
  std::uint64_t dropped() const;
  /// No more events are taken in; the dispatcher sends what is left and ends.
  void close();
  bool closed() const;

  /// Asks the dispatcher to send everything queued now and waits until it has, or until
  /// `bound` has passed; true when everything queued at the call was handed to the server.
  bool flush(std::chrono::milliseconds bound);

  // ---- the dispatcher's side -----------------------------------------------------------
  /// Wakes the dispatcher (at most one wake-up is pending at a time).
  void set_waker(std::function<void()> wake);
  /// The flush generation asked for so far; the dispatcher reports each one it has completed.
  std::uint64_t flush_requested() const;
  void flush_completed(std::uint64_t generation);

 private:
  void wake();

  const std::size_t capacity_;
  const std::size_t batch_size_;
  mutable std::mutex mu_;
  std::condition_variable flushed_;
  std::deque<json::Value> events_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_completed_ = 0;
  std::function<void()> waker_;
};

/// A span's record in the layer: made when the span opens, handed back when it closes.
struct LangfuseSpanData {
  std::string_view name;
  std::string observation_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> parent_observation_id;
  json::Value fields = json::Value::object();  // every value recorded so far
};

/// The span layer: one record per open span (observation id, trace id, parent observation id,
/// fields), one ingestion event put on the queue when a run, step, stage or model-call span
/// closes. Spans of any other name carry a record (their children find their trace through it)
/// but produce no event. The callbacks follow the tracing facility's layer interface: the
/// facility keeps each span's record and hands over the nearest enclosing span's at creation.
class LangfuseLayer {
 public:
  explicit LangfuseLayer(std::shared_ptr<LangfuseQueue> queue);
  /// Closes the queue: the dispatcher sends what is left and ends.
  ~LangfuseLayer();
  LangfuseLayer(const LangfuseLayer&) = delete;
  LangfuseLayer& operator=(const LangfuseLayer&) = delete;

  /// A span opened with the fields given at creation; `parent` is the record of its nearest
  /// enclosing span the layer saw (null for a root).
  std::unique_ptr<LangfuseSpanData> on_new_span(const log::SpanRecord& span,
                                                const LangfuseSpanData* parent) const;
  /// A field recorded on an open span.
  void on_record(LangfuseSpanData& data, const log::SpanField& field) const;
  /// The span's last handle is gone: `span` holds its final fields and its end time.
  void on_close(const log::SpanRecord& span, std::unique_ptr<LangfuseSpanData> data) const;
  /// Sends what is queued, waiting until `deadline` at most; true when all of it went.
  bool flush(std::chrono::steady_clock::time_point deadline) const;

  const std::shared_ptr<LangfuseQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<LangfuseQueue> queue_;
};

/// A span field's value as the JSON value the layer stores: the numeric and boolean fields of
/// the system's spans become numbers and booleans.
json::Value langfuse_field_value(const log::SpanField& field);

/// A time as RFC 3339 in UTC with exactly three fraction digits ("2025-03-04T05:06:07.089Z").
std::string langfuse_time_text(std::chrono::system_clock::time_point t);

/// The JSON text of one ingestion request body: {"batch":[...]} with the events in order. An
/// event the JSON reader would refuse (text that is not UTF-8) is left out and counted.
std::string langfuse_batch_body(const std::vector<json::Value>& events,
                                std::size_t* left_out = nullptr);

/// A built exporter: the layer to install and the queue its dispatcher drains. The dispatcher
/// runs on the shared runtime until the layer is dropped and the queue is empty.
struct LangfuseExporter {
  std::shared_ptr<LangfuseLayer> layer;
  std::shared_ptr<LangfuseQueue> queue;
};

/// Builds the HTTP client, the queue and the layer, and spawns the dispatcher. Logs one warning
/// when the host is plain http to a host that is not loopback (the keys then travel in clear).
std::expected<LangfuseExporter, std::string> build_langfuse_exporter(const LangfuseConfig& config);

/// The dispatcher itself, for callers that bring their own client (tests): sends batches from
/// `queue` until it is closed and empty.
rt::awaitable<void> langfuse_dispatcher(std::shared_ptr<LangfuseQueue> queue,
                                        http::SharedHttpClient client, LangfuseConfig config);

}  // namespace vornex::telemetry
