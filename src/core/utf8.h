// UTF-8 validation shared by the snapshot writers and readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornex::core {

struct Utf8Fault {
  std::size_t index;   // position of the first bad byte
  bool incomplete;     // the input ends inside a sequence
  std::string message() const;
};

/// The first fault of `s` as UTF-8, or nothing when it is valid.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s);

}  // namespace vornex::core
