// The session-reference registry: live values behind UUID keys, with lifetimes, serialisable views and
// descriptors of references held on other nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/live_object.h"
#include "core/uuid.h"
#include "runtime/rwlock.h"
#include "runtime/task_local.h"

namespace vornex::core {

using RegistryKey = Uuid;

/// The most entries a registry may hold.
inline constexpr std::size_t SESSION_REF_CAPACITY = 10'000;

enum class RefLifetime : std::uint8_t { UntilContextDrop, UntilExplicitDrop, UntilSnapshot, UntilParentFinish };

/// What a snapshot does with live session references.
enum class SessionPausePolicy : std::uint8_t { PickleOrError, PickleOrSerialize, WarnDrop, HardError };

struct RemoteRefDescriptor {
  std::string origin_node_id;
  std::string type_tag;
  std::uint64_t created_at_epoch_ms = 0;
  friend bool operator==(const RemoteRefDescriptor&, const RemoteRefDescriptor&) = default;
};

class SessionRefError {
 public:
  struct CapacityExceeded { std::size_t count; };
  struct SerializationFailed { BoxedError source; std::string type_tag; };
  struct NotFound { RegistryKey key; };
  struct RemoteRef { RegistryKey key; std::string node; };
  struct DeserializationFailed {
    BoxedError source;
    std::string type_tag;
  };
  using Variant = std::variant<CapacityExceeded, SerializationFailed, NotFound, RemoteRef,
                               DeserializationFailed>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  SessionRefError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from any variant record

  const Variant& variant() const { return v_; }
  template <typename V> const V* as() const { return std::get_if<V>(&v_); }
  /// The variant's fixed message.
  std::string message() const;

 private:
  Variant v_;
};

/// A live value that can be written into a snapshot and rebuilt on resume through its type tag.
class SessionRefSerializable : public LiveObject {
 public:
  /// The value's bytes, or `SerializationFailed` naming the type tag and the cause.
  virtual std::expected<std::vector<std::uint8_t>, SessionRefError> serialize() const = 0;
  /// The type tag under which resume finds the value's deserialiser.
  virtual std::string_view vornex_type_tag() const = 0;
};

/// Bytes that the host serialised, with their type tag. `serialize` frames them as the tag length (4 bytes,
/// big-endian), the tag, then the bytes.
class TaggedBytesValue final : public SessionRefSerializable {
 public:
  TaggedBytesValue(std::string type_tag, std::vector<std::uint8_t> bytes)
      : tag_(std::move(type_tag)), bytes_(std::move(bytes)) {}
  std::string_view type_name() const override { return tag_; }
  std::expected<std::vector<std::uint8_t>, SessionRefError> serialize() const override;
  std::string_view vornex_type_tag() const override { return tag_; }

 private:
  std::string tag_;
  std::vector<std::uint8_t> bytes_;
};

/// The live references of one or more runs. Four maps, each behind its own asynchronous reader-writer lock
/// (served in arrival order); no operation holds two locks at once, and multi-map operations take them in the
/// order entries, serializable, lifetimes, remote_refs.
class SessionRefRegistry {
 public:
  using Value = std::shared_ptr<LiveObject>;
  using Serializable = std::shared_ptr<SessionRefSerializable>;
  template <typename T> using Async = rt::awaitable<T>;
  using KeyResult = std::expected<RegistryKey, SessionRefError>;

  /// Keeps `value` under a fresh key with lifetime `UntilContextDrop`.
  Async<KeyResult> insert(Value value);
  /// Keeps `value` under a fresh key with the given lifetime.
  Async<KeyResult> insert_with_lifetime(Value value, RefLifetime lifetime);
  /// Keeps `value` under a fresh key, also as its serialisable view (the same object).
  Async<KeyResult> insert_serializable(Serializable value);
  /// Keeps a serialisable `value` under a given key (resume re-creating a reference recorded in a snapshot).
  Async<std::expected<void, SessionRefError>> insert_serializable_with_key(RegistryKey key, Serializable value);

  /// A new share of the live value under `key`, or null.
  Async<Value> get(RegistryKey key);
  /// A new share of the serialisable view under `key`, or null.
  Async<Serializable> get_serializable(RegistryKey key);
  /// Every (key, serialisable view) pair.
  Async<std::vector<std::pair<RegistryKey, Serializable>>> serializable_entries();
  /// The key's lifetime, or nothing.
  Async<std::optional<RefLifetime>> lifetime_of(RegistryKey key);
  /// Every key of the live entries.
  Async<std::vector<RegistryKey>> keys();
  /// The number of live entries.
  Async<std::size_t> len();
  /// Whether there are no live entries.
  Async<bool> is_empty();

  /// Records a reference whose value lives on another node; it stays out of the live entries.
  Async<void> insert_remote(RegistryKey key, RemoteRefDescriptor descriptor);
  /// A copy of the key's remote descriptor, or nothing.
  Async<std::optional<RemoteRefDescriptor>> get_remote(RegistryKey key);
  /// Whether the key names a remote reference.
  Async<bool> is_remote(RegistryKey key);
  /// Every (key, descriptor) pair.
  Async<std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>> remote_entries();

  /// Removes the key from all four maps; returns the live value that was under it, or null.
  Async<Value> remove(RegistryKey key);
  /// Empties all four maps; returns how many live entries there were.
  Async<std::size_t> drain();
  /// With `owns_registry`, removes the `UntilContextDrop` and `UntilParentFinish` entries; returns how many
  /// live values were removed. Without it, removes nothing.
  Async<std::size_t> clear_on_context_drop(bool owns_registry);

 private:
  template <typename V> using Map = std::unordered_map<RegistryKey, V, UuidHash>;
  Async<std::expected<void, SessionRefError>> insert_entry(RegistryKey key, Value value);

  rt::RwLock<Map<Value>> entries_;
  rt::RwLock<Map<Serializable>> serializable_;
  rt::RwLock<Map<RefLifetime>> lifetimes_;
  rt::RwLock<Map<RemoteRefDescriptor>> remote_refs_;
};

/// The registry that is current for the calling task, or null outside any scope.
std::shared_ptr<SessionRefRegistry> current_session_registry();

/// Runs `body` with `registry` current for the calling task; the previous one is back when it ends.
template <typename R>
rt::awaitable<R> with_session_registry(std::shared_ptr<SessionRefRegistry> registry, rt::awaitable<R> body);

namespace detail {
extern const rt::TaskLocal<std::shared_ptr<SessionRefRegistry>> current_registry;
}

template <typename R>
rt::awaitable<R> with_session_registry(std::shared_ptr<SessionRefRegistry> registry, rt::awaitable<R> body) {
  return detail::current_registry.scope(std::move(registry), std::move(body));
}

}  // namespace vornex::core
