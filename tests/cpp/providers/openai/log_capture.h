// Captures the log lines written while it lives (WARN and above unless told otherwise).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.h"

namespace vornex::providers::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "warn")
      : subscriber_(*log::Filter::parse(filter), false,
                    [this](std::string_view line) { lines_.emplace_back(line); }),
        previous_(log::replace(&subscriber_)) {}
  ~LogCapture() { log::replace(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  /// How many captured lines contain `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::vector<std::string> lines_;
  log::Subscriber subscriber_;
  const log::Subscriber* previous_;
};

}  // namespace vornex::providers::testing
