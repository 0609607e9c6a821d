// The snapshot walk: copies a run's stores into a snapshot and settles its live session references.
#include <fmt/format.h>

#include "core/context.h"
#include "runtime/log.h"

namespace vornex::core {
namespace {

// Builds a workflow snapshot from a run's context and converts serialised session references to
// and from JSON records. The walk copies the stores, removes references bound to the snapshot,
// then lets the pause policy fail the snapshot, leave the remaining references out, or write those
// that can be serialised. Its findings go into the snapshot's own metadata, under one key for
// dropped references and another for serialised ones. The last two functions are the two
// directions of the record format: the walk writes with the first, and the second checks and reads
// such a record back.
constexpr std::string_view kTarget = "vornex_core::event_loop";

void log_event(log::Level level, std::string_view message, const std::vector<log::Field>& fields) {
  log::event(level, kTarget, message, fields);
}

std::vector<std::string> key_texts(const std::vector<RegistryKey>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.to_string());
  return out;
}

std::string keys_field(const std::vector<std::string>& keys) { return format_string_list(keys); }

// Writes the left-out keys under the dropped-references key, with a warning.
void record_dropped(MetadataMap& metadata, const std::vector<std::string>& dropped, std::string_view message) {
  // With nothing dropped there is no warning and no metadata entry; otherwise the new list
  // replaces any that came along with the copied metadata.
  if (dropped.empty()) return;
  log_event(log::Level::Warn, message, {{"count", std::to_string(dropped.size())}, {"keys", keys_field(dropped)}});
  metadata.insert_or_assign(std::string(kDroppedSessionRefsKey), json::Value(dropped));
}

}  // namespace

// Parameters are taken by value so that the coroutine frame owns them across its suspensions. The
// stores are copied one after another, each with its own wait, not as of a single instant.
rt::awaitable<std::expected<WorkflowSnapshot, WorkflowError>> snapshot_with_session_refs(Context context,
                                                                                       std::string workflow_name,
                                                                                       Uuid run_id) {
  WorkflowSnapshot snap;
  snap.workflow_name = std::move(workflow_name);
  snap.run_id = run_id;
  snap.context_state = co_await context.state_snapshot();
  snap.collected_events = co_await context.collected_events_snapshot();
  snap.metadata = co_await context.metadata_snapshot();
  const SessionPausePolicy policy = co_await context.session_pause_policy();
  std::shared_ptr<SessionRefRegistry> registry = co_await context.session_refs();

  // References bound to the snapshot end here, before the policy looks at the rest.
  for (const auto& key : co_await registry->keys()) {
    // keys() returned a separate list, so removing inside the loop is fine. A key without a
    // lifetime gives nullopt, which also differs from UntilSnapshot and is skipped.
    if (co_await registry->lifetime_of(key) != RefLifetime::UntilSnapshot) continue;
    // This changes the live registry, not just the snapshot: the references stay gone even if
    // HardError fails the walk below, and they are not listed as dropped.
    co_await registry->remove(key);
    log_event(log::Level::Debug, "purged UntilSnapshot session ref before snapshot walk", {{"key", key.to_string()}});
  }

  if (!co_await registry->is_empty()) {
    // No branch removes anything from the registry; a reference dropped here is missing from the
    // snapshot only and stays live for the run.
    switch (policy) {
      // This policy does not fail the snapshot: it lists every remaining key as dropped, as
      // WarnDrop does, with its own message.
      case SessionPausePolicy::PickleOrError:
        record_dropped(snap.metadata, key_texts(co_await registry->keys()),
                       "dropping live session refs from snapshot (PickleOrError policy, no pickler registered)");
        break;
      case SessionPausePolicy::WarnDrop:
        record_dropped(snap.metadata, key_texts(co_await registry->keys()),
                       "dropping live session refs from snapshot (WarnDrop policy)");
        break;
      case SessionPausePolicy::HardError: {
        auto keys = key_texts(co_await registry->keys());
        // The keys are read after the emptiness check, so another task may have removed the last
        // one in between; the snapshot then goes on instead of failing with an empty list.
        if (!keys.empty()) co_return std::unexpected(WorkflowError::SessionRefsNotSerializable{std::move(keys)});
        break;
      }
      case SessionPausePolicy::PickleOrSerialize: {
        // Starts from all live keys, not only those with a view, so that values that cannot be
        // serialised are also reported.
        const auto live = key_texts(co_await registry->keys());
        json::Value written = json::Value::object();
        // No lock is held while a value serialises.
        for (const auto& [key, view] : co_await registry->serializable_entries()) {
          const std::string tag(view->vornex_type_tag());
          auto bytes = view->serialize();
          if (!bytes) {
            log_event(log::Level::Warn, "session ref serialization failed; dropping entry from snapshot",
                      {{"key", key.to_string()}, {"type_tag", tag}, {"error", bytes.error().message()}});
            // One failing value does not stop the walk; having no record in `written`, its key
            // ends up in the dropped list below.
            continue;
          }
          written[key.to_string()] = serialized_session_ref_to_json(tag, *bytes);
        }
        // Dropped means live minus written. With A, B and C live, where A serialises, B fails and
        // C has no view, A is written and B and C are dropped. This must come before `written` is
        // moved into the metadata.
        std::vector<std::string> dropped;
        for (const auto& k : live)
          if (!written.contains(k)) dropped.push_back(k);
        if (!written.empty())
          snap.metadata.insert_or_assign(std::string(kSerializedSessionRefsKey), std::move(written));
        record_dropped(snap.metadata, dropped,
                       "dropping live session refs from snapshot (PickleOrSerialize policy, entries did not "
                       "implement SessionRefSerializable)");
        break;
      }
    }
  }
  registry.reset();
  // Taken last, so the timestamp marks the end of the walk, after the values have been serialised.
  snap.timestamp = Timestamp::now();
  co_return snap;
}

namespace {

// Reads a serialised reference's "data": an array of integers 0 to 255, or a string standing for
// its bytes.
std::expected<Bytes, std::string> read_bytes(const json::Value& v) {
  // A string stands for its raw bytes, so "AB" gives 65 and 66 with no decoding.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return Bytes(s.begin(), s.end());
  }
  if (!v.is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", v.type_name()));
  Bytes out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // An integer may be held as unsigned or signed, so both forms are tried. -1 is reported as an
    // invalid value and 1.5 as an invalid type; one bad element rejects the whole array.
    if (item.is_number_unsigned() && item.get<std::uint64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    } else if (item.is_number_integer() && item.get<std::int64_t>() >= 0 &&
               item.get<std::int64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
    } else if (item.is_number_integer()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", item.dump()));
    } else {
      return std::unexpected(fmt::format("invalid type: {}, expected u8", item.type_name()));
    }
  }
  return out;
}

}  // namespace

// The key is not part of the record: the walk uses it as the member name, and the reader below
// receives it as `name`.
json::Value serialized_session_ref_to_json(std::string_view type_tag, const Bytes& data) {
  return json::Value::object({{"data", json::Value(data)}, {"type_tag", std::string(type_tag)}});
}

// Checks run in a fixed order (key, object, type_tag, data) and the first failure decides the
// message, which names the key. Other members of the record are ignored.
std::expected<SerializedSessionRef, std::string> serialized_session_ref_from_json(
    const std::string& name, const json::Value& record) {
  auto key = Uuid::parse(name);
  if (!key) return std::unexpected(fmt::format("invalid RegistryKey '{}'", name));
  if (!record.is_object())
    return std::unexpected(fmt::format("record for key {} is not an object", name));
  auto tag = record.find("type_tag");
  // A tag that is present but not a string gets the same message as a missing one.
  if (tag == record.end() || !tag->is_string()) {
    return std::unexpected(fmt::format("record for key {} missing type_tag", name));
  }
  auto data = record.find("data");
  if (data == record.end())
    return std::unexpected(fmt::format("record for key {} missing data", name));
  auto bytes = read_bytes(*data);
  if (!bytes)
    return std::unexpected(
        fmt::format("failed to decode data bytes for {}: {}", name, bytes.error()));
  return SerializedSessionRef{*key, tag->get<std::string>(), std::move(*bytes)};
}

}  // namespace vornex::core
