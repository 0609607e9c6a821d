// The model interfaces every provider, decorator and Python bridge implements: completion and embedding,
// with the opened chunk stream of a streamed completion.
#pragma once

#include <cstdint>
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
#include "runtime/time.h"
#include "runtime/waiter.h"
#include "serde/json_value.h"

namespace vornex::http {
class HttpClient;  // the HTTP component builds on this one, so the interface only names it
}

namespace vornex::core {
class UsageRecorder;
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

/// Prices the tokens a streamed answer reports (chunks carry no price), in US dollars; none when
/// the model has no price.
using StreamPricer = std::optional<double> (*)(std::string_view model, std::uint64_t prompt_tokens,
                                               std::uint64_t completion_tokens);
/// Sets the pricing of streamed answers that run usage counts; without one they cost nothing.
void set_stream_pricer(StreamPricer pricer);

/// Whole milliseconds from `start` to now on the runtime clock: 0 if the clock seems to run
/// backwards.
std::uint64_t elapsed_ms(rt::Instant start);

/// The completion interface. Implementations are held through shared handles and accept concurrent
/// calls from any runtime task; each call takes its own request by value.
///
/// Every call goes through `complete` or `stream`, which count it in the run whose usage recorder
/// is current on the calling task (core::current_usage_recorder), once: the call gets a recorder of
/// its own, current while the model works, so calls made inside it (a decorator's inner model, a
/// Python model's own calls) record under it; the call records its answer's usage only when none of
/// those did and the answer did not come from a cache. Failed calls record nothing. Outside a run
/// the model's own operation runs as it is.
class CompletionModel {
 public:
  virtual ~CompletionModel() = default;

  /// The model's id; never fails.
  virtual std::string model_id() const = 0;
  /// One answer to `request`.
  rt::awaitable<Result<CompletionResponse>> complete(CompletionRequest request);
  /// An opened stream of the answer to `request`; an error here means the stream could not be
  /// started. In a run, the stream records its usage when it ends, or when it is dropped after its
  /// usage arrived.
  rt::awaitable<Result<ChunkStreamPtr>> stream(CompletionRequest request);
  /// A named fact a model may know about itself (a provider-specific capability, say); none when it does not.
  virtual std::optional<json::Value> query(std::string_view /*name*/) const { return std::nullopt; }
  /// The retry configuration stored with the model, for layers that retry on its behalf; none by default.
  virtual std::optional<core::RetryConfig> retry_config() const { return std::nullopt; }
  /// The HTTP client the model sends its requests through, for callers that reuse it; none by default.
  virtual std::shared_ptr<http::HttpClient> http_client() const { return nullptr; }

 protected:
  /// The model's own answer, behind `complete`.
  virtual rt::awaitable<Result<CompletionResponse>> do_complete(CompletionRequest request) = 0;
  /// The model's own stream, behind `stream`.
  virtual rt::awaitable<Result<ChunkStreamPtr>> do_stream(CompletionRequest request) = 0;

 private:
  rt::awaitable<Result<CompletionResponse>> counted_complete(
      std::shared_ptr<core::UsageRecorder> call, CompletionRequest request);
  rt::awaitable<Result<ChunkStreamPtr>> counted_stream(std::shared_ptr<core::UsageRecorder> call,
                                                       CompletionRequest request);
};

/// The embedding interface, with the same sharing rules and the same run usage counting as
/// CompletionModel.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;

  virtual std::string model_id() const = 0;
  /// The length of each vector the model returns (0 when it does not say).
  virtual std::size_t dimensions() const = 0;
  /// One vector per text, in order. `texts` is borrowed and must outlive the returned operation.
  rt::awaitable<Result<EmbeddingResponse>> embed(const std::vector<std::string>& texts);
  virtual std::optional<json::Value> query(std::string_view /*name*/) const { return std::nullopt; }
  virtual std::optional<core::RetryConfig> retry_config() const { return std::nullopt; }
  /// The HTTP client the model sends its requests through, for callers that reuse it; none by default.
  virtual std::shared_ptr<http::HttpClient> http_client() const { return nullptr; }

 protected:
  /// The model's own vectors, behind `embed`.
  virtual rt::awaitable<Result<EmbeddingResponse>> do_embed(
      const std::vector<std::string>& texts) = 0;

 private:
  rt::awaitable<Result<EmbeddingResponse>> counted_embed(std::shared_ptr<core::UsageRecorder> call,
                                                         const std::vector<std::string>& texts);
};

using CompletionModelPtr = std::shared_ptr<CompletionModel>;
using EmbeddingModelPtr = std::shared_ptr<EmbeddingModel>;

}  // namespace vornex::llm
