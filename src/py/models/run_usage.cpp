// Model calls made by Python code count in the run of the workflow step that makes them.
#include "py/models/run_usage.h"

#include <nanobind/nanobind.h>

#include "engine/handler.h"
#include "middleware/cache.h"
#include "middleware/usage_recording.h"
#include "providers/common/cost.h"
#include "py/context_var.h"
#include "py/session_refs.h"

namespace nb = nanobind;

namespace vornex::py {

namespace {

using engine::UsageRecorder;
using RecorderPtr = std::shared_ptr<UsageRecorder>;

constexpr const char* kCapsuleName = "vornex._usage_call";

/// `contextvars.ContextVar("_vornex_usage_call", default=None)` (borrowed): set by engine work that
/// calls Python back, to a capsule with the engine work's recorder (held weakly, empty for none);
/// None elsewhere.
PyObject* usage_call_var() {
  static ContextVarSlot var("_vornex_usage_call");
  return var.get();
}

void delete_capsule(PyObject* capsule) {
  delete static_cast<std::weak_ptr<UsageRecorder>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

/// The record of one call. The model interface names no provider, so that field stays empty.
core::UsageEvent usage_event(std::string model, std::string_view modality,
                             const std::optional<core::TokenUsage>& usage,
                             std::optional<double> cost, std::uint64_t latency_ms) {
  core::UsageEvent e;
  e.model = std::move(model);
  e.modality = std::string(modality);
  if (usage) e.usage = *usage;
  e.cost_usd = cost;
  e.latency_ms = latency_ms;
  return e;
}

/// Passes the stream's items through and records the call once: when the stream ends, or when it is
/// dropped after its usage arrived. A stream that fails records nothing.
class RunUsageStream final : public llm::ChunkStream {
 public:
  RunUsageStream(llm::ChunkStreamPtr inner, RecorderPtr call, std::string priced_model,
                 std::uint64_t latency_ms)
      : inner_(std::move(inner)),
        call_(std::move(call)),
        model_(std::move(priced_model)),
        latency_ms_(latency_ms) {}
  ~RunUsageStream() override {
    if (usage_) finish();
  }

  rt::awaitable<std::optional<llm::StreamItem>> next() override {
    std::optional<llm::StreamItem> item =
        co_await engine::with_usage_recorder(call_, inner_->next());
    if (!call_) co_return item;
    if (!item) {
      finish();
    } else if (!item->has_value()) {
      call_.reset();
    } else if ((*item)->usage) {
      usage_ = (*item)->usage;
    }
    co_return item;
  }

 private:
  void finish() {
    RecorderPtr call = std::exchange(call_, nullptr);
    if (!call || call->recorded()) return;
    // Chunks carry no price: the answer's reported tokens are priced like a completion of the same
    // model.
    std::optional<double> cost;
    if (usage_)
      cost = providers::completion_cost(model_, usage_->prompt_tokens, usage_->completion_tokens);
    call->record(usage_event(model_, "Llm", usage_, cost, latency_ms_));
  }

  llm::ChunkStreamPtr inner_;
  RecorderPtr call_;  // null once recorded or failed
  std::string model_;
  std::uint64_t latency_ms_;
  std::optional<core::TokenUsage> usage_;
};

RecorderPtr call_recorder(const std::weak_ptr<UsageRecorder>& run) {
  RecorderPtr found = run.lock();
  return found ? found->for_call() : nullptr;
}

class RunUsageCompletionModel final : public llm::CompletionModel {
 public:
  RunUsageCompletionModel(llm::CompletionModelPtr inner, std::weak_ptr<UsageRecorder> run)
      : inner_(std::move(inner)), run_(std::move(run)) {}

  std::string model_id() const override { return inner_->model_id(); }
  std::optional<json::Value> query(std::string_view name) const override {
    return inner_->query(name);
  }
  std::optional<core::RetryConfig> retry_config() const override { return inner_->retry_config(); }
  std::shared_ptr<http::HttpClient> http_client() const override { return inner_->http_client(); }

  rt::awaitable<llm::Result<llm::CompletionResponse>> complete(
      llm::CompletionRequest request) override {
    RecorderPtr call = call_recorder(run_);
    llm::CompletionModelPtr inner = inner_;
    if (!call) co_return co_await inner->complete(std::move(request));
    const rt::Instant start = rt::now();
    llm::Result<llm::CompletionResponse> outcome =
        co_await engine::with_usage_recorder(call, inner->complete(std::move(request)));
    // An answer from a cache cost nothing this time; one whose inner calls recorded is counted
    // already.
    if (outcome && !call->recorded() && !middleware::is_cache_hit(*outcome)) {
      call->record(usage_event(outcome->model.empty() ? inner->model_id() : outcome->model, "Llm",
                               outcome->usage, outcome->cost, middleware::elapsed_ms(start)));
    }
    co_return outcome;
  }

  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) override {
    RecorderPtr call = call_recorder(run_);
    llm::CompletionModelPtr inner = inner_;
    if (!call) co_return co_await inner->stream(std::move(request));
    std::string priced_model = request.model.value_or(inner->model_id());
    const rt::Instant start = rt::now();
    llm::Result<llm::ChunkStreamPtr> opened =
        co_await engine::with_usage_recorder(call, inner->stream(std::move(request)));
    if (!opened) co_return opened;
    co_return std::make_unique<RunUsageStream>(std::move(*opened), std::move(call),
                                               std::move(priced_model),
                                               middleware::elapsed_ms(start));
  }

 private:
  llm::CompletionModelPtr inner_;
  std::weak_ptr<UsageRecorder> run_;
};

class RunUsageEmbeddingModel final : public llm::EmbeddingModel {
 public:
  RunUsageEmbeddingModel(llm::EmbeddingModelPtr inner, std::weak_ptr<UsageRecorder> run)
      : inner_(std::move(inner)), run_(std::move(run)) {}

  std::string model_id() const override { return inner_->model_id(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  std::optional<json::Value> query(std::string_view name) const override {
    return inner_->query(name);
  }
  std::optional<core::RetryConfig> retry_config() const override { return inner_->retry_config(); }
  std::shared_ptr<http::HttpClient> http_client() const override { return inner_->http_client(); }

  rt::awaitable<llm::Result<llm::EmbeddingResponse>> embed(
      const std::vector<std::string>& texts) override {
    RecorderPtr call = call_recorder(run_);
    llm::EmbeddingModelPtr inner = inner_;
    if (!call) co_return co_await inner->embed(texts);
    const rt::Instant start = rt::now();
    llm::Result<llm::EmbeddingResponse> outcome =
        co_await engine::with_usage_recorder(call, inner->embed(texts));
    if (outcome && !call->recorded()) {
      call->record(usage_event(outcome->model.empty() ? inner->model_id() : outcome->model,
                               "Embedding", outcome->usage, outcome->cost,
                               middleware::elapsed_ms(start)));
    }
    co_return outcome;
  }

 private:
  llm::EmbeddingModelPtr inner_;
  std::weak_ptr<UsageRecorder> run_;
};

}  // namespace

std::shared_ptr<UsageRecorder> python_usage_recorder() {
  if (PyObject* var = usage_call_var()) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(var, nullptr, &value) == 0 && value != nullptr) {
      const bool set = PyCapsule_IsValid(value, kCapsuleName) != 0;
      RecorderPtr found;
      if (set)
        found =
            static_cast<std::weak_ptr<UsageRecorder>*>(PyCapsule_GetPointer(value, kCapsuleName))
                ->lock();
      Py_DECREF(value);
      if (set) return found;
    }
  }
  PyErr_Clear();  // a failing lookup falls through to the step's run
  return current_step_usage();
}

UsageCallContext::UsageCallContext(const std::shared_ptr<UsageRecorder>& recorder) {
  PyObject* var = usage_call_var();
  if (var == nullptr) throw nb::python_error();
  auto* held = new std::weak_ptr<UsageRecorder>(recorder);
  nb::object capsule = nb::steal(PyCapsule_New(held, kCapsuleName, delete_capsule));
  if (!capsule.is_valid()) {
    delete held;
    throw nb::python_error();
  }
  nb::object context = nb::steal(PyContext_CopyCurrent());
  if (!context.is_valid() || PyContext_Enter(context.ptr()) < 0) throw nb::python_error();
  PyObject* token = PyContextVar_Set(var, capsule.ptr());
  if (token == nullptr) {
    nb::python_error error;
    if (PyContext_Exit(context.ptr()) < 0) PyErr_Clear();
    error.restore();
    throw nb::python_error();
  }
  Py_DECREF(token);
  context_ = context.release().ptr();
}

UsageCallContext::~UsageCallContext() {
  if (PyContext_Exit(context_) < 0) PyErr_Clear();
  Py_DECREF(context_);
}

llm::CompletionModelPtr counting_run_usage(llm::CompletionModelPtr model) {
  RecorderPtr run = python_usage_recorder();
  if (!run || !model) return model;
  return std::make_shared<RunUsageCompletionModel>(std::move(model), run);
}

llm::EmbeddingModelPtr counting_run_usage(llm::EmbeddingModelPtr model) {
  RecorderPtr run = python_usage_recorder();
  if (!run || !model) return model;
  return std::make_shared<RunUsageEmbeddingModel>(std::move(model), run);
}

}  // namespace vornex::py
