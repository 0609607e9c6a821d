// The shared key layout and scripts of the remote backends.
#include "memory/remote.h"

#include <algorithm>

namespace vornex::memory::remote {

namespace {

// KEYS: entry, ids, the new bands' sets, then the sets of old bands the new version lacks.
// ARGV: "1" and the old text, or "0" and ""; the new text; the id; the number of new band sets.
constexpr const char* kPutScript = R"(local cur = redis.call('GET', KEYS[1])
if ARGV[1] == '1' then
  if cur ~= ARGV[2] then return 0 end
elseif cur then
  return 0
end
redis.call('SET', KEYS[1], ARGV[3])
redis.call('SADD', KEYS[2], ARGV[4])
local n = tonumber(ARGV[5])
for i = 3, 2 + n do redis.call('SADD', KEYS[i], ARGV[4]) end
for i = 3 + n, #KEYS do redis.call('SREM', KEYS[i], ARGV[4]) end
return 1)";

// KEYS: entry, ids, the stored version's band sets. ARGV: the stored text read, the id.
constexpr const char* kDeleteScript = R"(if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[2])
for i = 3, #KEYS do redis.call('SREM', KEYS[i], ARGV[2]) end
return 1)";

}  // namespace

Command put_command(const Keys& keys, const StoredEntry& entry, const std::string& json,
                    const std::optional<std::string>& old,
                    const std::vector<std::string>& old_bands) {
  std::vector<std::string> key_args{keys.entry(entry.id), keys.ids()};
  for (const auto& b : entry.bands) key_args.push_back(keys.band(b));
  const std::size_t new_sets = key_args.size() - 2;
  for (const auto& b : old_bands)
    if (std::find(entry.bands.begin(), entry.bands.end(), b) == entry.bands.end())
      key_args.push_back(keys.band(b));
  Command cmd{"EVAL", kPutScript, std::to_string(key_args.size())};
  for (auto& k : key_args) cmd.push_back(std::move(k));
  cmd.push_back(old ? "1" : "0");
  cmd.push_back(old.value_or(""));
  cmd.push_back(json);
  cmd.push_back(entry.id);
  cmd.push_back(std::to_string(new_sets));
  return cmd;
}

Command delete_command(const Keys& keys, const std::string& id, const std::string& old,
                       const std::vector<std::string>& bands) {
  std::vector<std::string> key_args{keys.entry(id), keys.ids()};
  for (const auto& b : bands) key_args.push_back(keys.band(b));
  Command cmd{"EVAL", kDeleteScript, std::to_string(key_args.size())};
  for (auto& k : key_args) cmd.push_back(std::move(k));
  cmd.push_back(old);
  cmd.push_back(id);
  return cmd;
}

std::vector<std::string> bands_of(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto entry = entry_from_json(*stored);
  if (!entry) return {};
  return std::move(entry->bands);
}

}  // namespace vornex::memory::remote
