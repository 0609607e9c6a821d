// The log capture shared by the engine tests: installed once, before any test runs.
#include "engine_test_util.h"

namespace vornex::engine::testing {

LogCapture& LogCapture::get() {
  static LogCapture* const capture = new LogCapture();
  return *capture;
}

void LogCapture::sink(std::string_view line) {
  auto& c = get();
  std::lock_guard lock(c.mu_);
  c.lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::take() {
  std::lock_guard lock(mu_);
  return std::exchange(lines_, {});
}

namespace {
struct InstallLogCapture : ::testing::Environment {
  void SetUp() override {
    auto filter = vornex::log::Filter::parse("vornex_core::event_loop=warn");
    ASSERT_TRUE(filter.has_value());
    vornex::log::install(vornex::log::Subscriber(std::move(*filter), false, &LogCapture::sink));
  }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new InstallLogCapture);
}  // namespace

}  // namespace vornex::engine::testing
