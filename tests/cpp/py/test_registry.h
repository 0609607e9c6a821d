// A small in-process session registry for the conversion tests, with the engine
// registry's capacity rule; it stands in until the engine registry is wired in.
#pragma once

#include <map>
#include <random>

#include "py/session_refs.h"

namespace vornex::py::test {

// Keeps all entries in plain maps that are public, so a test can look into them or prepare them.
// The two insert methods fill only entries; a test that needs a foreign or remote key puts it into
// the matching map itself. Nothing here locks, and no method removes an entry.
class TestRegistry : public SessionRegistryPort {
 public:
  static constexpr std::size_t kCapacity = 10000;

  std::expected<RegistryKeyBytes, std::string> insert(PyRef object) override {
    return add(Stored{std::move(object), std::nullopt, ""});
  }
  std::expected<RegistryKeyBytes, std::string> insert_serializable(PyRef object, std::vector<std::uint8_t> bytes,
                                                                   std::string type_tag) override {
    return add(Stored{std::move(object), std::move(bytes), std::move(type_tag)});
  }
  // Foreign keys are looked up first, so a key present in both maps is reported as Foreign and its
  // Python object is not returned.
  Entry get(const RegistryKeyBytes& key) override {
    if (foreign.contains(key)) return {Found::Foreign, {}};
    auto it = entries.find(key);
    if (it == entries.end()) return {Found::Missing, {}};
    return {Found::Python, it->second.object};
  }
  std::optional<PyRef> get_serializable(const RegistryKeyBytes& key) override {
    auto it = foreign_serializable.find(key);
    if (it == foreign_serializable.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> get_remote_node(const RegistryKeyBytes& key) override {
    auto it = remote.find(key);
    if (it == remote.end()) return std::nullopt;
    return it->second;
  }

  // bytes is nullopt for objects added through insert(), which tells them apart from objects whose
  // serialized form is merely empty.
  struct Stored {
    PyRef object;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string type_tag;
  };
  std::map<RegistryKeyBytes, Stored> entries;
  // Only the presence of a key counts; get() does not read the bool.
  std::map<RegistryKeyBytes, bool> foreign;
  std::map<RegistryKeyBytes, PyRef> foreign_serializable;
  std::map<RegistryKeyBytes, std::string> remote;

  static RegistryKeyBytes random_key() {
    // The fixed seed gives the same sequence of keys in each run. The generator is static, so all
    // registries in the process draw from one sequence and do not each start again at the same
    // key.
    static std::mt19937_64 rng(42);
    RegistryKeyBytes key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    // Sets the version and variant bits of a random UUID: the high half of byte 6 becomes 4 and
    // the top two bits of byte 8 become binary 10. For example, 0xab in byte 6 turns into 0x4b,
    // and 0xff in byte 8 into 0xbf.
    key[6] = (key[6] & 0x0f) | 0x40;
    key[8] = (key[8] & 0x3f) | 0x80;
    return key;
  }

 private:
  std::expected<RegistryKeyBytes, std::string> add(Stored stored) {
    // Checked before the insertion, so 10000 entries fit and the next one is refused with the map
    // unchanged.
    if (entries.size() >= kCapacity) {
      return std::unexpected(
          "session ref registry capacity exceeded (10000 entries) — too many live references in this "
          "workflow run");
    }
    RegistryKeyBytes key = random_key();
    entries.emplace(key, std::move(stored));
    return key;
  }
};

}  // namespace vornex::py::test
