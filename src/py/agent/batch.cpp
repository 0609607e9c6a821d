// BatchConfig, BatchResult and complete_batch: many conversations to one model under a concurrency
// limit.
#include "agent/batch.h"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/context/class_util.h"
#include "py/debug_form.h"
#include "py/llm/message.h"
#include "py/llm/response.h"
#include "py/llm/token_usage.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"
#include "py/models/options.h"

namespace vornex::py {

// Lets Python run many conversations against one model. A call turns each conversation into an
// engine request, passes the whole list with a single concurrency limit to
// agent::run_batch_requests, and hands back an awaitable that yields the wrapped outcome. The
// result wrapper keeps the engine's value as it came, and its getters build the Python-facing
// lists from it on demand. The class descriptions feed the binding layer, and a table filled
// during static initialisation registers both classes and the function under their Python names. A
// limit of 0 means unlimited wherever it appears.
struct PyBatchConfig {
  std::uint64_t concurrency = 0;
};
// Each slot of value.results holds either a response or an error. The getters below all read that
// one vector, which is what keeps responses, errors and the length in step with each other.
struct PyBatchResult {
  agent::BatchResult value;
};

namespace {

namespace config {
PyBatchConfig make(std::uint64_t concurrency) {
  return {concurrency};
}
// Zero doubles as the "no limit" marker, so this equals a config built with the default argument.
PyBatchConfig unlimited() {
  return {0};
}
std::string repr(const PyBatchConfig& self) {
  return "BatchConfig(concurrency=" + std::to_string(self.concurrency) + ")";
}
}  // namespace config

namespace result {
// Builds a new list on every access, so Python code that indexes it repeatedly should keep it in a
// variable. A failed request keeps its slot as None instead of being dropped: results of ok,
// error, ok give [r0, None, r2], and index 1 still means the second result.
std::vector<std::optional<PyCompletionResponse>> responses(const PyBatchResult& self) {
  std::vector<std::optional<PyCompletionResponse>> out;
  out.reserve(self.value.results.size());
  for (const auto& r : self.value.results) {
    if (r)
      out.push_back(PyCompletionResponse{*r});
    else
      out.push_back(std::nullopt);
  }
  return out;
}
// The mirror image of responses: ok, error, ok gives [None, "message", None]. Only the message
// text is passed on; the rest of the error object is not exposed.
std::vector<std::optional<std::string>> errors(const PyBatchResult& self) {
  std::vector<std::optional<std::string>> out;
  out.reserve(self.value.results.size());
  for (const auto& r : self.value.results) {
    if (r)
      out.push_back(std::nullopt);
    else
      out.push_back(r.error().message());
  }
  return out;
}
// None means the engine recorded no total, which stays distinct from a total of zero tokens.
std::optional<PyTokenUsage> total_usage(const PyBatchResult& self) {
  if (!self.value.total_usage) return std::nullopt;
  return PyTokenUsage{*self.value.total_usage};
}
std::uint64_t success_count(const PyBatchResult& self) {
  return self.value.success_count();
}
std::uint64_t failure_count(const PyBatchResult& self) {
  return self.value.failure_count();
}
std::uint64_t len(const PyBatchResult& self) {
  return self.value.results.size();
}
std::string repr(const PyBatchResult& self) {
  return "BatchResult(total=" + std::to_string(self.value.results.size()) +
         ", succeeded=" + std::to_string(self.value.success_count()) +
         ", failed=" + std::to_string(self.value.failure_count()) +
         ", cost=" + debug_optional(self.value.total_cost, debug_f64) + ")";
}
}  // namespace result

// Requests are built before the awaitable is returned, so an exception from the conversion leaves
// the call itself and not the later await. The coroutine then works on engine types only.
Awaitable<PyBatchResult> complete_batch(ObjectRef<PyCompletionModel> model,
                                        std::vector<std::vector<PyChatMessage>> requests,
                                        std::optional<PyBatchConfig> config,
                                        std::uint64_t concurrency,
                                        std::optional<PyCompletionOptions> options) {
  // A given config wins outright, even when it holds 0: BatchConfig() together with concurrency=4
  // runs with limit 0, that is unlimited.
  const std::uint64_t limit = config ? config->concurrency : concurrency;
  std::vector<llm::CompletionRequest> built;
  built.reserve(requests.size());
  // The same options go into every request, and the order of the conversations is kept.
  for (const auto& messages : requests)
    built.push_back(build_completion_request(messages, options));
  llm::CompletionModelPtr engine_model = get_inner_completion_model(model.object);
  // The lambda captures nothing and takes its inputs by value, so they are moved into the
  // coroutine frame. Captures would live in the closure object, which is gone once complete_batch
  // returns while the coroutine may still be running.
  auto work = [](llm::CompletionModelPtr m, std::vector<llm::CompletionRequest> r,
                 std::uint64_t limit) -> rt::awaitable<PyBatchResult> {
    agent::BatchResult res = co_await agent::run_batch_requests(std::move(m), std::move(r), limit);
    // Awaited into a named value first: gcc 12 mis-builds a co_await inside a braced initialiser.
    co_return PyBatchResult{std::move(res)};
  };
  // Python models and middleware find the caller's loop through the task, whose children run the
  // requests.
  return {with_loop_context(running_loop_context(),
                            work(std::move(engine_model), std::move(built), limit))};
}

// The nb::arg entries describe the parameters of complete_batch by position, so both lists must
// change together. Everything after kw_only can be passed by name only.
nb::object make_complete_batch() {
  return bind::function<&complete_batch>(
      "complete_batch", nb::arg("model").none(), nb::arg("requests").none(), nb::kw_only(),
      nb::arg("config").none() = nb::none(), nb::arg("concurrency").none() = 0,
      nb::arg("options").none() = nb::none(),
      "Execute multiple completion requests in parallel with bounded concurrency.\n\n"
      "Each element of ``requests`` is a list of ``ChatMessage`` objects representing one\n"
      "conversation. All conversations are dispatched to the model concurrently, up to the\n"
      "``concurrency`` limit, and the results come back in the same order.\n\n"
      "Args:\n"
      "    model: The ``CompletionModel`` that serves every request.\n"
      "    requests: A list of conversations (each a list of ``ChatMessage``).\n"
      "    config: An optional ``BatchConfig``; when given, its concurrency is the limit.\n"
      "    concurrency: The maximum number of requests in flight (0, the default, means "
      "unlimited).\n"
      "    options: Optional ``CompletionOptions`` applied to every request (temperature,\n"
      "        max tokens, tools and so on).\n\n"
      "Returns:\n"
      "    A ``BatchResult`` with per-request responses and aggregated usage and cost.\n\n"
      "Example::\n\n"
      "    result = await complete_batch(\n"
      "        model,\n"
      "        [[ChatMessage.user(\"Hi\")], [ChatMessage.user(\"Bye\")]],\n"
      "        concurrency=4,\n"
      "    )\n"
      "    for response in result.responses:\n"
      "        if response is not None:\n"
      "            print(response.content)\n");
}

}  // namespace

template <>
struct PyClass<PyBatchConfig> {
  static constexpr const char* name = "BatchConfig";
  // The first line, closed by the "--" marker, has the form CPython reads as a text signature. It
  // is written by hand, so it must follow any change to the constructor's arguments below.
  static constexpr const char* doc =
      "BatchConfig(*, concurrency=0)\n--\n\n"
      "Configuration for a batch completion run.\n\n"
      "Args:\n"
      "    concurrency: The maximum number of concurrent requests; 0, the default, means "
      "unlimited.\n\n"
      "Example::\n\n"
      "    config = BatchConfig(concurrency=4)\n"
      "    result = await complete_batch(model, requests, config=config)\n";
  static void declare(nb::class_<PyBatchConfig>& cls) {
    // The limit is keyword-only: BatchConfig(4) raises TypeError, while BatchConfig() gives 0.
    bind::constructor<&config::make>(cls, nb::kw_only(), nb::arg("concurrency").none() = 0);
    bind::field<&PyBatchConfig::concurrency>(
        cls, "concurrency", "The maximum number of concurrent requests (0 means unlimited).");
    bind::static_method<&config::unlimited>(cls, "unlimited",
                                            "Build a config with unlimited concurrency.");
    bind::method<&config::repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyBatchResult> {
  static constexpr const char* name = "BatchResult";
  static constexpr const char* doc =
      "Result of a batch completion run.\n\n"
      "Each input request maps to a positional entry in ``responses`` and ``errors``: a\n"
      "successful request has a ``CompletionResponse`` in ``responses`` and ``None`` in\n"
      "``errors``; a failed request has ``None`` in ``responses`` and an error string in\n"
      "``errors``.\n\n"
      "Example::\n\n"
      "    for i, (response, error) in enumerate(zip(result.responses, result.errors)):\n"
      "        if response is not None:\n"
      "            print(response.content)\n"
      "        else:\n"
      "            print(i, error)\n";
  static void declare(nb::class_<PyBatchResult>& cls) {
    // Instances come from awaiting complete_batch, so no constructor is declared.
    make_uninstantiable(cls);
    bind::getter<&result::responses>(cls, "responses",
                                     "Per-request responses. ``None`` for requests that failed.");
    bind::getter<&result::errors>(
        cls, "errors", "Per-request error messages. ``None`` for requests that succeeded.");
    bind::getter<&result::total_usage>(cls, "total_usage",
                                       "Aggregated token usage across all successful responses.");
    // The two member pointers lead from the wrapper to the engine's field. The cost needs no
    // wrapper type, unlike total_usage, which has its own getter for that reason.
    bind::field<&PyBatchResult::value, &agent::BatchResult::total_cost>(
        cls, "total_cost", "Aggregated cost across all successful responses.");
    bind::getter<&result::success_count>(cls, "success_count",
                                         "Number of requests that succeeded.");
    bind::getter<&result::failure_count>(cls, "failure_count", "Number of requests that failed.");
    // Failed requests count too. With no __bool__ declared, Python takes truth from the length, so
    // the result of an empty batch is falsy, and one where every request failed is truthy.
    bind::method<&result::len>(cls, "__len__");
    bind::method<&result::repr>(cls, "__repr__");
  }
};

namespace {
// The bool exists so that the registration call runs as a static initialiser. The table holds
// getter functions, not finished Python objects.
const bool registered = register_additions({
    {"BatchConfig", &class_getter<PyBatchConfig>},
    {"BatchResult", &class_getter<PyBatchResult>},
    {"complete_batch", &bind::function_getter<&make_complete_batch>},
});
}  // namespace

}  // namespace vornex::py
