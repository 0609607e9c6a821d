// Workflow errors raised in Python, and the event stream adapter over a broadcast channel.
#include <gtest/gtest.h>

#include <chrono>

#include "embedded.h"
#include "py/bridge.h"
#include "py/engine_errors.h"
#include "py/event_stream.h"
#include "py/single_chunk_stream.h"

namespace vornex::py {
namespace {

using namespace std::chrono_literals;
using core::WorkflowError;

// Makes the full trip: convert() builds the Python error, restore() sets it as the pending
// exception, and the nb::python_error constructor takes it over again. No exception is left
// pending for the next check.
std::string raised(const WorkflowError& error) {
  ErrorToPy<WorkflowError>::convert(error).restore();
  return test::describe(nb::python_error());
}

// A time-out of the whole run and a failed validation become built-in classes with the bare
// message. The other two kinds raised here become RuntimeError with the prefix "Workflow error: ".
TEST(WorkflowErrors, RaisedByKind) {
  WorkflowError timeout = WorkflowError::Timeout{std::chrono::seconds(2)};
  EXPECT_EQ(raised(timeout), "TimeoutError: " + timeout.message());
  EXPECT_EQ(raised(WorkflowError::ValidationFailed{"no step accepts StartEvent"}),
            "ValueError: no step accepts StartEvent");
  // A single step's time-out is not a TimeoutError in Python, unlike Timeout above.
  WorkflowError step_timeout = WorkflowError::StepTimeout{"fetch", 1500};
  EXPECT_EQ(raised(step_timeout), "RuntimeError: Workflow error: " + step_timeout.message());
  WorkflowError no_handler = WorkflowError::NoHandler{"Mystery"};
  EXPECT_EQ(raised(no_handler), "RuntimeError: Workflow error: " + no_handler.message());
  EXPECT_EQ(binding_error_from_workflow_error(WorkflowError::Paused{}).kind(), BindingError::Kind::Workflow);
}

// With a capacity of 4 and ten sends (0 to 9), the channel keeps the last four, so the first read
// gives 6. The loss is skipped silently: next() neither fails nor reports a gap.
TEST(EventStream, SkipsLostItemsAndEndsWhenTheSendersAreGone) {
  auto sender = rt::broadcast<int>(4);
  SharedEventStream<int> stream(sender.subscribe());
  for (int i = 0; i < 10; ++i) sender.send(i);  // the reader falls behind by six
  std::vector<int> seen;
  // Reads exactly the four items still held. A fifth read here would wait, as the sender is still
  // alive and has nothing more queued.
  for (int i = 0; i < 4; ++i) seen.push_back(*block_on_runtime(stream.next()));
  EXPECT_EQ(seen, (std::vector<int>{6, 7, 8, 9}));
  sender.send(10);
  // Dropping the only sender closes the channel, but the 10 already queued is still delivered.
  // After that the end is stable: a second read past it gives nullopt again.
  sender.reset();
  EXPECT_EQ(block_on_runtime(stream.next()), std::optional<int>(10));
  EXPECT_EQ(block_on_runtime(stream.next()), std::nullopt);
  EXPECT_EQ(block_on_runtime(stream.next()), std::nullopt);
  // The sender is a temporary that is gone after this statement. The size hint still promises
  // nothing: at least 0 items and no upper bound.
  BroadcastEventStream<int> plain(rt::broadcast<int>(1).subscribe());
  EXPECT_EQ(plain.size_hint().first, 0u);
  EXPECT_FALSE(plain.size_hint().second.has_value());
}

TEST(EventStream, ItemsPublishedBeforeTheFirstReadArrive) {
  auto sender = rt::broadcast<std::string>(16);
  // The subscription is made here, not at the first next(), which is why "early" is kept although
  // no reader exists yet.
  SharedEventStream<std::string> stream(sender.subscribe());
  sender.send("early");
  // The task gets its own copy of the stream as a parameter, so it depends on no local of this
  // test. Its loop ends only when next() returns nullopt.
  auto waiter = rt::shared_runtime().spawn([](SharedEventStream<std::string> s) -> rt::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await s.next()) out.push_back(*item);
    co_return out;
  }(stream));
  // The task may or may not have started reading by now; the expected order is the same either
  // way.
  sender.send("late");
  // Without this the reader would wait for more items and the join below would not return.
  sender.reset();
  auto outcome = block_on_released([](rt::Task<std::vector<std::string>> t) -> rt::awaitable<std::vector<std::string>> {
    auto r = co_await t.join();
    // A failed join becomes an empty vector, so the comparison below fails with a readable
    // difference instead of reading a missing value.
    co_return r ? *r : std::vector<std::string>{};
  }(std::move(waiter)));
  EXPECT_EQ(outcome, (std::vector<std::string>{"early", "late"}));
}

TEST(SingleChunkStream, OneChunkThenTheEnd) {
  std::vector<std::uint8_t> ten(10, 7);
  // Taken before the move. Moving a vector hands over its buffer, so finding the same address in
  // the chunk proves that the bytes were not copied.
  const std::uint8_t* data = ten.data();
  SingleChunkStream stream(std::move(ten));
  // The hint is exact on both sides: {1, 1} before the chunk is taken and {0, 0} after it.
  EXPECT_EQ(stream.size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{1, 1}));
  auto chunk = stream.next();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ((*chunk)->size(), 10u);
  EXPECT_EQ((*chunk)->data(), data);  // moved, not copied
  EXPECT_EQ(stream.size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{0, 0}));
  EXPECT_FALSE(stream.next().has_value());
  EXPECT_FALSE(stream.next().has_value());

  // An empty buffer still counts as one chunk: the first read gives an empty value, not the end,
  // and only the second read gives the end.
  SingleChunkStream empty({});
  auto first = empty.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)->empty());
  EXPECT_FALSE(empty.next().has_value());
}

}  // namespace
}  // namespace vornex::py
