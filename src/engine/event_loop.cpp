// The event loop of one run: routes events to steps, serves control messages, input requests and the time-out.
#include <fmt/format.h>

#include <deque>
#include <unordered_set>

#include "engine/internal/run.h"
#include "runtime/select.h"

namespace vornex::engine::detail {

void log_event(log::Level level, std::string_view message, const std::vector<log::Field>& fields) {
  log::event(level, kLogTarget, message, fields);
}

void RunShared::emit(EventPtr event, std::string_view source_step) const {
  (void)events.send(core::EventEnvelope{std::move(event), std::string(source_step), core::Uuid::random(),
                                        core::Timestamp::now()});
}

void RunShared::finish_step(std::uint64_t dispatch, std::vector<EventPtr> events,
                            std::string_view source_step) const {
  if (dispatch == 0) {
    for (auto& e : events) emit(std::move(e), source_step);
    return;
  }
  StepDone done{dispatch, {}};
  done.outputs.reserve(events.size());
  for (auto& e : events)
    done.outputs.push_back(core::EventEnvelope{std::move(e), std::string(source_step),
                                               core::Uuid::random(), core::Timestamp::now()});
  (void)steps_done.send(std::move(done));
}

StepTasks::~StepTasks() {
  for (const auto& task : tasks_) task.abort();  // aborting a finished task does nothing
}

void StepTasks::add(rt::AbortHandle task) {
  if (tasks_.size() >= sweep_at_) {
    std::erase_if(tasks_, [](const rt::AbortHandle& t) { return t.is_finished(); });
    sweep_at_ = std::max<std::size_t>(64, 2 * tasks_.size());
  }
  tasks_.push_back(std::move(task));
}

namespace {

std::string_view source_text(const std::optional<std::string>& s) { return s ? std::string_view(*s) : "None"; }

// The final stop event from an event of the stop type, whatever its concrete form.
EventPtr final_stop_event(EventPtr event) {
  if (event->as<core::StopEvent>() != nullptr) return event;
  if (const auto* dyn = event->as<core::DynamicEvent>()) {
    if (auto stop = core::StopEvent::from_json(dyn->data)) return std::make_unique<core::StopEvent>(std::move(*stop));
    return std::make_unique<core::StopEvent>(dyn->data);
  }
  json::Value form = event->to_json();
  if (form.is_object()) {
    if (auto it = form.find("result"); it != form.end()) return std::make_unique<core::StopEvent>(std::move(*it));
  }
  return std::make_unique<core::StopEvent>(std::move(form));
}

// The request carried by an event of the input-request type, or the error that ends the run.
Result<core::InputRequestEvent> input_request_of(const AnyEvent& event) {
  if (const auto* req = event.as<core::InputRequestEvent>()) return *req;
  if (const auto* dyn = event.as<core::DynamicEvent>()) {
    if (auto req = core::InputRequestEvent::from_json(dyn->data)) return std::move(*req);
    return std::unexpected(WorkflowError::Context{"failed to deserialize InputRequestEvent from DynamicEvent"});
  }
  return std::unexpected(WorkflowError::Context{"InputRequestEvent type mismatch"});
}

class Loop {
 public:
  explicit Loop(LoopInputs& in) : in_(in) {
    // A failure rings the event queue's doorbell, since that queue is what the loop waits on.
    auto [failures_tx, failures_rx] = rt::channel<WorkflowError>(in.events_rx.doorbell());
    failures_rx_ = std::move(failures_rx);
    run_ = std::make_shared<RunShared>(in.steps, in.auto_publish);
    run_->events = in.events_tx;
    run_->failures = std::move(failures_tx);
    run_->stream = in.stream_tx;
    run_->usage = in.usage;
    run_->run_id = in.run_id;
    run_->step_locals = core::detail::current_usage.bind(in.usage);
    if (in.checkpointer) {
      auto [done_tx, done_rx] = rt::channel<StepDone>(in.events_rx.doorbell());
      run_->steps_done = std::move(done_tx);
      steps_done_rx_ = std::move(done_rx);
    }
  }

  /// Runs to the end of the run and delivers its outcome.
  rt::awaitable<void> run() {
    RunOutcome outcome = co_await drive();
    // On a thread lent to the runtime (the event loop's that ran the steps) the caller waiting for
    // the outcome goes on there too, once this task has ended, so that its answer is ready before
    // the thread goes back to its loop.
    std::optional<rt::RunWokenHere> here;
    if (rt::on_lent_thread()) here.emplace();
    (void)in_.result_tx.send(std::move(outcome));
    // Ending drops the loop's state: running steps are cancelled (tasks_), queued events are dropped.
  }

 private:
  // Each iteration takes one item, trying the sources in their fixed order: step failures, events (not while
  // paused), the deadline, control messages. With nothing ready, a running loop waits on its event queue alone:
  // failures and control messages ring its doorbell when they are sent, and so does a timer task at the
  // deadline. That wait costs about what a plain receive does, where a select over the four sources would lock
  // each of them several times per event. A paused loop takes no events, so it waits in a select on the others.
  rt::awaitable<RunOutcome> drive() {
    start_ = rt::now();
    deadline_ = in_.timeout ? std::optional<rt::Instant>(
                                  start_ + std::min(*in_.timeout, rt::Instant::max() - start_))
                            : std::nullopt;
    const std::optional<rt::Instant> deadline = deadline_;
    rt::Task<void> timer;
    if (deadline) timer = rt::spawn(ring_at(*deadline, in_.events_rx.doorbell()));
    rt::detail::ScopeExit stop_timer([&] { timer.abort(); });
    bool control_open = true;
    const bool checkpointing = in_.checkpointer != nullptr;
    for (;;) {
      if (deadline && rt::now() >= *deadline) co_return timed_out();
      if (auto failure = failures_rx_.try_recv()) co_return std::unexpected(std::move(*failure));
      if (checkpointing) {
        if (auto done = steps_done_rx_.try_recv()) {
          if (auto end = co_await checkpoint(std::move(*done))) co_return std::move(*end);
          continue;
        }
      }
      std::optional<core::EventEnvelope> envelope;
      if (!paused_) envelope = next_event();
      if (!envelope) {
        if (auto message = in_.control_rx.try_recv()) {
          if (auto end = co_await handle_control(std::move(*message))) co_return std::move(*end);
          continue;
        }
        if (paused_) {
          auto item = co_await rt::select(rt::recv_from(failures_rx_), rt::deadline(deadline),
                                          rt::recv_from(in_.control_rx, control_open),
                                          rt::recv_from(steps_done_rx_, checkpointing));
          switch (item.index()) {
            case 0:
              if (auto& failure = std::get<0>(item)) co_return std::unexpected(std::move(*failure));
              break;  // cannot close: the loop holds a sender
            case 1:
              co_return timed_out();
            case 2:
              if (auto& message = std::get<2>(item)) {
                if (auto end = co_await handle_control(std::move(*message))) co_return std::move(*end);
              } else {
                control_open = false;  // every handler is gone; the run goes on without control
              }
              break;
            case 3:
              if (auto& done = std::get<3>(item)) {
                if (auto end = co_await checkpoint(std::move(*done))) co_return std::move(*end);
              }
              break;  // cannot close: the loop's run record holds a sender
          }
          continue;
        }
        envelope = co_await in_.events_rx.recv_or_ring();
        if (!envelope) {
          // A ring: look at every source again. The queue cannot close while the loop holds a sender of it.
          if (in_.events_rx.is_closed()) co_return std::unexpected(WorkflowError::ChannelClosed{});
          continue;
        }
        // A failure sent while the loop waited still goes first.
        if (auto failure = failures_rx_.try_recv()) co_return std::unexpected(std::move(*failure));
      }
      Handled h = handle_event(*envelope);
      if (h.rest) h.end = co_await std::move(*h.rest);
      if (h.end) co_return std::move(*h.end);
    }
  }

  RunOutcome timed_out() const {
    return RunOutcome(std::unexpected(WorkflowError::Timeout{rt::now() - start_}));
  }

  // The next event to route: those a checkpoint took out of the queue come first.
  std::optional<core::EventEnvelope> next_event() {
    if (backlog_.empty()) return in_.events_rx.try_recv();
    std::optional<core::EventEnvelope> e(std::move(backlog_.front()));
    backlog_.pop_front();
    return e;
  }

  // The events waiting to be routed, in routing order. They are read by taking them out of the
  // queue into the backlog, from which they are routed as before.
  std::vector<core::SerializedEvent> queued_events() {
    while (auto e = in_.events_rx.try_recv()) backlog_.push_back(std::move(*e));
    std::vector<core::SerializedEvent> out;
    out.reserve(backlog_.size());
    for (const core::EventEnvelope& e : backlog_) out.push_back(serialized(e));
    return out;
  }

  static core::SerializedEvent serialized(const core::EventEnvelope& e) {
    return {std::string(e.event->event_type()), e.event->to_json(), e.source_step};
  }

  // Numbers a dispatch to `route`'s steps and, in a run that checkpoints, keeps its event until
  // every step it went to has succeeded, so that a checkpoint taken meanwhile still holds it.
  std::uint64_t track_dispatch(const core::EventEnvelope& envelope, const Route& route) {
    if (!in_.checkpointer) return 0;
    in_flight_.push_back({++dispatches_, serialized(envelope), route.steps->size()});
    return dispatches_;
  }

  // After steps succeeded (`first` and any others reported by now): saves the run's checkpoint and
  // waits for it. The run's outcome when saving failed or outlasted the run's deadline.
  rt::awaitable<std::optional<RunOutcome>> checkpoint(StepDone first) {
    std::optional<StepDone> done(std::move(first));
    for (; done; done = steps_done_rx_.try_recv()) {
      // The queued events are read by taking them out of the queue; they are routed from the
      // backlog, in order. What a step sent while it ran was queued before its output.
      while (auto e = in_.events_rx.try_recv()) backlog_.push_back(std::move(*e));
      for (auto& e : done->outputs) backlog_.push_back(std::move(e));
      const std::uint64_t id = done->dispatch;
      auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                             [&](const InFlight& f) { return f.id == id; });
      if (it != in_flight_.end() && --it->running == 0) in_flight_.erase(it);
    }
    core::WorkflowSnapshot capture;
    capture.workflow_name = in_.workflow_name;
    capture.run_id = in_.run_id;
    capture.context_state = co_await in_.context.state_snapshot();
    capture.metadata = co_await in_.context.metadata_snapshot();
    capture.pending_events.reserve(in_flight_.size() + backlog_.size());
    for (const InFlight& f : in_flight_) capture.pending_events.push_back(f.event);
    for (const core::EventEnvelope& e : backlog_) capture.pending_events.push_back(serialized(e));
    capture.timestamp = core::Timestamp::now();
    rt::awaitable<Result<void>> save = (*in_.checkpointer)(std::move(capture));
    Result<void> saved;
    if (deadline_) {
      auto timed = co_await rt::timeout_at(*deadline_, std::move(save));
      if (!timed) co_return timed_out();
      saved = std::move(*timed);
    } else {
      saved = co_await std::move(save);
    }
    if (!saved) co_return RunOutcome(std::unexpected(std::move(saved.error())));
    co_return std::nullopt;
  }

  // Rings the loop's doorbell once the run's deadline has come.
  static rt::awaitable<void> ring_at(rt::Instant deadline, rt::Doorbell doorbell) {
    co_await rt::sleep_until(deadline);
    doorbell.ring();
  }

  // What handling an event gave: the run's outcome when the event ends the run, and the rest of the handling
  // when it has to wait (awaited at once by the caller, which keeps the envelope until then).
  struct Handled {
    std::optional<RunOutcome> end;
    std::optional<rt::awaitable<std::optional<RunOutcome>>> rest;
  };

  // Handles one event inside its "workflow.event" span (when debug is on); the notice comes first. Most events
  // need no wait: without a span to keep current across waits, those are handled here, with no coroutine.
  Handled handle_event(core::EventEnvelope& envelope) {
    const std::string_view type = envelope.event->event_type();
    const Route& route = run_->routes.find(type);
    if (route.routed) run_->publish(route.routed);
    log::Span span = engine_span(log::Level::Debug, "workflow.event", [&] {
      return std::vector<log::SpanField>{{"event_type", std::string(type)},
                                         {"source_step", std::string(source_text(envelope.source_step))}};
    });
    Handled h;
    if (span) {
      h.rest = rt::in_span(std::move(span), route_in_span(envelope, type, route));
    } else if (!route_now(envelope, type, route, h.end)) {
      h.rest = route_later(envelope, type, route);
    }
    return h;
  }

  // The whole handling, for an event whose span must be current across its waits.
  rt::awaitable<std::optional<RunOutcome>> route_in_span(core::EventEnvelope& envelope, std::string_view type,
                                                         const Route& route) {
    std::optional<RunOutcome> end;
    if (!route_now(envelope, type, route, end)) end = co_await route_later(envelope, type, route);
    co_return end;
  }

  // Routes one event of type `type` (a name valid for the whole process) as far as it can without waiting, and
  // sets `end` when the event ends the run. False when the rest is left to route_later: an input request, or an
  // event whose record waits for the context's lock.
  bool route_now(core::EventEnvelope& envelope, std::string_view type, const Route& route,
                 std::optional<RunOutcome>& end) {
    if (log::enabled(log::Level::Debug, kLogTarget))
      log_event(log::Level::Debug, "event loop received event",
                {{"event_type", std::string(type)}, {"source_step", std::string(source_text(envelope.source_step))}});

    switch (route.kind) {
      case Route::Kind::Stop:
        log_event(log::Level::Info, "workflow completed via StopEvent");
        end.emplace(final_stop_event(std::move(envelope.event)));
        return true;
      case Route::Kind::InputRequest:
        return false;
      case Route::Kind::Steps:
        break;
    }
    if (route.steps == nullptr) {
      log_event(log::Level::Warn, "no handler registered for event type", {{"event_type", std::string(type)}});
      end.emplace(std::unexpected(WorkflowError::NoHandler{std::string(type)}));
      return true;
    }
    if (!in_.context.try_record_collected_event(*envelope.event, type)) return false;
    const std::uint64_t dispatch = track_dispatch(envelope, route);
    dispatch_event_to_steps(route, std::move(envelope.event), type, in_.context, run_, tasks_,
                            dispatch);
    return true;
  }

  rt::awaitable<std::optional<RunOutcome>> route_later(core::EventEnvelope& envelope, std::string_view type,
                                                       const Route& route) {
    if (route.kind == Route::Kind::InputRequest) {
      auto request = input_request_of(*envelope.event);
      if (!request) co_return RunOutcome(std::unexpected(std::move(request.error())));
      co_return co_await handle_input_request(std::move(*request));
    }
    co_await in_.context.record_collected_event(*envelope.event);
    const std::uint64_t dispatch = track_dispatch(envelope, route);
    dispatch_event_to_steps(route, std::move(envelope.event), type, in_.context, run_, tasks_,
                            dispatch);
    co_return std::nullopt;
  }

  rt::awaitable<std::optional<RunOutcome>> handle_input_request(core::InputRequestEvent request) {
    if (in_.input_handler) {
      auto answer = co_await (*in_.input_handler)(std::move(request));
      if (!answer) co_return RunOutcome(std::unexpected(std::move(answer.error())));
      run_->emit(std::make_unique<core::InputResponseEvent>(std::move(*answer)), "__input_handler");
      co_return std::nullopt;
    }
    json::Value pending = json::Value::object();
    pending["request_id"] = std::move(request.request_id);
    pending["prompt"] = std::move(request.prompt);
    pending["metadata"] = std::move(request.metadata);
    // An answer that came before its request was routed is already queued behind it: waiting for
    // another would leave the run paused for good.
    const bool answered = early_answers_.erase(pending["request_id"].get<std::string>()) > 0;
    co_await in_.context.set_metadata("__input_request", std::move(pending));
    paused_ = !answered;
    awaiting_input_ = !answered;
    co_return std::nullopt;
  }

  rt::awaitable<std::optional<RunOutcome>> handle_control(ControlMessage message) {
    if (std::holds_alternative<control::Pause>(message)) {
      paused_ = true;
    } else if (std::holds_alternative<control::Resume>(message)) {
      paused_ = false;
      awaiting_input_ = false;
    } else if (auto* snap = std::get_if<control::Snapshot>(&message)) {
      // Captured between two events; the reply is dropped when nobody waits for it any more.
      auto captured = co_await core::snapshot_with_session_refs(in_.context, in_.workflow_name, in_.run_id);
      if (captured) captured->pending_events = queued_events();
      (void)snap->reply.send(std::move(captured));
    } else if (std::holds_alternative<control::Abort>(message)) {
      co_return RunOutcome(std::unexpected(WorkflowError::Aborted{}));
    } else if (auto* answer = std::get_if<control::RespondToInput>(&message)) {
      // The answer is not compared with the pending request, which stays in the metadata.
      if (!awaiting_input_) early_answers_.insert(answer->request_id);
      awaiting_input_ = false;
      paused_ = false;
      run_->emit(std::make_unique<core::InputResponseEvent>(std::move(answer->request_id), std::move(answer->response)),
                 "__human_input");
    }
    co_return std::nullopt;
  }

  // An event dispatched in a run that checkpoints, kept until its `running` executions have
  // succeeded.
  struct InFlight {
    std::uint64_t id;
    core::SerializedEvent event;
    std::size_t running;
  };

  LoopInputs& in_;
  rt::Receiver<WorkflowError> failures_rx_;
  rt::Instant start_{};
  std::optional<rt::Instant> deadline_;
  // Only a run that checkpoints uses these.
  rt::Receiver<StepDone> steps_done_rx_;
  std::vector<InFlight> in_flight_;  // in dispatch order
  std::uint64_t dispatches_ = 0;
  // Queued events that a checkpoint or a snapshot took out of the queue; routed first.
  std::deque<core::EventEnvelope> backlog_;
  std::shared_ptr<RunShared> run_;
  StepTasks tasks_;
  bool paused_ = false;
  bool awaiting_input_ = false;                       // paused by an input request, not by the handler
  std::unordered_multiset<std::string> early_answers_;  // ids answered while no request was waiting
};

}  // namespace

rt::awaitable<void> event_loop_task(LoopInputs in) {
  Context context = in.context;
  {
    Loop loop(in);
    co_await rt::in_span(in.span, loop.run());
  }
  in.span.close();
  // The loop's state is gone: steering now finds the control channel closed, and the queue is dropped.
  in.control_rx = {};
  in.events_rx = {};
  in.steps.reset();
  in.input_handler.reset();
  co_await context.publish_stream_end();
}

}  // namespace vornex::engine::detail
