// The chunk streams of the model interface, and the counting of every model call in the run it is
// made for.
#include "llm/model.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "core/usage_recorder.h"

namespace vornex::llm {

rt::awaitable<std::optional<StreamItem>> ChannelChunkStream::next() { co_return co_await receiver_.recv(); }

std::pair<rt::Sender<StreamItem>, ChunkStreamPtr> chunk_channel() {
  auto [tx, rx] = rt::channel<StreamItem>();
  return {std::move(tx), std::make_unique<ChannelChunkStream>(std::move(rx))};
}

namespace {

class VectorChunkStream final : public ChunkStream {
 public:
  explicit VectorChunkStream(std::vector<StreamItem> items) : items_(std::move(items)) {}
  rt::awaitable<std::optional<StreamItem>> next() override {
    if (at_ == items_.size()) co_return std::nullopt;
    co_return std::move(items_[at_++]);
  }

 private:
  std::vector<StreamItem> items_;
  std::size_t at_ = 0;
};

}  // namespace

ChunkStreamPtr chunk_stream_of(std::vector<StreamItem> items) {
  return std::make_unique<VectorChunkStream>(std::move(items));
}

rt::awaitable<std::vector<StreamItem>> collect_stream(ChunkStream& stream) {
  std::vector<StreamItem> out;
  while (auto item = co_await stream.next()) out.push_back(std::move(*item));
  co_return out;
}

bool is_cache_hit(const CompletionResponse& response) {
  if (!response.metadata.is_object()) return false;
  auto it = response.metadata.find(kCacheHitKey);
  return it != response.metadata.end() && it->is_boolean() && it->get<bool>();
}

std::uint64_t elapsed_ms(rt::Instant start) {
  const rt::Instant now = rt::now();
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return static_cast<std::uint64_t>(ms);
}

// --- run usage -------------------------------------------------------------------------------

namespace {

constinit std::atomic<StreamPricer> stream_pricer{nullptr};

/// The record of one call. The model interface names no provider, so that field stays empty.
core::UsageEvent call_usage(std::string model, std::string_view modality,
                            const std::optional<TokenUsage>& usage, std::optional<double> cost,
                            std::uint64_t latency_ms) {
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
class CountingStream final : public ChunkStream {
 public:
  CountingStream(ChunkStreamPtr inner, std::shared_ptr<core::UsageRecorder> call,
                 std::string priced_model, std::uint64_t latency_ms)
      : inner_(std::move(inner)),
        call_(std::move(call)),
        model_(std::move(priced_model)),
        latency_ms_(latency_ms) {}
  ~CountingStream() override {
    // The inner stream goes first: a counting stream inside it records as it goes, and this one
    // then knows the usage is counted.
    inner_.reset();
    if (usage_) finish();
  }

  rt::awaitable<std::optional<StreamItem>> next() override {
    std::optional<StreamItem> item = co_await core::with_usage_recorder(call_, inner_->next());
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
    std::shared_ptr<core::UsageRecorder> call = std::exchange(call_, nullptr);
    if (!call || call->recorded()) return;
    std::optional<double> cost;
    if (usage_) {
      if (StreamPricer price = stream_pricer.load(std::memory_order_acquire))
        cost = price(model_, usage_->prompt_tokens, usage_->completion_tokens);
    }
    call->record(call_usage(model_, "Llm", usage_, cost, latency_ms_));
  }

  ChunkStreamPtr inner_;
  std::shared_ptr<core::UsageRecorder> call_;  // null once recorded or failed
  std::string model_;
  std::uint64_t latency_ms_;
  std::optional<TokenUsage> usage_;
};

}  // namespace

void set_stream_pricer(StreamPricer pricer) {
  stream_pricer.store(pricer, std::memory_order_release);
}

// The run is looked up when the call is awaited, on the task that awaits it: an operation may be
// made in one place (a thread outside every task, say) and awaited in another.
rt::awaitable<Result<CompletionResponse>> CompletionModel::complete(CompletionRequest request) {
  std::shared_ptr<core::UsageRecorder> run = core::current_usage_recorder();
  if (!run) co_return co_await do_complete(std::move(request));
  co_return co_await counted_complete(run->for_call(), std::move(request));
}

rt::awaitable<Result<ChunkStreamPtr>> CompletionModel::stream(CompletionRequest request) {
  std::shared_ptr<core::UsageRecorder> run = core::current_usage_recorder();
  if (!run) co_return co_await do_stream(std::move(request));
  co_return co_await counted_stream(run->for_call(), std::move(request));
}

rt::awaitable<Result<EmbeddingResponse>> EmbeddingModel::embed(
    const std::vector<std::string>& texts) {
  std::shared_ptr<core::UsageRecorder> run = core::current_usage_recorder();
  if (!run) co_return co_await do_embed(texts);
  co_return co_await counted_embed(run->for_call(), texts);
}

rt::awaitable<Result<CompletionResponse>> CompletionModel::counted_complete(
    std::shared_ptr<core::UsageRecorder> call, CompletionRequest request) {
  const rt::Instant start = rt::now();
  Result<CompletionResponse> outcome =
      co_await core::with_usage_recorder(call, do_complete(std::move(request)));
  // An answer from a cache cost nothing this time; one whose inner calls recorded is counted
  // already.
  if (outcome && !call->recorded() && !is_cache_hit(*outcome)) {
    call->record(call_usage(outcome->model.empty() ? model_id() : outcome->model, "Llm",
                            outcome->usage, outcome->cost, elapsed_ms(start)));
  }
  co_return outcome;
}

rt::awaitable<Result<ChunkStreamPtr>> CompletionModel::counted_stream(
    std::shared_ptr<core::UsageRecorder> call, CompletionRequest request) {
  std::string priced_model = request.model.value_or(model_id());
  const rt::Instant start = rt::now();
  Result<ChunkStreamPtr> opened =
      co_await core::with_usage_recorder(call, do_stream(std::move(request)));
  if (!opened) co_return opened;
  co_return std::make_unique<CountingStream>(std::move(*opened), std::move(call),
                                             std::move(priced_model), elapsed_ms(start));
}

rt::awaitable<Result<EmbeddingResponse>> EmbeddingModel::counted_embed(
    std::shared_ptr<core::UsageRecorder> call, const std::vector<std::string>& texts) {
  const rt::Instant start = rt::now();
  Result<EmbeddingResponse> outcome = co_await core::with_usage_recorder(call, do_embed(texts));
  if (outcome && !call->recorded()) {
    call->record(call_usage(outcome->model.empty() ? model_id() : outcome->model, "Embedding",
                            outcome->usage, outcome->cost, elapsed_ms(start)));
  }
  co_return outcome;
}

}  // namespace vornex::llm
