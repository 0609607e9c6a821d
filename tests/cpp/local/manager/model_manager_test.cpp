// The model manager: budget, least-recently-used eviction, shared loads and unloads, overlapping
// loads that never exceed the budget together, and the error texts.
#include "local/manager/model_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "runtime/rt.h"

namespace vornex::local {
namespace {

using namespace std::chrono_literals;

// Blocks the plain test thread on the shared runtime until the operation ends. The 20 second limit
// turns a deadlock in the manager into an exception, which fails the one test instead of hanging
// the whole run.
template <typename T>
T run(rt::awaitable<T> op) {
  auto out = rt::shared_runtime().block_on(rt::timeout(20s, std::move(op)));
  if (!out) throw std::runtime_error("the operation did not finish within the test's limit");
  return std::move(*out);
}

/// What every fake model of a test shares: the bytes really resident, and the most ever resident.
struct Ledger {
  // Guards the three fields below while models load and unload. The tests read them without it,
  // once the operations they started have finished.
  std::mutex mu;
  std::uint64_t resident = 0;
  std::uint64_t peak = 0;
  std::vector<std::string> events;
};

// Charges its bytes to the shared ledger when it loads and returns them when it unloads, so a test
// can compare what the manager reports with what was really resident.
class FakeModel : public LocalModel {
 public:
  FakeModel(std::string name, std::uint64_t bytes, std::shared_ptr<Ledger> ledger)
      : name_(std::move(name)), bytes_(bytes), ledger_(std::move(ledger)) {}

  rt::awaitable<llm::Result<void>> load() override {
    // Counted before the delay and the failure check, so a refused load counts too. A count of 0
    // therefore proves that the manager never reached the model.
    ++loads;
    // The wait comes before the lock is taken, so the mutex is never held across a suspension.
    if (load_delay.count() > 0) co_await rt::sleep_for(load_delay);
    if (fail_load) co_return std::unexpected(llm::VornexError::provider("fake", "load failed"));
    std::lock_guard lock(ledger_->mu);
    // A second load of a loaded model charges nothing more, though it is still written to the
    // events.
    if (!loaded_) {
      loaded_ = true;
      ledger_->resident += bytes_;
      ledger_->peak = std::max(ledger_->peak, ledger_->resident);
    }
    ledger_->events.push_back("load " + name_);
    co_return llm::Result<void>();
  }
  rt::awaitable<llm::Result<void>> unload() override {
    ++unloads;
    // A failed unload returns before the ledger changes: the model stays loaded and its bytes stay
    // resident, which is what the manager must go on reporting.
    if (fail_unload) co_return std::unexpected(llm::VornexError::provider("fake", "unload failed"));
    std::lock_guard lock(ledger_->mu);
    if (loaded_) {
      loaded_ = false;
      ledger_->resident -= bytes_;
    }
    ledger_->events.push_back("unload " + name_);
    co_return llm::Result<void>();
  }
  rt::awaitable<bool> is_loaded() override { co_return loaded_; }

  std::atomic<int> loads{0};
  std::atomic<int> unloads{0};
  bool fail_load = false;
  bool fail_unload = false;
  std::chrono::milliseconds load_delay{0};

 private:
  std::string name_;
  std::uint64_t bytes_;
  std::shared_ptr<Ledger> ledger_;
  bool loaded_ = false;
};

struct Fixture {
  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
  std::shared_ptr<ModelManager> manager;
  explicit Fixture(std::uint64_t budget) : manager(ModelManager::create(budget)) {}
  std::shared_ptr<FakeModel> add(const std::string& id, std::uint64_t bytes) {
    auto model = std::make_shared<FakeModel>(id, bytes, ledger);
    // Waits for the registration to finish, so the id can be loaded as soon as this returns.
    // Adding an id a second time registers a new model over the old one, as the re-registration
    // test needs.
    rt::shared_runtime().block_on(manager->register_model(id, model, bytes));
    return model;
  }
  llm::Result<void> load(const std::string& id) { return run(manager->load(id)); }
  std::vector<std::string> loaded() const {
    std::vector<std::string> out;
    for (const auto& s : manager->status())
      if (s.loaded) out.push_back(s.id);
    // Sorted so that the comparisons do not depend on the order in which status() lists the
    // models.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ModelManager, EvictsLeastRecentlyUsedUntilTheModelFits) {
  Fixture f(10);
  f.add("A", 3);
  f.add("B", 3);
  f.add("C", 3);
  f.add("D", 5);
  for (const char* id : {"A", "B", "C"}) ASSERT_TRUE(f.load(id).has_value());
  EXPECT_EQ(f.manager->used_bytes(), 9u);
  // A, B and C hold 9 of 10 bytes and D needs 5. Without A, 6 + 5 = 11 is still too much; without
  // B as well, 3 + 5 = 8 fits. So two models go, C stays and 2 bytes are left.
  ASSERT_TRUE(f.load("D").has_value());
  EXPECT_EQ(f.loaded(), (std::vector<std::string>{"C", "D"}));
  EXPECT_EQ(f.manager->used_bytes(), 8u);
  EXPECT_EQ(f.manager->available_bytes(), 2u);
  // The peak shows the order of steps: had D been loaded before the evictions, it would have
  // reached 9 + 5 = 14.
  EXPECT_LE(f.ledger->peak, 10u);
}

TEST(ModelManager, ALoadOfALoadedModelRenewsItsUse) {
  Fixture f(10);
  auto a = f.add("A", 4);
  f.add("B", 4);
  f.add("C", 4);
  ASSERT_TRUE(f.load("A").has_value());
  ASSERT_TRUE(f.load("B").has_value());
  ASSERT_TRUE(run(f.manager->ensure_loaded("A")).has_value());  // a touch: A is now the newest
  EXPECT_EQ(a->loads, 1);
  // A and B hold 8 bytes, and 4 more would make 12, so one must go. In order of loading that would
  // be A; after the touch it is B.
  ASSERT_TRUE(f.load("C").has_value());
  EXPECT_EQ(f.loaded(), (std::vector<std::string>{"A", "C"}));
}

TEST(ModelManager, BudgetEdgesAndErrorTexts) {
  // A budget of 0 is a real limit and does not mean unlimited: a model of 0 bytes fits, one of 1
  // byte is refused.
  Fixture zero(0);
  zero.add("free", 0);
  zero.add("one", 1);
  EXPECT_TRUE(zero.load("free").has_value());
  auto refused = zero.load("one");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid input: model 'one' requires 1 bytes but total budget is only 0 bytes");
  auto unknown = zero.load("nope");
  EXPECT_EQ(unknown.error().message(), "invalid input: model 'nope' is not registered");
  EXPECT_EQ(run(zero.manager->unload("nope")).error().message(),
            "invalid input: model 'nope' is not registered");
  EXPECT_FALSE(zero.manager->is_loaded("nope"));

  Fixture exact(10);
  exact.add("a", 10);
  EXPECT_TRUE(exact.load("a").has_value());  // equal to the budget is accepted
  EXPECT_EQ(exact.manager->available_bytes(), 0u);

  Fixture unlimited(kUnlimitedBudget);
  unlimited.add("big", 1ull << 40);
  EXPECT_TRUE(unlimited.load("big").has_value());
  EXPECT_EQ(unlimited.manager->available_bytes(), kUnlimitedBudget - (1ull << 40));
}

TEST(ModelManager, BudgetFromGigabytes) {
  // A gigabyte here is 2^30 bytes: 24 * 1073741824 = 25769803776.
  EXPECT_EQ(budget_from_gb(24), 25769803776u);
  EXPECT_EQ(budget_from_gb(0.5), 536870912u);
  EXPECT_EQ(budget_from_gb(1.5), 1610612736u);
  // Values with no sensible size become a budget of 0, while those too large for 64 bits stop at
  // the unlimited budget. Converting such a double to an integer directly would be undefined
  // behaviour in C++.
  EXPECT_EQ(budget_from_gb(-1), 0u);
  EXPECT_EQ(budget_from_gb(std::nan("")), 0u);
  EXPECT_EQ(budget_from_gb(std::numeric_limits<double>::infinity()), kUnlimitedBudget);
  EXPECT_EQ(budget_from_gb(1e30), kUnlimitedBudget);
}

TEST(ModelManager, ConcurrentLoadsOfOneIdCallTheModelOnce) {
  Fixture f(100);
  auto a = f.add("A", 10);
  // Keeps the first load under way long enough for the other two calls to arrive while it runs.
  a->load_delay = 100ms;
  auto three = [&]() -> rt::awaitable<int> {
    auto t1 = rt::spawn(f.manager->load("A"));
    auto t2 = rt::spawn(f.manager->load("A"));
    auto t3 = rt::spawn(f.manager->ensure_loaded("A"));
    int ok = 0;
    for (auto* t : {&t1, &t2, &t3}) {
      auto r = co_await t->join();
      // Two layers must hold: the task was joined, and the load inside it succeeded.
      ok += r && *r ? 1 : 0;
    }
    co_return ok;
  };
  EXPECT_EQ(run(three()), 3);
  EXPECT_EQ(a->loads, 1);
  EXPECT_TRUE(f.manager->is_loaded("A"));
}

TEST(ModelManager, OverlappingLoadsNeverExceedTheBudgetTogether) {
  Fixture f(10);
  auto a = f.add("A", 6);
  auto b = f.add("B", 6);
  a->load_delay = 100ms;
  b->load_delay = 100ms;
  auto both = [&]() -> rt::awaitable<int> {
    auto ta = rt::spawn(f.manager->load("A"));
    auto tb = rt::spawn(f.manager->load("B"));
    auto ra = co_await ta.join();
    auto rb = co_await tb.join();
    co_return (*ra ? 1 : 0) + (*rb ? 1 : 0);
  };
  // The two need 12 bytes together, so both can succeed only if one load waits for the other and
  // then evicts its model. Which one stays is left open; the test asks only that one is left, with
  // its 6 bytes.
  EXPECT_EQ(run(both()), 2);
  EXPECT_EQ(f.loaded().size(), 1u);
  EXPECT_LE(f.ledger->peak, 10u);
  EXPECT_EQ(f.manager->used_bytes(), 6u);
}

TEST(ModelManager, UnloadCallsTheModelOnlyWhenLoaded) {
  Fixture f(10);
  auto a = f.add("A", 1);
  // Unloading a registered model that is not loaded succeeds without a call to it, unlike an
  // unknown id, which is an error.
  ASSERT_TRUE(run(f.manager->unload("A")).has_value());
  EXPECT_EQ(a->unloads, 0);
  ASSERT_TRUE(f.load("A").has_value());
  ASSERT_TRUE(run(f.manager->unload("A")).has_value());
  EXPECT_EQ(a->unloads, 1);
  EXPECT_FALSE(f.manager->is_loaded("A"));
  EXPECT_EQ(f.manager->used_bytes(), 0u);
}

TEST(ModelManager, ReRegisteringALoadedIdUnloadsTheOldModel) {
  Fixture f(10);
  auto old_model = f.add("A", 4);
  ASSERT_TRUE(f.load("A").has_value());
  // The old model must give back its 4 bytes before it is replaced, or nobody could unload it
  // later. The new one starts unloaded and is first called by the load below.
  auto new_model = f.add("A", 7);
  EXPECT_EQ(old_model->unloads, 1);
  EXPECT_EQ(f.ledger->resident, 0u);
  EXPECT_FALSE(f.manager->is_loaded("A"));
  EXPECT_EQ(f.manager->used_bytes(), 0u);
  ASSERT_TRUE(f.load("A").has_value());
  EXPECT_EQ(new_model->loads, 1);
  ASSERT_EQ(f.manager->status().size(), 1u);
  EXPECT_EQ(f.manager->status()[0].vram_estimate, 7u);
}

TEST(ModelManager, FailuresOfModelsPassThroughAndLeaveStateConsistent) {
  Fixture f(10);
  auto a = f.add("A", 6);
  auto b = f.add("B", 6);
  ASSERT_TRUE(f.load("A").has_value());
  a->fail_unload = true;
  // B needs the room that A holds, and A refuses to go. The error of A's unload becomes the result
  // of B's load, B is never called, and A still counts as loaded.
  auto evict_failed = f.load("B");
  ASSERT_FALSE(evict_failed.has_value());
  EXPECT_EQ(evict_failed.error().message(), "fake error: unload failed");
  EXPECT_EQ(f.loaded(), std::vector<std::string>{"A"});
  EXPECT_EQ(b->loads, 0);

  a->fail_unload = false;
  b->fail_load = true;
  // Now A's eviction succeeds and B's own load fails. The eviction is not undone, and the bytes
  // meant for B are not left counted as used.
  auto load_failed = f.load("B");
  ASSERT_FALSE(load_failed.has_value());
  EXPECT_EQ(load_failed.error().message(), "fake error: load failed");
  EXPECT_TRUE(f.loaded().empty());  // A stays evicted, B did not load
  EXPECT_EQ(f.manager->used_bytes(), 0u);
}

}  // namespace
}  // namespace vornex::local
