// Batch completion: the limit, input order, failures recorded per entry, and the totals.
#include "agent/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <string>

#include "llm/scripted_model.h"

namespace vornex::agent {
namespace {

using namespace std::chrono_literals;
using llm::CompletionRequest;
using llm::CompletionResponse;
using llm::TokenUsage;

/// Answers each request by its text: "fail" fails, a scripted entry sets the delay, usage and cost.
class KeyedModel final : public llm::CompletionModel {
 public:
  // The default value means an immediate success with neither usage nor cost, which is what a text
  // without a script gets.
  struct Answer {
    rt::Duration delay{};
    std::optional<TokenUsage> usage;
    std::optional<double> cost;
  };
  // Fill this before the run starts; do_complete reads it without a lock.
  std::map<std::string, Answer> answers;

  std::string model_id() const override { return "keyed"; }
  rt::awaitable<llm::Result<CompletionResponse>> do_complete(CompletionRequest request) override {
    // Dereferenced unchecked, so each request needs a last message with text, as asks() builds it.
    const std::string text = *llm::message_content_text(request.messages.back().content);
    const Answer answer = answers.contains(text) ? answers.at(text) : Answer{};
    const std::size_t now = ++in_flight_;
    std::size_t seen = max_in_flight_.load();
    // Raises the recorded peak to now. A failed exchange reloads seen, so the loop ends once the
    // exchange succeeds or another call has recorded a peak at least as high.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    // The call stays counted while it sleeps, which is what makes overlapping calls visible in the
    // peak.
    if (answer.delay > rt::Duration{}) co_await rt::sleep_for(answer.delay);
    // Comes before the failure branch so that failed calls leave the count too.
    --in_flight_;
    if (text.starts_with("fail"))
      co_return std::unexpected(llm::VornexError::auth("no key for " + text));
    CompletionResponse r;
    r.model = "keyed";
    r.content = text;
    r.usage = answer.usage;
    r.cost = answer.cost;
    co_return r;
  }
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(CompletionRequest) override {
    co_return std::unexpected(llm::VornexError::validation("no streams"));
  }
  std::size_t max_in_flight() const { return max_in_flight_; }

 private:
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> max_in_flight_{0};
};

// The text is both the key into the model's script and the content echoed back, so a result can be
// matched to its input.
std::vector<CompletionRequest> asks(const std::vector<std::string>& texts) {
  std::vector<CompletionRequest> out;
  for (const auto& t : texts)
    out.push_back(CompletionRequest({llm::ChatMessage{llm::Role::User, t}}));
  return out;
}

TokenUsage prompt(std::uint32_t n) {
  TokenUsage u;
  u.prompt_tokens = n;
  u.total_tokens = n;
  return u;
}

TEST(BatchRun, EmptyBatch) {
  BatchResult r = rt::block_on(run_batch_requests(std::make_shared<KeyedModel>(), {}, 0));
  EXPECT_TRUE(r.results.empty());
  EXPECT_FALSE(r.total_usage);
  EXPECT_FALSE(r.total_cost);
}

TEST(BatchRun, FailuresStayInTheirEntriesAndTotalsSkipThem) {
  auto model = std::make_shared<KeyedModel>();
  model->answers["a"] = {{}, prompt(10), 0.5};
  // Usage and cost are scripted here but never returned, because the model fails before it builds
  // a response. Adding them by mistake would push the totals far from 10 + 20 = 30 and 0.5 + 0.25
  // = 0.75.
  model->answers["fail-b"] = {{}, prompt(1000), 9.0};
  model->answers["c"] = {{}, prompt(20), 0.25};
  // A success without usage or cost: it counts among the three successes and must not clear the
  // totals of the others.
  model->answers["d"] = {{}, std::nullopt, std::nullopt};
  BatchResult r = rt::block_on(run_batch_requests(model, asks({"a", "fail-b", "c", "d"}), 0));
  ASSERT_EQ(r.results.size(), 4u);
  EXPECT_EQ(r.results[0]->content, "a");
  // Stops the test before error() is read from an entry that holds a response.
  ASSERT_FALSE(r.results[1]);
  EXPECT_NE(r.results[1].error().message().find("no key for fail-b"), std::string::npos);
  EXPECT_EQ(r.results[2]->content, "c");
  EXPECT_EQ(r.success_count(), 3u);
  EXPECT_EQ(r.failure_count(), 1u);
  ASSERT_TRUE(r.total_usage);
  EXPECT_EQ(r.total_usage->prompt_tokens, 30u);
  // Exact comparison works because 0.5, 0.25 and their sum have exact binary forms.
  EXPECT_EQ(r.total_cost, 0.75);
}

TEST(BatchRun, NoUsageOrCostAnywhereLeavesTotalsAbsent) {
  auto model = std::make_shared<KeyedModel>();
  // One failure among the successes, under a limit smaller than the batch, so absent totals are
  // also checked when calls have to wait.
  BatchResult r = rt::block_on(run_batch_requests(model, asks({"x", "fail", "y"}), 2));
  EXPECT_EQ(r.success_count(), 2u);
  EXPECT_FALSE(r.total_usage);
  EXPECT_FALSE(r.total_cost);
}

TEST(BatchRun, UsageTotalsSaturate) {
  auto model = std::make_shared<KeyedModel>();
  // The sum is max - 1 + 5, which would wrap to 3 in 32 bits; the total must stay at max instead.
  model->answers["a"] = {{}, prompt(std::numeric_limits<std::uint32_t>::max() - 1), std::nullopt};
  model->answers["b"] = {{}, prompt(5), std::nullopt};
  BatchResult r = rt::block_on(run_batch_requests(model, asks({"a", "b"}), 0));
  ASSERT_TRUE(r.total_usage);
  EXPECT_EQ(r.total_usage->prompt_tokens, std::numeric_limits<std::uint32_t>::max());
}

TEST(BatchRun, LimitBoundsCallsAndOrderIsInputOrder) {
  struct Case {
    std::uint64_t limit;
    std::size_t expected_max;
  };
  // Limit 0 lets all six calls run together, as does a limit equal to the batch size. The largest
  // 64-bit value checks that a limit far beyond the batch still peaks at 6.
  for (const Case c : {Case{2, 2}, Case{1, 1}, Case{0, 6}, Case{6, 6},
                       Case{std::numeric_limits<std::uint64_t>::max(), 6}}) {
    rt::VirtualTime vt;
    auto model = std::make_shared<KeyedModel>();
    std::vector<std::string> texts;
    for (int i = 0; i < 6; ++i) {
      texts.push_back("r" + std::to_string(i));
      // Delays fall from 60 ms for r0 to 10 ms for r5, so with all calls running together the last
      // request finishes first. Results stored in order of completion would then fail the content
      // check below.
      model->answers[texts.back()] = {std::chrono::milliseconds(60 - 10 * i), std::nullopt,
                                      std::nullopt};
    }
    BatchResult r = rt::block_on(run_batch_requests(model, asks(texts), c.limit));
    EXPECT_EQ(model->max_in_flight(), c.expected_max) << c.limit;
    ASSERT_EQ(r.results.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(r.results[i]->content, texts[i]) << c.limit;
  }
}

}  // namespace
}  // namespace vornex::agent
