#include "runtime/log.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using vornex::log::Filter;
using vornex::log::Level;

namespace {

struct FilterCase {
  const char* text;
  bool parses;
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, ParsesAllOrNothing) {
  const FilterCase cases[] = {
      {"warn", true, Level::Warn, "any::target", true},
      {"warn", true, Level::Info, "any::target", false},
      {"WARN", true, Level::Error, "x", true},
      {"debug", true, Level::Debug, "x", true},
      {"debug", true, Level::Trace, "x", false},
      {"off", true, Level::Error, "x", false},
      {"", true, Level::Error, "x", false},
      {",,", true, Level::Error, "x", false},
      {"info,vornex::core=trace", true, Level::Trace, "vornex::core::engine", true},
      {"info,vornex::core=trace", true, Level::Debug, "vornex::llm", false},
      {"trace,vornex::core=off", true, Level::Error, "vornex::core", false},
      {"vornex::core", true, Level::Trace, "vornex::core", true},
      {"vornex::core", true, Level::Error, "vornex::llm", false},
      {"info,vornex=verbose", false, Level::Off, "", false},
      {"info,vornex::core=", false, Level::Off, "", false},
      {"a b", false, Level::Off, "", false},
      {"=info", false, Level::Off, "", false},
      {"[span]=info", false, Level::Off, "", false},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto filter = Filter::parse(c.text);
    ASSERT_EQ(filter.has_value(), c.parses);
    if (c.parses) {
      EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
    }
  }
}

TEST(LogFilter, MaxLevel) {
  EXPECT_EQ(Filter::parse("warn,a=debug")->max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("")->max_level(), Level::Off);
}

TEST(LogSubscriber, LineLayout) {
  vornex::log::Subscriber plain(*Filter::parse("trace"), false, [](std::string_view) {});
  std::string line = plain.format(Level::Warn, "vornex::t", "hello", {{"run_id", "42"}});
  // 2026-12-16T04:01:04.123456Z  WARN vornex::t: hello run_id=42
  ASSERT_GE(line.size(), 28u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[26], 'Z');
  EXPECT_NE(line.find("  WARN vornex::t: hello run_id=42\n"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);

  vornex::log::Subscriber coloured(*Filter::parse("trace"), true, [](std::string_view) {});
  EXPECT_NE(coloured.format(Level::Warn, "t", "m", {}).find('\x1b'), std::string::npos);
}

// Runs the probe in a child process with the given variables; returns its stderr.
std::string run_probe(const char* log_value, const char* no_color) {
  std::string cmd = "env -u VORNEX_LOG -u NO_COLOR";
  if (log_value) cmd += std::string(" VORNEX_LOG='") + log_value + "'";
  if (no_color) cmd += std::string(" NO_COLOR='") + no_color + "'";
  cmd += std::string(" ") + LOG_PROBE_PATH + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  EXPECT_EQ(pclose(pipe), 0);
  return out;
}

struct ProbeCase {
  const char* log_value;  // null: unset
  const char* no_color;   // null: unset
  bool error, warn, info, debug, trace;
  bool colour;
};

TEST(LogEnvironment, FilterAndColourFromTheEnvironment) {
  const ProbeCase cases[] = {
      {nullptr, "1", true, true, false, false, false, false},
      {"debug", "1", true, true, true, true, false, false},
      {"debug,vornex::probe=nonsense", "1", true, true, false, false, false, false},
      {"", "1", false, false, false, false, false, false},
      {"error", "1", true, false, false, false, false, false},
      {"warn,vornex::other=trace", "1", true, true, false, false, true, false},
      {nullptr, "", true, true, false, false, false, true},
      {nullptr, nullptr, true, true, false, false, false, true},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(std::string("VORNEX_LOG=") + (c.log_value ? c.log_value : "<unset>") +
                 " NO_COLOR=" + (c.no_color ? c.no_color : "<unset>"));
    std::string out = run_probe(c.log_value, c.no_color);
    EXPECT_EQ(out.find("an error event") != std::string::npos, c.error) << out;
    EXPECT_EQ(out.find("a warn event") != std::string::npos, c.warn) << out;
    EXPECT_EQ(out.find("an info event") != std::string::npos, c.info) << out;
    EXPECT_EQ(out.find("a debug event") != std::string::npos, c.debug) << out;
    EXPECT_EQ(out.find("a trace event") != std::string::npos, c.trace) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.colour) << out;
    EXPECT_EQ(out.find("nonsense"), std::string::npos) << "a bad directive is ignored silently";
  }
}

TEST(LogSummarised, TheFirstIsWrittenAndTheRestCountedOnceAnInterval) {
  using namespace std::chrono_literals;
  struct Case {
    const char* filter;
    std::vector<std::string> lines;  // the ends of the lines written
  };
  const Case cases[] = {
      {"warn", {" WARN t: bad request error=0\n", " WARN t: bad request error=3 suppressed=2\n"}},
      {"debug",
       {" WARN t: bad request error=0\n", "DEBUG t: bad request error=1\n",
        "DEBUG t: bad request error=2\n", " WARN t: bad request error=3 suppressed=2\n",
        "DEBUG t: bad request error=4\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::vector<std::string> lines;
    vornex::log::Subscriber capture(*Filter::parse(c.filter), false,
                                    [&](std::string_view line) { lines.emplace_back(line); });
    const vornex::log::Subscriber* previous = vornex::log::replace(&capture);
    {
      vornex::log::Summarised summary(1s);
      auto bad_request = [&](int i) {
        summary.event(Level::Warn, "t", "bad request", {{"error", std::to_string(i)}});
      };
      bad_request(0);
      bad_request(1);
      bad_request(2);
      std::this_thread::sleep_for(1100ms);  // past the interval
      bad_request(3);
      bad_request(4);
    }
    vornex::log::replace(previous);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].ends_with(c.lines[i])) << lines[i];
  }
}

TEST(LogInstall, FirstSubscriberStays) {
  EXPECT_TRUE(vornex::log::install(vornex::log::Subscriber(*Filter::parse("info"), false)));
  EXPECT_FALSE(vornex::log::install(vornex::log::Subscriber(*Filter::parse("trace"), false)));
  EXPECT_TRUE(vornex::log::enabled(Level::Info, "x"));
  EXPECT_FALSE(vornex::log::enabled(Level::Debug, "x"));
}

}  // namespace
