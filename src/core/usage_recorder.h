// The usage totals of a run and the recorder its model calls count through. The recorder is a
// task-local value: current on every task that does the run's work (its steps, and the engine work
// their code starts), so a model call made anywhere in that work finds the run it counts in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/events.h"
#include "runtime/task_local.h"

namespace vornex::core {

/// The running usage and cost totals of one run.
struct UsageSnapshot {
  TokenUsage usage_total;
  double cost_total_usd = 0.0;
};

/// The usage and cost totals of one run, shared by its recorder and its handler.
class UsageAccount {
 public:
  /// Adds the event's seven token counts (saturating at 4294967295) and its cost when it has one.
  void add(const UsageEvent& event);
  /// A copy of the totals.
  UsageSnapshot totals() const;

 private:
  mutable std::mutex mu_;
  UsageSnapshot totals_;
};

/// The way usage enters a run: `record` counts the event before publishing it on the run's stream,
/// so the totals hold every usage event however far behind the stream's readers fall.
///
/// A model call made on a run's behalf records through a recorder of its own (`for_call`), made
/// from the run's or from that of the call it is part of. Whatever records through it marks it and
/// every recorder it was made from, so a call whose inner calls have recorded their usage knows not
/// to count its answer again.
class UsageRecorder : public std::enable_shared_from_this<UsageRecorder> {
 public:
  UsageRecorder(std::shared_ptr<UsageAccount> account, StreamSender stream,
                std::optional<std::string> run_id = std::nullopt)
      : account_(std::move(account)), stream_(std::move(stream)), run_id_(std::move(run_id)) {}

  /// Counts `event` (filling in the run's id when it has none) and publishes it.
  void record(UsageEvent event);
  /// A recorder for one model call made on this one's behalf.
  std::shared_ptr<UsageRecorder> for_call();
  /// Whether anything has been recorded through this recorder or one made from it.
  bool recorded() const { return recorded_.load(std::memory_order_acquire); }

  const std::shared_ptr<UsageAccount>& account() const { return account_; }
  const std::optional<std::string>& run_id() const { return run_id_; }

 private:
  std::shared_ptr<UsageAccount> account_;
  StreamSender stream_;
  std::optional<std::string> run_id_;
  std::shared_ptr<UsageRecorder> parent_;
  std::atomic<bool> recorded_{false};
};

namespace detail {
extern const rt::TaskLocal<std::shared_ptr<UsageRecorder>> current_usage;
}

/// Runs `body` with `recorder` current on its task (see current_usage_recorder); a null recorder
/// changes nothing.
template <typename T>
rt::awaitable<T> with_usage_recorder(std::shared_ptr<UsageRecorder> recorder,
                                     rt::awaitable<T> body) {
  if (!recorder) co_return co_await std::move(body);
  co_return co_await detail::current_usage.scope(std::move(recorder), std::move(body));
}

/// The usage recorder current on the calling task (a step's: its run's; a model call's: that
/// call's), or null.
std::shared_ptr<UsageRecorder> current_usage_recorder();

/// Records `event` through the recorder current on the calling task (see UsageRecorder::record);
/// false outside a run.
bool record_usage(const UsageEvent& event);

}  // namespace vornex::core
