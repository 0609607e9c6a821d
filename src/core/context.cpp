// The run context's operations: one asynchronous reader-writer lock over all its stores and outlets.
#include "core/context.h"

namespace vornex::core {

// The flag is set after from_parts returns, while this is still the sole handle. It is a plain
// member of the handle, outside the lock, so each later copy carries the value it had when copied.
Context Context::create(EventSender event_tx, StreamSender stream_tx) {
  Context c = from_parts(std::move(event_tx), std::move(stream_tx), std::make_shared<SessionRefRegistry>());
  c.owns_registry_ = true;
  return c;
}

// The state is filled as a local and moved into the lock's shared block before any handle exists,
// so no locking is needed here. Copies of the returned handle share that one block.
Context Context::from_parts(EventSender event_tx, StreamSender stream_tx,
                            std::shared_ptr<SessionRefRegistry> session_refs) {
  State state;
  state.event_tx = std::move(event_tx);
  state.stream_tx = std::move(stream_tx);
  state.session_refs = std::move(session_refs);
  return Context(std::make_shared<Inner>(std::move(state)), false);
}

auto Context::set(std::string key, json::Value value) -> Async<void> {
  co_await set_value(std::move(key), StateValue::of_json(std::move(value)));
}

// Only the state map is touched: a live object under the same key stays where it is. Use replace
// when a key must hold one or the other. For a new key, operator[] makes a default entry first,
// and that is what gets swapped out.
auto Context::set_value(std::string key, StateValue value) -> Async<void> {
  // The previous value is swapped out and released once the lock is let go.
  std::swap((co_await inner_->write())->state[std::move(key)], value);
}

auto Context::get(std::string key) const -> Async<std::optional<StateValue>> {
  auto st = co_await inner_->read();
  auto it = st->state.find(key);
  if (it == st->state.end()) co_return std::nullopt;
  // The copy is made before `st` is destroyed, so it is complete while the read lock is still held
  // and no writer can change it halfway.
  co_return it->second;
}

auto Context::set_bytes(std::string key, Bytes bytes) -> Async<void> {
  co_await set_value(std::move(key), StateValue::of_bytes(std::move(bytes)));
}

auto Context::get_bytes(std::string key) const -> Async<std::optional<Bytes>> {
  auto st = co_await inner_->read();
  auto it = st->state.find(key);
  // A value of another kind gives the same empty result as a missing key; the caller cannot tell
  // the two apart.
  if (it == st->state.end() || it->second.kind != StateValue::Kind::Bytes) co_return std::nullopt;
  co_return it->second.bytes;
}

auto Context::set_object(std::string key, std::shared_ptr<LiveObject> object) -> Async<void> {
  // Swapped out and released after unlocking: a host object's destructor may run user code.
  std::swap((co_await inner_->write())->objects[std::move(key)], object);
}

// The caller gets its own share, so the object survives a later remove_object or replace. The type
// check in get_object runs on that share, after this lock has been let go.
auto Context::get_object_erased(std::string key) const -> Async<std::shared_ptr<LiveObject>> {
  auto st = co_await inner_->read();
  auto it = st->objects.find(key);
  co_return it == st->objects.end() ? nullptr : it->second;
}

auto Context::remove_object(std::string key) -> Async<void> {
  std::shared_ptr<LiveObject> released;
  // extract unlinks the entry without destroying the object, and the temporary guard ends with the
  // condition. `released` therefore drops its share with the lock free, whereas a plain erase
  // could run the object's destructor under it.
  if (auto node = (co_await inner_->write())->objects.extract(key)) released = std::move(node.mapped());
}

auto Context::contains_object(std::string key) const -> Async<bool> {
  co_return (co_await inner_->read())->objects.contains(key);
}

auto Context::replace(std::string key, Entry entry, std::vector<std::string> erase) -> Async<void> {
  // Everything replaced is moved out here and released after unlocking (host destructors may run user code).
  std::vector<StateValue> old_values;
  std::vector<std::shared_ptr<LiveObject>> old_objects;
  // Moves `k` out of the maps picked by the two flags. A missing key gives an empty node and is
  // skipped, so duplicates in `erase` do no harm.
  auto take = [&](State& st, const std::string& k, bool state, bool objects) {
    if (state) {
      if (auto node = st.state.extract(k)) old_values.push_back(std::move(node.mapped()));
    }
    if (objects) {
      if (auto node = st.objects.extract(k)) old_objects.push_back(std::move(node.mapped()));
    }
  };
  // The guard must stay declared after both vectors: locals are destroyed in reverse order, so the
  // lock is let go first and the old contents are released after it.
  auto st = co_await inner_->write();
  // Erasing comes before storing, so `key` may itself be listed: with key "a" and erase {"a",
  // "b"}, both are cleared and "a" then receives the new entry.
  for (const std::string& k : erase) take(*st, k, true, true);
  if (auto* value = std::get_if<StateValue>(&entry)) {
    // Only the other map needs clearing, because the swap below moves this map's old value into
    // `entry`, a parameter that outlives the guard. It also has to run before `key` is moved from.
    take(*st, key, false, true);
    std::swap(st->state[std::move(key)], *value);
  } else {
    take(*st, key, true, false);
    std::swap(st->objects[std::move(key)], std::get<std::shared_ptr<LiveObject>>(entry));
  }
}

auto Context::set_metadata(std::string key, json::Value value) -> Async<void> {
  std::swap((co_await inner_->write())->metadata[std::move(key)], value);
}

auto Context::run_id() const -> Async<std::expected<Uuid, WorkflowError>> {
  {
    auto st = co_await inner_->read();
    auto it = st->metadata.find("run_id");
    // The hyphenated form only, as the run start writes it.
    if (it != st->metadata.end() && it->second.is_string() && it->second.get_ref<const std::string&>().size() == 36) {
      if (auto u = Uuid::parse(it->second.get_ref<const std::string&>())) co_return *u;
    }
  }
  // A missing key, a value that is not a string, a wrong length and a text that does not parse all
  // end in this one error.
  co_return std::unexpected(WorkflowError::Context{"run_id must be set in workflow metadata"});
}

auto Context::run_ended() const -> Async<bool> {
  co_return (co_await inner_->read())->event_tx.is_closed();
}

auto Context::send_event(EventPtr event) const -> Async<void> {
  // The id and time are taken before waiting for the lock, so events sent concurrently may be
  // queued in another order than their timestamps.
  EventEnvelope envelope{std::move(event), std::nullopt, Uuid::random(), Timestamp::now()};
  // A closed queue gives the envelope back to be dropped; the caller is not told.
  (void)(co_await inner_->read())->event_tx.send(std::move(envelope));
}

auto Context::publish(std::shared_ptr<const AnyEvent> event) const -> Async<void> {
  // Without subscribers the stream drops the event; publishing never waits.
  (void)(co_await inner_->read())->stream_tx.send(std::move(event));
}

auto Context::write_event_to_stream(DynamicEvent event) const -> Async<void> {
  co_await publish(std::make_shared<const DynamicEvent>(std::move(event)));
}

// The marker is an ordinary event and closes nothing: subscribers have to recognise it by its type
// name.
auto Context::publish_stream_end() const -> Async<void> {
  co_await publish(std::make_shared<const DynamicEvent>(std::string(kStreamEndType), nullptr));
}

namespace {

// Looks up by view first, so a key string is built only for the first event of a type. Forms are
// appended, which keeps each list in recording order.
void append_collected(CollectedEventsMap& events, std::string_view type, json::Value form) {
  auto it = events.find(type);
  if (it == events.end()) it = events.emplace(std::string(type), std::vector<json::Value>()).first;
  it->second.push_back(std::move(form));
}

}  // namespace

// `event` is held by reference across the wait for the lock, so the caller must keep it alive
// until this completes.
auto Context::record_collected_event(const AnyEvent& event) -> Async<void> {
  auto st = co_await inner_->write();
  // The interner's shard lock is taken inside the context's lock, never the reverse.
  append_collected(st->collected_events, event.event_type(), event.to_json());
}

// `type` must equal the event's own type id, or this path and record_collected_event would file
// the same event under different lists. The JSON form is built only once the lock is held, so a
// false return has cost no conversion.
bool Context::try_record_collected_event(const AnyEvent& event, std::string_view type) {
  auto st = inner_->try_write();
  if (!st) return false;
  append_collected((*st)->collected_events, type, event.to_json());
  return true;
}

auto Context::session_refs() const -> Async<std::shared_ptr<SessionRefRegistry>> {
  co_return (co_await inner_->read())->session_refs;
}

auto Context::session_pause_policy() const -> Async<SessionPausePolicy> {
  co_return (co_await inner_->read())->session_pause_policy;
}

auto Context::set_session_pause_policy(SessionPausePolicy policy) -> Async<void> {
  (co_await inner_->write())->session_pause_policy = policy;
}

// Each snapshot call locks on its own, so a writer can get in between two of them; together they
// need not show one moment.
auto Context::state_snapshot() const -> Async<StateMap> { co_return (co_await inner_->read())->state; }

auto Context::collected_events_snapshot() const -> Async<CollectedEventsMap> {
  co_return (co_await inner_->read())->collected_events;
}

auto Context::metadata_snapshot() const -> Async<MetadataMap> { co_return (co_await inner_->read())->metadata; }

// Replaces rather than merges: keys absent from `map` are gone afterwards, while live objects are
// untouched. The old map ends up in the parameter and is released after unlocking.
auto Context::restore_state(StateMap map) -> Async<void> { std::swap((co_await inner_->write())->state, map); }

auto Context::restore_collected_events(CollectedEventsMap map) -> Async<void> {
  std::swap((co_await inner_->write())->collected_events, map);
}

auto Context::restore_metadata(MetadataMap map) -> Async<void> { std::swap((co_await inner_->write())->metadata, map); }

}  // namespace vornex::core
