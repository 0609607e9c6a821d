// The pipeline handler: control messages, the outcome, progress and event subscriptions.
#include <algorithm>

#include "pipeline/pipeline.h"

namespace vornex::pipeline {

// Steers one run from the caller's side: control messages go out through a queue, the outcome and
// the pause snapshot come back through two oneshot receivers, and progress is read from a counter
// shared with the run task. Waiting for the outcome or pausing uses the handler up. The destructor
// sends an abort unless the handler was moved from, so dropping a pending `result` or `pause` ends
// the run as well.
float progress_percent(std::uint32_t current, std::uint32_t total) {
  // 0 of 0 would divide to NaN.
  if (total == 0) return 0.0f;
  // Divides in double because a float cannot hold every 32-bit count exactly. 3 of 4 gives 75; 5
  // of 4 gives 125, which is cut to 100 below.
  const float percent =
      static_cast<float>(static_cast<double>(current) / static_cast<double>(total) * 100.0);
  return std::min(percent, 100.0f);
}

PipelineHandler::PipelineHandler(rt::OneshotReceiver<RunOutcome> result_rx,
                                 rt::OneshotReceiver<PipelineSnapshot> snapshot_rx,
                                 PipelineEventStream events, rt::Sender<PipelineControl> control_tx,
                                 std::shared_ptr<std::atomic<std::uint64_t>> stage_counter,
                                 std::uint32_t total_stages,
                                 std::shared_ptr<core::SessionRefRegistry> session_refs)
    : result_rx_(std::move(result_rx)),
      snapshot_rx_(std::move(snapshot_rx)),
      anchor_(events.resubscribe()),
      control_tx_(std::move(control_tx)),
      stage_counter_(std::move(stage_counter)),
      total_stages_(total_stages),
      session_refs_(std::move(session_refs)) {
  // Done in the body because `initial_events_` is declared before `anchor_`: in the initializer
  // list the move would run first and `anchor_` would resubscribe from a moved-from stream.
  initial_events_.emplace(std::move(events));
}

// Moving an optional leaves the source engaged, so each one is exchanged for nothing. Otherwise
// the emptied handler's destructor would still see a control sender and try to abort the run.
PipelineHandler::PipelineHandler(PipelineHandler&& o) noexcept
    : result_rx_(std::exchange(o.result_rx_, std::nullopt)),
      snapshot_rx_(std::exchange(o.snapshot_rx_, std::nullopt)),
      initial_events_(std::exchange(o.initial_events_, std::nullopt)),
      anchor_(std::move(o.anchor_)),
      control_tx_(std::exchange(o.control_tx_, std::nullopt)),
      stage_counter_(std::move(o.stage_counter_)),
      total_stages_(o.total_stages_),
      session_refs_(std::move(o.session_refs_)) {}

PipelineHandler::~PipelineHandler() {
  if (control_tx_)
    (void)control_tx_->send(PipelineControl::Abort);  // a closed queue: the run has ended
}

std::expected<void, PipelineError> PipelineHandler::send(PipelineControl message) const {
  // A handler without a sender and a queue that refuses the message look the same to the caller.
  if (!control_tx_ || !control_tx_->send(message))
    return std::unexpected(PipelineError::ChannelClosed{});
  return {};
}

std::expected<void, PipelineError> PipelineHandler::resume_in_place() const {
  return send(PipelineControl::Resume);
}
std::expected<void, PipelineError> PipelineHandler::abort() const {
  return send(PipelineControl::Abort);
}

std::expected<PipelineSnapshot, PipelineError> PipelineHandler::snapshot() const {
  return std::unexpected(PipelineError::ChannelClosed{});
}

ProgressSnapshot PipelineHandler::progress() const {
  const std::uint64_t counter = stage_counter_->load(std::memory_order_relaxed);
  ProgressSnapshot p;
  // The shared counter has 64 bits and this field 32, so a larger value is clamped instead of
  // wrapping round to a small index.
  p.current_stage_index = static_cast<std::uint32_t>(std::min<std::uint64_t>(counter, UINT32_MAX));
  p.total_stages = total_stages_;
  p.percent = progress_percent(p.current_stage_index, total_stages_);
  return p;
}

std::optional<PipelineEventStream> PipelineHandler::take_stream() {
  return std::exchange(initial_events_, std::nullopt);
}

PipelineEventStream PipelineHandler::stream_events() const {
  return anchor_.resubscribe();
}

// The consuming operations move the handler into their frame at the call: the caller's object may
// be gone by the time the operation is first awaited.
rt::awaitable<RunOutcome> PipelineHandler::result() && {
  return finish(std::move(*this));
}

rt::awaitable<std::expected<PauseOutcome, PipelineError>> PipelineHandler::pause() && {
  return pause_run(std::move(*this));
}

rt::awaitable<RunOutcome> PipelineHandler::finish(PipelineHandler h) {
  if (!h.result_rx_) co_return std::unexpected(PipelineError::ChannelClosed{});
  auto rx = std::move(*h.result_rx_);
  h.result_rx_.reset();
  std::optional<RunOutcome> outcome = co_await rx.recv();
  // Nothing received means that the run task went away without sending an outcome.
  if (!outcome) co_return std::unexpected(PipelineError::ChannelClosed{});
  co_return std::move(*outcome);
}

rt::awaitable<std::expected<PauseOutcome, PipelineError>> PipelineHandler::pause_run(
    PipelineHandler h) {
  // A closed queue means the run has ended: its outcome is still waiting below.
  (void)h.send(PipelineControl::Pause);
  if (h.snapshot_rx_) {
    auto rx = std::move(*h.snapshot_rx_);
    h.snapshot_rx_.reset();
    // Stays empty when the run ends without pausing, because the sending end is destroyed together
    // with the run; the wait then finishes and the result is taken instead.
    std::optional<PipelineSnapshot> snapshot = co_await rx.recv();
    if (snapshot) co_return PauseOutcome(std::move(*snapshot));
  }
  // The run ended some other way before it read the request: hand over how it ended rather than
  // lose it.
  if (!h.result_rx_) co_return std::unexpected(PipelineError::ChannelClosed{});
  auto rx = std::move(*h.result_rx_);
  h.result_rx_.reset();
  std::optional<RunOutcome> outcome = co_await rx.recv();
  if (!outcome) co_return std::unexpected(PipelineError::ChannelClosed{});
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return PauseOutcome(std::move(**outcome));
}

}  // namespace vornex::pipeline
