// The retry policy and the retry loop the decorators share.
#include "middleware/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <string_view>

#include "core/backoff.h"
#include "runtime/log.h"

namespace vornex::middleware {

namespace {

// The decorators for completions, stream openings and embeddings all pass their inner call to one
// retry loop. After a retryable failure the loop asks for a delay, built from the server's hint or
// the back-off plus optional jitter, logs it, sleeps and calls again. Delays are computed in whole
// milliseconds with saturating steps, so extreme settings give a very long wait instead of a
// wrapped one.
constexpr std::string_view kTarget = "vornex_llm::retry";

/// A per-thread generator seeded from the operating system: no lock, and no seed two processes share.
std::uint64_t draw() {
  // The device yields 32 bits a call, so two draws are joined into one 64-bit seed, once per
  // thread.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }()};
  return engine();
}

std::uint64_t whole_millis(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A negative count would turn into a huge unsigned number in the cast, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

/// The record written before a retry; assembled only when someone reads it.
void warn_retry(std::string_view what, std::uint32_t attempt, const RetryConfig& config, rt::Duration delay,
                const llm::VornexError& error) {
  if (!log::enabled(log::Level::Warn, kTarget)) return;
  const std::uint64_t delay_ms = whole_millis(delay);
  // Counts from 1 for the reader; widening first keeps the largest 32-bit attempt from wrapping to
  // 0.
  const std::string shown_attempt = std::to_string(std::uint64_t{attempt} + 1);
  log::event(log::Level::Warn, kTarget,
             fmt::format("{}retrying after {}ms, attempt {}/{}", what, delay_ms, shown_attempt,
                         config.max_retries),
             {{"attempt", shown_attempt},
              {"max_retries", std::to_string(config.max_retries)},
              {"delay_ms", std::to_string(delay_ms)},
              {"error", error.message()}});
}

/// Runs `call()` until it succeeds, fails for good, or the attempts are used up; the last error is returned as
/// it is. `what` prefixes the record's message.
template <typename T, typename Call>
rt::awaitable<llm::Result<T>> retry_loop(const RetryConfig& config, std::string_view what, Call call) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    llm::Result<T> outcome = co_await call();
    if (outcome) co_return outcome;
    const llm::VornexError& error = outcome.error();
    // `max_retries` excludes the first call: with 3, attempts 0 to 2 may be followed by a wait and
    // attempt 3 returns its error, four calls in all.
    if (!is_retryable(error) || attempt >= config.max_retries) co_return outcome;
    const rt::Duration delay = retry_delay(config, attempt, retry_after_of(error));
    warn_retry(what, attempt, config, delay, error);
    co_await sleep(delay);
  }
}

}  // namespace

RetryConfig RetryStack::resolve(const std::optional<RetryConfig>& call) const {
  if (call) return *call;
  for (const auto* scope : {&step, &workflow, &pipeline, &provider})
    if (*scope) return **scope;
  return RetryConfig{};
}

rt::Duration apply_jitter_percent(rt::Duration delay, std::uint32_t percent) {
  const std::uint64_t ms = whole_millis(delay);
  // The product is formed in 128 bits so it cannot overflow; 1010 ms at 25 percent gives 252
  // extra, the fraction being dropped.
  const std::uint64_t extra = static_cast<std::uint64_t>(static_cast<unsigned __int128>(ms) * percent / 100);
  const rt::Duration added = core::saturating_millis(extra);
  // Compares against the room left before adding, because the sum itself could overflow.
  return delay > rt::Duration::max() - added ? rt::Duration::max() : delay + added;
}

rt::Duration apply_jitter(rt::Duration delay) { return apply_jitter_percent(delay, static_cast<std::uint32_t>(draw() % 26)); }

rt::Duration retry_delay(const RetryConfig& config, std::uint32_t attempt, std::optional<std::uint64_t> retry_after_ms) {
  // The cap applies before jitter, so the final wait can exceed it: a server delay of 60000 under
  // a cap of 10000 becomes 10000, then up to 12500.
  const std::uint64_t ms = config.honor_retry_after && retry_after_ms
                               ? std::min(*retry_after_ms, config.max_delay_ms)
                               : core::capped_backoff_ms(config, attempt);
  const rt::Duration d = core::saturating_millis(ms);
  return config.jitter ? apply_jitter(d) : d;
}

rt::awaitable<llm::Result<llm::CompletionResponse>> RetryCompletionModel::do_complete(
    llm::CompletionRequest request) {
  // The lambda passes `request` as an lvalue, so it stays intact for later attempts; the reference
  // holds because this coroutine's frame outlives the awaited loop.
  co_return co_await retry_loop<llm::CompletionResponse>(
      config_, "", [&]() { return inner_->complete(request); });
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> RetryCompletionModel::do_stream(
    llm::CompletionRequest request) {
  co_return co_await retry_loop<llm::ChunkStreamPtr>(config_, "stream: ",
                                                     [&]() { return inner_->stream(request); });
}

rt::awaitable<llm::Result<llm::EmbeddingResponse>> RetryEmbeddingModel::do_embed(
    const std::vector<std::string>& texts) {
  co_return co_await retry_loop<llm::EmbeddingResponse>(config_, "embed ",
                                                        [&]() { return inner_->embed(texts); });
}

}  // namespace vornex::middleware
