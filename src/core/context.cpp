// The run context's operations: one fair reader-writer lock over all its stores and outlets.
#include "core/context.h"

#include <mutex>
#include <shared_mutex>

namespace vornex::core {

Context Context::create(std::shared_ptr<EventQueueSender> event_tx, std::shared_ptr<StreamSender> stream_tx) {
  Context c = from_parts(std::move(event_tx), std::move(stream_tx), std::make_shared<SessionRefRegistry>());
  c.inner_->state.owns_registry = true;
  return c;
}

Context Context::from_parts(std::shared_ptr<EventQueueSender> event_tx, std::shared_ptr<StreamSender> stream_tx,
                            std::shared_ptr<SessionRefRegistry> session_refs) {
  auto inner = std::make_shared<Inner>();
  inner->state.event_tx = std::move(event_tx);
  inner->state.stream_tx = std::move(stream_tx);
  inner->state.session_refs = std::move(session_refs);
  return Context(std::move(inner));
}

void Context::set(const std::string& key, json::Value value) { set_value(key, StateValue::of_json(std::move(value))); }

void Context::set_value(const std::string& key, StateValue value) {
  std::unique_lock lock(inner_->lock);
  // The previous value is swapped out and released after the lock is let go.
  std::swap(inner_->state.state[key], value);
}

std::optional<StateValue> Context::get(const std::string& key) const {
  std::shared_lock lock(inner_->lock);
  auto it = inner_->state.state.find(key);
  if (it == inner_->state.state.end()) return std::nullopt;
  return it->second;
}

void Context::set_bytes(const std::string& key, Bytes bytes) { set_value(key, StateValue::of_bytes(std::move(bytes))); }

std::optional<Bytes> Context::get_bytes(const std::string& key) const {
  std::shared_lock lock(inner_->lock);
  auto it = inner_->state.state.find(key);
  if (it == inner_->state.state.end() || it->second.kind != StateValue::Kind::Bytes) return std::nullopt;
  return it->second.bytes;
}

void Context::set_object(const std::string& key, std::shared_ptr<LiveObject> object) {
  std::unique_lock lock(inner_->lock);
  // Swapped out and released after unlocking: a host object's destructor may run user code.
  std::swap(inner_->state.objects[key], object);
  lock.unlock();
}

std::shared_ptr<LiveObject> Context::get_object_erased(const std::string& key) const {
  std::shared_lock lock(inner_->lock);
  auto it = inner_->state.objects.find(key);
  return it == inner_->state.objects.end() ? nullptr : it->second;
}

void Context::remove_object(const std::string& key) {
  std::shared_ptr<LiveObject> released;
  std::unique_lock lock(inner_->lock);
  if (auto node = inner_->state.objects.extract(key)) released = std::move(node.mapped());
  lock.unlock();
}

bool Context::contains_object(const std::string& key) const {
  std::shared_lock lock(inner_->lock);
  return inner_->state.objects.contains(key);
}

void Context::set_metadata(const std::string& key, json::Value value) {
  std::unique_lock lock(inner_->lock);
  std::swap(inner_->state.metadata[key], value);
}

std::expected<Uuid, WorkflowError> Context::run_id() const {
  std::shared_lock lock(inner_->lock);
  auto it = inner_->state.metadata.find("run_id");
  if (it != inner_->state.metadata.end() && it->second.is_string()) {
    const auto& text = it->second.get_ref<const std::string&>();
    // The hyphenated form only, as the run start writes it.
    if (text.size() == 36) {
      if (auto u = Uuid::parse(text)) return *u;
    }
  }
  return std::unexpected(WorkflowError::Context{"run_id must be set in workflow metadata"});
}

void Context::send_event(EventPtr event) const {
  EventEnvelope envelope{std::move(event), std::nullopt, Uuid::new_v4(), Timestamp::now()};
  std::shared_ptr<EventQueueSender> tx;
  {
    std::shared_lock lock(inner_->lock);
    tx = inner_->state.event_tx;
  }
  if (tx) tx->send(std::move(envelope));
}

void Context::publish(std::shared_ptr<const AnyEvent> event) const {
  std::shared_ptr<StreamSender> tx;
  {
    std::shared_lock lock(inner_->lock);
    tx = inner_->state.stream_tx;
  }
  if (tx) tx->publish(std::move(event));
}

void Context::write_event_to_stream(const DynamicEvent& event) const {
  publish(std::make_shared<DynamicEvent>(event));
}

void Context::publish_stream_end() const {
  publish(std::make_shared<DynamicEvent>(std::string(kStreamEndType), nullptr));
}

void Context::record_collected_event(const AnyEvent& event) {
  std::unique_lock lock(inner_->lock);
  // The interner's shard lock is taken inside the context's lock, never the reverse.
  inner_->state.collected_events[std::string(event.event_type())].push_back(event.to_json());
}

std::shared_ptr<SessionRefRegistry> Context::session_refs() const {
  std::shared_lock lock(inner_->lock);
  return inner_->state.session_refs;
}

SessionPausePolicy Context::session_pause_policy() const {
  std::shared_lock lock(inner_->lock);
  return inner_->state.session_pause_policy;
}

void Context::set_session_pause_policy(SessionPausePolicy policy) {
  std::unique_lock lock(inner_->lock);
  inner_->state.session_pause_policy = policy;
}

bool Context::owns_registry() const {
  std::shared_lock lock(inner_->lock);
  return inner_->state.owns_registry;
}

StateMap Context::state_snapshot() const {
  std::shared_lock lock(inner_->lock);
  return inner_->state.state;
}

CollectedEventsMap Context::collected_events_snapshot() const {
  std::shared_lock lock(inner_->lock);
  return inner_->state.collected_events;
}

MetadataMap Context::metadata_snapshot() const {
  std::shared_lock lock(inner_->lock);
  return inner_->state.metadata;
}

void Context::restore_state(StateMap map) {
  std::unique_lock lock(inner_->lock);
  std::swap(inner_->state.state, map);
}

void Context::restore_collected_events(CollectedEventsMap map) {
  std::unique_lock lock(inner_->lock);
  std::swap(inner_->state.collected_events, map);
}

void Context::restore_metadata(MetadataMap map) {
  std::unique_lock lock(inner_->lock);
  std::swap(inner_->state.metadata, map);
}

}  // namespace vornex::core
