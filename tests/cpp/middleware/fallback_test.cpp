// The fallback decorator: which failures move on, which end the call, and what the caller receives.
#include "middleware/fallback.h"
#include "test_util.h"

namespace vornex::middleware {
namespace {

using namespace testing;

// The script has one element per model, and its length decides how many models the row builds. The
// calls list must be as long, since it is read by the same index.
struct Row {
  const char* name;
  std::vector<std::optional<VornexError>> script;  // per model: its failure, or none to answer
  std::string outcome;
  std::vector<std::size_t> calls;  // per model
  std::vector<std::string> records;
};

TEST(FallbackModel, Table) {
  // Time-outs, rate limits, HTTP 429, and provider errors with status 503 or no status move on to
  // the next model; the other failures here end the call at once. The caller gets the last failure
  // met, so 429 followed by 400 gives the 400. A record is written per move, not per failure:
  // three time-outs leave two records.
  const std::vector<Row> rows = {
      {"primary answers", {std::nullopt, std::nullopt}, "a: q", {1, 0}, {}},
      {"rate limit falls back", {VornexError::rate_limit(std::nullopt), std::nullopt}, "b: q", {1, 1},
       {"fallback: provider a failed, trying b"}},
      {"auth ends the call", {VornexError::auth("k"), std::nullopt}, "error: authentication failed: k", {1, 0}, {}},
      {"invalid input ends the call", {VornexError::validation("v"), std::nullopt}, "error: invalid input: v", {1, 0}, {}},
      {"404 ends the call", {http_error(404), std::nullopt}, "error: p HTTP 404", {1, 0}, {}},
      {"429 then 400 gives the 400", {http_error(429), http_error(400)}, "error: p HTTP 400", {1, 1},
       {"fallback: provider a failed, trying b"}},
      {"provider without status falls back", {VornexError::provider("p", "m"), std::nullopt}, "b: q", {1, 1},
       {"fallback: provider a failed, trying b"}},
      {"provider 404 does not", {VornexError::provider("p", "m", 404), std::nullopt}, "error: p error: m", {1, 0}, {}},
      {"provider 503 does", {VornexError::provider("p", "m", 503), std::nullopt}, "b: q", {1, 1},
       {"fallback: provider a failed, trying b"}},
      {"three time-outs give the last",
       {VornexError::timeout(1), VornexError::timeout(2), VornexError::timeout(3)},
       "error: timed out after 3ms",
       {1, 1, 1},
       {"fallback: provider a failed, trying b", "fallback: provider b failed, trying c"}},
      {"one model failing retryably", {VornexError::timeout(1)}, "error: timed out after 1ms", {1}, {}},
  };
  for (const auto& row : rows) {
    std::vector<std::shared_ptr<ScriptedCompletionModel>> models;
    std::vector<llm::CompletionModelPtr> providers;
    for (std::size_t i = 0; i < row.script.size(); ++i) {
      models.push_back(ScriptedCompletionModel::create(std::string(1, static_cast<char>('a' + i))));
      // A model without a scripted failure echoes the request behind its id, as in "b: q", which
      // shows who answered.
      if (row.script[i]) models.back()->push_error(*row.script[i]);
      providers.push_back(models.back());
    }
    FallbackModel model(providers);
    EXPECT_EQ(model.model_id(), "a");
    LogCapture::get().take();
    auto outcome = run(model.complete(ask("q")));
    // rfind from position 0 can match only at the start, so the expected outcome is a prefix and
    // an error may carry more text.
    EXPECT_EQ(text_of(outcome).rfind(row.outcome, 0), 0u) << row.name << ": " << text_of(outcome);
    for (std::size_t i = 0; i < models.size(); ++i) EXPECT_EQ(models[i]->calls(), row.calls[i]) << row.name << " model " << i;
    const auto lines = LogCapture::get().take("vornex_llm::fallback");
    // Fatal on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(lines.size(), row.records.size()) << row.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("INFO"), std::string::npos);
      EXPECT_NE(lines[i].find(row.records[i]), std::string::npos) << lines[i];
    }
  }
}

TEST(FallbackModel, StreamFallsBackOnlyWhileOpening) {
  auto a = ScriptedCompletionModel::create("a");
  auto b = ScriptedCompletionModel::create("b");
  a->push_error(VornexError::timeout(5));
  // This stream opens well and fails on its second item. By then the choice of model is settled,
  // so the chunk and the error both reach the caller.
  b->push_stream({chunk("x"), std::unexpected(VornexError::timeout(9))});
  FallbackModel model({a, b});
  auto items = run([](FallbackModel& m) -> rt::awaitable<std::vector<llm::StreamItem>> {
    auto opened = co_await m.stream(ask("q"));
    // An ASSERT macro would not compile here: it leaves through a plain return, which a coroutine
    // may not contain.
    EXPECT_TRUE(opened);
    co_return co_await llm::collect_stream(**opened);
  }(model));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->delta, "x");
  EXPECT_FALSE(items[1]);  // an error of the opened stream is the caller's, not a reason to fall back
  EXPECT_EQ(a->calls(), 1u);
  EXPECT_EQ(b->calls(), 1u);
}

TEST(FallbackModel, EveryModelGetsTheWholeRequest) {
  auto a = ScriptedCompletionModel::create("a");
  auto b = ScriptedCompletionModel::create("b");
  a->push_error(VornexError::timeout(5));
  FallbackModel model({a, b});
  auto request = ask("q");
  request.temperature = 0.25f;
  ASSERT_TRUE(run(model.complete(request)));
  // The first model must not use up or alter the request, or the second would receive a changed
  // one. The temperature shows that settings travel along with the message.
  EXPECT_EQ(a->requests().at(0), request);
  EXPECT_EQ(b->requests().at(0), request);
}

TEST(FallbackModel, AnEmptyListFailsInsteadOfCrashing) {
  // Building the model from an empty list is allowed; the error appears with the first call.
  FallbackModel model({});
  auto outcome = run(model.complete(ask("q")));
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message().find("at least one provider must be present"), std::string::npos);
}

}  // namespace
}  // namespace vornex::middleware
