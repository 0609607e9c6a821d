/*
 * Puts a backend that fails a set number of calls behind RetryMemoryBackend and checks the number
 * of calls, the result that comes back and the total time waited. The failing backend counts calls
 * across its operations and puts that count in the error text, which shows which attempt an error
 * came from. Operations run under virtual time, so the waits can be compared exactly. The delay
 * formula is also checked on its own, including its cap and very large retry numbers.
 */
#include "memory/retry.h"

#include <gtest/gtest.h>

#include <limits>

#include "memory/inmemory.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace vornex::memory {
namespace {

using std::chrono::milliseconds;

// Fails the first `failures` calls of every operation, then answers from an in-memory backend.
class Flaky final : public MemoryBackend {
 public:
  explicit Flaky(int failures) : failures_(failures) {}
  rt::awaitable<Result<void>> put(StoredEntry e) override {
    // Recorded before the failure check, so that failed attempts are kept for comparison too.
    puts.push_back(e);
    if (fail())
      co_return std::unexpected(MemoryStoreError::backend("down " + std::to_string(calls)));
    co_return co_await inner.put(std::move(e));
  }
  rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string id) override {
    if (fail())
      co_return std::unexpected(MemoryStoreError::backend("down " + std::to_string(calls)));
    co_return co_await inner.get(std::move(id));
  }
  rt::awaitable<Result<bool>> remove(std::string id) override {
    if (fail())
      co_return std::unexpected(MemoryStoreError::backend("down " + std::to_string(calls)));
    co_return co_await inner.remove(std::move(id));
  }
  rt::awaitable<Result<std::vector<StoredEntry>>> list() override {
    if (fail())
      co_return std::unexpected(MemoryStoreError::backend("down " + std::to_string(calls)));
    co_return co_await inner.list();
  }
  rt::awaitable<Result<std::uint64_t>> len() override {
    if (fail())
      co_return std::unexpected(MemoryStoreError::backend("down " + std::to_string(calls)));
    co_return co_await inner.len();
  }
  rt::awaitable<Result<std::vector<StoredEntry>>> search_by_bands(std::vector<std::string> b,
                                                                  std::uint64_t l) override {
    if (fail())
      co_return std::unexpected(MemoryStoreError::backend("down " + std::to_string(calls)));
    co_return co_await inner.search_by_bands(std::move(b), l);
  }
  // Counts the call first, then compares: with failures_ at 2, calls 1 and 2 fail and call 3
  // passes. The count is shared by all operations.
  bool fail() { return ++calls <= failures_; }
  int failures_;
  int calls = 0;
  std::vector<StoredEntry> puts;
  InMemoryBackend inner;
};

core::RetryConfig config(std::uint32_t retries, std::uint64_t initial, std::uint64_t max) {
  core::RetryConfig c;
  c.max_retries = retries;
  c.initial_delay_ms = initial;
  c.max_delay_ms = max;
  return c;
}

// Runs one operation to its end and returns its result with the time that passed on the runtime's
// clock.
template <class T>
std::pair<T, rt::Duration> timed(rt::awaitable<T> op) {
  // Must exist before the start time is read, so that both readings come from the same clock.
  rt::VirtualTime vt;
  const auto start = rt::now();
  T out = rt::block_on(std::move(op));
  return {std::move(out), rt::now() - start};
}

TEST(RetryMemoryBackend, Delays) {
  const auto c = config(3, 1000, 5000);
  std::vector<std::uint64_t> got;
  for (std::uint32_t k = 0; k < 6; ++k) got.push_back(retry_delay_ms(c, k));
  // The delay doubles from 1000 with each retry; the fourth would be 8000 and is held at the
  // maximum of 5000.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1000, 2000, 4000, 5000, 5000, 5000}));
  const auto big = config(std::numeric_limits<std::uint32_t>::max(), 7, 30000);
  // 7 times 2 to the 63rd no longer fits in 64 bits, and a shift by 64 or more is undefined, yet
  // the result must still be the maximum.
  EXPECT_EQ(retry_delay_ms(big, 63), 30000u);
  EXPECT_EQ(retry_delay_ms(big, 64), 30000u);
  EXPECT_EQ(retry_delay_ms(big, 4000000000u), 30000u);
  // A zero initial delay stays zero however often it doubles.
  EXPECT_EQ(retry_delay_ms(config(3, 0, 5000), 10), 0u);
}

TEST(RetryMemoryBackend, AlwaysFailingReturnsTheLastError) {
  auto flaky = std::make_shared<Flaky>(1000);
  RetryMemoryBackend retry(flaky, core::RetryConfig{});
  auto [r, took] = timed(retry.len());
  ASSERT_FALSE(r);
  // The default configuration makes one call and three retries; the error is that of the fourth
  // call, not the first.
  EXPECT_EQ(r.error().message(), "backend error: down 4");
  EXPECT_EQ(flaky->calls, 4);
  EXPECT_EQ(took, milliseconds(1000 + 2000 + 4000));
}

TEST(RetryMemoryBackend, NoRetriesMeansOneCall) {
  auto flaky = std::make_shared<Flaky>(1000);
  RetryMemoryBackend retry(flaky, config(0, 1000, 30000));
  auto [r, took] = timed(retry.is_empty());
  ASSERT_FALSE(r);
  EXPECT_EQ(flaky->calls, 1);
  // No wait follows the last failed attempt.
  EXPECT_EQ(took, milliseconds(0));
}

TEST(RetryMemoryBackend, RecoversAndHandsEveryAttemptTheSameEntry) {
  auto flaky = std::make_shared<Flaky>(2);
  RetryMemoryBackend retry(flaky, config(3, 10, 1000));
  StoredEntry e;
  e.id = "a";
  e.text = "hello";
  e.bands = {"x"};
  auto [r, took] = timed(retry.put(e));
  ASSERT_TRUE(r);
  EXPECT_EQ(took, milliseconds(10 + 20));
  ASSERT_EQ(flaky->puts.size(), 3u);
  // An entry moved away by the first attempt would reach the later ones empty and fail here.
  for (const auto& p : flaky->puts) EXPECT_EQ(p, e);
  // The count stands at 3 after the put, so without this reset the next call would not fail.
  flaky->calls = 0;
  flaky->failures_ = 1;
  auto [removed, took2] = timed(retry.remove("a"));
  // True because the third put attempt stored "a" in the inner backend.
  EXPECT_TRUE(*removed);
  EXPECT_EQ(took2, milliseconds(10));
}

}  // namespace
}  // namespace vornex::memory
