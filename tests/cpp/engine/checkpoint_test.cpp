// Checkpoints after each completed step: what they hold, a run resumed from one, and a failing
// save.
#include <mutex>

#include "engine_test_util.h"

using namespace vornex;
using namespace vornex::engine;
using namespace vornex::engine::testing;

namespace {

// Drives small workflows whose checkpointer stores each snapshot in a shared Saved, then inspects
// those snapshots or feeds them back through resume. The chain workflow counts its steps in the
// state value "n", so a snapshot's place in the run can be read from its state. The tests read
// captures without taking the mutex, so they do it only after run_to_end has returned.
constexpr std::string_view kStart = core::StartEvent::kTypeId;

struct Saved {
  std::mutex mutex;
  std::vector<core::WorkflowSnapshot> captures;
};

std::shared_ptr<const StepCheckpointer> recorder(std::shared_ptr<Saved> saved) {
  return std::make_shared<const StepCheckpointer>(
      [saved](core::WorkflowSnapshot s) -> rt::awaitable<Result<void>> {
        // No co_await follows while the lock is held, so the coroutine cannot suspend owning it.
        std::lock_guard lock(saved->mutex);
        saved->captures.push_back(std::move(s));
        co_return Result<void>{};
      });
}

// A step that adds 1 to the state value "n" and emits `next` (a stop event with "n" for none).
StepHandlerFn count_then(std::optional<std::string> next) {
  return [next](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
    auto n = co_await ctx.get("n");
    // The first step finds no "n" and stores 1; the chain then stores 2 and 3, and the last step
    // puts 3 in the stop event.
    const std::uint64_t value = n ? n->json.get<std::uint64_t>() + 1 : 1;
    co_await ctx.set("n", value);
    if (!next) co_return StepOutput::single(stop(Value{{"n", value}}));
    co_return StepOutput::single(dyn(*next, Value{{"after", value}}));
  };
}

Workflow chain(std::shared_ptr<const StepCheckpointer> checkpointer) {
  WorkflowBuilder b("chain");
  b.step(make_step("start", {kStart}, count_then("A")));
  b.step(make_step("a", {"A"}, count_then("B")));
  b.step(make_step("b", {"B"}, count_then(std::nullopt)));
  b.checkpoint_after_step(std::move(checkpointer));
  return build(std::move(b));
}

TEST(Checkpoint, SavedAfterEachStepWithStateAndTheNextEvent) {
  auto saved = std::make_shared<Saved>();
  auto wf = chain(recorder(saved));
  EXPECT_EQ(stop_result(run_to_end(wf)), (Value{{"n", 3}}));
  ASSERT_EQ(saved->captures.size(), 3u);
  const std::string_view next_types[] = {"A", "B", core::StopEvent::kTypeId};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = saved->captures[i];
    EXPECT_EQ(c.workflow_name, "chain");
    EXPECT_EQ(c.run_id, saved->captures[0].run_id);
    EXPECT_EQ(c.context_state.at("n"), core::StateValue::of_json(i + 1));
    EXPECT_EQ(c.metadata.at("run_id"), c.run_id.to_string());
    // Only the event the finished step emitted is pending, and the one it consumed is gone: "A"
    // after "start", and the stop event itself after "b".
    ASSERT_EQ(c.pending_events.size(), 1u) << i;
    EXPECT_EQ(c.pending_events[0].event_type, next_types[i]);
  }
  EXPECT_EQ(saved->captures[0].pending_events[0].data, (Value{{"after", 1}}));
}

TEST(Checkpoint, ResumedFromAnyCheckpointEndsLikeTheWholeRun) {
  auto saved = std::make_shared<Saved>();
  auto wf = chain(recorder(saved));
  const Value whole = stop_result(run_to_end(wf));
  // The copy is needed because resumed runs use the same recorder and append to saved->captures,
  // which could invalidate the iterators of a loop over it.
  auto first = saved->captures;
  for (const auto& c : first) {
    auto resumed =
        run([](Workflow wf, core::WorkflowSnapshot s) -> rt::awaitable<Result<WorkflowResult>> {
          // The lambda captures nothing and takes its arguments by value, so they live in the
          // coroutine frame across each suspension.
          auto h = co_await wf.resume(std::move(s));
          if (!h) co_return std::unexpected(std::move(h.error()));
          co_return co_await std::move(*h).result();
        }(wf, c));
    // The first capture has n = 1 and "A" pending, so two steps remain and reach 3. The last has
    // only the stop event left and must still give 3.
    EXPECT_EQ(stop_result(resumed), whole);
  }
}

TEST(Checkpoint, FailingSaveEndsTheRunWithItsError) {
  auto ran_a = std::make_shared<std::atomic<bool>>(false);
  WorkflowBuilder b("failing");
  b.step(make_step("start", {kStart}, emit_fn([](const AnyEvent&) { return dyn("A"); })));
  b.step(make_step("a", {"A"}, [ran_a](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
    ran_a->store(true);
    co_return StepOutput::single(stop(1));
  }));
  b.checkpoint_after_step(std::make_shared<const StepCheckpointer>(
      [](core::WorkflowSnapshot) -> rt::awaitable<Result<void>> {
        co_return std::unexpected(WorkflowError::Other{core::BoxedError("disk full")});
      }));
  EXPECT_EQ(outcome_text(run_to_end(build(std::move(b)))), "disk full");
  // The save after "start" fails before "A" is handed on, so step "a" must not have run.
  EXPECT_FALSE(ran_a->load());
}

// A checkpoint taken while another step still runs keeps that step's event, so a resumed run runs
// it again rather than losing it.
TEST(Checkpoint, EventsOfRunningStepsStayPending) {
  auto saved = std::make_shared<Saved>();
  // With no permits at first, "slow" stays suspended until "opener" adds one. "opener" waits for
  // the event from "fast", so "fast" completes while "slow" is still running.
  auto gate = std::make_shared<rt::Semaphore>(0);
  WorkflowBuilder b("fan");
  b.step(make_step("start", {kStart}, [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
    std::vector<EventPtr> out;
    out.push_back(dyn("Slow", Value{{"k", "slow"}}));
    out.push_back(dyn("Fast"));
    co_return StepOutput::multiple(std::move(out));
  }));
  b.step(
      make_step("slow", {"Slow"}, [gate](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
        (void)co_await gate->acquire();
        co_return StepOutput::single(stop("done"));
      }));
  b.step(make_step("fast", {"Fast"},
                   [gate](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
                     co_await ctx.set("fast", true);
                     co_return StepOutput::single(dyn("Opened"));
                   }));
  b.step(make_step("opener", {"Opened"},
                   [gate](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
                     gate->add_permits(1);
                     // Emits nothing, which leaves the stop event of "slow" as the one that ends
                     // the run.
                     co_return StepOutput::none();
                   }));
  b.checkpoint_after_step(recorder(saved));
  EXPECT_EQ(stop_result(run_to_end(build(std::move(b)))), "done");
  // The checkpoint after "fast" (the one whose state first holds "fast") still holds "Slow".
  bool seen = false;
  for (const auto& c : saved->captures) {
    // The capture after "start" does not hold "fast" yet and is passed over.
    if (!c.context_state.contains("fast")) continue;
    std::vector<std::string> types;
    for (const auto& e : c.pending_events) types.push_back(e.event_type);
    // "Slow" was emitted first and must stay ahead of newer events, with its data intact so that a
    // rerun gets the same input.
    EXPECT_EQ(types.front(), "Slow");
    EXPECT_EQ(c.pending_events.front().data, (Value{{"k", "slow"}}));
    seen = true;
    break;
  }
  // Without this the test would also pass if no capture held "fast".
  EXPECT_TRUE(seen);
}

}  // namespace
