// OpenAiCompatProvider and OpenAiCompatEmbeddingModel: direct access to any service that speaks the
// OpenAI wire format, configured by an OpenAiCompatConfig.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "providers/common/http_helpers.h"
#include "providers/common/url.h"
#include "providers/openai/embeddings.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/debug_form.h"
#include "py/http/http_client.h"
#include "py/llm/class_util.h"
#include "py/llm/stream.h"
#include "py/llm/token_usage.h"
#include "py/llm_glue.h"
#include "py/models/model.h"
#include "py/providers/api_protocol.h"

namespace vornex::py {

namespace openai = providers::openai;

namespace {

/// An embedding model of a compatible service that reports the vector size it was declared with;
/// the size is not sent to the service.
class DeclaredEmbeddingModel final : public llm::EmbeddingModel {
 public:
  DeclaredEmbeddingModel(std::shared_ptr<openai::OaiEmbeddingModel> inner, std::size_t dimensions)
      : inner_(std::move(inner)), dimensions_(dimensions) {}

  std::string model_id() const override { return inner_->model_id(); }
  std::size_t dimensions() const override { return dimensions_; }
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> do_embed(
      const std::vector<std::string>& texts) override {
    std::shared_ptr<openai::OaiEmbeddingModel> inner = inner_;
    co_return co_await inner->embed(texts);
  }
  std::optional<core::RetryConfig> retry_config() const override { return inner_->retry_config(); }
  http::SharedHttpClient http_client() const override { return inner_->http_client(); }

  std::shared_ptr<DeclaredEmbeddingModel> with_retry_config(core::RetryConfig config) const {
    return std::make_shared<DeclaredEmbeddingModel>(inner_->with_retry_config(std::move(config)),
                                                    dimensions_);
  }

 private:
  std::shared_ptr<openai::OaiEmbeddingModel> inner_;
  std::size_t dimensions_;
};

std::shared_ptr<DeclaredEmbeddingModel> new_embedding_model(openai::OpenAiCompatConfig config,
                                                            std::string model,
                                                            std::uint64_t dimensions) {
  auto inner = std::make_shared<openai::OaiEmbeddingModel>(std::move(config), std::move(model),
                                                           providers::build_http_client());
  return std::make_shared<DeclaredEmbeddingModel>(std::move(inner),
                                                  static_cast<std::size_t>(dimensions));
}

}  // namespace

struct PyOpenAiCompatProvider {
  openai::OpenAiCompatConfig config;
  std::shared_ptr<openai::OpenAiCompatProvider> provider;
};

struct PyOpenAiCompatEmbeddingModel {
  std::shared_ptr<DeclaredEmbeddingModel> model;
};

namespace {

PyOpenAiCompatProvider make_provider(PyOpenAiCompatConfig config) {
  const openai::OpenAiCompatConfig& c = config.value;
  if (!c.api_key.empty()) providers::warn_if_plaintext_credential(c.provider_name, c.base_url);
  return {c, std::make_shared<openai::OpenAiCompatProvider>(c, providers::build_http_client())};
}

std::string provider_model_id(const PyOpenAiCompatProvider& self) {
  return self.provider->model_id();
}

using TypedCompletion = std::expected<PyCompletionResponse, llm::VornexError>;

rt::awaitable<TypedCompletion> complete_body(llm::CompletionModelPtr provider,
                                             llm::CompletionRequest request) {
  llm::Result<llm::CompletionResponse> out = co_await provider->complete(std::move(request));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return PyCompletionResponse{std::move(*out)};
}

Awaitable<TypedCompletion> provider_complete(const PyOpenAiCompatProvider& self,
                                             std::vector<PyChatMessage> messages,
                                             std::optional<PyCompletionOptions> options) {
  llm::CompletionRequest request = build_completion_request(messages, options);
  return {complete_body(self.provider, std::move(request))};
}

nb::object provider_stream(const PyOpenAiCompatProvider& self, std::vector<PyChatMessage> messages,
                           std::optional<PyCompletionOptions> options) {
  llm::CompletionRequest request = build_completion_request(messages, options);
  return py_stream_with_model(self.provider, std::move(request), nb::none());
}

nb::object provider_embedding_model(const PyOpenAiCompatProvider& self, std::string model,
                                    std::uint64_t dimensions) {
  return create_embedding_model_object(
      new_embedding_model(self.config, std::move(model), dimensions));
}

PyOpenAiCompatProvider provider_with_retry(const PyOpenAiCompatProvider& self,
                                           PyRetryConfig config) {
  return {self.config, self.provider->with_retry_config(config.value)};
}

nb::object provider_http_client(const PyOpenAiCompatProvider& self) {
  return make_http_client_handle(self.provider->http_client());
}

std::string provider_repr(const PyOpenAiCompatProvider& self) {
  return "OpenAiCompatProvider(provider_name=" + quoted_form(self.config.provider_name) +
         ", model_id='" + self.config.default_model + "')";
}

PyOpenAiCompatEmbeddingModel make_embedding(PyOpenAiCompatConfig config, std::string model,
                                            std::uint64_t dimensions) {
  return {new_embedding_model(std::move(config.value), std::move(model), dimensions)};
}
std::string embedding_model_id(const PyOpenAiCompatEmbeddingModel& self) {
  return self.model->model_id();
}
std::size_t embedding_dimensions(const PyOpenAiCompatEmbeddingModel& self) {
  return self.model->dimensions();
}
Awaitable<std::expected<PyEmbeddingResponse, BindingError>> embedding_embed(
    const PyOpenAiCompatEmbeddingModel& self, std::vector<std::string> texts) {
  return py_embed_with_model(self.model, std::move(texts));
}
PyOpenAiCompatEmbeddingModel embedding_with_retry(const PyOpenAiCompatEmbeddingModel& self,
                                                  PyRetryConfig config) {
  return {self.model->with_retry_config(config.value)};
}
nb::object embedding_http_client(const PyOpenAiCompatEmbeddingModel& self) {
  return make_http_client_handle(self.model->http_client());
}
std::string embedding_repr(const PyOpenAiCompatEmbeddingModel& self) {
  return "OpenAiCompatEmbeddingModel(model_id='" + self.model->model_id() +
         "', dimensions=" + std::to_string(self.model->dimensions()) + ")";
}

}  // namespace

template <>
struct PyClass<PyOpenAiCompatProvider> {
  static constexpr const char* name = "OpenAiCompatProvider";
  static constexpr const char* doc =
      "OpenAiCompatProvider(*, config)\n--\n\n"
      "A generic OpenAI-compatible chat completion provider.\n\n"
      "Use it for services that speak the OpenAI wire format and have no provider class of\n"
      "their own; the dedicated classes preconfigure URL and authentication for the known ones.\n\n"
      "Example::\n\n"
      "    cfg = OpenAiCompatConfig(provider_name=\"local\", "
      "base_url=\"http://localhost:8000/v1\",\n"
      "                             api_key=\"\", default_model=\"my-model\")\n"
      "    provider = OpenAiCompatProvider(config=cfg)\n"
      "    response = await provider.complete([ChatMessage.user(\"Hi\")])\n";
  static void declare(nb::class_<PyOpenAiCompatProvider>& cls) {
    bind::constructor<&make_provider>(cls, nb::kw_only(), nb::arg("config"));
    bind::getter<&provider_model_id>(cls, "model_id");
    bind::method<&provider_complete>(cls, "complete", nb::arg("messages"),
                                     nb::arg("options").none() = nb::none());
    bind::method<&provider_stream>(cls, "stream", nb::arg("messages"),
                                   nb::arg("options").none() = nb::none());
    bind::method<&provider_embedding_model>(
        cls, "embedding_model", nb::kw_only(), nb::arg("model"), nb::arg("dimensions"),
        "Build an embedding model sharing this provider's configuration.\n\n"
        "Args:\n"
        "    model: The embedding model id.\n"
        "    dimensions: Output dimensionality of the embedding vectors.");
    bind::method<&provider_with_retry>(cls, "with_retry_config", nb::arg("config"),
                                       "Set the provider-level default retry config.");
    bind::method<&provider_http_client>(cls, "http_client",
                                        "Return an opaque handle to the underlying HTTP client.");
    bind::method<&provider_repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyOpenAiCompatEmbeddingModel> {
  static constexpr const char* name = "OpenAiCompatEmbeddingModel";
  static constexpr const char* doc =
      "OpenAiCompatEmbeddingModel(*, config, model, dimensions)\n--\n\n"
      "A generic OpenAI-compatible embedding model.\n\n"
      "Normally obtained from `OpenAiCompatProvider.embedding_model`; it exists as a "
      "free-standing\n"
      "class for parity with the other providers.\n\n"
      "Example::\n\n"
      "    model = OpenAiCompatEmbeddingModel(config=cfg, model=\"text-embedding-3-small\",\n"
      "                                       dimensions=1536)\n"
      "    response = await model.embed([\"hello\"])\n";
  static void declare(nb::class_<PyOpenAiCompatEmbeddingModel>& cls) {
    bind::constructor<&make_embedding>(cls, nb::kw_only(), nb::arg("config"), nb::arg("model"),
                                       nb::arg("dimensions"));
    bind::getter<&embedding_model_id>(cls, "model_id");
    bind::getter<&embedding_dimensions>(cls, "dimensions");
    bind::method<&embedding_embed>(cls, "embed", nb::arg("texts"), "Embed one or more texts.");
    bind::method<&embedding_with_retry>(cls, "with_retry_config", nb::arg("config"),
                                        "Set the provider-level default retry config.");
    bind::method<&embedding_http_client>(cls, "http_client",
                                         "Return an opaque handle to the underlying HTTP client.");
    bind::method<&embedding_repr>(cls, "__repr__");
  }
};

namespace {
const bool registered = register_additions({
    {"OpenAiCompatProvider", &class_getter<PyOpenAiCompatProvider>},
    {"OpenAiCompatEmbeddingModel", &class_getter<PyOpenAiCompatEmbeddingModel>},
});
}  // namespace

}  // namespace vornex::py
