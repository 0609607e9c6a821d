// The workflow handler: steering messages, the run result and the usage account.
#include "engine/handler.h"

#include "engine/internal/run.h"

namespace vornex::engine {

WorkflowHandler::WorkflowHandler(rt::OneshotReceiver<RunOutcome> result_rx,
                                 core::StreamSender stream_tx, EventStream initial_stream,
                                 rt::Sender<ControlMessage> control_tx, rt::Task<void> loop_task,
                                 std::shared_ptr<core::SessionRefRegistry> session_refs,
                                 std::shared_ptr<UsageAccount> usage, core::Uuid run_id)
    : result_rx_(std::move(result_rx)),
      stream_tx_(std::move(stream_tx)),
      control_tx_(std::move(control_tx)),
      session_refs_(std::move(session_refs)),
      usage_(std::move(usage)),
      loop_task_(std::move(loop_task)),
      initial_stream_(std::move(initial_stream)),
      run_id_(run_id) {}

WorkflowHandler::WorkflowHandler(WorkflowHandler&& o) noexcept
    : result_rx_(std::exchange(o.result_rx_, std::nullopt)),
      stream_tx_(std::move(o.stream_tx_)),
      control_tx_(std::exchange(o.control_tx_, std::nullopt)),
      session_refs_(std::move(o.session_refs_)),
      usage_(std::move(o.usage_)),
      loop_task_(std::move(o.loop_task_)),
      initial_stream_(std::exchange(o.initial_stream_, std::nullopt)),
      run_id_(o.run_id_) {}

WorkflowHandler::~WorkflowHandler() {
  // A closed channel means the run has ended already; nothing to abort.
  if (control_tx_) (void)control_tx_->send(control::Abort{});
}

Result<void> WorkflowHandler::send(ControlMessage message) const {
  // The loop has ended: it takes no more steering.
  if (!control_tx_ || !control_tx_->send(std::move(message)))
    return std::unexpected(WorkflowError::Finished{});
  return {};
}

Result<void> WorkflowHandler::pause() const { return send(control::Pause{}); }
Result<void> WorkflowHandler::resume_in_place() const { return send(control::Resume{}); }
Result<void> WorkflowHandler::abort() const { return send(control::Abort{}); }
Result<void> WorkflowHandler::respond_to_input(std::string request_id, json::Value response) const {
  return send(control::RespondToInput{std::move(request_id), std::move(response)});
}

rt::awaitable<Result<core::WorkflowSnapshot>> WorkflowHandler::snapshot() const {
  auto [tx, rx] = rt::oneshot<Result<core::WorkflowSnapshot>>();
  if (auto sent = send(control::Snapshot{std::move(tx)}); !sent) co_return std::unexpected(std::move(sent.error()));
  auto reply = co_await rx.recv();
  if (!reply)
    co_return std::unexpected(WorkflowError::Finished{});  // the loop ended before it replied
  co_return std::move(*reply);
}

core::TokenUsage WorkflowHandler::usage_total() const { return usage_->totals().usage_total; }
double WorkflowHandler::cost_total_usd() const { return usage_->totals().cost_total_usd; }

std::optional<EventStream> WorkflowHandler::take_stream() { return std::exchange(initial_stream_, std::nullopt); }

rt::awaitable<Result<WorkflowResult>> WorkflowHandler::result() && { return finish(std::move(*this)); }

rt::awaitable<Result<WorkflowResult>> WorkflowHandler::finish(WorkflowHandler h) {
  if (!h.result_rx_)
    co_return std::unexpected(WorkflowError::Other{core::BoxedError("result() called after result was already consumed")});
  auto rx = std::move(*h.result_rx_);
  h.result_rx_.reset();
  // Nobody can take the initial stream from a handler whose result is awaited: without this receiver, what the
  // run publishes from now on is dropped at once instead of kept in the stream for a reader that never comes.
  h.initial_stream_.reset();
  auto outcome = co_await rx.recv();
  if (!outcome) co_return std::unexpected(WorkflowError::ChannelClosed{});
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  if (h.loop_task_.valid()) (void)co_await h.loop_task_.join();  // a failure after the stop event is ignored
  // Usage is counted when it is recorded, so the totals are complete once the loop has ended: no wait for a
  // stream reader is needed.
  h.stream_tx_ = rt::broadcast<std::shared_ptr<const AnyEvent>>(1);
  const UsageSnapshot totals = h.usage_->totals();
  co_return WorkflowResult{std::move(**outcome), h.session_refs_, totals.usage_total, totals.cost_total_usd};
}

}  // namespace vornex::engine
