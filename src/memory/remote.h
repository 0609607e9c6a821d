// What the Valkey and Upstash backends share: the key layout on the server, and the two scripts
// that change an entry together with its sets atomically.
//
// Keys: "{prefix}entry:{id}" (the entry's JSON text), "{prefix}ids" (a set of every id) and
// "{prefix}bands:{band}" (a set of the ids whose entry has that band). A put replaces the entry
// only if it is still the version the backend read, and in the same step removes the id from the
// band sets the old version had and the new one lacks; a delete removes the entry only if it is
// still the version read, so a concurrent put is never deleted. Either script answers 0 when the
// entry changed in between, and the backend reads again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "memory/entry.h"

namespace vornex::memory::remote {

inline constexpr std::string_view kDefaultPrefix = "vornex:memory:";
/// How many times a put or delete reads again when the entry keeps changing under it.
inline constexpr int kMaxAttempts = 32;

using Command = std::vector<std::string>;

struct Keys {
  std::string prefix;
  std::string entry(std::string_view id) const { return prefix + "entry:" + std::string(id); }
  std::string ids() const { return prefix + "ids"; }
  std::string band(std::string_view b) const { return prefix + "bands:" + std::string(b); }
};

/// EVAL of the conditional put. `old` is the stored text the caller read (none: absent), and
/// `old_bands` its bands.
Command put_command(const Keys& keys, const StoredEntry& entry, const std::string& json,
                    const std::optional<std::string>& old,
                    const std::vector<std::string>& old_bands);

/// EVAL of the conditional delete of the version `old` with its bands.
Command delete_command(const Keys& keys, const std::string& id, const std::string& old,
                       const std::vector<std::string>& bands);

/// The bands of a stored text, or none when it does not read (its sets are then left alone).
std::vector<std::string> bands_of(const std::optional<std::string>& stored);

}  // namespace vornex::memory::remote
