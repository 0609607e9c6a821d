// The batch runner: the permit bound, the order of results, and permits given back by failures.
#include "middleware/batch.h"

#include <set>

#include "test_util.h"

namespace vornex::middleware {
namespace {

using namespace testing;

std::vector<CompletionRequest> requests(int n) {
  std::vector<CompletionRequest> out;
  for (int i = 0; i < n; ++i) out.push_back(ask("r" + std::to_string(i)));
  return out;
}

TEST(Batch, ConcurrencyTwoOverFiveRequests) {
  rt::VirtualTime vt;
  auto model = ScriptedCompletionModel::create("m");
  model->set_echo_delay(std::chrono::milliseconds(10));
  const auto start = rt::now();
  auto results = run(complete_batch(model, requests(5), 2));
  EXPECT_EQ(model->max_in_flight(), 2u);
  std::vector<std::string> texts;
  for (const auto& r : results) texts.push_back(text_of(r));
  EXPECT_EQ(texts, (std::vector<std::string>{"m: r0", "m: r1", "m: r2", "m: r3", "m: r4"}));
  EXPECT_EQ(rt::now() - start, std::chrono::milliseconds(30));  // three rounds of two
}

TEST(Batch, AFailingRequestGivesItsPermitBack) {
  // One permit: the batch finishes only if each failure gave its permit back. Which request meets a
  // scripted failure depends on the order the runners queued in, so the check is on the set of
  // outcomes.
  auto model = ScriptedCompletionModel::create("m");
  model->push_error(VornexError::timeout(1));
  model->push_error(VornexError::auth("k"));
  auto results = run(complete_batch(model, requests(4), 1));
  ASSERT_EQ(results.size(), 4u);
  std::multiset<std::string> errors;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i])
      EXPECT_EQ(text_of(results[i]), "m: r" + std::to_string(i));
    else
      errors.insert(text_of(results[i]));
  }
  EXPECT_EQ(errors, (std::multiset<std::string>{"error: authentication failed: k",
                                                "error: timed out after 1ms"}));
  EXPECT_EQ(model->max_in_flight(), 1u);
  EXPECT_EQ(model->calls(), 4u);
}

TEST(Batch, ConcurrencyZeroStartsEverythingAtOnce) {
  rt::VirtualTime vt;
  auto model = ScriptedCompletionModel::create("m");
  model->set_echo_delay(std::chrono::milliseconds(10));
  auto results = run(complete_batch(model, requests(6), 0));
  EXPECT_EQ(results.size(), 6u);
  EXPECT_EQ(model->max_in_flight(), 6u);
}

TEST(Batch, ARunnerWaitsInLineForItsPermit) {
  rt::VirtualTime vt;
  auto model = ScriptedCompletionModel::create("m");
  model->set_echo_delay(std::chrono::milliseconds(10));
  auto permits = std::make_shared<rt::Semaphore>(1);
  auto outcome = run([](auto model, auto permits) -> rt::awaitable<std::size_t> {
    auto held = co_await permits->acquire();
    // The runner cannot start while the permit is held elsewhere; giving up on it leaves the queue.
    auto r = co_await rt::timeout(std::chrono::milliseconds(100), run_batch_request(ask("q"), model, permits));
    EXPECT_FALSE(r);
    const std::size_t waiting = permits->waiting();
    held.release();
    auto ok = co_await run_batch_request(ask("q"), model, permits);
    EXPECT_TRUE(ok);
    co_return waiting + permits->available() * 10;
  }(model, permits));
  EXPECT_EQ(outcome, 10u);  // nobody left waiting, and the permit is back
  EXPECT_EQ(model->calls(), 1u);
}

}  // namespace
}  // namespace vornex::middleware
