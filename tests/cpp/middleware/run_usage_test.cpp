// Run usage: a model call made while a run's usage recorder is current on the task counts in the
// run once, however many decorators it passes through; cache hits and failures count nothing.
#include <functional>

#include "core/usage_recorder.h"
#include "middleware/batch.h"
#include "middleware/cache.h"
#include "middleware/fallback.h"
#include "middleware/retry.h"
#include "test_util.h"

namespace vornex::middleware {
namespace {

using namespace testing;

// Usage of one scripted answer: the completion count is fixed at 1, so the total is prompt + 1.
// The cases give their answers different prompt counts, so the run's sum shows which were counted:
// 5 and 6 once each give 11, while a second count of the first gives 16.
CompletionResponse answered(std::uint32_t prompt) {
  CompletionResponse r = answer("m", "x");
  r.usage = llm::TokenUsage{prompt, 1, prompt + 1};
  r.cost = 0.5;
  return r;
}

// A chunk with text and usage together. It need not come last: two cases queue it first, to have
// the usage arrive before the stream is over.
llm::StreamChunk last_chunk(std::uint32_t prompt) {
  llm::StreamChunk c = chunk("x");
  c.usage = llm::TokenUsage{prompt, 1, prompt + 1};
  return c;
}

// The settings must allow at least one repeat, because the retried case queues a 503 ahead of its
// two answers and expects both to count.
RetryConfig no_wait() {
  return RetryConfig{3, 0, 0, false, false};
}

/// What one case does inside the run: calls into `model` (built over the scripted `inner`).
struct Case {
  const char* name;
  // Runs twice per case on the same inner model, before the calls in the run and again before
  // those outside it, so it may only queue outcomes.
  std::function<void(ScriptedCompletionModel&)> script;
  // Runs once per case. The wrapped model serves both rounds, so a cache filled in the first is
  // still filled in the second.
  std::function<llm::CompletionModelPtr(llm::CompletionModelPtr)> wrap;
  std::function<rt::awaitable<void>(llm::CompletionModelPtr)> calls;
  std::uint32_t prompt_tokens;  // counted in the run
  std::size_t events;           // usage events published
};

// Both results are dropped so that the failure case can use this too. The question is the same
// each time, which lets a cache answer the second call.
rt::awaitable<void> complete_twice(llm::CompletionModelPtr model) {
  (void)co_await model->complete(ask("q"));
  (void)co_await model->complete(ask("q"));
}

// Opening must succeed even where the stream later fails; the collected result is ignored because
// one case ends in an error.
rt::awaitable<void> read_stream(llm::CompletionModelPtr model) {
  auto opened = co_await model->stream(ask("q"));
  EXPECT_TRUE(opened);
  if (opened) (void)co_await llm::collect_stream(**opened);
}

// An item is empty at the end of the stream and may also hold an error, hence the check before its
// usage is read. Leaving the loop ends the coroutine, and the stream goes with its locals while a
// chunk is still unread.
rt::awaitable<void> open_and_drop_stream(llm::CompletionModelPtr model) {
  auto opened = co_await model->stream(ask("q"));
  EXPECT_TRUE(opened);
  if (!opened) co_return;
  // Dropped once its usage arrived, before the end.
  while (auto item = co_await (*opened)->next())
    if (*item && (**item).usage) break;
}

rt::awaitable<void> batch_of_three(llm::CompletionModelPtr model) {
  std::vector<CompletionRequest> requests;
  for (const char* text : {"a", "b", "c"}) requests.push_back(ask(text));
  auto results = co_await complete_batch(model, std::move(requests), 2);
  EXPECT_EQ(results.size(), 3u);
}

llm::CompletionModelPtr as_is(llm::CompletionModelPtr m) {
  return m;
}

TEST(RunUsage, EachCallCountsOnceThroughAnyDecorators) {
  const std::vector<Case> cases = {
      {"two calls",
       [](auto& m) {
         m.push_response(answered(5));
         m.push_response(answered(6));
       },
       as_is, complete_twice, 11, 2},
      {"retried until it answers",
       [](auto& m) {
         // The first call uses up the 503 and the answer with 5, the second call gets the 6.
         m.push_error(http_error(503));
         m.push_response(answered(5));
         m.push_response(answered(6));
       },
       [](auto m) -> llm::CompletionModelPtr {
         // Two retry layers around one model: if each layer recorded what passes through it, the
         // total would be a multiple of 11.
         return std::make_shared<RetryCompletionModel>(
             std::make_shared<RetryCompletionModel>(m, no_wait()), no_wait());
       },
       complete_twice, 11, 2},
      {"second answer from the cache", [](auto& m) { m.push_response(answered(5)); },
       [](auto m) -> llm::CompletionModelPtr {
         return std::make_shared<RetryCompletionModel>(
             std::make_shared<CachedCompletionModel>(CacheConfig{}, m), no_wait());
       },
       complete_twice, 5, 1},
      {"fallback after a failure",
       [](auto& m) {
         m.push_response(answered(5));
         m.push_response(answered(6));
       },
       [](auto m) -> llm::CompletionModelPtr {
         auto down = ScriptedCompletionModel::create("down");
         // One error for each of the two calls in the run. This model is scripted in the wrap, not
         // in the script, so its errors are not queued again for the second round.
         down->push_error(http_error(503));
         down->push_error(http_error(503));
         return std::make_shared<FallbackModel>(std::vector<llm::CompletionModelPtr>{down, m});
       },
       complete_twice, 11, 2},
      {"failures",
       [](auto& m) {
         m.push_error(http_error(400));
         m.push_error(http_error(400));
       },
       as_is, complete_twice, 0, 0},
      {"stream read to its end",
       [](auto& m) {
         m.push_stream({chunk("a"), last_chunk(5)});
       },
       [](auto m) -> llm::CompletionModelPtr {
         return std::make_shared<RetryCompletionModel>(m, no_wait());
       },
       read_stream, 5, 1},
      {"stream dropped after its usage",
       [](auto& m) {
         // The usage comes first and "b" is never read. Leaving early still counts the 5 tokens.
         m.push_stream({last_chunk(5), chunk("b")});
       },
       [](auto m) -> llm::CompletionModelPtr {
         return std::make_shared<RetryCompletionModel>(
             std::make_shared<RetryCompletionModel>(m, no_wait()), no_wait());
       },
       open_and_drop_stream, 5, 1},
      {"stream that fails",
       [](auto& m) {
         // The same usage chunk as in the dropped stream, but here an error follows and nothing is
         // counted: the arrival of usage alone does not make a record.
         m.push_stream({last_chunk(5), std::unexpected(VornexError::timeout(1))});
       },
       as_is, read_stream, 0, 0},
      {"batch requests in child tasks",
       [](auto& m) {
         // With 1, 2 and 4 every subset has its own sum, so a wrong total names the lost answer: 5
         // would mean the 2 is missing.
         m.push_response(answered(1));
         m.push_response(answered(2));
         m.push_response(answered(4));
       },
       as_is, batch_of_three, 7, 3},
  };
  for (const Case& c : cases) {
    auto inner = ScriptedCompletionModel::create("m");
    c.script(*inner);
    llm::CompletionModelPtr model = c.wrap(inner);
    auto account = std::make_shared<core::UsageAccount>();
    auto stream = rt::broadcast<std::shared_ptr<const core::AnyEvent>>(64);
    // Subscribed before the run, so that what it publishes can be drained afterwards.
    auto published = stream.subscribe();
    auto recorder = std::make_shared<core::UsageRecorder>(account, stream, "run");
    run(core::with_usage_recorder(recorder, c.calls(model)));
    EXPECT_EQ(account->totals().usage_total.prompt_tokens, c.prompt_tokens) << c.name;
    std::size_t events = 0;
    // The run is over by now, so polling without waiting is enough. Other kinds of event are
    // passed over.
    while (auto e = published.try_recv())
      events += (*e && (**e)->template as<core::UsageEvent>()) ? 1 : 0;
    EXPECT_EQ(events, c.events) << c.name;
    // Outside the run the same calls count nowhere and change nothing.
    c.script(*inner);
    run(c.calls(model));
    EXPECT_EQ(account->totals().usage_total.prompt_tokens, c.prompt_tokens) << c.name;
  }
}

TEST(RunUsage, EmbeddingsCountTheirTokensOnce) {
  auto inner = ScriptedEmbeddingModel::create("e", 2);
  llm::EmbeddingResponse r;
  r.embeddings = {{1.0f, 0.0f}};
  r.usage = llm::TokenUsage{4, 0, 4};
  inner->push_response(r);
  inner->push_error(http_error(400));
  auto model = std::make_shared<RetryEmbeddingModel>(inner, no_wait());
  auto account = std::make_shared<core::UsageAccount>();
  auto recorder = std::make_shared<core::UsageRecorder>(
      account, rt::broadcast<std::shared_ptr<const core::AnyEvent>>(8), "run");
  run(core::with_usage_recorder(recorder,
                                [](std::shared_ptr<RetryEmbeddingModel> m) -> rt::awaitable<void> {
                                  // The texts live in the coroutine's frame and so last across
                                  // both awaits. The model comes in as a parameter for the same
                                  // reason: the frame keeps parameters, but not a lambda's
                                  // captures.
                                  const std::vector<std::string> texts{"a"};
                                  EXPECT_TRUE(co_await m->embed(texts));
                                  // The second call meets the scripted 400, which has to come
                                  // through the retry layer as a failure and leave the total at 4.
                                  EXPECT_FALSE(co_await m->embed(texts));
                                }(model)));
  EXPECT_EQ(account->totals().usage_total.prompt_tokens, 4u);
}

}  // namespace
}  // namespace vornex::middleware
