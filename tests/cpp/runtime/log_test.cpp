/*
 * Checks logging from the filter text to the written line: what a filter takes, how a line is laid
 * out, what the environment configures and how repeated faults are folded into one line an
 * interval. Lines are captured in memory through a subscriber's sink; the tests on summaries put
 * that subscriber in place for the whole process with replace and then restore the previous one.
 * The environment tests run a separate probe program instead, so that each case configures logging
 * afresh.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"

using vornex::log::Filter;
using vornex::log::Level;

namespace {

// level, target and enabled are looked at only when parses is true.
struct FilterCase {
  const char* text;
  bool parses;
  Level level;
  const char* target;
  bool enabled;
};

// One bad directive refuses the whole text, even beside a good one. Empty directives are skipped,
// and a text with nothing else takes no events. A target directive also covers the paths below it
// and overrides the general level: vornex::core=trace takes trace events of vornex::core::engine,
// while vornex::llm stays at info. A target without a level takes all levels.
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
  // The result is the most verbose level that some directive lets through: debug for a outranks
  // the general warn.
  EXPECT_EQ(Filter::parse("warn,a=debug")->max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("")->max_level(), Level::Off);
}

TEST(LogSubscriber, LineLayout) {
  // The sink discards its input because format() returns the line directly.
  vornex::log::Subscriber plain(*Filter::parse("trace"), false, [](std::string_view) {});
  std::string line = plain.format(Level::Warn, "vornex::t", "hello", {{"run_id", "42"}});
  // 2026-12-16T04:01:04.123456Z  WARN vornex::t: hello run_id=42
  ASSERT_GE(line.size(), 28u);
  // The time stamp fills indexes 0 to 26: ten characters of date, a T, fifteen of time with
  // microseconds, then the Z. Its digits change from run to run, so only fixed characters are
  // checked. The length check above keeps these indexes in range.
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[26], 'Z');
  EXPECT_NE(line.find("  WARN vornex::t: hello run_id=42\n"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);

  vornex::log::Subscriber coloured(*Filter::parse("trace"), true, [](std::string_view) {});
  EXPECT_NE(coloured.format(Level::Warn, "t", "m", {}).find('\x1b'), std::string::npos);
}

// Runs the probe in a child process with the given variables; returns its stderr.
std::string run_probe(const char* log_value, const char* no_color) {
  // Variables inherited from the test's own environment are removed first, so that null really
  // means unset.
  std::string cmd = "env -u VORNEX_LOG -u NO_COLOR";
  // An empty string still sets the variable, which is a different case from null. The quotes guard
  // the value from the shell, so it must not contain a single quote itself.
  if (log_value) cmd += std::string(" VORNEX_LOG='") + log_value + "'";
  if (no_color) cmd += std::string(" NO_COLOR='") + no_color + "'";
  // popen reads standard output only, so standard error is sent into the same pipe.
  cmd += std::string(" ") + vornex::build_paths::log_probe + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // pclose waits for the child; 0 means that the probe ran and returned 0.
  EXPECT_EQ(pclose(pipe), 0);
  return out;
}

struct ProbeCase {
  const char* log_value;  // null: unset
  const char* no_color;   // null: unset
  // These say which of the probe's events must appear. Its trace event has a target of its own,
  // vornex::other, so it can be enabled while debug is not.
  bool error, warn, info, debug, trace;
  bool colour;
};

TEST(LogEnvironment, FilterAndColourFromTheEnvironment) {
  // An unset filter and one with a bad directive both end up at warn, whereas an empty one
  // silences everything. An empty NO_COLOR counts as unset. Colour is on by default even though
  // the output goes to a pipe.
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
  // Event 0 is written and opens the interval; 1 and 2 are held back and counted; 3 comes after it
  // and reports suppressed=2; 4 falls into the next interval. With debug enabled the held-back
  // events are written at that level, and are still counted.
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
    // Summarised writes to the process-wide subscriber, so capture must stand in for it and stay
    // alive until previous is back.
    const vornex::log::Subscriber* previous = vornex::log::replace(&capture);
    {
      // summary ends with this block, while capture is still in place. The expected lines show
      // that it writes nothing about event 4 on its way out.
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
    // The sizes must agree before the loop indexes both vectors.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].ends_with(c.lines[i])) << lines[i];
  }
}

// The lines written under `filter` while `body` runs.
template <typename Body>
std::vector<std::string> lines_of(const char* filter, Body body) {
  std::vector<std::string> lines;
  vornex::log::Subscriber capture(*Filter::parse(filter), false,
                                  [&](std::string_view line) { lines.emplace_back(line); });
  // body has to return normally, since previous is restored only after it.
  const vornex::log::Subscriber* previous = vornex::log::replace(&capture);
  body();
  vornex::log::replace(previous);
  return lines;
}

// Only the ends are compared because each line starts with the time it was written.
void expect_line_ends(const std::vector<std::string>& lines, const std::vector<std::string>& ends) {
  ASSERT_EQ(lines.size(), ends.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].ends_with(ends[i])) << lines[i] << " should end with " << ends[i];
}

TEST(LogSummarised, EachKindHasItsOwnFirstLineAndCount) {
  using namespace std::chrono_literals;
  vornex::log::Summarised summary(1s);
  auto fault = [&](std::string_view kind, int i) {
    // The kind selects the summary and also serves as the message, so the lines show which summary
    // wrote them.
    summary.event(kind, Level::Warn, "t", kind, {{"i", std::to_string(i)}});
  };
  // Two kinds built on this differ only at character 301, past the part that is compared.
  const std::string long_kind(300, 'x');
  const auto lines = lines_of("warn", [&] {
    fault("handshake", 0);
    fault("handshake", 1);
    fault("too large", 2);  // a different fault right after a repeated one
    fault("too large", 3);
    fault("handshake", 4);
    fault(long_kind + "a", 5);
    fault(long_kind + "b", 6);  // the same kind: only the first bytes count
    std::this_thread::sleep_for(1100ms);
    // Held back so far are one "too large" (3) and two "handshake" (1 and 4), hence suppressed=1
    // and suppressed=2 below. Event 6 goes unreported because its kind does not come again.
    fault("too large", 7);
    fault("handshake", 8);
    fault("handshake", 9);
  });
  expect_line_ends(
      lines,
      {" WARN t: handshake i=0\n", " WARN t: too large i=2\n", " WARN t: " + long_kind + "a i=5\n",
       " WARN t: too large i=7 suppressed=1\n", " WARN t: handshake i=8 suppressed=2\n"});
}

TEST(LogSummarised, KindsBeyondTheCapShareOneSummary) {
  using namespace std::chrono_literals;
  // At most three kinds get a summary of their own.
  vornex::log::Summarised summary(1s, 3);
  auto fault = [&](int kind) {
    summary.event("kind" + std::to_string(kind), Level::Warn, "t", "fault",
                  {{"kind", std::to_string(kind)}});
  };
  const auto lines = lines_of("warn", [&] {
    // Kinds 0, 1 and 2 fill the table. Kind 3 is the first in the shared summary and is written; 4
    // to 999 are 996 held back there.
    for (int kind = 0; kind < 1000; ++kind) fault(kind);  // three kinds, then all the others as one
    fault(0);
    // Brings the shared count to 997, which the line for kind 1002 reports.
    fault(3);
    std::this_thread::sleep_for(1100ms);
    // Kind 0 has one event held back, so it keeps its place and reports it.
    fault(0);
    // Kinds 1 and 2 have had nothing left out for an interval: they make room for new kinds.
    fault(1000);
    fault(1001);
    fault(1002);  // the table is full again: this one goes with the others
    // The shared interval has just restarted with 1002, so this one is held back. So is the second
    // 1001, in its own summary.
    fault(1003);
    fault(1001);
  });
  expect_line_ends(lines,
                   {" WARN t: fault kind=0\n", " WARN t: fault kind=1\n", " WARN t: fault kind=2\n",
                    " WARN t: fault kind=3\n", " WARN t: fault kind=0 suppressed=1\n",
                    " WARN t: fault kind=1000\n", " WARN t: fault kind=1001\n",
                    " WARN t: fault kind=1002 suppressed=997\n"});
  // With no room at all every fault goes to the one shared summary.
  vornex::log::Summarised none(1s, 0);
  // b is held back although its kind is new, because a has just opened the shared interval.
  const auto shared = lines_of("warn", [&] {
    none.event("a", Level::Error, "t", "a");
    none.event("b", Level::Error, "t", "b");
  });
  expect_line_ends(shared, {"ERROR t: a\n"});
}

TEST(LogSummarised, TheKindOfAFaultLeavesOutWhatVariesFromOneClientToTheNext) {
  struct Case {
    std::string message;
    std::string kind;
  };
  // A word containing a digit or an unprintable or non-ASCII byte becomes N as a whole, so
  // 0A00009C and ipv4 each give one N. Quoted text is emptied, escaped quotes included, and an
  // unclosed quote swallows the rest. The apostrophe in can't opens no quote because it stands
  // inside a word. The result is cut at 200 characters.
  const Case cases[] = {
      {"Handshake failed with fatal error SSL_ERROR_SSL: error:0A00009C:SSL routines::http",
       "Handshake failed with fatal error SSL_ERROR_SSL: error:N:SSL routines::http"},
      {"SSL_ERROR_SSL: error:0A0000C7:SSL routines::peer did not return a certificate.",
       "SSL_ERROR_SSL: error:N:SSL routines::peer did not return a certificate."},
      {"connection from ipv4:127.0.0.1:50312 closed after 17 bytes",
       "connection from N:N.N.N.N:N closed after N bytes"},
      {"peer [::1]:443 sent \"GET / \\\"x\\\"\" then 'abc' and 'more",
       "peer [::N]:N sent \"\" then '' and ''"},
      {"can't parse header", "can't parse header"},
      {std::string("bytes\x01\x1b[31m here\tand caf\xC3\xA9 there"), "N[N here\tand N there"},
      {"", ""},
      {std::string(1000, 'a'), std::string(200, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(vornex::log::fault_kind(c.message), c.kind) << c.message;
}

// The first install succeeds only if the process has no subscriber yet, so tests that replace it
// must put back what they found.
TEST(LogInstall, FirstSubscriberStays) {
  EXPECT_TRUE(vornex::log::install(vornex::log::Subscriber(*Filter::parse("info"), false)));
  EXPECT_FALSE(vornex::log::install(vornex::log::Subscriber(*Filter::parse("trace"), false)));
  // The info filter is still in force; had the second install taken effect, debug would be
  // enabled.
  EXPECT_TRUE(vornex::log::enabled(Level::Info, "x"));
  EXPECT_FALSE(vornex::log::enabled(Level::Debug, "x"));
}

}  // namespace
