// The log lines of a whole test binary, captured under one filter installed before any test runs.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/log.h"

namespace vornex::testing {

class GlobalLogCapture {
 public:
  /// Never destroyed: the subscriber may still write while the process exits.
  static GlobalLogCapture& get() {
    static GlobalLogCapture* const capture = new GlobalLogCapture();
    return *capture;
  }

  /// The lines written since the last take that contain `needle`.
  std::vector<std::string> take(std::string_view needle = "") {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& line : lines_)
      if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    lines_.clear();
    return out;
  }

  static void sink(std::string_view line) {
    auto& c = get();
    std::lock_guard lock(c.mu_);
    c.lines_.emplace_back(line);
  }

  /// Installs the capture under `filter` (a log filter's text) before the first test.
  class Install : public ::testing::Environment {
   public:
    explicit Install(std::string filter) : filter_(std::move(filter)) {}
    void SetUp() override {
      auto filter = vornex::log::Filter::parse(filter_);
      ASSERT_TRUE(filter.has_value());
      vornex::log::install(vornex::log::Subscriber(std::move(*filter), false, &sink));
    }

   private:
    std::string filter_;
  };

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vornex::testing
