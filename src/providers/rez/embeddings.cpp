// The rez embedding model.
#include "providers/rez/embeddings.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "providers/rez/provider.h"

namespace vornex::providers::rez {
namespace {

// Embeds texts by submitting one job to the rez queue, polling it until it completes and reading
// the vectors from its output. do_embed runs these steps in order and stops at the first error. A
// model object gets its connection from a provider through derive, and the with methods return
// changed copies, leaving the original as it was. read_embeddings is strict about the vectors but
// lenient about usage.
constexpr std::uint32_t kBudget = 180;

llm::VornexError unreadable(std::string message) {
  return llm::VornexError::serialization("rez embeddings: " + std::move(message));
}

/// A non-negative integer count, saturated to 32 bits.
std::optional<std::uint32_t> count_of(const json::Value& object, const char* key) {
  // A count written as a fraction, such as 12.0, is not an integer here and gives nothing, as do a
  // missing key and a negative number.
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read at full 64-bit width, so one above the signed range does not turn
  // negative. Both branches saturate: 5000000000 becomes 4294967295 instead of wrapping.
  if (it->is_number_unsigned()) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        it->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
  }
  std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The model name and dimension count keep their defaults; use with() to change them. Without a
// retry configuration retry_ stays null, and retry_config() then returns nothing.
std::shared_ptr<RezEmbeddingModel> RezEmbeddingModel::derive(const RezProvider& provider) {
  auto m = std::make_shared<RezEmbeddingModel>();
  m->connection_ = provider.connection();
  m->poll_interval_ = provider.poll_interval();
  if (auto retry = provider.retry_config())
    m->retry_ = std::make_shared<const core::RetryConfig>(*retry);
  return m;
}

std::shared_ptr<RezEmbeddingModel> RezEmbeddingModel::with(std::string model,
                                                           std::size_t dimensions) const {
  auto copy = std::make_shared<RezEmbeddingModel>(*this);
  copy->model_ = std::move(model);
  copy->dimensions_ = dimensions;
  return copy;
}

std::shared_ptr<RezEmbeddingModel> RezEmbeddingModel::with_retry_config(
    core::RetryConfig config) const {
  auto copy = std::make_shared<RezEmbeddingModel>(*this);
  // Replaces the pointer in the copy. The original keeps its own configuration, which is const
  // because copies share it.
  copy->retry_ = std::make_shared<const core::RetryConfig>(config);
  return copy;
}

// All texts go into one job. The dimension count is not part of the body; it is only reported by
// dimensions().
rt::awaitable<llm::Result<llm::EmbeddingResponse>> RezEmbeddingModel::do_embed(
    const std::vector<std::string>& texts) {
  json::Value body = json::Value::object();
  body["model"] = model_;
  body["input"] = texts;
  // A local copy lives in the coroutine frame, so it stays valid across both waits.
  Connection c = connection_;
  std::string path(kEmbeddingsPath);
  llm::Result<QueueSubmitResponse> submitted =
      co_await queue_submit(c, path, std::move(body), std::nullopt);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  llm::Result<PollOutcome> outcome =
      co_await poll_until_complete(c, poll_interval_, path, submitted->request_id,
                                   submitted->status_url, submitted->response_url, kBudget);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return read_embeddings(outcome->output, model_);
}

llm::Result<llm::EmbeddingResponse> read_embeddings(const json::Value& output, std::string model) {
  auto data = output.is_object() ? output.find("data") : output.end();
  // The object test is repeated so that a value that is not an object never reaches the
  // dereference of data.
  if (!output.is_object() || data == output.end() || !data->is_array()) {
    return std::unexpected(unreadable("missing 'data' field"));
  }
  llm::EmbeddingResponse r;
  r.model = std::move(model);
  for (std::size_t i = 0; i < data->size(); ++i) {
    const json::Value& item = (*data)[i];
    auto vector = item.is_object() ? item.find("embedding") : item.end();
    if (!item.is_object() || vector == item.end() || !vector->is_array()) {
      // The index counts from 0, so the second entry is reported as item 1.
      return std::unexpected(unreadable("item " + std::to_string(i) + " has no 'embedding' array"));
    }
    std::vector<float> values;
    values.reserve(vector->size());
    for (const json::Value& x : *vector) {
      if (!x.is_number()) {
        return std::unexpected(
            unreadable("item " + std::to_string(i) + " holds a value that is not a number"));
      }
      double v = x.get<double>();
      constexpr double kMax = std::numeric_limits<float>::max();
      // Converting a double beyond the float range is undefined in C++, so such values become
      // infinity first: 1e39 gives +infinity, -1e39 gives -infinity, and 0.25 is simply narrowed.
      values.push_back(v > kMax    ? std::numeric_limits<float>::infinity()
                       : v < -kMax ? -std::numeric_limits<float>::infinity()
                                   : static_cast<float>(v));
    }
    r.embeddings.push_back(std::move(values));
  }
  if (auto usage = output.find("usage"); usage != output.end() && usage->is_object()) {
    auto prompt = count_of(*usage, "prompt_tokens");
    auto total = count_of(*usage, "total_tokens");
    // Usage is reported when both counts can be read. One count alone is discarded, and the
    // vectors are still returned.
    if (prompt && total) {
      llm::TokenUsage u{};
      u.prompt_tokens = *prompt;
      u.total_tokens = *total;
      r.usage = u;
    }
  }
  return r;
}

}  // namespace vornex::providers::rez
