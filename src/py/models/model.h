// `CompletionModel` and `EmbeddingModel`: the Python faces of the engine's model interfaces, and
// what every Python model class shares (request building, the complete/stream/embed bodies, the
// engine model behind an object).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "llm/model.h"
#include "local/manager/local_model.h"
#include "py/binding_error.h"
#include "py/bridge.h"
#include "py/class_glue.h"
#include "py/exceptions.h"
#include "py/llm/message.h"
#include "py/llm/response.h"
#include "py/models/options.h"
#include "py/models/provider_config.h"

namespace vornex::py {

/// Objects made by a factory or decorator hold an engine model; objects made by calling the class
/// (a Python subclass) hold none and are reached through a bridge that calls their own methods.
/// Those carry a subclass record instead, made empty by `__new__` and filled by `__init__`.
struct PyCompletionModel : Borrowable {
  llm::CompletionModelPtr inner;
  local::LocalModelPtr
      local_model;  // the in-process model behind `inner`, for the lifecycle methods
  std::optional<ProviderConfig> subclass = ProviderConfig{};  // absent in factory objects
};

struct PyEmbeddingModel : Borrowable {
  llm::EmbeddingModelPtr inner;
  std::optional<ProviderConfig> subclass = ProviderConfig{};  // absent in factory objects
  std::optional<std::uint64_t> declared_dimensions;           // set by `__init__` of a subclass
};

template <>
struct PyClass<PyCompletionModel> {
  static constexpr const char* name = "CompletionModel";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "CompletionModel(*_args, **_kwargs)\n--\n\n"
      "A chat completion model.\n\n"
      "Use the static constructor methods to create a model for a specific\n"
      "provider, then call `complete()` to generate responses.\n\n"
      "Example::\n\n"
      "    gpt = CompletionModel.openai()\n"
      "    claude = CompletionModel.anthropic()\n"
      "    router = CompletionModel.openrouter()\n"
      "    response = await gpt.complete([ChatMessage.user(\"What is 2+2?\")])\n\n"
      "A Python class may derive from it and implement\n"
      "`async def complete(self, messages, options=None)`; the model can then be wrapped by\n"
      "every decorator and driven by engine code.";
  static void declare(nb::class_<PyCompletionModel>& cls);
};

template <>
struct PyClass<PyEmbeddingModel> {
  static constexpr const char* name = "EmbeddingModel";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "EmbeddingModel(*_args, **_kwargs)\n--\n\n"
      "A text embedding model.\n\n"
      "Use the static constructor methods to create a model for a specific\n"
      "provider, then call `embed()` to generate embeddings.\n\n"
      "Example::\n\n"
      "    model = EmbeddingModel.openai(options=ProviderOptions(api_key=\"...\"))\n"
      "    response = await model.embed([\"Hello\", \"World\"])\n"
      "    print(response.embeddings)\n";
  static void declare(nb::class_<PyEmbeddingModel>& cls);
};

/// The static provider factories of `CompletionModel` (openai, anthropic, ..., ollama).
void declare_completion_factories(nb::class_<PyCompletionModel>& cls);
/// The factory of the mistral.rs engine (`mistralrs`), next to its classes.
void declare_local_completion_factories(nb::class_<PyCompletionModel>& cls);
/// The static factories of `EmbeddingModel` (openai, together, cohere, fireworks).
void declare_embedding_factories(nb::class_<PyEmbeddingModel>& cls);

/// The engine model behind a Python `CompletionModel` object: its own, or a new bridge to a Python
/// subclass's methods (model id: the subclass's `model_id`, else "subclass").
llm::CompletionModelPtr get_inner_completion_model(nb::handle model);
/// The engine embedding model a Python `EmbeddingModel` object holds, or null for a Python
/// subclass.
llm::EmbeddingModelPtr inner_embedding_model(nb::handle model);
/// The engine model behind any Python `EmbeddingModel` object: its own, or a new bridge to a Python
/// subclass's `embed` (model id: the subclass's `model_id`, else "subclass"), for engine code that
/// takes Python models.
llm::EmbeddingModelPtr get_inner_embedding_model(nb::handle model);

/// A result that is a `CompletionModel` (`EmbeddingModel`) object, so named in the stubs.
using CompletionModelObject = ObjectRef<PyCompletionModel>;
using EmbeddingModelObject = ObjectRef<PyEmbeddingModel>;

/// A new Python `CompletionModel` over `model`, with the in-process model behind it when it has
/// one.
nb::object create_completion_model_object(llm::CompletionModelPtr model,
                                          local::LocalModelPtr local_model = nullptr);
/// The in-process model a Python `CompletionModel` carries, or null (any other object too).
local::LocalModelPtr completion_model_local_handle(nb::handle model);
/// A new Python `EmbeddingModel` over `model`.
nb::object create_embedding_model_object(llm::EmbeddingModelPtr model);

/// The request of `messages` and `options` (the response format converted to JSON, which may
/// raise).
llm::CompletionRequest build_completion_request(const std::vector<PyChatMessage>& messages,
                                                const std::optional<PyCompletionOptions>& options);
/// A new `CompletionOptions` with the request's settings, or None when it has none of them.
nb::object completion_options_from_request(const llm::CompletionRequest& request);

using CompletionResult = std::expected<PyCompletionResponse, BindingError>;

/// The `complete` of every model class: the engine model's `complete` on the shared runtime.
Awaitable<CompletionResult> py_complete_with_model(llm::CompletionModelPtr model,
                                                   llm::CompletionRequest request);
/// The `stream` of every model class: a `CompletionStream` without `on_chunk`; with it, an
/// awaitable that calls it once per chunk (with the chunk's dict) and resolves to None at the end.
nb::object py_stream_with_model(llm::CompletionModelPtr model, llm::CompletionRequest request,
                                nb::object on_chunk);
/// The `stream` with `on_chunk` of the local provider classes: each chunk as a dict of exactly
/// "delta", "finish_reason" and "tool_calls" (a returned awaitable is awaited on the caller's
/// loop); a model error is raised as `error_class` with the error's display text.
nb::object py_stream_to_callback_as(llm::CompletionModelPtr model, llm::CompletionRequest request,
                                    nb::object on_chunk, Exc error_class);
/// The `embed` of every embedding class.
Awaitable<std::expected<PyEmbeddingResponse, BindingError>> py_embed_with_model(
    llm::EmbeddingModelPtr model, std::vector<std::string> texts);

}  // namespace vornex::py
