// The log capture the middleware tests install once for the process.
#include "test_util.h"

#include "runtime/log.h"

namespace vornex::middleware::testing {

LogCapture& LogCapture::get() {
  static LogCapture* const capture = new LogCapture();
  return *capture;
}

void LogCapture::sink(std::string_view line) {
  auto& c = get();
  std::lock_guard lock(c.mu_);
  c.lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::take(std::string_view needle) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& line : lines_)
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
  lines_.clear();
  return out;
}

namespace {
struct InstallLogCapture : ::testing::Environment {
  void SetUp() override {
    auto filter = vornex::log::Filter::parse("vornex_llm=debug");
    ASSERT_TRUE(filter.has_value());
    vornex::log::install(vornex::log::Subscriber(std::move(*filter), false, &LogCapture::sink));
  }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new InstallLogCapture);
}  // namespace

}  // namespace vornex::middleware::testing
