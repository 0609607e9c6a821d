// CompletionModel and EmbeddingModel for Python: objects over engine models, the shared
// complete/stream/embed bodies, and the bridge through which engine code calls a Python subclass's
// own `complete`.
#include "py/models/model.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "middleware/cache.h"
#include "middleware/fallback.h"
#include "middleware/retry.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/call.h"
#include "py/context/class_util.h"
#include "py/convert.h"
#include "py/extract.h"
#include "py/llm/agent_tool.h"
#include "py/llm/model_info.h"
#include "py/llm/stream.h"
#include "py/llm/token_usage.h"
#include "py/llm_glue.h"
#include "py/middleware/cache_classes.h"
#include "py/models/loop_call.h"
#include "py/py_sink.h"
#include "py/py_source.h"
#include "py/pyerr.h"
#include "runtime/oneshot.h"

namespace vornex::py {

namespace {

// --- the bridge to a Python subclass
// ----------------------------------------------------------------

/// Engine model over a Python subclass of `CompletionModel`: `complete` calls the object's own
/// `complete` on the event loop of the awaitable call that reached it.
class SubclassCompletionModel final : public llm::CompletionModel {
 public:
  SubclassCompletionModel(std::string id, PyRef object)
      : id_(std::move(id)), object_(std::move(object)) {}

  std::string model_id() const override { return id_; }

  // Builds a callable for the loop's thread, waits for response_from_loop to run it there, and
  // turns every failure into a provider error. The interpreter lock is needed only inside `start`,
  // so the code around the co_await must not touch Python objects.
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override {
    // The callable owns the request and a strong reference to the object, because it runs later on
    // another thread. It goes into a std::function, so whatever it captures must be copyable.
    auto start = [object = object_, request = std::move(request)]() -> nb::object {
      nb::object messages = to_py(py_chat_messages(request.messages));
      // None when the request carries no option at all. The call below then passes the messages
      // alone, so a subclass that declares only `complete(self, messages)` still works for plain
      // requests.
      nb::object options = completion_options_from_request(request);
      nb::object awaitable;
      // Catches what the attribute lookup or the call itself raises, such as a TypeError for a
      // wrong signature. Calling an `async def` runs none of its body, so errors from the body
      // arrive later, through the outcome.
      try {
        nb::object method = object.object().attr("complete");
        awaitable = options.is_none() ? method(messages) : method(messages, options);
      } catch (nb::python_error& e) {
        raise_py(PyExc_RuntimeError, "subclass complete() raised before yielding a coroutine: " +
                                         exception_text(e.value()));
      }
      // A plain `def` that returns a finished response ends here with a TypeError naming the
      // returned type, instead of failing inside asyncio.
      if (!is_awaitable(awaitable))
        raise_py(PyExc_TypeError,
                 "subclass complete() must be an async def returning a coroutine: got " +
                     type_qualname(awaitable));
      return awaitable;
    };
    // The loop is looked up in the engine task itself, where with_loop_context recorded it. The
    // same lookup inside `start` would run on the loop's thread, outside that task.
    auto outcome = co_await response_from_loop(current_loop_context(), std::move(start));
    if (outcome) co_return std::move(*outcome);
    const LoopCallFailure& f = outcome.error();
    std::string message;
    // The prefix tells which stage failed. With stage Raised and text "ValueError: boom" the
    // message becomes "subclass complete() raised: ValueError: boom".
    switch (f.stage) {
      case LoopCallFailure::Stage::Setup:
        message = "dispatch setup failed: " + f.text;
        break;
      case LoopCallFailure::Stage::Raised:
        message = "subclass complete() raised: " + f.text;
        break;
      case LoopCallFailure::Stage::Decode:
        // "ValueError:" is a fixed part of this message. Any class name or detail from the decoder
        // follows in the appended text.
        message =
            "failed to decode subclass complete() result: ValueError: subclass complete() must "
            "return "
            "CompletionResponse or a compatible dict: " +
            f.text;
        break;
    }
    // All three stages end as the same kind of error, with "subclass" in the provider position, so
    // only the message text tells them apart.
    co_return std::unexpected(llm::VornexError::provider("subclass", std::move(message)));
  }

  // The refusal is returned as a result once the operation is awaited, not thrown. The request is
  // ignored and the Python object is never called.
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(llm::CompletionRequest) override {
    co_return std::unexpected(
        llm::VornexError::unsupported("stream() on subclassed CompletionModel is not yet supported "
                                      "from engine-side callers (decorators, "
                                      "middleware, agents, batch completion); call stream() "
                                      "directly on the Python subclass instance"));
  }

 private:
  std::string id_;
  // Strong reference: the Python object lives at least as long as this bridge, and longer while a
  // queued `start` holds its own copy.
  PyRef object_;
};

/// Engine embedding model over a Python subclass of `EmbeddingModel`: `embed` calls the object's
/// own `embed` with a list of str on the event loop of the awaitable call that reached it.
class SubclassEmbeddingModel final : public llm::EmbeddingModel {
 public:
  SubclassEmbeddingModel(std::string id, std::size_t dimensions, PyRef object)
      : id_(std::move(id)), dimensions_(dimensions), object_(std::move(object)) {}

  std::string model_id() const override { return id_; }
  std::size_t dimensions() const override { return dimensions_; }

  // Follows the same path as the completion bridge, but brings its own decoder, because
  // run_on_loop reports only success or failure and leaves the storing of the result to the
  // caller.
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> do_embed(
      const std::vector<std::string>& texts) override {
    // `texts` is copied into the callable, since the parameter is a reference and the callable
    // runs later on the loop's thread.
    auto start = [object = object_, texts]() -> nb::object {
      nb::object list = to_py(std::vector<std::string>(texts));
      nb::object awaitable;
      try {
        awaitable = object.object().attr("embed")(list);
      } catch (nb::python_error& e) {
        raise_py(PyExc_RuntimeError, "subclass embed() raised before yielding a coroutine: " +
                                         exception_text(e.value()));
      }
      if (!is_awaitable(awaitable))
        raise_py(PyExc_TypeError,
                 "subclass embed() must be an async def returning a coroutine: got " +
                     type_qualname(awaitable));
      return awaitable;
    };
    // The decoder writes the result here on the loop's thread and this coroutine reads it after
    // the await. Shared ownership keeps the storage valid for a decoder that outlives the
    // coroutine.
    auto value = std::make_shared<llm::EmbeddingResponse>();
    auto decode = [value](nb::handle result) -> std::optional<LoopCallFailure> {
      // First tries the binding's own class, subclasses included. Anything else goes through the
      // generic conversion, which covers the dict form.
      PyObject* type = lazy_type_object<PyEmbeddingResponse>();
      // `value` is copied out of the Python object, not moved, because user code may still hold
      // and read that object.
      if (type != nullptr &&
          PyObject_TypeCheck(result.ptr(), reinterpret_cast<PyTypeObject*>(type))) {
        *value = nb::inst_ptr<PyEmbeddingResponse>(result)->value;
        return std::nullopt;
      }
      // A failed type lookup may have left a Python error set. It is cleared so that the
      // conversion below starts without a pending error; after a mere type mismatch this does
      // nothing.
      PyErr_Clear();
      serde::Result<llm::EmbeddingResponse> read = from_py<llm::EmbeddingResponse>(result);
      if (!read) return LoopCallFailure{LoopCallFailure::Stage::Decode, read.error().text()};
      *value = std::move(*read);
      return std::nullopt;
    };
    std::optional<LoopCallFailure> failure =
        co_await run_on_loop(current_loop_context(), std::move(start), decode);
    // No failure means that the decoder ran to its end and filled `value`, so it can be moved out.
    if (!failure) co_return std::move(*value);
    std::string message;
    switch (failure->stage) {
      case LoopCallFailure::Stage::Setup:
        message = "dispatch setup failed: " + failure->text;
        break;
      case LoopCallFailure::Stage::Raised:
        message = "subclass embed() raised: " + failure->text;
        break;
      case LoopCallFailure::Stage::Decode:
        message =
            "failed to decode subclass embed() result: ValueError: subclass embed() must return "
            "EmbeddingResponse or a compatible dict: " +
            failure->text;
        break;
    }
    co_return std::unexpected(llm::VornexError::provider("subclass", std::move(message)));
  }

 private:
  std::string id_;
  // Taken from what the subclass declared, with 0 for undeclared. It is not compared with the
  // length of the vectors that `embed` returns.
  std::size_t dimensions_;
  PyRef object_;
};

/// What a stream with `on_chunk` ends with: None, the engine error (as RuntimeError with its text),
/// or the exception the callback raised.
struct CallbackStreamEnd {
  std::optional<llm::VornexError> error;
  // Shared with the jobs posted to the loop, which may outlive the coroutine. An allocated pointer
  // to an empty PyRef means that no exception was stored.
  std::shared_ptr<PyRef> raised;   // set on the loop's thread
  std::optional<Exc> error_class;  // the class a model error is raised as; RuntimeError without one
};

}  // namespace

template <>
struct ToPy<CallbackStreamEnd> {
  // Runs while the result is being turned into a Python value, and raises instead of returning
  // when the stream failed. The callback's own exception is looked at first, then the engine
  // error; with neither, the result is None.
  static nb::object convert(CallbackStreamEnd&& end) {
    // Both levels are tested: the pointer may be null in a default-made value, and the reference
    // stays empty when no callback raised.
    if (end.raised && *end.raised) {
      nb::object exc = end.raised->object();
      // Sets the very instance that the callback raised, so the awaiting code catches the same
      // object with its attributes. The python_error built next picks up this pending error.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw nb::python_error();
    }
    // A caller that chose an error class gets the engine message under that class. Otherwise the
    // line below raises a RuntimeError with the same text.
    if (end.error && end.error_class)
      PendingError::of(*end.error_class, end.error->message()).raise();
    if (end.error) raise_py(PyExc_RuntimeError, end.error->message());
    return nb::none();
  }
  static std::string stub() { return "None"; }
};

namespace {

/// One chunk's delivery: the sender of its outcome and, while a coroutine callback runs, its task.
struct CallbackSlot {
  // Empty once the outcome was sent. Destroying the slot with the sender still inside closes the
  // channel, and the waiting side then receives nothing instead of true or false.
  std::optional<rt::OneshotSender<bool>> sender;
  PyRef task;  // loop thread only
  void finish(bool ok) {
    // The exchange empties the member before sending, so a second finish() does nothing and at
    // most one outcome goes out per chunk.
    if (sender) std::exchange(sender, std::nullopt)->send(ok);
  }
};

/// Cancels a coroutine callback's task when the engine side stops waiting for it (the call was
/// cancelled). Holds the slot weakly: a job dropped unrun (the loop closed) must release the sender
/// so the wait ends.
struct CancelCallbackOnDrop {
  // If this were a shared pointer, the guard would keep the sender alive while the coroutine waits
  // on the receiver, and a job dropped unrun could no longer end that wait.
  std::weak_ptr<CallbackSlot> slot;
  LoopContextPtr loop;
  // Set by stream_to_callback after its wait is over. It stays false only when the coroutine is
  // destroyed while still waiting.
  bool done = false;
  // May run on a runtime worker, so it does not touch the task here but posts the cancellation to
  // the loop's thread. The result of post is ignored: on a closed loop the task cannot be
  // cancelled this way.
  ~CancelCallbackOnDrop() {
    if (done) return;
    (void)loop->dispatcher->post([weak = slot] {
      std::shared_ptr<CallbackSlot> slot = weak.lock();
      // Nothing to cancel when the slot is already gone, or when no task is recorded, as with a
      // plain callback or a task whose done callback has run.
      if (!slot || !slot->task) return;
      nb::object task = slot->task.object();
      // The slot gives up its reference first, while the local `task` keeps the object alive for
      // the cancel call.
      slot->task = PyRef();
      // Only requests cancellation; the done callback still runs later and finds the task
      // cancelled. A failed call returns null, hence the XDECREF, and its error is cleared because
      // nobody waits for this job's result.
      PyObject* r = PyObject_CallMethod(task.ptr(), "cancel", nullptr);
      Py_XDECREF(r);
      PyErr_Clear();
    });
  }
};

/// Calls `on_chunk` with the chunk's dict on the loop's thread; a returned awaitable runs as a task
/// of that loop and the chunk counts as delivered when it is done.
/// The dict of a chunk handed to the local providers' callbacks: "delta", "finish_reason" and
/// "tool_calls" (each call's "arguments", "id" and "name").
nb::object local_chunk_dict(const llm::StreamChunk& chunk) {
  nb::dict dict;
  // Every key is present in each dict: a missing delta or finish reason becomes None, so callbacks
  // can index without checking for the key.
  dict["delta"] = chunk.delta ? nb::object(nb::str(chunk.delta->c_str())) : nb::none();
  dict["finish_reason"] =
      chunk.finish_reason ? nb::object(nb::str(chunk.finish_reason->c_str())) : nb::none();
  nb::list calls;
  for (const llm::ToolCall& call : chunk.tool_calls) {
    // Goes through the full record conversion, so "arguments" has the same Python form here as in
    // the full chunk dict. Only three of its keys are then copied.
    serde::Result<nb::object> form = record_to_py(call);
    if (!form) raise_py(PyExc_RuntimeError, form.error().text());
    nb::dict entry;
    entry["arguments"] = (*form)["arguments"];
    entry["id"] = (*form)["id"];
    entry["name"] = (*form)["name"];
    calls.append(entry);
  }
  // An empty list, not None, when the chunk has no tool calls.
  dict["tool_calls"] = calls;
  return std::move(dict);
}

// Runs as a job on the loop's thread and reports through the slot: at once for a plain callback,
// from the done callback for an awaitable. An exception must be stored in `raised` before
// finish(false), since the engine side may resume on another thread as soon as the outcome is
// sent.
void deliver_chunk(const llm::StreamChunk& chunk, const PyRef& on_chunk,
                   const std::shared_ptr<PyRef>& raised, const std::shared_ptr<CallbackSlot>& slot,
                   const LoopContextPtr& loop, bool local_form) {
  try {
    nb::object dict;
    if (local_form) {
      dict = local_chunk_dict(chunk);
    } else {
      serde::Result<nb::object> full = record_to_py(chunk);
      if (!full) raise_py(PyExc_RuntimeError, full.error().text());
      dict = std::move(*full);
    }
    nb::object result = on_chunk.object()(dict);
    nb::handle asyncio = asyncio_module();
    // A plain function has done its work by the time it returns. Its return value is otherwise
    // ignored.
    if (!is_awaitable(result)) {
      slot->finish(true);
      return;
    }
    // Makes a task from a coroutine and returns an existing future unchanged. A future that
    // belongs to another loop raises ValueError, which the outer catch reports as the callback's
    // error.
    nb::object task = asyncio.attr("ensure_future")(result, nb::arg("loop") = loop->loop.object());
    // Recorded so that CancelCallbackOnDrop can find the task. Both run on the loop's thread, so
    // the member needs no lock.
    slot->task = PyRef(task);
    // The strong capture of `slot` keeps the sender alive while the task runs; stream_to_callback
    // has given up its own reference by then.
    task.attr("add_done_callback")(nb::cpp_function([slot, raised](nb::handle t) {
      // Breaks the reference cycle in which the slot holds the task, the task holds this callback
      // and the callback holds the slot.
      slot->task = PyRef();
      try {
        // Must come before exception(), which on a cancelled task raises CancelledError instead of
        // returning it. Cancellation is stored as a fresh CancelledError and ends the stream like
        // any other exception.
        if (nb::cast<bool>(t.attr("cancelled")())) {
          *raised = PyRef(asyncio_module().attr("CancelledError")());
          slot->finish(false);
          return;
        }
        // Returns the task's exception or None without raising it. Reading it also stops asyncio
        // from logging that the exception was never retrieved.
        nb::object error = t.attr("exception")();
        if (!error.is_none()) {
          *raised = PyRef(error);
          slot->finish(false);
          return;
        }
        slot->finish(true);
      } catch (nb::python_error& e) {
        *raised = PyRef(e.value());
        slot->finish(false);
      }
    }));
  } catch (nb::python_error& e) {
    *raised = PyRef(e.value());
    // Also reached when add_done_callback itself fails, so the engine side is not left waiting for
    // an outcome.
    slot->finish(false);
  }
}

// Opens the stream and hands over one chunk at a time: the next is requested only after the
// callback for the previous one is done, so a slow callback slows the reading. Failures are stored
// in the returned value, not thrown, and become exceptions in ToPy.
rt::awaitable<CallbackStreamEnd> stream_to_callback(llm::CompletionModelPtr model,
                                                    llm::CompletionRequest request, PyRef on_chunk,
                                                    LoopContextPtr loop,
                                                    std::optional<Exc> error_class = std::nullopt) {
  CallbackStreamEnd end;
  // Allocated before the first chunk because each posted job shares this one place for an
  // exception.
  end.raised = std::make_shared<PyRef>();
  end.error_class = error_class;
  // The error class also selects the chunk form: with one, callbacks get the short dict of
  // local_chunk_dict, without one the full record.
  const bool local_form = error_class.has_value();
  auto opened = co_await model->stream(std::move(request));
  if (!opened) {
    end.error = std::move(opened.error());
    co_return end;
  }
  llm::ChunkStreamPtr stream = std::move(*opened);
  // `item` has two layers: an empty optional means the stream is exhausted, while an item holding
  // an error means it broke. Chunks delivered before a break stay delivered.
  while (auto item = co_await stream->next()) {
    if (!*item) {
      end.error = std::move(item->error());
      co_return end;
    }
    // The callback runs on the loop's thread: a runtime worker never takes the interpreter lock.
    auto [tx, rx] = rt::oneshot<bool>();
    // A fresh slot and channel for each chunk, so a late finish from one chunk cannot be taken for
    // the outcome of the next.
    auto pending = std::make_shared<CallbackSlot>();
    pending->sender.emplace(std::move(tx));
    // The chunk is moved into the job, which makes the job its owner. `posted` is false when the
    // dispatcher did not accept the job.
    bool posted = loop->dispatcher->post([chunk = std::move(**item), on_chunk, raised = end.raised,
                                          pending, loop, local_form]() mutable {
      deliver_chunk(chunk, on_chunk, raised, pending, loop, local_form);
    });
    // Created after the post, so a cancellation it may send is posted after the delivery job it
    // refers to.
    CancelCallbackOnDrop guard{pending, loop};
    // From here only the job, and later the task's done callback, own the slot. If the loop drops
    // the job unrun, the sender dies with it and the wait below ends with an empty result; keeping
    // this reference would make it wait forever.
    pending.reset();
    std::optional<bool> delivered = posted ? co_await rx.recv() : std::nullopt;
    // Must follow the await. If the coroutine is destroyed while suspended above, the flag is
    // still false and the guard's destructor cancels the task.
    guard.done = true;
    // Covers both a refused post and a job dropped before it sent an outcome.
    if (!delivered) {
      end.error = llm::VornexError::request("event loop is closed");
      co_return end;
    }
    // False means that the callback raised or was cancelled, with the exception already in
    // `end.raised`. The rest of the stream is not read.
    if (!*delivered) co_return end;
  }
  co_return end;
}

using OptText = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;

/// `__init__` of a subclass: replaces the record as a whole; an object over an engine model (made
/// by a factory or decorator) is never changed.
void init_completion(PyCompletionModel& self, OptText model_id, OptU64 context_length,
                     OptText base_url, std::optional<PyModelPricing> pricing,
                     OptU64 vram_estimate_bytes, OptU64 max_output_tokens) {
  if (self.inner) return;
  ProviderConfig record;
  record.model_id = std::move(model_id);
  record.context_length = context_length;
  record.base_url = std::move(base_url);
  if (pricing) record.pricing = pricing->value;
  record.vram_estimate_bytes = vram_estimate_bytes;
  record.max_output_tokens = max_output_tokens;
  // Assigned as one value, so a second `__init__` does not merge: a field left out of the later
  // call becomes empty again.
  self.subclass = std::move(record);
}

/// The model id a subclass declared, when it did.
const std::optional<std::string>* declared_id(const std::optional<ProviderConfig>& record) {
  // Null both without a record and with a record lacking an id. The pointer leads into the
  // caller's record, so it must not outlive it; callers dereference twice, through the pointer and
  // then the optional.
  return record && record->model_id ? &record->model_id : nullptr;
}

std::string completion_id(const PyCompletionModel& self) {
  if (self.inner) return self.inner->model_id();
  const auto* id = declared_id(self.subclass);
  // An undeclared id reads as an empty string here, while the engine bridge made by
  // get_inner_completion_model reports "subclass".
  return id ? **id : std::string();
}

std::string completion_repr(const PyCompletionModel& self) {
  return "CompletionModel(model_id='" + completion_id(self) + "')";
}

Awaitable<CompletionResult> complete(const PyCompletionModel& self,
                                     std::vector<PyChatMessage> messages,
                                     std::optional<PyCompletionOptions> options) {
  // Reached when a subclass does not override the method or calls it through super(). It is raised
  // by the call itself, before there is anything to await.
  if (!self.inner) raise_py(PyExc_NotImplementedError, "subclass must override complete()");
  return py_complete_with_model(self.inner, build_completion_request(messages, options));
}

// Returns a CompletionStream or an awaitable, depending on whether `on_chunk` is None;
// py_stream_with_model decides.
nb::object stream(const PyCompletionModel& self, std::vector<PyChatMessage> messages,
                  nb::object on_chunk, std::optional<PyCompletionOptions> options) {
  if (!self.inner) raise_py(PyExc_NotImplementedError, "subclass must override stream()");
  return py_stream_with_model(self.inner, build_completion_request(messages, options),
                              std::move(on_chunk));
}

}  // namespace

// --- shared bodies
// ----------------------------------------------------------------------------------

llm::CompletionRequest build_completion_request(const std::vector<PyChatMessage>& messages,
                                                const std::optional<PyCompletionOptions>& options) {
  llm::CompletionRequest request;
  request.messages.reserve(messages.size());
  for (const PyChatMessage& m : messages) request.messages.push_back(m.value);
  // Without options the request keeps its default fields and carries only the messages.
  if (options) {
    request.temperature = options->temperature;
    request.max_tokens = options->max_tokens;
    request.top_p = options->top_p;
    request.model = options->model;
    if (options->tools) {
      for (const PyRef& tool : *options->tools) {
        // The list holds plain Python references, so each element's class is checked here before
        // its value is used.
        const PyToolDef& def = downcast_class<PyToolDef>(tool.get());
        request.tools.push_back(tool_definition_of(def.value));
      }
    }
    // Bound for a provider: plain JSON only, never a marker of the run's own values.
    if (options->response_format)
      request.response_format =
          py_to_json_outbound(options->response_format.get(), "response_format");
  }
  return request;
}

nb::object completion_options_from_request(const llm::CompletionRequest& request) {
  // This test must name every option that build_completion_request can fill. An option missing
  // from it would be lost whenever it is the only one set. With only temperature 0.2 an options
  // object is built; with messages alone the answer is None.
  if (!request.temperature && !request.max_tokens && !request.top_p && !request.model &&
      request.tools.empty() && !request.response_format)
    return nb::none();
  PyCompletionOptions out;
  out.temperature = request.temperature;
  out.max_tokens = request.max_tokens;
  out.top_p = request.top_p;
  out.model = request.model;
  // An empty tool list stays unset in the options object, so a subclass sees None and not an empty
  // list.
  if (!request.tools.empty()) {
    std::vector<PyRef> tools;
    for (const llm::ToolDefinition& def : request.tools)
      tools.emplace_back(new_class_object(py_tool_def(def)));
    out.tools = std::move(tools);
  }
  // Plain JSON (the outbound conversion made it, or a provider default): no marker to resolve.
  if (request.response_format)
    out.response_format = PyRef(json_to_py(*request.response_format, Markers::Plain));
  return new_class_object(std::move(out));
}

Awaitable<CompletionResult> py_complete_with_model(llm::CompletionModelPtr model,
                                                   llm::CompletionRequest request) {
  // The lambda captures nothing on purpose: it is gone when this function returns, whereas
  // parameters are kept in the coroutine's frame. Captured values would dangle at the first
  // resume.
  auto work = [](llm::CompletionModelPtr model,
                 llm::CompletionRequest request) -> rt::awaitable<CompletionResult> {
    auto outcome = co_await model->complete(std::move(request));
    if (!outcome) co_return std::unexpected(binding_error_from_vornex_error(outcome.error()));
    co_return PyCompletionResponse{std::move(*outcome)};
  };
  // The running loop is read now, on the calling Python thread, and recorded for the engine task.
  // A Python subclass anywhere below this model, for example inside a retry wrapper, finds its
  // loop that way.
  return {with_loop_context(running_loop_context(), work(std::move(model), std::move(request)))};
}

nb::object py_stream_with_model(llm::CompletionModelPtr model, llm::CompletionRequest request,
                                nb::object on_chunk) {
  // Without a callback nothing is opened yet: the returned stream holds an opener and starts the
  // request later.
  if (on_chunk.is_none()) {
    LoopContextPtr loop = running_loop_context();
    // Everything is captured by value because the opener outlives this call. It copies the request
    // on each use, so its own copy stays intact.
    StreamOpener open = [model, request, loop] {
      return with_loop_context(loop, model->stream(request));
    };
    return new_class_object(PyCompletionStream::not_started(std::move(open)));
  }
  LoopContextPtr loop = running_loop_context();
  // Chunks are posted to the loop, so callback mode cannot work without one. The iterator mode
  // above accepts a null loop, and with_loop_context then records nothing.
  if (!loop) raise_py(PyExc_RuntimeError, "no running event loop");
  // The loop is passed twice: recorded for the task, so Python subclasses further down can be
  // called, and given to stream_to_callback for posting chunks.
  return to_py(Awaitable<CallbackStreamEnd>{with_loop_context(
      loop, stream_to_callback(std::move(model), std::move(request), PyRef(on_chunk), loop))});
}

// Differs from the callback mode of py_stream_with_model in two ways that both follow from
// `error_class`: engine errors are raised as that class, and chunks arrive as the short dict.
nb::object py_stream_to_callback_as(llm::CompletionModelPtr model, llm::CompletionRequest request,
                                    nb::object on_chunk, Exc error_class) {
  LoopContextPtr loop = running_loop_context();
  if (!loop) raise_py(PyExc_RuntimeError, "no running event loop");
  return to_py(Awaitable<CallbackStreamEnd>{
      with_loop_context(loop, stream_to_callback(std::move(model), std::move(request),
                                                 PyRef(on_chunk), loop, error_class))});
}

Awaitable<std::expected<PyEmbeddingResponse, BindingError>> py_embed_with_model(
    llm::EmbeddingModelPtr model, std::vector<std::string> texts) {
  // As in py_complete_with_model, model and texts are parameters, not captures. They live in the
  // coroutine's frame, so `texts` stays valid while embed is awaited.
  auto work = [](llm::EmbeddingModelPtr model, std::vector<std::string> texts)
      -> rt::awaitable<std::expected<PyEmbeddingResponse, BindingError>> {
    auto outcome = co_await model->embed(texts);
    if (!outcome) co_return std::unexpected(binding_error_from_vornex_error(outcome.error()));
    co_return PyEmbeddingResponse{std::move(*outcome)};
  };
  return {with_loop_context(running_loop_context(), work(std::move(model), std::move(texts)))};
}

// Gives engine code one type to work with, whether the Python object wraps an engine model or is a
// user's subclass.
llm::CompletionModelPtr get_inner_completion_model(nb::handle model) {
  const PyCompletionModel& record = downcast_class<PyCompletionModel>(model);
  // Holds a shared borrow of the record until the function returns, while its fields are read.
  SharedRef<PyCompletionModel> borrow(record);
  if (record.inner) return record.inner;
  const auto* id = declared_id(record.subclass);
  // Each call builds a new bridge with its own strong reference to the Python object. The id is
  // fixed at this moment, so a later `__init__` does not change it.
  return std::make_shared<SubclassCompletionModel>(id ? **id : std::string("subclass"),
                                                   PyRef(model));
}

// Returns null for a Python subclass, unlike get_inner_embedding_model, which builds a bridge for
// it. Callers must handle the null.
llm::EmbeddingModelPtr inner_embedding_model(nb::handle model) {
  const PyEmbeddingModel& record = downcast_class<PyEmbeddingModel>(model);
  SharedRef<PyEmbeddingModel> borrow(record);
  return record.inner;
}

llm::EmbeddingModelPtr get_inner_embedding_model(nb::handle model) {
  const PyEmbeddingModel& record = downcast_class<PyEmbeddingModel>(model);
  SharedRef<PyEmbeddingModel> borrow(record);
  if (record.inner) return record.inner;
  // Without declarations the bridge reports the id "subclass" and 0 dimensions.
  return std::make_shared<SubclassEmbeddingModel>(
      declared_id(record.subclass) ? **declared_id(record.subclass) : std::string("subclass"),
      static_cast<std::size_t>(record.declared_dimensions.value_or(0)), PyRef(model));
}

nb::object create_completion_model_object(llm::CompletionModelPtr model,
                                          local::LocalModelPtr local_model) {
  PyCompletionModel out;
  out.inner = std::move(model);
  out.local_model = std::move(local_model);
  // An object over an engine model has no subclass record; readers such as completion_id look at
  // `inner` first.
  out.subclass.reset();
  return new_class_object(std::move(out));
}

// A query that does not raise: an object of another class gives null, as does a model that is not
// local. A pending error from the type lookup is cleared to keep it that way.
local::LocalModelPtr completion_model_local_handle(nb::handle model) {
  PyObject* type = lazy_type_object<PyCompletionModel>();
  if (type == nullptr || !PyObject_TypeCheck(model.ptr(), reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_Clear();
    return nullptr;
  }
  return nb::inst_ptr<PyCompletionModel>(model)->local_model;
}

nb::object create_embedding_model_object(llm::EmbeddingModelPtr model) {
  PyEmbeddingModel out;
  out.inner = std::move(model);
  out.subclass.reset();
  return new_class_object(std::move(out));
}

// --- the classes
// --------------------------------------------------------------------------------------

namespace {

// Returns a new object and leaves `self` unchanged. The local handle is carried over, so load()
// and unload() on the wrapper still act on the same in-process model.
CompletionModelObject with_retry(ObjectRef<PyCompletionModel> self,
                                 std::optional<PyRetryConfig> config) {
  return {create_completion_model_object(
      std::make_shared<middleware::RetryCompletionModel>(
          get_inner_completion_model(self.object), config ? config->value : core::RetryConfig{}),
      completion_model_local_handle(self.object))};
}

// Keeps the local handle as with_retry does, so wrappers can be stacked without losing the
// lifecycle methods.
CompletionModelObject with_cache(ObjectRef<PyCompletionModel> self,
                                 std::optional<PyCacheConfig> config) {
  return {create_completion_model_object(
      std::make_shared<middleware::CachedCompletionModel>(cache_config_or_default(config),
                                                          get_inner_completion_model(self.object)),
      completion_model_local_handle(self.object))};
}

struct FallbackModels {
  static constexpr const char* text = "Sequence[CompletionModel]";
};

CompletionModelObject with_fallback(Typed<FallbackModels> typed) {
  nb::object models = std::move(typed.object);
  // Every element is checked before any bridge is built.
  PyObject* type = lazy_type_object<PyCompletionModel>();
  if (type == nullptr) throw nb::python_error();
  // Owning references, so the elements stay alive until the chain is built even if the sequence
  // creates them on the fly.
  std::vector<nb::object> items;
  try {
    for_each_sequence_item(models, [&](nb::handle item) {
      if (!PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject*>(type)))
        raise_type_error(item, "CompletionModel");
      items.push_back(nb::borrow(item));
    });
  } catch (nb::python_error& e) {
    // Rewrites the error so that it names the `models` argument, as a failed argument conversion
    // would.
    throw argument_error(std::move(e), "models");
  }
  std::vector<llm::CompletionModelPtr> chain;
  // The chain keeps the order of the sequence, which is the order in which the models are tried.
  for (const nb::object& item : items) chain.push_back(get_inner_completion_model(item));
  if (chain.empty()) raise_py(PyExc_ValueError, "with_fallback requires at least one model");
  // No local handle is passed, since a chain has no single model to load: load() on the result
  // gives the remote answer even if one member is local.
  return {create_completion_model_object(
      std::make_shared<middleware::FallbackModel>(std::move(chain)))};
}

// The lifecycle methods act on the in-process model behind an object; for any other model they
// answer at once with the remote answers.
using LifecycleResult = std::expected<void, PendingError>;
// The model's error becomes its exception on the loop's thread (a provider error's exception is
// built under the interpreter lock).
rt::awaitable<llm::Result<void>> local_lifecycle(local::LocalModelPtr model, bool loading) {
  // `model` is a coroutine parameter, so the shared pointer keeps the local model alive until the
  // operation finishes, even if the Python object goes away.
  auto op = loading ? model->load() : model->unload();
  llm::Result<void> outcome = co_await std::move(op);
  co_return outcome;
}
// The two branches produce different Awaitable types, so each is converted to a Python object
// here. The remote branch carries a finished outcome and starts no engine work.
nb::object load(const PyCompletionModel& self) {
  if (self.local_model)
    return to_py(Awaitable<llm::Result<void>>{local_lifecycle(self.local_model, true)});
  return to_py(Awaitable<LifecycleResult>{{},
                                          LifecycleResult(std::unexpected(PendingError::builtin(
                                              PyExc_NotImplementedError,
                                              "load() is only supported for local in-process "
                                              "providers (mistral.rs, llama.cpp, candle)")))});
}
nb::object unload(const PyCompletionModel& self) {
  if (self.local_model)
    return to_py(Awaitable<llm::Result<void>>{local_lifecycle(self.local_model, false)});
  return to_py(Awaitable<LifecycleResult>{
      {},
      LifecycleResult(std::unexpected(
          PendingError::builtin(PyExc_NotImplementedError,
                                "unload() is only supported for local in-process providers")))});
}
rt::awaitable<bool> local_is_loaded(local::LocalModelPtr model) {
  auto asking = model->is_loaded();
  bool loaded = co_await std::move(asking);
  co_return loaded;
}
Awaitable<bool> is_loaded(const PyCompletionModel& self) {
  if (self.local_model) return {local_is_loaded(self.local_model)};
  // The empty first member means there is no operation to run; the answer is already there.
  return {{}, false};
}
rt::awaitable<std::optional<std::uint64_t>> local_vram(local::LocalModelPtr model) {
  auto asking = model->vram_bytes();
  std::optional<std::uint64_t> bytes = co_await std::move(asking);
  co_return bytes;
}
Awaitable<std::optional<std::uint64_t>> vram_bytes(const PyCompletionModel& self) {
  if (self.local_model) return {local_vram(self.local_model)};
  // The outer optional is set and the inner one empty: an answer exists and it is None. A bare
  // empty optional would read as no answer yet.
  return {{}, std::optional<std::optional<std::uint64_t>>(std::optional<std::uint64_t>())};
}

void init_embedding(PyEmbeddingModel& self, OptText model_id, OptU64 dimensions, OptText base_url,
                    std::optional<PyModelPricing> pricing, OptU64 vram_estimate_bytes) {
  // Same rule as init_completion: an object that already wraps an engine model ignores `__init__`.
  if (self.inner) return;
  ProviderConfig record;
  record.model_id = std::move(model_id);
  record.base_url = std::move(base_url);
  if (pricing) record.pricing = pricing->value;
  record.vram_estimate_bytes = vram_estimate_bytes;
  self.subclass = std::move(record);
  // Kept beside the record, not in it. It stays optional here and is read as 0 where a number is
  // needed.
  self.declared_dimensions = dimensions;
}

std::string embedding_id(const PyEmbeddingModel& self) {
  if (self.inner) return self.inner->model_id();
  const auto* id = declared_id(self.subclass);
  return id ? **id : std::string();
}
std::size_t embedding_dimensions(const PyEmbeddingModel& self) {
  return self.inner ? self.inner->dimensions()
                    : static_cast<std::size_t>(self.declared_dimensions.value_or(0));
}
// An id of "e1" with 768 declared dimensions gives EmbeddingModel(model_id='e1', dimensions=768).
std::string embedding_repr(const PyEmbeddingModel& self) {
  return "EmbeddingModel(model_id='" + embedding_id(self) +
         "', dimensions=" + std::to_string(embedding_dimensions(self)) + ")";
}

Awaitable<std::expected<PyEmbeddingResponse, BindingError>> embed(const PyEmbeddingModel& self,
                                                                  std::vector<std::string> texts) {
  // Raised at the call, as in complete(). Engine code does not come this way for a subclass; it
  // calls the override through SubclassEmbeddingModel.
  if (!self.inner) raise_py(PyExc_NotImplementedError, "subclass must override embed()");
  return py_embed_with_model(self.inner, std::move(texts));
}

}  // namespace

void PyClass<PyCompletionModel>::declare(nb::class_<PyCompletionModel>& cls) {
  // After kw_only every argument must be passed by name, so new ones can be added without breaking
  // callers. Each defaults to None, which reaches init_completion as an empty optional.
  bind::method<&init_completion>(
      cls, "__init__", nb::kw_only(), nb::arg("model_id").none() = nb::none(),
      nb::arg("context_length").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
      nb::arg("pricing").none() = nb::none(), nb::arg("vram_estimate_bytes").none() = nb::none(),
      nb::arg("max_output_tokens").none() = nb::none(),
      "Create a custom completion model by subclassing.\n\n"
      "Override ``complete()`` and optionally ``stream()`` in your\n"
      "subclass to implement a custom provider.\n\n"
      "Args:\n"
      "    model_id: The model identifier.\n"
      "    context_length: Maximum context window in tokens.\n"
      "    base_url: Base URL for HTTP-based providers.\n"
      "    pricing: Optional pricing information.\n"
      "    vram_estimate_bytes: Estimated VRAM footprint in bytes.\n"
      "    max_output_tokens: Maximum output tokens the model supports.");
  construct_on_new<true>(cls);
  bind::getter<&completion_id>(
      cls, "model_id", "Get the model ID.\n\nReturns:\n    The string identifier of the model.");
  bind::method<&complete>(
      cls, "complete", nb::arg("messages"), nb::arg("options").none() = nb::none(),
      "Perform a chat completion.\n\n"
      "Args:\n    messages: A list of ChatMessage objects.\n"
      "    options: Optional CompletionOptions for sampling parameters,\n"
      "        tools, and response format.\n\n"
      "Returns:\n    A CompletionResponse with content, model, tool_calls, usage,\n"
      "    and finish_reason attributes.");
  // The second positional argument is `on_chunk` here but `options` in complete(), so options are
  // best passed by name.
  bind::method<&stream>(
      cls, "stream", nb::arg("messages"), nb::arg("on_chunk").none() = nb::none(),
      nb::arg("options").none() = nb::none(),
      "Stream a chat completion.\n\n"
      "Two usage modes are supported: without `on_chunk` it returns a\n"
      "`CompletionStream` for `async for`; with `on_chunk` it returns a coroutine\n"
      "that resolves once the stream is exhausted, calling `on_chunk` once per chunk.");
  bind::method<&with_retry>(cls, "with_retry", nb::arg("config").none() = nb::none(),
                            "Wrap this model with retry logic.");
  bind::method<&with_cache>(cls, "with_cache", nb::arg("config").none() = nb::none(),
                            "Wrap this model with response caching.");
  // Static: the chain consists only of the listed models, and no instance is added to it.
  bind::static_method<&with_fallback>(
      cls, "with_fallback", nb::arg("models"),
      "A model that tries `models` in order, moving on after retryable failures.");
  bind::method<&load>(
      cls, "load",
      "Explicitly load the model weights into memory / VRAM.\n\n"
      "Remote providers raise NotImplementedError; local in-process providers load the weights\n"
      "now so the next inference does not pay the start-up cost. Loading a loaded model returns at "
      "once.");
  bind::method<&unload>(
      cls, "unload",
      "Drop the loaded model and free its memory / VRAM.\n\n"
      "Remote providers raise NotImplementedError; local providers free their memory so another\n"
      "model can be loaded. Repeated calls are harmless.");
  bind::method<&is_loaded>(
      cls, "is_loaded",
      "Whether the model is currently loaded in memory / VRAM.\n\n"
      "Remote providers always answer False; local providers their real state.");
  bind::method<&vram_bytes>(
      cls, "vram_bytes",
      "Approximate VRAM footprint in bytes, if the implementation can\nreport it.\n\n"
      "None for remote providers and for local providers that report no memory use.");
  bind::method<&completion_repr>(cls, "__repr__");
  declare_completion_factories(cls);
}

void PyClass<PyEmbeddingModel>::declare(nb::class_<PyEmbeddingModel>& cls) {
  bind::method<&init_embedding>(
      cls, "__init__", nb::kw_only(), nb::arg("model_id").none() = nb::none(),
      nb::arg("dimensions").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
      nb::arg("pricing").none() = nb::none(), nb::arg("vram_estimate_bytes").none() = nb::none(),
      "Create a custom embedding model by subclassing.\n\n"
      "Override ``embed()`` in your subclass to implement a custom\n"
      "embedding provider.\n\n"
      "Args:\n"
      "    model_id: The model identifier.\n"
      "    dimensions: Output dimensionality of the embedding vectors.\n"
      "    base_url: Base URL for HTTP-based providers.\n"
      "    pricing: Optional pricing information.\n"
      "    vram_estimate_bytes: Estimated VRAM footprint in bytes.");
  construct_on_new<true>(cls);
  bind::getter<&embedding_id>(cls, "model_id", "The model id reported by the underlying provider.");
  bind::getter<&embedding_dimensions>(cls, "dimensions", "Output dimensionality.");
  bind::method<&embed>(cls, "embed", nb::arg("texts"), "Embed a list of texts.");
  bind::method<&embedding_repr>(cls, "__repr__");
  declare_embedding_factories(cls);
}

namespace {
// The initializer runs when the module's library is loaded, which is how both classes get
// registered without an explicit call. The variable exists only to give that call a place to run.
const bool registered = register_additions({
    {"CompletionModel", &class_getter<PyCompletionModel>},
    {"EmbeddingModel", &class_getter<PyEmbeddingModel>},
});
}  // namespace

}  // namespace vornex::py
