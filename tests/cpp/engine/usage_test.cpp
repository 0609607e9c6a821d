// Usage and cost totals: every usage event a run's steps record is counted, however busy the stream.
#include "engine_test_util.h"

using namespace vornex;
using namespace vornex::engine;
using namespace vornex::engine::testing;

namespace {

// Runs one-step workflows whose handler records usage events, then compares the token and cost
// totals with the sum of what was recorded. Events reach the run through the recorder that is
// current inside a step, so record_usage works only there. Most tests read the totals from the
// finished result; one reads them from the handler while the run is still open, and one follows
// recorders made for nested calls.
constexpr std::string_view kStart = core::StartEvent::kTypeId;

// The prompt count is also the total, as no completion tokens are set. An empty cost stands for an
// event without a price.
core::UsageEvent usage(std::uint32_t prompt, std::optional<double> cost) {
  core::UsageEvent e;
  e.provider = "test";
  e.model = "m";
  e.usage.prompt_tokens = prompt;
  e.usage.total_tokens = prompt;
  e.cost_usd = cost;
  return e;
}

// A step that records the given usage events, then stops.
Workflow recording(std::vector<core::UsageEvent> events) {
  return build(std::move(WorkflowBuilder("w").step(make_step(
      "call", {kStart}, [events](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
        // The return value tells whether a recorder took the event, which must be so inside a
        // step.
        for (const auto& e : events) EXPECT_TRUE(record_usage(e));
        co_return StepOutput::single(stop(1));
      }))));
}

TEST(Usage, TotalsSumCountsAndCosts) {
  // 10 + 20 + 30 gives 60 tokens. The event without a cost adds its tokens but nothing to 0.25 +
  // 0.5.
  auto r = run_to_end(recording({usage(10, 0.25), usage(20, std::nullopt), usage(30, 0.5)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage_total.prompt_tokens, 60u);
  EXPECT_DOUBLE_EQ(r->cost_total_usd, 0.75);
}

TEST(Usage, CountsSaturate) {
  // The sum, 4500000000, does not fit in 32 bits. The total stays at the maximum 4294967295, where
  // wrapping round would give 205032704.
  auto r = run_to_end(recording({usage(4000000000u, std::nullopt), usage(500000000u, std::nullopt)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage_total.prompt_tokens, 4294967295u);
}

TEST(Usage, NothingIsLostWhenNobodyReadsTheStream) {
  // Far more events than the stream keeps for a reader; the handler's stream is never read.
  constexpr int kEvents = 5000;
  std::vector<core::UsageEvent> events(kEvents, usage(1, 0.5));
  auto r = run_to_end(recording(std::move(events)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->usage_total.prompt_tokens, static_cast<std::uint32_t>(kEvents));
  // Multiples of 0.5 are exact in binary, so 5000 additions bring no rounding error.
  EXPECT_DOUBLE_EQ(r->cost_total_usd, kEvents * 0.5);
}

TEST(Usage, RunningTotalsAndTheStream) {
  // Without permits the step waits at the gate, which lets the test read the totals while they are
  // still zero.
  auto gate = std::make_shared<rt::Semaphore>(0);
  auto wf = build(std::move(WorkflowBuilder("w")
                                .auto_publish_events(false)
                                .step(make_step("call", {kStart},
                                                [gate](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
                                                  (void)co_await gate->acquire();
                                                  co_await ctx.write_event_to_stream(core::DynamicEvent("note", 1));
                                                  record_usage(usage(5, 1.0));
                                                  co_return StepOutput::single(stop(1));
                                                }))));
  auto seen = run([](Workflow wf, std::shared_ptr<rt::Semaphore> gate) -> rt::awaitable<std::vector<std::string>> {
    auto h = co_await wf.run(Value::object());
    EXPECT_EQ(h->usage_total(), core::TokenUsage{});  // before any usage event
    EXPECT_EQ(h->cost_total_usd(), 0.0);
    gate->add_permits(1);
    // Reads until the stream ends, so the usage event has been counted before the totals are
    // checked again.
    auto events = co_await drain(*h->take_stream());
    EXPECT_EQ(h->usage_total().prompt_tokens, 5u);  // readable after the run, before result
    EXPECT_DOUBLE_EQ(h->cost_total_usd(), 1.0);
    std::vector<std::string> types;
    for (const auto& e : events) types.emplace_back(e->event_type());
    EXPECT_NE(events[1]->as<core::UsageEvent>(), nullptr);  // published in its own type
    co_return types;
  }(wf, gate));
  EXPECT_EQ(seen, (std::vector<std::string>{"note", "vornex::UsageEvent", "vornex::StreamEnd"}));
  EXPECT_FALSE(record_usage(usage(1, 1.0)));  // outside any step
  EXPECT_EQ(current_usage_recorder(), nullptr);
}

TEST(Usage, FailedRunReturnsItsErrorWithoutTotals) {
  auto wf = build(std::move(WorkflowBuilder("w").step(make_step(
      "call", {kStart}, [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
        // Usage recorded before the failure does not change the outcome: the caller gets the error
        // alone.
        record_usage(usage(5, 1.0));
        co_return std::unexpected(WorkflowError::Other{core::BoxedError("quota")});
      }))));
  EXPECT_EQ(outcome_text(run_to_end(wf)), "step 'call' failed: quota");
}

TEST(Usage, CallRecordersCountInTheRunAndMarkWhatTheyWereMadeFrom) {
  auto wf = build(std::move(WorkflowBuilder("w").step(
      make_step("call", {kStart}, [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
        std::shared_ptr<UsageRecorder> run = current_usage_recorder();
        EXPECT_NE(run, nullptr);
        // inner is made from outer, and outer from run, while other is a sibling of outer. A mark
        // must travel up that chain and never sideways.
        auto outer = run->for_call();
        auto inner = outer->for_call();
        auto other = run->for_call();
        // Usage recorded while a call's recorder is current goes through it.
        co_await with_usage_recorder(inner, [](core::UsageEvent e) -> rt::awaitable<void> {
          EXPECT_TRUE(record_usage(e));
          co_return;
        }(usage(4, 0.5)));
        EXPECT_TRUE(inner->recorded());
        EXPECT_TRUE(outer->recorded());  // the call it is part of knows not to count again
        EXPECT_FALSE(other->recorded());
        EXPECT_EQ(current_usage_recorder(), run);  // the step's own again after the scope
        co_return StepOutput::single(stop(1));
      }))));
  auto r = run_to_end(wf);
  ASSERT_TRUE(r);
  // The event passes through inner but is counted once in the run: 4, not 8 or 12.
  EXPECT_EQ(r->usage_total.prompt_tokens, 4u);
  EXPECT_DOUBLE_EQ(r->cost_total_usd, 0.5);
}

}  // namespace
