// The static factories of EmbeddingModel and the OpenAiEmbeddingModel class: embedding models of
// the OpenAI embeddings format, hosted by OpenAI or by an OpenAI-compatible service.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <string>

#include "providers/openai/embeddings.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/http/http_client.h"
#include "py/llm/class_util.h"
#include "py/llm/token_usage.h"
#include "py/llm_glue.h"
#include "py/models/model.h"
#include "py/models/options.h"

namespace vornex::py {
namespace {

using providers::openai::OaiEmbeddingModel;

// Returns the engine's form of the options by value, so build_openai can write a model into the
// result and move it on. None from Python arrives as an empty optional and is handed on as such.
providers::ProviderOptions copy_options(const std::optional<PyProviderOptions>& options) {
  return engine_options(options);
}

/// The OpenAI embedding model of the options; `model` overrides the options' model, and
/// `dimensions` asks the service for shorter vectors without touching the model id.
std::shared_ptr<OaiEmbeddingModel> build_openai(std::optional<PyProviderOptions> options,
                                                std::optional<std::string> model,
                                                std::optional<std::uint64_t> dimensions) {
  providers::ProviderOptions copied = copy_options(options);
  // Presence decides, not content: None leaves the options' model in force, while a given string
  // replaces it. With "a" in the options and model="b", create_openai sees "b". This has to come
  // before the next statement, which moves `copied` away.
  if (model) copied.model = std::move(model);
  auto built = OaiEmbeddingModel::create_openai(std::move(copied));
  // raise() has to leave the function here, because the dereference below is valid only when
  // `built` holds a model.
  if (!built) llm_error_to_py_err(built.error()).raise();
  std::shared_ptr<OaiEmbeddingModel> out = std::move(*built);
  // with_dimensions hands back the model to use, so its result must be stored in `out`. Only an
  // omitted value skips the call: 256 is passed on as 256, and 0 as 0.
  if (dimensions) out = out->with_dimensions(static_cast<std::size_t>(*dimensions));
  return out;
}

// Shares build_openai with the OpenAiEmbeddingModel constructor, so both read their arguments
// alike; only the Python object around the model differs.
EmbeddingModelObject openai(std::optional<PyProviderOptions> options,
                            std::optional<std::string> model,
                            std::optional<std::uint64_t> dimensions) {
  return {create_embedding_model_object(
      build_openai(std::move(options), std::move(model), dimensions))};
}

// The provider name is a template argument so that each service becomes a function of its own,
// whose address can be bound. With no `model` argument here, a caller picks the model through the
// options.
template <const char* Provider>
EmbeddingModelObject compat(std::optional<PyProviderOptions> options) {
  auto built = OaiEmbeddingModel::create_compat(Provider, copy_options(options));
  if (!built) llm_error_to_py_err(built.error()).raise();
  return {create_embedding_model_object(std::move(*built))};
}

// Named arrays, since a string literal cannot be a template argument of type const char*, while an
// array with static storage can.
constexpr char kTogether[] = "together";
constexpr char kCohere[] = "cohere";
constexpr char kFireworks[] = "fireworks";

// --- OpenAiEmbeddingModel
// -----------------------------------------------------------------------------

}  // namespace

// The methods below dereference `inner` without a test, so whoever creates this struct must fill
// it. make_oai gets it from build_openai, which raises when creation fails.
struct PyOpenAiEmbeddingModel {
  std::shared_ptr<OaiEmbeddingModel> inner;
};

template <>
struct PyClass<PyOpenAiEmbeddingModel> {
  static constexpr const char* name = "OpenAiEmbeddingModel";
  static constexpr const char* doc =
      "OpenAiEmbeddingModel(*, options=None, model=None, dimensions=None)\n--\n\n"
      "An OpenAI embedding model.\n\n"
      "Example::\n\n"
      "    from vornex import OpenAiEmbeddingModel, ProviderOptions\n"
      "    em = OpenAiEmbeddingModel(options=ProviderOptions(api_key=\"...\"))\n"
      "    response = await em.embed([\"hello\", \"world\"])\n";
  static void declare(nb::class_<PyOpenAiEmbeddingModel>& cls);
};

namespace {

PyOpenAiEmbeddingModel make_oai(std::optional<PyProviderOptions> options,
                                std::optional<std::string> model,
                                std::optional<std::uint64_t> dimensions) {
  return PyOpenAiEmbeddingModel{build_openai(std::move(options), std::move(model), dimensions)};
}
std::string oai_model_id(const PyOpenAiEmbeddingModel& self) {
  return self.inner->model_id();
}
std::uint64_t oai_dimensions(const PyOpenAiEmbeddingModel& self) {
  return self.inner->dimensions();
}
// For the id "text-embedding-3-small" and 1536 dimensions this gives
// OpenAiEmbeddingModel(model_id='text-embedding-3-small', dimensions=1536).
std::string oai_repr(const PyOpenAiEmbeddingModel& self) {
  return "OpenAiEmbeddingModel(model_id='" + self.inner->model_id() +
         "', dimensions=" + std::to_string(self.inner->dimensions()) + ")";
}
// A failure travels in the awaitable's result as a BindingError; this function raises nothing of
// its own.
Awaitable<std::expected<PyEmbeddingResponse, BindingError>> oai_embed(
    const PyOpenAiEmbeddingModel& self, std::vector<std::string> texts) {
  return py_embed_with_model(self.inner, std::move(texts));
}
// Wraps the model that the engine hands back in a new Python object and leaves `self.inner`
// pointing where it did, so a caller has to keep the return value.
PyOpenAiEmbeddingModel oai_with_retry_config(const PyOpenAiEmbeddingModel& self,
                                             PyRetryConfig config) {
  return PyOpenAiEmbeddingModel{self.inner->with_retry_config(config.value)};
}
nb::object oai_http_client(const PyOpenAiEmbeddingModel& self) {
  return make_http_client_handle(self.inner->http_client());
}

}  // namespace

void PyClass<PyOpenAiEmbeddingModel>::declare(nb::class_<PyOpenAiEmbeddingModel>& cls) {
  // Each argument both defaults to None and accepts an explicit None; either way make_oai receives
  // an empty optional.
  bind::constructor<&make_oai>(cls, nb::kw_only(), nb::arg("options").none() = nb::none(),
                               nb::arg("model").none() = nb::none(),
                               nb::arg("dimensions").none() = nb::none());
  bind::method<&oai_embed>(cls, "embed", nb::arg("texts"), "Embed one or more texts.");
  bind::method<&oai_with_retry_config>(cls, "with_retry_config", nb::arg("config"),
                                       "Set the provider-level default retry config.");
  bind::method<&oai_http_client>(cls, "http_client",
                                 "Return an opaque handle to the underlying HTTP client.");
  bind::getter<&oai_model_id>(cls, "model_id");
  bind::getter<&oai_dimensions>(cls, "dimensions");
  bind::method<&oai_repr>(cls, "__repr__");
}

void declare_local_embedding_factory(nb::class_<PyEmbeddingModel>& cls);  // py/local/tract.cpp

void declare_embedding_factories(nb::class_<PyEmbeddingModel>& cls) {
  // The defaults named in this text are not passed from here: an omitted model or dimensions
  // arrives empty, and build_openai then leaves the choice to the options and the engine.
  bind::static_method<&openai>(
      cls, "openai", nb::kw_only(), nb::arg("options").none() = nb::none(),
      nb::arg("model").none() = nb::none(), nb::arg("dimensions").none() = nb::none(),
      "Create an OpenAI embedding model.\n\n"
      "Args:\n    options: Optional typed ``ProviderOptions`` object.\n"
      "    model: Optional model name (default: \"text-embedding-3-small\").\n"
      "    dimensions: Optional output dimensions (default: 1536).");
  bind::static_method<&compat<kTogether>>(
      cls, "together", nb::kw_only(), nb::arg("options").none() = nb::none(),
      "Create a Together AI embedding model.\n\n"
      "Args:\n    options: Optional typed ``ProviderOptions`` object.");
  bind::static_method<&compat<kCohere>>(
      cls, "cohere", nb::kw_only(), nb::arg("options").none() = nb::none(),
      "Create a Cohere embedding model.\n\n"
      "Args:\n    options: Optional typed ``ProviderOptions`` object.");
  bind::static_method<&compat<kFireworks>>(
      cls, "fireworks", nb::kw_only(), nb::arg("options").none() = nb::none(),
      "Create a Fireworks AI embedding model.\n\n"
      "Args:\n    options: Optional typed ``ProviderOptions`` object.");
  declare_local_embedding_factory(cls);
}

namespace {
// The constant exists for its initializer, which registers the class while this file's statics are
// set up. The call must not rely on statics of other files, whose order relative to this one is
// not fixed.
const bool registered =
    register_additions({{"OpenAiEmbeddingModel", &class_getter<PyOpenAiEmbeddingModel>}});
}  // namespace

}  // namespace vornex::py
