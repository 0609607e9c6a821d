// The run context: the store that the steps of one run share, and the run's event queue and stream outlets.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/events.h"
#include "core/live_object.h"
#include "core/session_ref.h"
#include "core/snapshot.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/rwlock.h"

namespace vornex::core {

/// An item of a run's event queue.
struct EventEnvelope {
  EventPtr event;
  std::optional<std::string> source_step;
  Uuid id;
  Timestamp created_at;
};

/// The sending end of a run's unbounded event queue; sending never waits.
using EventSender = rt::Sender<EventEnvelope>;
/// A run's broadcast stream of events shared by every subscriber.
using StreamSender = rt::BroadcastSender<std::shared_ptr<const AnyEvent>>;

// The retry configuration of the model-call retry layer; the context only carries shared pointers to it.
struct RetryConfig;

/// The scopes a run's settings can be given for, outermost first.
enum class SettingsScope : std::uint8_t { Provider, Pipeline, Workflow, Step };

/// The settings given for one scope; each is none when that scope gives none.
struct ScopeSettings {
  std::shared_ptr<const RetryConfig> retry;
};

/// Type name of the end marker a run writes on its stream.
inline constexpr std::string_view kStreamEndType = "vornex::StreamEnd";

/// A cheap, freely cloned handle on one run's shared state. Every operation takes the one asynchronous lock
/// once, in the mode its comment gives, and never runs user code or I/O under it. Operations refer to the
/// handle they were called on: await them while it lives.
class Context {
 public:
  template <typename T> using Async = rt::awaitable<T>;

  /// A context with a new registry of its own (`owns_registry` true).
  static Context create(EventSender event_tx, StreamSender stream_tx);
  /// A context around an existing registry (`owns_registry` false).
  static Context from_parts(EventSender event_tx, StreamSender stream_tx,
                            std::shared_ptr<SessionRefRegistry> session_refs);

  /// (write) Stores `value` as a `Json` state value under `key`.
  Async<void> set(std::string key, json::Value value);
  /// (write) Stores `value` unchanged under `key`.
  Async<void> set_value(std::string key, StateValue value);
  /// (read) A copy of the state value under `key`.
  Async<std::optional<StateValue>> get(std::string key) const;
  /// (write) Stores `bytes` as a `Bytes` state value under `key`.
  Async<void> set_bytes(std::string key, Bytes bytes);
  /// (read) The bytes under `key` when it holds a `Bytes` value.
  Async<std::optional<Bytes>> get_bytes(std::string key) const;

  /// (write) Keeps a live object under `key`, releasing any previous one.
  Async<void> set_object(std::string key, std::shared_ptr<LiveObject> object);
  /// (read) A new share of the object under `key` when it is exactly of type T.
  template <typename T> Async<std::shared_ptr<T>> get_object(std::string key) const {
    auto obj = co_await get_object_erased(std::move(key));
    if (!obj || typeid(*obj) != typeid(T)) co_return nullptr;
    co_return std::static_pointer_cast<T>(std::move(obj));
  }
  /// (write) Removes the object under `key`; a missing key is not an error.
  Async<void> remove_object(std::string key);
  /// (read) Whether an object is kept under `key`.
  Async<bool> contains_object(std::string key) const;

  /// A state value or a live object: what one key holds after `replace`.
  using Entry = std::variant<StateValue, std::shared_ptr<LiveObject>>;
  /// (write) Stores `entry` under `key` in its map, removing what `key` held in the other map and every key of
  /// `erase` from both maps, in one locked section: a later read never sees an older value stored another way.
  Async<void> replace(std::string key, Entry entry, std::vector<std::string> erase);

  /// (write) Stores `value` in the run metadata under `key`.
  Async<void> set_metadata(std::string key, json::Value value);
  /// (read) The UUID under "run_id" in the metadata.
  Async<std::expected<Uuid, WorkflowError>> run_id() const;

  /// (read) Whether the run's event loop is gone (its event queue has closed): the run has
  /// finished.
  Async<bool> run_ended() const;
  /// (read) Queues `event` for the event loop; a closed queue drops it silently.
  Async<void> send_event(EventPtr event) const;
  /// (read) Publishes `event` on the broadcast stream; without subscribers it is dropped.
  Async<void> write_event_to_stream(DynamicEvent event) const;
  /// (read) Publishes the end marker "vornex::StreamEnd" with null data.
  Async<void> publish_stream_end() const;
  /// (write) Appends the event's JSON form to the list of its type id.
  Async<void> record_collected_event(const AnyEvent& event);
  /// Does what record_collected_event does, for an event whose type id is `type`, when the lock is free at
  /// once and nobody waits for it; returns false, having done nothing, otherwise. Saves the event loop a
  /// suspension per event in the usual uncontended case.
  bool try_record_collected_event(const AnyEvent& event, std::string_view type);

  /// (read) A new share of the run's registry.
  Async<std::shared_ptr<SessionRefRegistry>> session_refs() const;
  /// (read) The current pause policy.
  Async<SessionPausePolicy> session_pause_policy() const;
  /// (write) Replaces the pause policy.
  Async<void> set_session_pause_policy(SessionPausePolicy policy);
  /// Whether this context created its registry.
  bool owns_registry() const { return owns_registry_; }

  /// (read) Full copies of the three persistable stores.
  Async<StateMap> state_snapshot() const;
  Async<CollectedEventsMap> collected_events_snapshot() const;
  Async<MetadataMap> metadata_snapshot() const;
  /// (write) Replace one store as a whole.
  Async<void> restore_state(StateMap map);
  Async<void> restore_collected_events(CollectedEventsMap map);
  Async<void> restore_metadata(MetadataMap map);

  /// The settings given for `scope`. They live outside the lock: set them on a handle before
  /// sharing it (a step's copy of the run's handle takes the step's own).
  const ScopeSettings& settings(SettingsScope scope) const {
    return settings_[static_cast<std::size_t>(scope)];
  }
  void set_settings(SettingsScope scope, ScopeSettings settings) {
    settings_[static_cast<std::size_t>(scope)] = std::move(settings);
  }

 private:
  struct State {
    StateMap state;
    CollectedEventsMap collected_events;
    MetadataMap metadata;
    std::unordered_map<std::string, std::shared_ptr<LiveObject>> objects;
    EventSender event_tx;
    StreamSender stream_tx;
    std::shared_ptr<SessionRefRegistry> session_refs;
    SessionPausePolicy session_pause_policy = SessionPausePolicy::PickleOrError;
  };
  using Inner = rt::RwLock<State>;

  Context(std::shared_ptr<Inner> inner, bool owns_registry) : inner_(std::move(inner)), owns_registry_(owns_registry) {}
  Async<std::shared_ptr<LiveObject>> get_object_erased(std::string key) const;
  Async<void> publish(std::shared_ptr<const AnyEvent> event) const;

  std::shared_ptr<Inner> inner_;
  bool owns_registry_ = false;  // fixed at creation
  std::array<ScopeSettings, 4> settings_;  // by SettingsScope
};

/// Builds a snapshot of a run from its context: purges `UntilSnapshot` references, then applies the run's
/// pause policy to the live ones, recording them in the snapshot's metadata.
rt::awaitable<std::expected<WorkflowSnapshot, WorkflowError>> snapshot_with_session_refs(Context context,
                                                                                       std::string workflow_name,
                                                                                       Uuid run_id);

/// Metadata keys written by the snapshot walk.
inline constexpr std::string_view kSerializedSessionRefsKey = "__vornex_serialized_session_refs";
inline constexpr std::string_view kDroppedSessionRefsKey = "__vornex_dropped_session_refs";

/// One serialised session reference: a member of the `kSerializedSessionRefsKey` metadata object,
/// named by its key's text, whose value is {"data": [bytes...], "type_tag": tag}.
struct SerializedSessionRef {
  Uuid key;
  std::string type_tag;
  Bytes data;
};

/// The value of a serialised reference's member.
json::Value serialized_session_ref_to_json(std::string_view type_tag, const Bytes& data);

/// Reads the member `name` with value `record`; "data" may also be a string standing for its bytes.
/// The error says what is wrong, naming the key.
std::expected<SerializedSessionRef, std::string> serialized_session_ref_from_json(
    const std::string& name, const json::Value& record);

}  // namespace vornex::core
