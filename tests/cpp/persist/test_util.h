// Helpers of the checkpoint tests: hex byte strings and a small record.
#pragma once

#include <string>
#include <string_view>

#include "persist/checkpoint.h"

namespace vornex::persist::test {

// Digits pair up into bytes, high digit first, and spaces before a pair are skipped: "0a FF" gives
// the bytes 10 and 255. In "0af" the last digit has no partner and is left out.
inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Setting bit 0x20 folds upper case onto lower, so 'F' gives 'f' - 'a' + 10 = 15. Characters
  // that are not hex digits are not rejected.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    while (hex[i] == ' ') ++i;
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

inline std::string to_hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline WorkflowCheckpoint sample(std::string name = "wf") {
  WorkflowCheckpoint c;
  c.workflow_name = std::move(name);
  c.run_id = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  c.timestamp = *Timestamp::parse_rfc3339("2024-05-06T07:08:09.123Z");
  c.state["n"] = 1u;
  c.pending_events.push_back({"E", nullptr});
  return c;
}

}  // namespace vornex::persist::test
