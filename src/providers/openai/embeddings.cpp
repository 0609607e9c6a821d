// Embedding requests, reply checks and ordering.
#include "providers/openai/embeddings.h"

#include <algorithm>

#include "base/url.h"
#include "providers/common/api_key.h"
#include "providers/common/url.h"
#include "providers/openai/chat_call.h"
#include "providers/openai/internal/records.h"

namespace vornex::providers::openai {

namespace {

// A built-in service reports its own size whatever model id it is given (a chat model's too).
struct CompatEmbeddingDefaults {
  std::string_view provider;
  // Used only when the options give no base URL; the same holds for the model below.
  std::string_view base_url;
  std::string_view model;
  std::size_t dimensions;
};

// The provider name is the lookup key of create_compat, so each name may appear once.
constexpr CompatEmbeddingDefaults kCompatDefaults[] = {
    {"together", "https://api.together.xyz/v1", "togethercomputer/m2-bert-80M-8k-retrieval", 768},
    {"cohere", "https://api.cohere.ai/compatibility/v1", "embed-v4.0", 1024},
    {"fireworks", "https://api.fireworks.ai/inference/v1", "nomic-ai/nomic-embed-text-v1.5", 768},
};

struct KnownModel {
  std::string_view model;
  std::size_t dimensions;
};

// Repeats the models of the table above, so a model built without an explicit size also finds
// theirs.
constexpr KnownModel kKnownModels[] = {
    {"text-embedding-3-small", 1536},
    {"text-embedding-3-large", 3072},
    {"text-embedding-ada-002", 1536},
    {"togethercomputer/m2-bert-80M-8k-retrieval", 768},
    {"embed-v4.0", 1024},
    {"nomic-ai/nomic-embed-text-v1.5", 768},
};

llm::VornexError invalid_response(std::string text) {
  return llm::CompletionFailure{llm::CompletionFailure::Kind::InvalidResponse, std::move(text)};
}

}  // namespace

// Names must match exactly. The result 0 means the size is not known, and do_embed treats it as a
// slot to fill from the first reply.
std::size_t known_embedding_dimensions(std::string_view model) {
  for (const auto& known : kKnownModels) {
    if (known.model == model) return known.dimensions;
  }
  return 0;
}

// The size is looked up from model_, as the parameter has already been moved from; model_ must
// therefore stay declared before dimensions_ in the class.
OaiEmbeddingModel::OaiEmbeddingModel(OpenAiCompatConfig config, std::string model,
                                     http::SharedHttpClient client)
    : config_(std::move(config)),
      model_(std::move(model)),
      client_(std::move(client)),
      dimensions_(std::make_shared<std::atomic<std::size_t>>(known_embedding_dimensions(model_))) {}

// Takes the size as given, without consulting the table of known models.
OaiEmbeddingModel::OaiEmbeddingModel(OpenAiCompatConfig config, std::string model,
                                     http::SharedHttpClient client, std::size_t dimensions)
    : config_(std::move(config)),
      model_(std::move(model)),
      client_(std::move(client)),
      dimensions_(std::make_shared<std::atomic<std::size_t>>(dimensions)) {}

llm::Result<std::shared_ptr<OaiEmbeddingModel>> OaiEmbeddingModel::create_openai(
    ProviderOptions options) {
  // Resolved first, so a missing key ends the call before any client is built.
  auto key = resolve_api_key("openai", options.api_key);
  if (!key) return std::unexpected(std::move(key.error()));
  OpenAiCompatConfig config;
  config.provider_name = "openai";
  config.base_url =
      options.base_url ? std::move(*options.base_url) : std::string("https://api.openai.com/v1");
  config.api_key = std::move(*key);
  if (!config.api_key.empty()) warn_if_plaintext_credential("openai", config.base_url);
  // This constructor looks the size up by model: "text-embedding-3-large" starts at 3072, an
  // unlisted name at 0.
  return std::make_shared<OaiEmbeddingModel>(
      std::move(config),
      options.model ? std::move(*options.model) : std::string(kOpenAiEmbeddingModel),
      build_http_client());
}

llm::Result<std::shared_ptr<OaiEmbeddingModel>> OaiEmbeddingModel::create_compat(
    std::string_view provider, ProviderOptions options) {
  const CompatEmbeddingDefaults* row = nullptr;
  for (const auto& candidate : kCompatDefaults) {
    if (candidate.provider == provider) row = &candidate;
  }
  // Checked before the key is resolved, so an unknown name is reported as unsupported and not as a
  // key problem.
  if (row == nullptr) {
    return std::unexpected(
        llm::VornexError::unsupported("unknown embedding provider: " + std::string(provider)));
  }
  auto key = resolve_api_key(provider, options.api_key);
  if (!key) return std::unexpected(std::move(key.error()));
  OpenAiCompatConfig config;
  config.provider_name = std::string(provider);
  config.base_url = options.base_url ? std::move(*options.base_url) : std::string(row->base_url);
  config.api_key = std::move(*key);
  if (!config.api_key.empty()) warn_if_plaintext_credential(config.provider_name, config.base_url);
  // Passes the row's size even when options.model names another model: "cohere" starts at 1024 in
  // either case.
  return std::make_shared<OaiEmbeddingModel>(
      std::move(config), options.model ? std::move(*options.model) : std::string(row->model),
      build_http_client(), row->dimensions);
}

std::shared_ptr<OaiEmbeddingModel> OaiEmbeddingModel::with_retry_config(
    core::RetryConfig config) const {
  // The copy shares the dimensions_ counter, so a size learned through one object shows in the
  // other.
  auto copy = std::make_shared<OaiEmbeddingModel>(*this);
  copy->retry_ = std::make_shared<const core::RetryConfig>(config);
  return copy;
}

std::shared_ptr<OaiEmbeddingModel> OaiEmbeddingModel::with_dimensions(
    std::size_t dimensions) const {
  auto copy = std::make_shared<OaiEmbeddingModel>(*this);
  copy->requested_dimensions_ = dimensions;
  // A fresh counter, not a store into the old one, which the original model and its copies still
  // share.
  copy->dimensions_ = std::make_shared<std::atomic<std::size_t>>(dimensions);
  return copy;
}

// The texts are taken by reference and a coroutine does not copy them, so they must live until the
// request body has been built. Nothing after the send reads them; only their count is kept for
// checking the reply.
rt::awaitable<llm::Result<llm::EmbeddingResponse>> OaiEmbeddingModel::do_embed(
    const std::vector<std::string>& texts) {
  const std::size_t count = texts.size();
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = base::join_url(config_.base_url, "embeddings");
  json::Value input = json::Value::array();
  for (const auto& text : texts) input.push_back(text);
  json::Value body{{"input", std::move(input)}, {"model", model_}};
  // Without a requested size the field is left out and the service chooses.
  if (requested_dimensions_)
    body["dimensions"] = static_cast<std::uint64_t>(*requested_dimensions_);
  auto prepared = with_json_body(std::move(request), std::move(body));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  apply_compat_headers(*prepared, config_);
  // Local copies of what is needed during and after the send. No member is touched once the
  // coroutine has suspended, so the model may be destroyed while the reply is pending.
  std::string provider = config_.provider_name;
  std::string url = prepared->url;
  auto client = client_;
  auto dimensions = dimensions_;

  auto sent = co_await client->send(std::move(*prepared));
  // Only a failure to get a response lands here; an HTTP error status arrives as a response and is
  // handled next.
  if (!sent) co_return std::unexpected(llm::VornexError::request(std::move(sent.error().text)));
  http::HttpResponse& response = *sent;
  if (response.status < 200 || response.status > 299) {
    // The body has been read, so a 404 reports the service's own text.
    co_return std::unexpected(chat_status_error(std::move(provider), url, response.status,
                                                response.headers, &response.body));
  }
  auto decoded = decode_embedding_response(
      std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
  if (!decoded) co_return std::unexpected(invalid_response(decoded.error().message()));

  // One vector per text, each index exactly once: a reply that drops or repeats an input would
  // otherwise pair vectors with the wrong texts.
  auto& data = decoded->data;
  // Must come before the index loop, which reads data[i] for every i below count.
  if (data.size() != count) {
    co_return std::unexpected(invalid_response("expected " + std::to_string(count) +
                                               " embeddings, got " + std::to_string(data.size())));
  }
  // The reply may list vectors in another order: indices 2, 0, 1 are put back to 0, 1, 2 so that
  // position matches the input text.
  std::sort(data.begin(), data.end(),
            [](const OaiEmbeddingData& a, const OaiEmbeddingData& b) { return a.index < b.index; });
  for (std::size_t i = 0; i < count; ++i) {
    // With the size already equal to count, sorted indices that match their positions prove that
    // none is missing or repeated. For three texts, 0, 1, 1 fails at position 2 and 0, 2, 3 at
    // position 1. For no texts the loop does not run, so count - 1 is never taken of zero.
    if (data[i].index != i) {
      co_return std::unexpected(invalid_response("embedding indices are not 0 to " +
                                                 std::to_string(count - 1) + " each once"));
    }
  }
  llm::EmbeddingResponse out;
  out.embeddings.reserve(count);
  for (auto& entry : data) out.embeddings.push_back(std::move(entry.embedding));
  if (!out.embeddings.empty()) {
    std::size_t expected = 0;
    // Stores the size only while it is still 0: an unknown model whose first vector has 768
    // numbers becomes 768, whereas a known 1536 stays. Of several first replies at once, one wins
    // and the others change nothing. Relaxed order is enough because the number guards no other
    // data.
    dimensions->compare_exchange_strong(expected, out.embeddings.front().size(),
                                        std::memory_order_relaxed);
  }
  out.model = std::move(decoded->model);
  // Usage is optional in the reply; when absent, out.usage is left untouched instead of being
  // filled with zero counts.
  if (decoded->usage) {
    llm::TokenUsage usage{};
    usage.prompt_tokens = decoded->usage->prompt_tokens;
    usage.total_tokens = decoded->usage->total_tokens;
    out.usage = usage;
  }
  out.metadata = nullptr;
  co_return out;
}

}  // namespace vornex::providers::openai
