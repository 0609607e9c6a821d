// Usage recording: one record per successful call of each kind, none for failures or cache hits.
#include "middleware/cache.h"
#include "middleware/usage_recording.h"
#include "test_util.h"

namespace vornex::middleware {
namespace {

using namespace testing;

/// An emitter that keeps what it is given.
class Collect final : public llm::UsageEmitter {
 public:
  std::string debug() const override { return "Collect"; }
  void emit(llm::UsageEvent event) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  // Swaps in an empty list under the lock, so each call returns only what was emitted since the
  // one before.
  std::vector<llm::UsageEvent> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  // Guarded by mu in emit and take. The stream test reads its size directly, since take would
  // empty the list between two counts.
  std::vector<llm::UsageEvent> events;
};

// Seven different values, so that a count copied to the wrong field shows in the comparison.
const llm::TokenUsage kUsage{5, 7, 12, 3, 2, 4, 6};
const core::Uuid kRun = *core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

TEST(UsageRecording, CompletionCopiesTheUsageAndCost) {
  // The scripted 1500 ms pass on the virtual clock, which is what allows an exact comparison of
  // the latency.
  rt::VirtualTime vt;
  auto inner = ScriptedCompletionModel::create("m");
  auto r = answer("m", "x");
  r.usage = kUsage;
  r.cost = 0.25;
  inner->push_response(r, std::chrono::milliseconds(1500));
  // A success without usage must still give a record; the timeout after it must not, so three
  // calls leave two events.
  inner->push_response(answer("m", "no usage"));
  inner->push_error(VornexError::timeout(3));
  auto emitter = std::make_shared<Collect>();
  UsageRecordingCompletionModel model(inner, emitter, "openai", kRun);
  ASSERT_TRUE(run(model.complete(ask("q"))));
  ASSERT_TRUE(run(model.complete(ask("q"))));
  EXPECT_EQ(text_of(run(model.complete(ask("q")))), "error: timed out after 3ms");
  const auto events = emitter->take();
  ASSERT_EQ(events.size(), 2u);
  llm::UsageEvent expected;
  expected.provider = "openai";
  expected.model = "m";
  expected.modality = {llm::Modality::Kind::Llm, ""};
  expected.prompt_tokens = 5;
  expected.completion_tokens = 7;
  expected.total_tokens = 12;
  expected.reasoning_tokens = 3;
  expected.cached_input_tokens = 2;
  expected.audio_input_tokens = 4;
  expected.audio_output_tokens = 6;
  expected.cost_usd = 0.25;
  expected.latency_ms = 1500;
  expected.run_id = kRun;
  EXPECT_EQ(events[0], expected);
  // Fields not set here are compared at their defaults. That includes the latency, as no delay was
  // scripted for this answer.
  llm::UsageEvent bare;
  bare.provider = "openai";
  bare.model = "m";
  bare.run_id = kRun;
  EXPECT_EQ(events[1], bare);  // no usage: every count 0, no cost
}

TEST(UsageRecording, EmbeddingTakesThreeCounts) {
  auto inner = ScriptedEmbeddingModel::create("e", 2);
  llm::EmbeddingResponse r;
  r.model = "e";
  r.usage = kUsage;
  r.cost = 1.5;
  inner->push_response(r);
  inner->push_error(VornexError::auth("k"));
  auto emitter = std::make_shared<Collect>();
  UsageRecordingEmbeddingModel model(inner, emitter, "label", kRun);
  EXPECT_EQ(model.dimensions(), 2u);
  std::vector<std::string> texts{"a"};
  ASSERT_TRUE(run(model.embed(texts)));
  ASSERT_FALSE(run(model.embed(texts)));
  const auto events = emitter->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].modality.kind, llm::Modality::Kind::Embedding);
  EXPECT_EQ(events[0].modality.name(), "Embedding");
  // The response carries all seven counts, but only prompt (5), total (12) and cached input (2)
  // reach the event. Completion 7, reasoning 3 and both audio counts must come out as 0.
  EXPECT_EQ((std::vector<std::uint32_t>{events[0].prompt_tokens, events[0].completion_tokens, events[0].total_tokens,
                                        events[0].reasoning_tokens, events[0].cached_input_tokens,
                                        events[0].audio_input_tokens, events[0].audio_output_tokens}),
            (std::vector<std::uint32_t>{5, 0, 12, 0, 2, 0, 0}));
  EXPECT_EQ(events[0].cost_usd, 1.5);
}

TEST(UsageRecording, AStreamEmitsWhenItEndsAndNotWhenItFailsFirst) {
  auto inner = ScriptedCompletionModel::create("m");
  // Four outcomes, used up in this order by the four calls to stream below: read to the end,
  // failing at the first read, refused at opening, and dropped half way.
  inner->push_stream({chunk("a"), chunk("b")});
  inner->push_stream({std::unexpected(VornexError::timeout(1))});
  inner->push_error(VornexError::timeout(2));
  inner->push_stream({chunk("a"), chunk("b")});
  auto emitter = std::make_shared<Collect>();
  auto model = std::make_shared<UsageRecordingCompletionModel>(inner, emitter, "p", kRun);

  auto counts = run([](auto model, auto emitter) -> rt::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> seen;
    auto s = co_await model->stream(ask("q"));
    co_await s.value()->next();
    seen.push_back(emitter->events.size());  // opened and read from, not ended: nothing yet
    co_await llm::collect_stream(**s);
    seen.push_back(emitter->events.size());
    auto failing = co_await model->stream(ask("q"));
    // The error is expected and ignored; what matters is that the count stays at 1.
    co_await llm::collect_stream(**failing);
    seen.push_back(emitter->events.size());
    auto refused = co_await model->stream(ask("q"));
    // 99 stands for a stream that opened against the script. It cannot match the expected 1, so
    // the comparison below fails.
    seen.push_back(refused ? 99 : emitter->events.size());
    auto dropped = co_await model->stream(ask("q"));
    co_await dropped.value()->next();
    // Destroys the stream with "b" still unread. A reader who leaves after a good chunk counts as
    // an end, so the count goes from 1 to 2.
    dropped->reset();
    seen.push_back(emitter->events.size());
    co_return seen;
  }(model, emitter));
  EXPECT_EQ(counts, (std::vector<std::size_t>{0, 1, 1, 1, 2}));
  const auto events = emitter->take();
  EXPECT_EQ(events[0].modality.kind, llm::Modality::Kind::Llm);
  // None of the chunks carried usage, so the record exists with zero tokens and no cost.
  EXPECT_EQ(events[0].total_tokens, 0u);
  EXPECT_EQ(events[0].cost_usd, std::nullopt);
}

TEST(UsageRecording, AnAnswerFromAnInnerCacheIsNotBilledAgain) {
  auto inner = ScriptedCompletionModel::create("m");
  // The cache sits inside the recorder, so both answers pass through the recorder. It has to tell
  // the hit from the fresh answer, or there would be two events.
  auto cached = std::make_shared<CachedCompletionModel>(CacheConfig{}, inner);
  auto emitter = std::make_shared<Collect>();
  UsageRecordingCompletionModel model(cached, emitter, "p", kRun);
  run(model.complete(ask("q")));
  run(model.complete(ask("q")));
  EXPECT_EQ(inner->calls(), 1u);
  EXPECT_EQ(emitter->take().size(), 1u);
}

TEST(UsageRecording, ACancelledCallEmitsNothing) {
  rt::VirtualTime vt;
  auto inner = ScriptedCompletionModel::create("m");
  inner->push_response(answer("m", "late"), std::chrono::seconds(5));
  auto emitter = std::make_shared<Collect>();
  auto model = std::make_shared<UsageRecordingCompletionModel>(inner, emitter, "p", kRun);
  // The limit of 1 s falls before the answer at 5 s, so the call is abandoned while it waits.
  // Virtual time spares the test the real delay.
  auto outcome = run(rt::timeout(std::chrono::seconds(1), model->complete(ask("q"))));
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(emitter->take().empty());
  EXPECT_EQ(model->retry_config(), std::nullopt);
}

}  // namespace
}  // namespace vornex::middleware
