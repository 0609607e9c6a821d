// The workflow handler (a caller's grip on one run), its control messages, the run result and the usage totals.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/context.h"
#include "core/events.h"
#include "core/snapshot.h"
#include "engine/usage_scope.h"
#include "engine/workflow.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"

namespace vornex::engine {

/// A subscriber's end of a run's broadcast stream; the last event of every run is "vornex::StreamEnd".
using EventStream = rt::BroadcastReceiver<std::shared_ptr<const AnyEvent>>;

/// Messages from the handler to the event loop.
namespace control {
struct Pause {};
struct Resume {};
struct Snapshot {
  rt::OneshotSender<Result<core::WorkflowSnapshot>> reply;
};
struct Abort {};
struct RespondToInput {
  std::string request_id;
  json::Value response;
};
}  // namespace control
using ControlMessage =
    std::variant<control::Pause, control::Resume, control::Snapshot, control::Abort, control::RespondToInput>;

using core::UsageAccount;
using core::UsageRecorder;
using core::UsageSnapshot;

/// What `result` returns: the stop event, the run's registry, and the totals when the run ended.
struct WorkflowResult {
  EventPtr event;
  std::shared_ptr<core::SessionRefRegistry> session_refs;
  core::TokenUsage usage_total;
  double cost_total_usd = 0.0;
};

/// The outcome a run's loop delivers: its stop event or the error that ended it.
using RunOutcome = Result<EventPtr>;

/// The caller's grip on one run. Move-only; dropping it aborts the run.
class WorkflowHandler {
 public:
  WorkflowHandler(rt::OneshotReceiver<RunOutcome> result_rx, core::StreamSender stream_tx,
                  EventStream initial_stream, rt::Sender<ControlMessage> control_tx,
                  rt::Task<void> loop_task, std::shared_ptr<core::SessionRefRegistry> session_refs,
                  std::shared_ptr<UsageAccount> usage, core::Uuid run_id = {});
  WorkflowHandler(WorkflowHandler&& other) noexcept;
  WorkflowHandler& operator=(WorkflowHandler&&) = delete;
  /// Sends `Abort`: a run whose handler goes away without `result` ends.
  ~WorkflowHandler();

  /// Waits for the run's end and returns its result; consumes the handler. The run's error is returned as is.
  /// Cancelling the wait drops the handler and so aborts the run.
  rt::awaitable<Result<WorkflowResult>> result() &&;

  /// Asks the loop for a snapshot of the run and waits for it. The handler must outlive the wait.
  rt::awaitable<Result<core::WorkflowSnapshot>> snapshot() const;

  /// Steering: each sends one control message and returns at once; `Finished` once the run has
  /// ended.
  Result<void> pause() const;
  Result<void> resume_in_place() const;
  Result<void> abort() const;
  Result<void> respond_to_input(std::string request_id, json::Value response) const;

  /// The usage and cost totals so far.
  core::TokenUsage usage_total() const;
  double cost_total_usd() const;

  /// The stream subscribed before the run's first event; handed out once.
  std::optional<EventStream> take_stream();

  /// The run's session-reference registry.
  const std::shared_ptr<core::SessionRefRegistry>& session_refs() const { return session_refs_; }

  /// The run's id, as its context's metadata holds it.
  const core::Uuid& run_id() const { return run_id_; }

 private:
  static rt::awaitable<Result<WorkflowResult>> finish(WorkflowHandler handler);
  Result<void> send(ControlMessage message) const;

  std::optional<rt::OneshotReceiver<RunOutcome>> result_rx_;
  core::StreamSender stream_tx_;
  std::optional<rt::Sender<ControlMessage>> control_tx_;
  std::shared_ptr<core::SessionRefRegistry> session_refs_;
  std::shared_ptr<UsageAccount> usage_;
  rt::Task<void> loop_task_;
  std::optional<EventStream> initial_stream_;
  core::Uuid run_id_;
};

}  // namespace vornex::engine
