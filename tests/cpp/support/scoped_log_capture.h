// The log lines written while a test's capture lives, under a filter of its own.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.h"

namespace vornex::testing {

/// Replaces the process's subscriber for its lifetime and keeps every line that passes `filter`
/// (a log filter's text, "vornex_telemetry=warn").
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(const char* filter)
      : subscriber_(*log::Filter::parse(filter), false, [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {
    previous_ = log::replace(&subscriber_);
  }
  ~ScopedLogCapture() { log::replace(previous_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  /// The lines so far that contain `needle`.
  std::vector<std::string> lines(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  /// How many of them there are.
  std::size_t count(std::string_view needle) { return lines(needle).size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  log::Subscriber subscriber_;
  const log::Subscriber* previous_ = nullptr;
};

}  // namespace vornex::testing
