// The model interfaces every provider, decorator and Python bridge implements: completion and embedding,
// with the opened chunk stream of a streamed completion.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/retry_config.h"
#include "llm/error.h"
#include "llm/request.h"
#include "llm/response.h"
#include "runtime/channel.h"
#include "runtime/waiter.h"
#include "serde/json_value.h"

namespace vornex::http {
class HttpClient;  // the HTTP component builds on this one, so the interface only names it
}

namespace vornex::llm {

/// The outcome of a fallible model operation.
template <typename T>
using Result = std::expected<T, VornexError>;

/// One item of an opened stream: a chunk, or an error met while the stream was consumed.
using StreamItem = Result<StreamChunk>;

/// An opened completion stream. Owned by one consumer, which asks for one item at a time; an error item does
/// not end the stream by itself, the end does.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  /// The next item, or none at the end. Not called again once it answered none.
  virtual rt::awaitable<std::optional<StreamItem>> next() = 0;
};
using ChunkStreamPtr = std::unique_ptr<ChunkStream>;

/// A stream whose items a producer sends on a channel: items come out in the order sent, and the stream ends
/// once every sender is gone and the sent items are taken. Dropping the stream makes the producer's next send
/// fail, which is how a producer learns that nobody reads any more.
class ChannelChunkStream final : public ChunkStream {
 public:
  explicit ChannelChunkStream(rt::Receiver<StreamItem> receiver) : receiver_(std::move(receiver)) {}
  rt::awaitable<std::optional<StreamItem>> next() override;

 private:
  rt::Receiver<StreamItem> receiver_;
};

/// A new channel-fed stream and the sender its producer fills.
std::pair<rt::Sender<StreamItem>, ChunkStreamPtr> chunk_channel();

/// A stream of items known up front (a cached answer, a scripted reply).
ChunkStreamPtr chunk_stream_of(std::vector<StreamItem> items);

/// Every item of `stream` until its end, in order.
rt::awaitable<std::vector<StreamItem>> collect_stream(ChunkStream& stream);

/// The completion interface. Implementations are held through shared handles and accept concurrent calls from
/// any runtime task; each call takes its own request by value.
class CompletionModel {
 public:
  virtual ~CompletionModel() = default;

  /// The model's id; never fails.
  virtual std::string model_id() const = 0;
  /// One answer to `request`.
  virtual rt::awaitable<Result<CompletionResponse>> complete(CompletionRequest request) = 0;
  /// An opened stream of the answer to `request`; an error here means the stream could not be started.
  virtual rt::awaitable<Result<ChunkStreamPtr>> stream(CompletionRequest request) = 0;
  /// A named fact a model may know about itself (a provider-specific capability, say); none when it does not.
  virtual std::optional<json::Value> query(std::string_view /*name*/) const { return std::nullopt; }
  /// The retry configuration stored with the model, for layers that retry on its behalf; none by default.
  virtual std::optional<core::RetryConfig> retry_config() const { return std::nullopt; }
  /// The HTTP client the model sends its requests through, for callers that reuse it; none by default.
  virtual std::shared_ptr<http::HttpClient> http_client() const { return nullptr; }
};

/// The embedding interface, with the same sharing rules as CompletionModel.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;

  virtual std::string model_id() const = 0;
  /// The length of each vector the model returns (0 when it does not say).
  virtual std::size_t dimensions() const = 0;
  /// One vector per text, in order. `texts` is borrowed and must outlive the returned operation.
  virtual rt::awaitable<Result<EmbeddingResponse>> embed(const std::vector<std::string>& texts) = 0;
  virtual std::optional<json::Value> query(std::string_view /*name*/) const { return std::nullopt; }
  virtual std::optional<core::RetryConfig> retry_config() const { return std::nullopt; }
  /// The HTTP client the model sends its requests through, for callers that reuse it; none by default.
  virtual std::shared_ptr<http::HttpClient> http_client() const { return nullptr; }
};

using CompletionModelPtr = std::shared_ptr<CompletionModel>;
using EmbeddingModelPtr = std::shared_ptr<EmbeddingModel>;

}  // namespace vornex::llm
