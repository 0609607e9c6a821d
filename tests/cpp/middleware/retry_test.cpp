// The retry policy's tables and the retry decorators under the virtual clock.
#include <limits>
#include <set>

#include "middleware/retry.h"
#include "test_util.h"

namespace vornex::middleware {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Delays are in milliseconds. Jitter is off by default so that tests can expect exact times; the
// tests that need randomness switch it on.
RetryConfig config(std::uint32_t retries, std::uint64_t initial, std::uint64_t max, bool honor = true,
                   bool jitter = false) {
  return RetryConfig{retries, initial, max, honor, jitter};
}

TEST(RetryStack, ResolvesTheFirstPresentScopeWhole) {
  auto shared = [](RetryConfig c) { return std::make_shared<const RetryConfig>(c); };
  // The five configurations differ in retries, initial delay and cap, so a result that mixed
  // fields of two scopes would equal none of them. The chosen scope must be taken whole.
  const RetryConfig call = config(0, 1, 1), step = config(1, 2, 2), workflow = config(2, 3, 3),
                    pipeline = config(3, 4, 4), provider = config(4, 5, 5);
  struct Row {
    RetryStack stack;
    std::optional<RetryConfig> call;
    RetryConfig expected;
  };
  // The stack lists provider, pipeline, workflow and step, and the last one present wins, with the
  // call's own configuration above them all. Empty scopes are passed over, and with nothing set
  // the default configuration applies.
  const std::vector<Row> rows = {
      {{}, std::nullopt, RetryConfig{}},
      {{shared(provider), nullptr, nullptr, nullptr}, std::nullopt, provider},
      {{shared(provider), nullptr, shared(workflow), nullptr}, std::nullopt, workflow},
      {{shared(provider), shared(pipeline), nullptr, nullptr}, std::nullopt, pipeline},
      {{shared(provider), shared(pipeline), shared(workflow), shared(step)}, std::nullopt, step},
      {{nullptr, nullptr, nullptr, shared(step)}, call, call},  // even the no-retry call config wins
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].stack.resolve(rows[i].call), rows[i].expected) << i;
}

TEST(RetryPolicy, RetryableTable) {
  llm::ComputeFailure failed_retryable{llm::ComputeFailure::Kind::JobFailed, "x", {}, true};
  llm::ComputeFailure failed_final{llm::ComputeFailure::Kind::JobFailed, "x", {}, false};
  // The flag says retryable, yet the table expects false: for an exceeded quota the kind outranks
  // the flag.
  llm::ComputeFailure quota{llm::ComputeFailure::Kind::QuotaExceeded, "x", {}, true};
  const std::vector<std::pair<VornexError, bool>> rows = {
      {VornexError::auth("no"), false},
      {VornexError::rate_limit(std::nullopt), true},
      {VornexError::timeout(5), true},
      {VornexError::provider("p", "m"), true},
      {VornexError::provider("p", "m", 404), false},
      {VornexError::provider("p", "m", 500), true},
      {http_error(429), true},
      {http_error(500), true},
      {http_error(503), true},
      {http_error(400), false},
      {http_error(401), false},
      {http_error(403), false},
      {http_error(404), false},
      {VornexError::validation("v"), false},
      {VornexError::content_policy("c"), false},
      {VornexError::unsupported("u"), false},
      {VornexError::serialization("s"), false},
      {VornexError::request("r"), true},
      {llm::CompletionFailure{llm::CompletionFailure::Kind::InvalidResponse, "x"}, false},
      {failed_retryable, true},
      {failed_final, false},
      {quota, false},
      {llm::MediaFailure{}, false},
      {VornexError::tool("t"), false},
  };
  for (const auto& [error, retryable] : rows) EXPECT_EQ(is_retryable(error), retryable) << error.message();
  // The server's delay is read from a rate limit only. The 5000 in a time-out says how long the
  // call waited, not when to try again.
  EXPECT_EQ(retry_after_of(VornexError::rate_limit(5000)), 5000u);
  EXPECT_EQ(retry_after_of(VornexError::timeout(5000)), std::nullopt);
}

TEST(RetryPolicy, DelayTableWithoutJitter) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    RetryConfig config;
    std::uint32_t attempt;
    std::optional<std::uint64_t> retry_after;
    std::int64_t expected_ms;
  };
  // The back-off is the initial delay times 2 to the power of the attempt, counted from 0, and
  // then capped: 1000 * 4 = 4000 for attempt 2. At attempt 64 the factor no longer fits 64 bits,
  // so it must saturate instead of wrapping to a short delay. A server delay of 0 is a real value,
  // distinct from none. In the last row the delay exceeds what rt::Duration can hold and is
  // expected to stop at its maximum.
  const std::vector<Row> rows = {
      {config(10, 1000, 30000), 0, std::nullopt, 1000},
      {config(10, 1000, 30000), 2, std::nullopt, 4000},
      {config(10, 1000, 30000), 5, std::nullopt, 30000},   // 32000 hits the cap
      {config(10, 1000, 30000), 64, std::nullopt, 30000},  // the factor saturates
      {config(10, 1, 30000), 200, std::nullopt, 30000},
      {config(10, 0, 30000), 3, std::nullopt, 0},
      {config(10, 5000, 2000), 0, std::nullopt, 2000},  // initial above the cap
      {config(10, 1000, 30000), 0, 120000, 30000},      // a server's delay is capped too
      {config(10, 1000, 30000), 2, 0, 0},               // and honoured even when shorter
      {config(10, 1000, 30000, false), 0, 5000, 1000},  // not honoured: the back-off
      {config(10, kMax, kMax), 3, std::nullopt, std::chrono::duration_cast<milliseconds>(rt::Duration::max()).count()},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(retry_delay(r.config, r.attempt, r.retry_after)).count(),
              r.expected_ms)
        << i;
  }
}

TEST(RetryPolicy, JitterAddsAWholePercentageFromZeroToTwentyFive) {
  // 7 percent of 1000 is 70, which is added to the delay; jitter never shortens it.
  EXPECT_EQ(apply_jitter_percent(milliseconds(1000), 7), milliseconds(1070));
  EXPECT_EQ(apply_jitter_percent(milliseconds(999), 25), milliseconds(1248));  // floor(999 * 25 / 100)
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    // The base is 1000 ms, so one percent is 10 ms. Whole percentages from 0 to 25 therefore give
    // multiples of 10 between 1000 and 1250, which is 26 possible values.
    const auto d = std::chrono::duration_cast<milliseconds>(retry_delay(config(3, 1000, 30000, true, true), 0, std::nullopt));
    ASSERT_GE(d.count(), 1000);
    ASSERT_LE(d.count(), 1250);
    ASSERT_EQ(d.count() % 10, 0);
    seen.insert(d.count());
  }
  EXPECT_GT(seen.size(), 20u);  // the draws cover the range, not one fixed value
  // Jitter comes after the cap, so it may exceed the cap by a quarter; a zero delay stays zero.
  const auto capped = retry_delay(config(3, 1000, 2000, true, true), 4, std::nullopt);
  // Attempt 4 gives 1000 * 16 = 16000, cut to 2000; a quarter of that on top makes 2500 at most.
  EXPECT_GE(capped, milliseconds(2000));
  EXPECT_LE(capped, milliseconds(2500));
  EXPECT_EQ(retry_delay(config(3, 0, 2000, true, true), 1, std::nullopt), rt::Duration::zero());
}

/// Runs `op` under virtual time and returns its outcome with the virtual time it took.
template <typename T>
std::pair<T, rt::Duration> timed(rt::awaitable<T> op) {
  // The virtual clock must exist before start is read. It is destroyed only after the returned
  // pair is built, so both readings come from the same clock.
  rt::VirtualTime vt;
  const auto start = rt::now();
  T out = run(std::move(op));
  return {std::move(out), rt::now() - start};
}

TEST(RetryCompletionModel, RateLimitedThreeTimesThenAnswering) {
  auto inner = ScriptedCompletionModel::create("m");
  for (int i = 0; i < 3; ++i) inner->push_error(VornexError::rate_limit(std::nullopt));
  inner->push_response(answer("m", "finally"));
  auto model = std::make_shared<RetryCompletionModel>(inner, config(3, 1000, 30000));
  LogCapture::get().take();
  auto [outcome, took] = timed(model->complete(ask("q")));
  EXPECT_EQ(text_of(outcome), "finally");
  EXPECT_EQ(inner->calls(), 4u);
  // Three retries mean up to four calls, with waits of 1000, 2000 and 4000 ms between them. The
  // log counts attempts from 1, while the back-off power starts at 0, so attempt 1 waits the plain
  // initial delay.
  EXPECT_EQ(took, milliseconds(1000 + 2000 + 4000));
  const auto lines = LogCapture::get().take("vornex_llm::retry");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("retrying after 1000ms, attempt 1/3 attempt=1 max_retries=3 delay_ms=1000 error=rate limited"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[2].find("retrying after 4000ms, attempt 3/3"), std::string::npos) << lines[2];
  // Every attempt got the same request.
  for (const auto& r : inner->requests()) EXPECT_EQ(r, ask("q"));
}

TEST(RetryCompletionModel, HonoursTheServersDelay) {
  auto inner = ScriptedCompletionModel::create("m");
  inner->push_error(VornexError::rate_limit(7000));
  inner->push_error(VornexError::rate_limit(120000));
  auto model = std::make_shared<RetryCompletionModel>(inner, config(3, 1000, 30000));
  auto [outcome, took] = timed(model->complete(ask("q")));
  EXPECT_TRUE(outcome);
  // The first server delay is kept as it is and the second is cut to the 30000 cap. Back-off alone
  // would have taken 1000 + 2000 ms.
  EXPECT_EQ(took, milliseconds(7000 + 30000));
}

TEST(RetryCompletionModel, OutcomeTable) {
  struct Row {
    const char* name;
    std::vector<VornexError> errors;  // scripted failures before the echo answer
    std::uint32_t max_retries;
    std::size_t calls;
    std::string outcome;
    std::size_t records;
  };
  // Calls are the first attempt plus the retries made, and there is one record per retry, so
  // records equal calls minus one. When the retries run out, the caller gets the last error: 4 ms
  // here, not 1 ms. An error that cannot be retried ends the call even with retries left.
  const std::vector<Row> rows = {
      {"non-retryable once", {http_error(404)}, 3, 1, "error: p HTTP 404", 0},
      {"no retries", {VornexError::timeout(10)}, 0, 1, "error: timed out after 10ms", 0},
      {"always timing out",
       {VornexError::timeout(1), VornexError::timeout(2), VornexError::timeout(3), VornexError::timeout(4)},
       3,
       4,
       "error: timed out after 4ms",
       3},
      {"retryable then auth", {VornexError::timeout(1), VornexError::auth("bad key")}, 3, 2,
       "error: authentication failed: bad key", 1},
  };
  for (const auto& row : rows) {
    auto inner = ScriptedCompletionModel::create("m");
    for (const auto& e : row.errors) inner->push_error(e);
    auto model = std::make_shared<RetryCompletionModel>(inner, config(row.max_retries, 10, 100));
    LogCapture::get().take();
    auto [outcome, took] = timed(model->complete(ask("q")));
    EXPECT_EQ(inner->calls(), row.calls) << row.name;
    EXPECT_EQ(text_of(outcome).rfind(row.outcome, 0), 0u) << row.name << ": " << text_of(outcome);
    EXPECT_EQ(LogCapture::get().take("vornex_llm::retry").size(), row.records) << row.name;
  }
}

TEST(RetryCompletionModel, AStreamIsRetriedOnlyUntilItOpens) {
  auto inner = ScriptedCompletionModel::create("m");
  inner->push_error(http_error(503));
  inner->push_error(http_error(503));
  // The first two attempts fail while opening; this third one opens. The error in the middle is an
  // item like the others, so the chunk after it is still delivered.
  inner->push_stream({chunk("first"), std::unexpected(VornexError::request("connection dropped")), chunk("late")});
  auto model = std::make_shared<RetryCompletionModel>(inner, config(3, 10, 100));
  LogCapture::get().take();
  auto [items, took] = timed([](auto model) -> rt::awaitable<std::vector<llm::StreamItem>> {
    auto opened = co_await model->stream(ask("q"));
    EXPECT_TRUE(opened);
    co_return co_await llm::collect_stream(**opened);
  }(model));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->delta, "first");
  EXPECT_EQ(items[1].error().message(), "request failed: connection dropped");
  EXPECT_EQ(inner->calls(), 3u);  // the chunk error started no further attempt
  const auto lines = LogCapture::get().take("vornex_llm::retry");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("stream: retrying after 10ms, attempt 1/3"), std::string::npos) << lines[0];
}

TEST(RetryCompletionModel, ReportsTheInnerIdAndNoRetryConfiguration) {
  auto inner = ScriptedCompletionModel::create("inner-id");
  inner->set_retry_config(RetryConfig{});
  RetryCompletionModel model(inner, RetryConfig{});
  EXPECT_EQ(model.model_id(), "inner-id");
  // The inner model does have a configuration set, and the wrapper reports none in its place.
  EXPECT_EQ(model.retry_config(), std::nullopt);
}

TEST(RetryEmbeddingModel, RetriesEmbedAndReportsTheInnerModel) {
  auto inner = ScriptedEmbeddingModel::create("emb", 4);
  inner->push_error(VornexError::rate_limit(std::nullopt));
  auto model = std::make_shared<RetryEmbeddingModel>(inner, config(3, 1000, 30000));
  EXPECT_EQ(model->model_id(), "emb");
  EXPECT_EQ(model->dimensions(), 4u);
  LogCapture::get().take();
  std::vector<std::string> texts{"a", "bb"};
  auto [outcome, took] = timed(model->embed(texts));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->embeddings.size(), 2u);
  EXPECT_EQ(inner->calls(), 2u);
  // One failure costs one back-off of 1000 ms, and the second call embeds both texts.
  EXPECT_EQ(took, milliseconds(1000));
  const auto lines = LogCapture::get().take("vornex_llm::retry");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("embed retrying after 1000ms, attempt 1/3"), std::string::npos) << lines[0];
}

TEST(RetryCompletionModel, DroppingTheCallStopsTheSleepAndFurtherAttempts) {
  rt::VirtualTime vt;
  auto inner = ScriptedCompletionModel::create("m");
  inner->push_error(VornexError::timeout(1));
  auto model = std::make_shared<RetryCompletionModel>(inner, config(3, 60000, 60000));
  // The first attempt fails at once and a back-off of 60000 ms begins; the time-out at 10 ms drops
  // the call in the middle of it. The inner model has no more scripted failures, so a further
  // attempt would have answered and raised the count to 2.
  auto outcome = run(rt::timeout(milliseconds(10), model->complete(ask("q"))));
  EXPECT_FALSE(outcome);  // the time-out fired during the back-off
  EXPECT_EQ(inner->calls(), 1u);
}

}  // namespace
}  // namespace vornex::middleware
