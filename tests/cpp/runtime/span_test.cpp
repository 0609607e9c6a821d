// Spans: their context in log lines, the task-local current span, the close hook, and the cost
// when their level is off.
#include "rt_test_util.h"
#include "runtime/in_span.h"
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vornex::rt {
namespace {

using namespace testing;
using log::Filter;
using log::Level;
using log::SpanField;
using log::SpanRecord;

// A subscriber that keeps its lines and closed spans; lives for the whole process because spans
// may close on worker threads after a test's last look.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<SpanRecord> closed;
  // Declared last so that the mutex and vectors its callbacks use are built before it and
  // destroyed after it.
  log::Subscriber subscriber;

  explicit Capture(const char* filter)
      : subscriber(*Filter::parse(filter), false, [this](std::string_view line) {
          std::lock_guard lock(mu);
          lines.emplace_back(line);
        }) {
    // The record is copied because tests look at it long after the hook has returned.
    subscriber.set_span_hook([this](const SpanRecord& span) {
      std::lock_guard lock(mu);
      closed.push_back(span);
    });
  }
  // Empties the store as well as reading it. The tests share one capture, so whatever a test
  // leaves behind would be counted by the next.
  std::vector<std::string> take_lines() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::vector<SpanRecord> take_closed() {
    std::lock_guard lock(mu);
    return std::exchange(closed, {});
  }
};

Capture& capture() {
  static Capture* const c = new Capture("info");
  return *c;
}

// The text after the level in a line: "<spans>: <target>: <message> <fields>\n".
std::string body(const std::string& line) {
  // The marker is six characters long, so " INFO t: outside" yields "t: outside". A line without
  // the marker comes back whole, which makes the mismatch readable in the failure message.
  auto pos = line.find(" INFO ");
  return pos == std::string::npos ? line : line.substr(pos + 6);
}

// Gives nullopt both for a field that is absent and for one that was declared but never given a
// value, so callers cannot tell the two apart.
std::optional<std::string> field(const SpanRecord& span, std::string_view name) {
  for (const SpanField& f : span.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

TEST(Span, LinesCarryTheContextOfNestedSpans) {
  Capture& c = capture();
  Runtime runtime(small_runtime());
  runtime.block_on([](Capture& c) -> awaitable<void> {
    c.subscriber.event(Level::Info, "t", "outside");
    log::Span outer = log::make_span(c.subscriber, Level::Info, "t", "workflow.run",
                                     {{"workflow_name", "wf"}, {"run_id", "42"}});
    co_await in_span(outer, [](Capture& c) -> awaitable<void> {
      c.subscriber.event(Level::Info, "t", "in outer", {{"k", "v"}});
      // A field without a value is declared here but left out of log lines until record fills it
      // in.
      log::Span inner = log::make_span(c.subscriber, Level::Info, "t", "workflow.step",
                                       {{"step_name", "a"}, {"duration_ms", std::nullopt}});
      co_await in_span(inner, [](Capture& c, log::Span inner) -> awaitable<void> {
        co_await sleep_for(1ms);  // the context survives a suspension
        c.subscriber.event(Level::Info, "t", "in inner, empty field");
        // Recording through this copy of the handle shows up in the span's context, but only for
        // later lines: the line before it has already been written with step_name alone.
        inner.record("duration_ms", "7");
        c.subscriber.event(Level::Info, "t", "in inner, recorded");
      }(c, inner));
      c.subscriber.event(Level::Info, "t", "back in outer");
    }(c));
    c.subscriber.event(Level::Info, "t", "outside again");
  }(c));
  const std::vector<std::string> expected = {
      "t: outside\n",
      "workflow.run{workflow_name=wf run_id=42}: t: in outer k=v\n",
      "workflow.run{workflow_name=wf run_id=42}:workflow.step{step_name=a}: t: in inner, empty field\n",
      "workflow.run{workflow_name=wf run_id=42}:workflow.step{step_name=a duration_ms=7}: t: in inner, recorded\n",
      "workflow.run{workflow_name=wf run_id=42}: t: back in outer\n",
      "t: outside again\n",
  };
  auto lines = c.take_lines();
  // Must stop the test on a mismatch, since the loop below indexes expected by the number of
  // captured lines.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(body(lines[i]), expected[i]);
  c.take_closed();
}

TEST(Span, CurrentSpanFollowsItsTaskOnlyAndParentsNewSpans) {
  Capture& c = capture();
  Runtime runtime(small_runtime());
  runtime.block_on([](Capture& c) -> awaitable<void> {
    EXPECT_EQ(log::current_span(), nullptr);
    log::Span outer = log::make_span(c.subscriber, Level::Info, "t", "outer", {});
    co_await in_span(outer, [](Capture& c, const log::detail::SpanState* outer) -> awaitable<void> {
      // Collects the threads the task has run on. The loop sleeps until the task resumes on a
      // second one, at most 5000 times, because only a move between workers shows that the span
      // belongs to the task and not to the thread.
      std::set<std::thread::id> threads{std::this_thread::get_id()};
      for (int i = 0; i < 5000 && threads.size() < 2; ++i) {
        co_await sleep_for(100us);
        EXPECT_EQ(log::current_span(), outer);
        threads.insert(std::this_thread::get_id());
      }
      EXPECT_GE(threads.size(), 2u);
      // A task spawned here does not inherit the span; a span made here is its child.
      auto other = spawn([]() -> awaitable<const log::detail::SpanState*> { co_return log::current_span(); }());
      // The outer dereference unwraps the join outcome; the value inside is the span pointer the
      // spawned task saw.
      EXPECT_EQ(*(co_await other.join()), nullptr);
      log::Span child = log::make_span(c.subscriber, Level::Info, "t", "child", {});
      EXPECT_EQ(child.state()->parent(), outer);
    }(c, outer.state().get()));
    EXPECT_EQ(log::current_span(), nullptr);
  }(c));
  c.take_lines();
  c.take_closed();
}

TEST(Span, CloseHookGetsFieldsTimesAndParentAfterChildren) {
  Capture& c = capture();
  std::uint64_t parent_id = 0;
  Runtime runtime(small_runtime());
  runtime.block_on([](Capture& c, std::uint64_t& parent_id) -> awaitable<void> {
    log::Span parent = log::make_span(c.subscriber, Level::Info, "t", "parent", {});
    // The child is a local of the inner coroutine and closes when that ends, while the outer
    // coroutine still holds the parent. That is why exactly one closed span is expected right
    // after this await.
    co_await in_span(parent, [](Capture& c) -> awaitable<void> {
      log::Span child = log::make_span(c.subscriber, Level::Info, "t", "child",
                                       {{"status", std::nullopt}, {"kept_empty", std::nullopt}});
      co_await sleep_for(2ms);
      child.record("status", "OK");
    }(c));
    auto closed = c.take_closed();
    EXPECT_EQ(closed.size(), 1u);
    // A plain if guards the indexing, because the ASSERT macros use a bare return, which a
    // coroutine does not allow.
    if (closed.size() == 1) {
      // Carried out of the coroutine so it can be compared with the parent's own id, which is
      // known only once the parent has closed too.
      parent_id = closed[0].parent;
      EXPECT_EQ(closed[0].name, "child");
      EXPECT_EQ(field(closed[0], "status"), "OK");
      EXPECT_EQ(field(closed[0], "kept_empty"), std::nullopt);
      EXPECT_GE(closed[0].end - closed[0].start, std::chrono::milliseconds(2));
    }
  }(c, parent_id));
  // The parent's handle was a local of the finished coroutine, so its record arrives now. The
  // child's was already taken, which leaves one.
  auto closed = c.take_closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].name, "parent");
  EXPECT_EQ(closed[0].id, parent_id);
  EXPECT_LE(closed[0].start, closed[0].end);
  c.take_lines();
}

TEST(Span, NothingIsBuiltWhenTheLevelIsOff) {
  // The filter lets warnings through by default and debug for the target shown and those beneath
  // it, such as shown::x.
  static log::Subscriber* const warn_only = new log::Subscriber(*Filter::parse("warn,shown=debug"), false,
                                                                [](std::string_view) {});
  // open_span takes no subscriber and uses the installed one, so this test swaps its own in and
  // must put the previous one back at the end.
  const log::Subscriber* previous = log::replace(warn_only);
  bool built = false;
  // The target hidden falls under the default of warn, so Info is off: the closure that builds the
  // fields is not called and the span is empty.
  log::Span off = log::open_span(Level::Info, "hidden", "s", [&] {
    built = true;
    return std::vector<SpanField>{};
  });
  EXPECT_FALSE(off);
  EXPECT_FALSE(built);
  log::Span on = log::open_span(Level::Debug, "shown::x", "s", [&] {
    built = true;
    return std::vector<SpanField>{{"f", "1"}};
  });
  EXPECT_TRUE(on);
  EXPECT_TRUE(built);
  off.record("f", "2");  // recording on an empty span is harmless
  log::replace(previous);
}

}  // namespace
}  // namespace vornex::rt
