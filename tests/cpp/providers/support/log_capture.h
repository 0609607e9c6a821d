// Captures the log lines and the closed spans of a test (every target, from `level` up).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace vornex::providers::testing {

/// A closed span, its fields as recorded ("" for a field that was never filled).
struct CapturedSpan {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;

  /// The value of `field`, or none when it was never recorded.
  std::optional<std::string> field(std::string_view field) const {
    for (const auto& [n, v] : fields) {
      if (n == field) return v;
    }
    return std::nullopt;
  }
};

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Warn) {
    subscriber_ = std::make_unique<log::Subscriber>(log::Filter({{"", level}}), false,
                                                    [this](std::string_view line) {
                                                      std::lock_guard lock(mu_);
                                                      lines_.emplace_back(line);
                                                    });
    subscriber_->set_span_hook([this](const log::SpanRecord& record) {
      CapturedSpan span{std::string(record.name), {}};
      for (const auto& f : record.fields) {
        if (f.value) span.fields.emplace_back(std::string(f.name), *f.value);
      }
      std::lock_guard lock(mu_);
      spans_.push_back(std::move(span));
    });
    previous_ = log::replace(subscriber_.get());
  }
  ~LogCapture() { log::replace(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<CapturedSpan> spans() const {
    std::lock_guard lock(mu_);
    return spans_;
  }
  /// The number of captured lines that contain `text`.
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<CapturedSpan> spans_;
  std::unique_ptr<log::Subscriber> subscriber_;
  const log::Subscriber* previous_ = nullptr;
};

}  // namespace vornex::providers::testing
