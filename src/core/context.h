// The run context: the store that the steps of one run share, and the run's event queue and stream outlets.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "core/events.h"
#include "core/live_object.h"
#include "core/rw_lock.h"
#include "core/session_ref.h"
#include "core/snapshot.h"

namespace vornex::core {

/// An item of a run's event queue.
struct EventEnvelope {
  EventPtr event;
  std::optional<std::string> source_step;
  Uuid id;
  Timestamp created_at;
};

/// The sending end of a run's unbounded event queue. `send` never blocks; a closed queue drops the item.
class EventQueueSender {
 public:
  virtual ~EventQueueSender() = default;
  virtual void send(EventEnvelope envelope) = 0;
};

/// The sending end of a run's broadcast stream. `publish` never waits; without subscribers it drops the event.
class StreamSender {
 public:
  virtual ~StreamSender() = default;
  virtual void publish(std::shared_ptr<const AnyEvent> event) = 0;
};

struct RetryConfig;  // the model-call retry layer's configuration

/// Type name of the end marker a run writes on its stream.
inline constexpr std::string_view kStreamEndType = "vornex::StreamEnd";

/// A cheap, freely cloned handle on one run's shared state. Every operation takes the one lock once, in the
/// mode its comment gives, and never runs user code or I/O under it.
class Context {
 public:
  /// A context with a new registry of its own (`owns_registry` true).
  static Context create(std::shared_ptr<EventQueueSender> event_tx, std::shared_ptr<StreamSender> stream_tx);
  /// A context around an existing registry (`owns_registry` false).
  static Context from_parts(std::shared_ptr<EventQueueSender> event_tx, std::shared_ptr<StreamSender> stream_tx,
                            std::shared_ptr<SessionRefRegistry> session_refs);

  /// (write) Stores `value` as a `Json` state value under `key`.
  void set(const std::string& key, json::Value value);
  /// (write) Stores `value` unchanged under `key`.
  void set_value(const std::string& key, StateValue value);
  /// (read) A copy of the state value under `key`.
  std::optional<StateValue> get(const std::string& key) const;
  /// (write) Stores `bytes` as a `Bytes` state value under `key`.
  void set_bytes(const std::string& key, Bytes bytes);
  /// (read) The bytes under `key` when it holds a `Bytes` value.
  std::optional<Bytes> get_bytes(const std::string& key) const;

  /// (write) Keeps a live object under `key`, releasing any previous one.
  void set_object(const std::string& key, std::shared_ptr<LiveObject> object);
  /// (read) A new share of the object under `key` when it is exactly of type T.
  template <typename T> std::shared_ptr<T> get_object(const std::string& key) const {
    auto obj = get_object_erased(key);
    if (!obj || typeid(*obj) != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(std::move(obj));
  }
  /// (write) Removes the object under `key`; a missing key is not an error.
  void remove_object(const std::string& key);
  /// (read) Whether an object is kept under `key`.
  bool contains_object(const std::string& key) const;

  /// (write) Stores `value` in the run metadata under `key`.
  void set_metadata(const std::string& key, json::Value value);
  /// (read) The UUID under "run_id" in the metadata.
  std::expected<Uuid, WorkflowError> run_id() const;

  /// (read) Queues `event` for the event loop; a closed queue drops it silently.
  void send_event(EventPtr event) const;
  /// (read) Publishes `event` on the broadcast stream; without subscribers it is dropped.
  void write_event_to_stream(const DynamicEvent& event) const;
  /// (read) Publishes the end marker "vornex::StreamEnd" with null data.
  void publish_stream_end() const;
  /// (write) Appends the event's JSON form to the list of its type id.
  void record_collected_event(const AnyEvent& event);

  /// (read) A new share of the run's registry.
  std::shared_ptr<SessionRefRegistry> session_refs() const;
  /// (read) The current pause policy.
  SessionPausePolicy session_pause_policy() const;
  /// (write) Replaces the pause policy.
  void set_session_pause_policy(SessionPausePolicy policy);
  /// Whether this context created its registry.
  bool owns_registry() const;

  /// (read) Full copies of the three persistable stores.
  StateMap state_snapshot() const;
  CollectedEventsMap collected_events_snapshot() const;
  MetadataMap metadata_snapshot() const;
  /// (write) Replace one store as a whole.
  void restore_state(StateMap map);
  void restore_collected_events(CollectedEventsMap map);
  void restore_metadata(MetadataMap map);

  /// Retry configurations per scope; they live outside the lock.
  std::shared_ptr<const RetryConfig> provider_retry, pipeline_retry, workflow_retry, step_retry;

 private:
  struct State {
    StateMap state;
    CollectedEventsMap collected_events;
    MetadataMap metadata;
    std::unordered_map<std::string, std::shared_ptr<LiveObject>> objects;
    std::shared_ptr<EventQueueSender> event_tx;
    std::shared_ptr<StreamSender> stream_tx;
    std::shared_ptr<SessionRefRegistry> session_refs;
    SessionPausePolicy session_pause_policy = SessionPausePolicy::PickleOrError;
    bool owns_registry = false;
  };
  struct Inner {
    mutable FairRwLock lock;
    State state;
  };

  explicit Context(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<LiveObject> get_object_erased(const std::string& key) const;
  void publish(std::shared_ptr<const AnyEvent> event) const;

  std::shared_ptr<Inner> inner_;
};

/// Builds a snapshot of a run from its context: purges `UntilSnapshot` references, then applies the run's
/// pause policy to the live ones, recording them in the snapshot's metadata.
std::expected<WorkflowSnapshot, WorkflowError> snapshot_with_session_refs(const Context& context,
                                                                          std::string workflow_name, Uuid run_id);

/// Metadata keys written by the snapshot walk.
inline constexpr std::string_view kSerializedSessionRefsKey = "__vornex_serialized_session_refs";
inline constexpr std::string_view kDroppedSessionRefsKey = "__vornex_dropped_session_refs";

}  // namespace vornex::core
