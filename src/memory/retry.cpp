// Retrying memory backend.
#include "memory/retry.h"

#include <limits>

#include "runtime/log.h"
#include "runtime/time.h"

namespace vornex::memory {

namespace {
constexpr std::string_view kTarget = "vornex_memory::retry";
}

// With an initial delay of 100 and a maximum of 5000, attempt 0 gives 100, attempt 3 gives 800,
// and attempt 6 gives 6400, which is cut to 5000.
std::uint64_t retry_delay_ms(const core::RetryConfig& config, std::uint32_t attempt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Shifting a 64-bit value by 64 or more is undefined, so large attempts saturate instead. An
  // initial delay of 0 still yields 0.
  const std::uint64_t power = attempt >= 64 ? kMax : (std::uint64_t{1} << attempt);
  std::uint64_t product;
  if (__builtin_mul_overflow(config.initial_delay_ms, power, &product)) product = kMax;
  return std::min(product, config.max_delay_ms);
}

// `call` must produce a fresh awaitable each time, since one can be awaited only once. It is held
// by value in the coroutine, so its captures survive the pauses. Every kind of error is retried.
template <class T, class Call>
rt::awaitable<Result<T>> RetryMemoryBackend::retrying(std::string_view op, Call call) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    Result<T> r = co_await call();
    // max_retries excludes the first call: 3 allows up to four calls, 0 just one. The caller gets
    // the last attempt's error unchanged.
    if (r || attempt >= config_.max_retries) co_return r;
    const std::uint64_t delay = retry_delay_ms(config_, attempt);
    VX_EVENT(Warn, kTarget,
             fmt::format("memory backend {}: retrying after {}ms, attempt {}/{}", op, delay,
                         attempt + 1, config_.max_retries),
             {{"attempt", std::to_string(attempt + 1)},
              {"max_retries", std::to_string(config_.max_retries)},
              {"delay_ms", std::to_string(delay)},
              {"error", r.error().message()}});
    // The clamp leaves room for converting milliseconds to nanoseconds, a factor of 1000000,
    // within a signed 64-bit count. A zero delay retries without sleeping.
    if (delay > 0)
      co_await rt::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(delay, std::numeric_limits<std::int64_t>::max() / 1000000))));
  }
}

// The captured entry is passed as a copy on each call, not moved, so that a further attempt still
// has it; the other operations treat their arguments likewise.
rt::awaitable<Result<void>> RetryMemoryBackend::put(StoredEntry entry) {
  return retrying<void>("put", [this, entry = std::move(entry)] { return inner_->put(entry); });
}
rt::awaitable<Result<std::optional<StoredEntry>>> RetryMemoryBackend::get(std::string id) {
  return retrying<std::optional<StoredEntry>>(
      "get", [this, id = std::move(id)] { return inner_->get(id); });
}
rt::awaitable<Result<bool>> RetryMemoryBackend::remove(std::string id) {
  return retrying<bool>("delete", [this, id = std::move(id)] { return inner_->remove(id); });
}
rt::awaitable<Result<std::vector<StoredEntry>>> RetryMemoryBackend::list() {
  return retrying<std::vector<StoredEntry>>("list", [this] { return inner_->list(); });
}
rt::awaitable<Result<std::uint64_t>> RetryMemoryBackend::len() {
  return retrying<std::uint64_t>("len", [this] { return inner_->len(); });
}
rt::awaitable<Result<std::vector<StoredEntry>>> RetryMemoryBackend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  return retrying<std::vector<StoredEntry>>(
      "search_by_bands",
      [this, bands = std::move(bands), limit] { return inner_->search_by_bands(bands, limit); });
}

// Forwards to the inner backend's own scan_best, and a retry repeats the whole scan.
rt::awaitable<Result<std::vector<ScoredEntry>>> RetryMemoryBackend::scan_best(ScanQuery query,
                                                                              std::uint64_t limit) {
  // Retried as the listing it stands for.
  return retrying<std::vector<ScoredEntry>>(
      "list", [this, query = std::move(query), limit] { return inner_->scan_best(query, limit); });
}

}  // namespace vornex::memory
