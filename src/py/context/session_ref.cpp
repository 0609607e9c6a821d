// `SessionRefRegistry`, `RegistryKey`, `RemoteRefDescriptor` and `RefLifetime`: synchronous Python views
// of the engine's session-reference registry; results are copied out before any Python object is made.
#include "py/context/session_ref.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cstring>

#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/context/class_util.h"
#include "py/debug_form.h"

namespace vornex::py {
namespace {

// Puts the engine's session-reference registry behind Python classes. A registry method turns its
// Python key into an engine key, runs the engine's asynchronous call to completion with
// `block_on_runtime`, then wraps the result in the `Py...` types. The free functions hold the
// behaviour, and the `PyClass` specialisations further down give them their Python names,
// signatures and docstrings. Key and lifetime comparisons are declared early but defined after
// those specialisations, because they look up the Python type object. The lifetime members are
// single objects stored as class attributes, and lookups hand those same objects back.
nb::object not_implemented() { return nb::borrow(Py_NotImplemented); }

// Copies the bytes unchanged, so a key built in Python finds the entry the engine holds under the
// same UUID.
core::RegistryKey engine_key(const PyRegistryKey& key) {
  core::RegistryKey out;
  out.bytes = key.bytes;
  return out;
}

/// SipHash-1-3 with both keys zero: the same hash of a key in every process.
std::uint64_t siphash13(const std::uint8_t* data, std::size_t len) {
  // These are SipHash's standard starting constants; changing one changes every hash.
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  // `b` must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined.
  // The rounds use 13, 16, 17, 21 and 32.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // Works on `v0` to `v3` by reference. The statements depend on each other's results, so their
  // order is part of the algorithm.
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // Bytes covered by whole 8-byte blocks: a 16-byte UUID gives 16, so the loop runs twice and no
  // tail is left.
  std::size_t full = len - len % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Reads from the highest index down, so `data[i]` ends up in the lowest byte. The block is
    // little-endian whatever the byte order of the host.
    for (int b = 7; b >= 0; --b) m = (m << 8) | data[i + b];
    // Each block goes into `v3` before the round and into `v0` after it; the single round between
    // them is the "1" of SipHash-1-3.
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final block carries the length in its top byte. For 16 bytes it is 0x10 shifted left by
  // 56, with nothing below it.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  // At most seven tail bytes are left, filling bits 0 to 55, so they cannot overlap the length
  // byte.
  for (std::size_t i = 0; i < len % 8; ++i) last |= static_cast<std::uint64_t>(data[full + i]) << (8 * i);
  v3 ^= last;
  round();
  v0 ^= last;
  // Marks the switch to finalisation; the three rounds that follow are the "3" of SipHash-1-3.
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// --- RegistryKey ---------------------------------------------------------------------------

namespace registry_key {

PyRegistryKey make(std::string uuid_str) {
  std::expected<RegistryKeyBytes, std::string> key = parse_key_text(uuid_str);
  if (!key) {
    // The parser's description without its own lead-in.
    std::string_view why = key.error();
    // Removed so the message does not say the same thing twice: "UUID parsing failed: X" is raised
    // as "invalid UUID: X". Text without this lead-in passes through whole.
    constexpr std::string_view kLeadIn = "UUID parsing failed: ";
    if (why.starts_with(kLeadIn)) why.remove_prefix(kLeadIn.size());
    // `why` only views the text inside `key`, so it is copied into the message here. `raise_py`
    // does not return, which is why `*key` can be read below without another check.
    raise_py(PyExc_ValueError, "invalid UUID: " + std::string(why));
  }
  return PyRegistryKey{*key};
}
PyRegistryKey new_random() {
  PyRegistryKey key;
  std::size_t filled = 0;
  // `getrandom` may deliver fewer bytes than asked for, so the loop continues from `filled` until
  // the key is full.
  while (filled < key.bytes.size()) {
    ssize_t n = getrandom(key.bytes.data() + filled, key.bytes.size() - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived; `filled` is unchanged and the same
      // request is repeated.
      if (errno == EINTR) continue;
      raise_py(PyExc_OSError, "could not read the system's random source");
    }
    filled += static_cast<std::size_t>(n);
  }
  // Sets the high nibble to 4, the UUID version for random keys, and keeps the low nibble: 0xAB
  // becomes 0x4B.
  key.bytes[6] = static_cast<std::uint8_t>((key.bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits to binary 10, the standard UUID variant: 0xFF becomes 0xBF and 0x12
  // becomes 0x92. With the version nibble this leaves 122 random bits.
  key.bytes[8] = static_cast<std::uint8_t>((key.bytes[8] & 0x3f) | 0x80);
  return key;
}
std::string str(const PyRegistryKey& self) { return key_text(self.bytes); }
std::string repr(const PyRegistryKey& self) { return "RegistryKey(" + key_text(self.bytes) + ")"; }
// CPython reserves -1 as the error result of a hash, so that one value is moved to -2. Hashes with
// the top bit set simply come out negative.
std::int64_t hash(const PyRegistryKey& self) {
  auto h = static_cast<std::int64_t>(siphash13(self.bytes.data(), self.bytes.size()));
  return h == -1 ? -2 : h;
}
nb::object eq(const PyRegistryKey& self, nb::handle other);
nb::object ne(const PyRegistryKey& self, nb::handle other);

}  // namespace registry_key

// --- RemoteRefDescriptor ------------------------------------------------------------------------

namespace descriptor {

PyRemoteRefDescriptor make(std::string origin_node_id, std::string type_tag, std::uint64_t created_at_epoch_ms) {
  return PyRemoteRefDescriptor{{std::move(origin_node_id), std::move(type_tag), created_at_epoch_ms}};
}
std::string repr(const PyRemoteRefDescriptor& self) {
  std::string out = "RemoteRefDescriptor(origin_node_id=";
  append_debug_quoted(out, self.value.origin_node_id);
  out += ", type_tag=";
  append_debug_quoted(out, self.value.type_tag);
  out += fmt::format(", created_at_epoch_ms={})", self.value.created_at_epoch_ms);
  return out;
}

}  // namespace descriptor

// --- RefLifetime ----------------------------------------------------------------------------------

struct PyRefLifetime {
  // Must be one of the four values 0 to 3, because it indexes `kLifetimeNames` without a bounds
  // check.
  core::RefLifetime value;
};

// The order must follow the numbers of `core::RefLifetime`: the position serves as the enumerator
// value when members are created, printed and looked up. A new enumerator needs its name added
// here at the matching place.
constexpr std::array<const char*, 4> kLifetimeNames = {"UntilContextDrop", "UntilExplicitDrop", "UntilSnapshot",
                                                      "UntilParentFinish"};

namespace lifetime {

int to_int(const PyRefLifetime& self) { return static_cast<int>(self.value); }
std::string repr(const PyRefLifetime& self) {
  return std::string("RefLifetime.") + kLifetimeNames[static_cast<std::size_t>(self.value)];
}
/// The value of `other` as a lifetime number, or none when it is neither a member nor an index.
std::optional<long long> comparable(nb::handle other);
// `NotImplemented` lets Python try the other operand and then fall back to identity, so comparing
// with an unrelated object gives False and does not raise. The member numbered 1 equals the plain
// integer 1.
nb::object eq(const PyRefLifetime& self, nb::handle other) {
  auto v = comparable(other);
  if (!v) return not_implemented();
  return nb::bool_(*v == static_cast<long long>(self.value));
}
// Compares afresh and does not negate `eq`, whose result may be `NotImplemented` and so is not
// always a bool.
nb::object ne(const PyRefLifetime& self, nb::handle other) {
  auto v = comparable(other);
  if (!v) return not_implemented();
  return nb::bool_(*v != static_cast<long long>(self.value));
}

}  // namespace lifetime

// --- SessionRefRegistry ----------------------------------------------------------------------------

namespace registry {

PySessionRefRegistry make() { return PySessionRefRegistry{std::make_shared<core::SessionRefRegistry>()}; }

std::size_t len(const PySessionRefRegistry& self) {
  // This copy of the shared pointer keeps the registry alive for the whole wait, whatever happens
  // to the Python object. The other methods here do the same.
  auto r = self.registry;
  return block_on_runtime(r->len());
}
// Goes through `len`, so even printing the object waits on the registry.
std::string repr(const PySessionRefRegistry& self) { return fmt::format("SessionRefRegistry(len={})", len(self)); }
bool is_empty(const PySessionRefRegistry& self) {
  auto r = self.registry;
  return block_on_runtime(r->is_empty());
}
// The list is a snapshot: entries added or removed afterwards do not show in it.
std::vector<PyRegistryKey> keys(const PySessionRefRegistry& self) {
  auto r = self.registry;
  std::vector<core::RegistryKey> copied = block_on_runtime(r->keys());
  std::vector<PyRegistryKey> out;
  out.reserve(copied.size());
  for (const auto& k : copied) out.push_back(PyRegistryKey{k.bytes});
  return out;
}
std::optional<PyRemoteRefDescriptor> get_remote(const PySessionRefRegistry& self, const PyRegistryKey& key) {
  auto r = self.registry;
  std::optional<core::RemoteRefDescriptor> d = block_on_runtime(r->get_remote(engine_key(key)));
  if (!d) return std::nullopt;
  return PyRemoteRefDescriptor{std::move(*d)};
}
bool is_remote(const PySessionRefRegistry& self, const PyRegistryKey& key) {
  auto r = self.registry;
  return block_on_runtime(r->is_remote(engine_key(key)));
}
std::vector<std::pair<PyRegistryKey, PyRemoteRefDescriptor>> remote_entries(const PySessionRefRegistry& self) {
  auto r = self.registry;
  auto copied = block_on_runtime(r->remote_entries());
  std::vector<std::pair<PyRegistryKey, PyRemoteRefDescriptor>> out;
  out.reserve(copied.size());
  // The descriptors are moved out of the local `copied` vector, so their strings are not
  // duplicated and the registry's own entries stay intact.
  for (auto& [k, d] : copied) out.emplace_back(PyRegistryKey{k.bytes}, PyRemoteRefDescriptor{std::move(d)});
  return out;
}
nb::object lifetime_of(const PySessionRefRegistry& self, const PyRegistryKey& key) {
  auto r = self.registry;
  std::optional<core::RefLifetime> l = block_on_runtime(r->lifetime_of(engine_key(key)));
  if (!l) return nb::none();
  // Returns the class attribute itself, not a new instance, so a Python caller can compare the
  // result with `is`.
  return ref_lifetime_member(*l);
}
bool remove(const PySessionRefRegistry& self, const PyRegistryKey& key) {
  auto r = self.registry;
  // The removed value is dropped inside the wait scope, so a finaliser runs only after it.
  return block_on_runtime(r->remove(engine_key(key))) != nullptr;
}
std::size_t drain(const PySessionRefRegistry& self) {
  auto r = self.registry;
  return block_on_runtime(r->drain());
}
std::size_t clear_on_context_drop(const PySessionRefRegistry& self, bool owns_registry) {
  auto r = self.registry;
  return block_on_runtime(r->clear_on_context_drop(owns_registry));
}

}  // namespace registry

}  // namespace

template <>
struct PyClass<PyRegistryKey> {
  static constexpr const char* name = "RegistryKey";
  // The part up to `--` is in CPython's text-signature form, so it has to start with the class
  // name and keep the argument names bound in `declare`.
  static constexpr const char* doc =
      "RegistryKey(uuid_str)\n--\n\n"
      "A strongly typed UUID key identifying an entry of a session-reference registry.\n\n"
      "Build one from a UUID string with ``RegistryKey(uuid_str)`` or mint a random one with\n"
      "``RegistryKey.new_random()``.";
  static void declare(nb::class_<PyRegistryKey>& cls) {
    bind::constructor<&registry_key::make>(cls, nb::arg("uuid_str"));
    bind::static_method<&registry_key::new_random>(cls, "new_random", "new_random()\n--\n\nMint a fresh random key.");
    bind::method<&registry_key::str>(cls, "__str__");
    bind::method<&registry_key::repr>(cls, "__repr__");
    bind::method<&registry_key::eq>(cls, "__eq__", nb::arg("other"));
    bind::method<&registry_key::ne>(cls, "__ne__", nb::arg("other"));
    // Hash and equality both depend on the key's bytes alone. They must stay in step, or equal
    // keys would miss each other in dicts and sets.
    bind::method<&registry_key::hash>(cls, "__hash__");
  }
};

template <>
struct PyClass<PyRemoteRefDescriptor> {
  static constexpr const char* name = "RemoteRefDescriptor";
  static constexpr const char* doc =
      "RemoteRefDescriptor(origin_node_id, type_tag, created_at_epoch_ms)\n--\n\n"
      "Describes a session reference whose value lives on another node, as the registry keeps it.\n\n"
      "This is not the peer protocol's ``PeerRemoteRefDescriptor``, which is what goes on the wire.";
  static void declare(nb::class_<PyRemoteRefDescriptor>& cls) {
    bind::constructor<&descriptor::make>(cls, nb::arg("origin_node_id"), nb::arg("type_tag"),
                                         nb::arg("created_at_epoch_ms"));
    // Two member pointers give the path: from the wrapper to its engine descriptor, then to the
    // field inside it.
    bind::field<&PyRemoteRefDescriptor::value, &core::RemoteRefDescriptor::origin_node_id>(
        cls, "origin_node_id");
    bind::field<&PyRemoteRefDescriptor::value, &core::RemoteRefDescriptor::type_tag>(cls,
                                                                                     "type_tag");
    bind::field<&PyRemoteRefDescriptor::value, &core::RemoteRefDescriptor::created_at_epoch_ms>(
        cls, "created_at_epoch_ms");
    bind::method<&descriptor::repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyRefLifetime> {
  static constexpr const char* name = "RefLifetime";
  static constexpr const char* doc =
      "Lifetime policy for a single session-ref entry.\n\n"
      "- ``UntilContextDrop`` (default): purged when the context that owns the registry is dropped.\n"
      "- ``UntilExplicitDrop``: never purged automatically; only the registry's ``remove`` releases it.\n"
      "- ``UntilSnapshot``: purged the next time the run is snapshotted or paused.\n"
      "- ``UntilParentFinish``: purged when the owning (parent) context is dropped.";
  // No constructor is bound; the members are the instances created in the loop below.
  static void declare(nb::class_<PyRefLifetime>& cls) {
    bind::method<&lifetime::to_int>(cls, "__int__");
    bind::method<&lifetime::repr>(cls, "__repr__");
    bind::method<&lifetime::eq>(cls, "__eq__", nb::arg("other"));
    bind::method<&lifetime::ne>(cls, "__ne__", nb::arg("other"));
    // Makes members unhashable, so using one as a dict key or set element raises TypeError.
    // Members compare equal to plain integers, so any hash put here would have to match the
    // integer's.
    cls.attr("__hash__") = nb::none();
    for (std::size_t i = 0; i < kLifetimeNames.size(); ++i) {
      // The class attribute is the one member object; the class owns it.
      cls.attr(kLifetimeNames[i]) = new_class_object(PyRefLifetime{static_cast<core::RefLifetime>(i)}, cls);
    }
    // The class lives for the process; its members are let go at interpreter exit, before the binding
    // library checks for instances still alive.
    nb::handle type = cls;
    // The lambda captures a bare handle, which takes no reference to the class.
    nb::object release = nb::cpp_function([type] {
      for (const char* member : kLifetimeNames) {
        // A member that is already gone must not stop the others from being released, nor leave an
        // exception pending, so the error is cleared.
        if (PyObject_DelAttrString(type.ptr(), member) < 0) PyErr_Clear();
      }
    });
    // Once this callback has run the attributes no longer exist, and `ref_lifetime_member` raises
    // the lookup error.
    nb::module_::import_("atexit").attr("register")(release);
  }
};

template <>
struct PyClass<PySessionRefRegistry> {
  static constexpr const char* name = "SessionRefRegistry";
  static constexpr const char* doc =
      "SessionRefRegistry()\n--\n\n"
      "The Python-visible handle to a session-reference registry of the engine.\n\n"
      "Its methods that query or change the registry are synchronous on the Python side: they drive\n"
      "the registry's asynchronous read-write locks to completion (``block_on_context``), so step\n"
      "bodies already running on a runtime worker can call them. Distinct from the opaque handle the\n"
      "engine places in a step's context variable.";
  static void declare(nb::class_<PySessionRefRegistry>& cls) {
    bind::constructor<&registry::make>(cls, "Construct an empty registry.");
    // Bound as an ordinary method, not as `__len__`, so Python callers write `registry.len()`.
    bind::method<&registry::len>(cls, "len", "len($self)\n--\n\nThe number of live entries.");
    bind::method<&registry::is_empty>(cls, "is_empty", "is_empty($self)\n--\n\nWhether there are no live entries.");
    bind::method<&registry::keys>(cls, "keys", "keys($self)\n--\n\nThe keys of the live entries.");
    bind::method<&registry::get_remote>(cls, "get_remote", nb::arg("key"),
                                        "get_remote($self, key)\n--\n\nThe remote descriptor under `key`, or None.");
    bind::method<&registry::is_remote>(cls, "is_remote", nb::arg("key"),
                                       "is_remote($self, key)\n--\n\nWhether `key` names a remote reference.");
    bind::method<&registry::remote_entries>(cls, "remote_entries",
                                            "remote_entries($self)\n--\n\nEvery (key, descriptor) pair of the "
                                            "remote references.");
    bind::method<&registry::lifetime_of>(cls, "lifetime_of", nb::arg("key"),
                                         "lifetime_of($self, key)\n--\n\nThe lifetime recorded for `key`, or None.");
    bind::method<&registry::remove>(cls, "remove", nb::arg("key"),
                                    "remove($self, key)\n--\n\nRemove `key` from the registry; True when a live "
                                    "entry was there.");
    bind::method<&registry::drain>(cls, "drain",
                                   "drain($self)\n--\n\nEmpty the registry; returns how many live entries there were.");
    bind::method<&registry::clear_on_context_drop>(
        cls, "clear_on_context_drop", nb::arg("owns_registry"),
        "clear_on_context_drop($self, owns_registry)\n--\n\nWith `owns_registry`, remove the UntilContextDrop "
        "and UntilParentFinish entries; returns how many live values were removed.");
    bind::method<&registry::repr>(cls, "__repr__");
  }
};

namespace {

nb::object registry_key::eq(const PyRegistryKey& self, nb::handle other) {
  PyObject* type = lazy_type_object<PyRegistryKey>();
  // The check must come before `inst_ptr`, which reads the object as a key without verifying its
  // type. Instances of subclasses pass too.
  if (type == nullptr || !PyObject_TypeCheck(other.ptr(), reinterpret_cast<PyTypeObject*>(type))) {
    return not_implemented();
  }
  return nb::bool_(nb::inst_ptr<PyRegistryKey>(other)->bytes == self.bytes);
}
nb::object registry_key::ne(const PyRegistryKey& self, nb::handle other) {
  nb::object equal = eq(self, other);
  // Handed on as it is; treating it as "not equal" would answer True without letting Python ask
  // the other operand.
  if (equal.ptr() == Py_NotImplemented) return equal;
  // Python has exactly one True object, so comparing pointers is enough.
  return nb::bool_(equal.ptr() != Py_True);
}

std::optional<long long> lifetime::comparable(nb::handle other) {
  PyObject* type = lazy_type_object<PyRefLifetime>();
  // Members are recognised by type first, because the class binds `__int__` but not `__index__`
  // and the integer path below would not accept them.
  if (type != nullptr && PyObject_TypeCheck(other.ptr(), reinterpret_cast<PyTypeObject*>(type))) {
    return static_cast<long long>(nb::inst_ptr<PyRefLifetime>(other)->value);
  }
  // Accepts ints, bools and objects with `__index__`, but not floats or strings: True counts as 1,
  // while 1.0 is not comparable.
  nb::object index = nb::steal(PyNumber_Index(other.ptr()));
  if (!index.is_valid()) {
    // The failure only means "not comparable"; left pending, the exception would clash with the
    // normal result returned to Python.
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // An integer such as 2**63 does not fit. It is still a number, so the comparison answers "not
  // equal" and not `NotImplemented`; members are 0 to 3, so -1 matches none.
  if (overflow != 0) return -1;  // a number no member equals
  return v;
}

}  // namespace

nb::object ref_lifetime_member(core::RefLifetime lifetime) {
  PyObject* type = lazy_type_object<PyRefLifetime>();
  // Carries the pending Python error over into a C++ exception.
  if (type == nullptr) throw nb::python_error();
  PyObject* member = PyObject_GetAttrString(type, kLifetimeNames[static_cast<std::size_t>(lifetime)]);
  if (member == nullptr) throw nb::python_error();
  // `PyObject_GetAttrString` returned a new reference, and `steal` takes it over without adding
  // another.
  return nb::steal(member);
}

nb::object new_session_ref_registry(std::shared_ptr<core::SessionRefRegistry> registry) {
  return new_class_object(PySessionRefRegistry{std::move(registry)});
}

nb::object new_remote_ref_descriptor(core::RemoteRefDescriptor descriptor) {
  return new_class_object(PyRemoteRefDescriptor{std::move(descriptor)});
}

core::RemoteRefDescriptor remote_ref_descriptor_of(nb::handle obj) {
  // Returns a copy, so the caller's descriptor does not depend on the Python object staying alive.
  return downcast_class<PyRemoteRefDescriptor>(obj).value;
}

std::shared_ptr<core::SessionRefRegistry> session_ref_registry_of(nb::handle obj) {
  // Returns a further share of the registry, which stays valid after the Python object is gone.
  return downcast_class<PySessionRefRegistry>(obj).registry;
}

namespace {

// The constant exists for its initialiser, which runs when the module's static objects are set up.
// Only getter functions are listed, so no class is built by the list itself.
const bool registered = register_additions({
    {"SessionRefRegistry", &class_getter<PySessionRefRegistry>},
    {"RegistryKey", &class_getter<PyRegistryKey>},
    {"RemoteRefDescriptor", &class_getter<PyRemoteRefDescriptor>},
    {"RefLifetime", &class_getter<PyRefLifetime>},
});

}  // namespace

}  // namespace vornex::py
