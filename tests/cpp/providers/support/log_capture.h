// Captures the log lines written while a test runs (warn level and up, every target).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace vornex::providers::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Warn)
      : subscriber_(std::make_unique<log::Subscriber>(
            log::Filter({{"", level}}), false,
            [this](std::string_view line) { lines_.emplace_back(line); })),
        previous_(log::replace(subscriber_.get())) {}
  ~LogCapture() { log::replace(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  /// The number of captured lines that contain `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::vector<std::string> lines_;
  std::unique_ptr<log::Subscriber> subscriber_;
  const log::Subscriber* previous_;
};

}  // namespace vornex::providers::testing
