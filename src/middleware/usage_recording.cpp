// The usage-recording decorators and the stream that emits its record at its end.
#include "middleware/usage_recording.h"

#include <chrono>

#include "middleware/cache.h"

namespace vornex::middleware {

namespace {

// The decorators time the inner call and, on success, complete an event begun here and await its
// delivery before returning the untouched result. An opened stream takes another path: its event
// is prepared at once but travels inside a wrapper, which sends it when the reader reaches the end
// or drops the stream. In that wrapper a chunk count and a done flag decide whether the record
// goes out, and keep it from going out twice.
llm::UsageEvent base_event(const std::string& label, const std::string& model, llm::Modality::Kind kind,
                           std::uint64_t latency_ms, const core::Uuid& run_id) {
  llm::UsageEvent e;
  e.provider = label;
  e.model = model;
  e.modality.kind = kind;
  e.latency_ms = latency_ms;
  e.run_id = run_id;
  return e;
}

/// Hands the inner stream's items through and emits the record once: at the end, or when dropped after a chunk.
class RecordingStream final : public llm::ChunkStream {
 public:
  RecordingStream(llm::ChunkStreamPtr inner, llm::UsageEmitterPtr emitter, llm::UsageEvent event)
      : inner_(std::move(inner)), emitter_(std::move(emitter)), event_(std::move(event)) {}
  // A destructor cannot await, so an abandoned stream uses `emit` where a normal end awaits
  // `deliver`.
  ~RecordingStream() override {
    if (chunks_ > 0) finish();
  }

  rt::awaitable<std::optional<llm::StreamItem>> next() override {
    std::optional<llm::StreamItem> item = co_await inner_->next();
    if (!item) {
      if (chunks_ > 0 && !done_) {
        // Set before the await: if the stream is destroyed while delivery is suspended, the
        // destructor finds the flag and does not emit the moved-from event.
        done_ = true;
        co_await emitter_->deliver(std::move(event_));
      }
      // Also marks a stream that ended without chunks, so polling it again sends nothing.
      done_ = true;
    } else if (item->has_value()) {
      // Error items are passed on but not counted, so a stream that yields only an error leaves no
      // record.
      ++chunks_;
    }
    co_return item;
  }

 private:
  void finish() {
    if (done_) return;
    done_ = true;
    emitter_->emit(std::move(event_));
  }

  llm::ChunkStreamPtr inner_;
  llm::UsageEmitterPtr emitter_;
  llm::UsageEvent event_;
  std::size_t chunks_ = 0;
  bool done_ = false;
};

}  // namespace

rt::awaitable<llm::Result<llm::CompletionResponse>> UsageRecordingCompletionModel::do_complete(
    llm::CompletionRequest request) {
  const rt::Instant start = rt::now();
  llm::Result<llm::CompletionResponse> outcome = co_await inner_->complete(std::move(request));
  // A cached answer cost no new provider call, so recording it would count its usage twice.
  if (!outcome || is_cache_hit(*outcome)) co_return outcome;
  llm::UsageEvent e = base_event(provider_label_, inner_->model_id(), llm::Modality::Kind::Llm, elapsed_ms(start), run_id_);
  // Without reported usage the record is still delivered, with the token fields as `base_event`
  // left them.
  if (const auto& u = outcome->usage) {
    e.prompt_tokens = u->prompt_tokens;
    e.completion_tokens = u->completion_tokens;
    e.total_tokens = u->total_tokens;
    e.reasoning_tokens = u->reasoning_tokens;
    e.cached_input_tokens = u->cached_input_tokens;
    e.audio_input_tokens = u->audio_input_tokens;
    e.audio_output_tokens = u->audio_output_tokens;
  }
  e.cost_usd = outcome->cost;
  co_await emitter_->deliver(std::move(e));
  co_return outcome;
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> UsageRecordingCompletionModel::do_stream(
    llm::CompletionRequest request) {
  const rt::Instant start = rt::now();
  llm::Result<llm::ChunkStreamPtr> opened = co_await inner_->stream(std::move(request));
  if (!opened) co_return opened;
  // Chunks carry no usage, so the counts stay 0; the latency is the time until the stream opened.
  llm::UsageEvent e = base_event(provider_label_, inner_->model_id(), llm::Modality::Kind::Llm, elapsed_ms(start), run_id_);
  co_return std::make_unique<RecordingStream>(std::move(*opened), emitter_, std::move(e));
}

rt::awaitable<llm::Result<llm::EmbeddingResponse>> UsageRecordingEmbeddingModel::do_embed(
    const std::vector<std::string>& texts) {
  const rt::Instant start = rt::now();
  llm::Result<llm::EmbeddingResponse> outcome = co_await inner_->embed(texts);
  if (!outcome) co_return outcome;
  llm::UsageEvent e =
      base_event(provider_label_, inner_->model_id(), llm::Modality::Kind::Embedding, elapsed_ms(start), run_id_);
  // Only these three counts are copied for embeddings; the completion, reasoning and audio fields
  // stay as created.
  if (const auto& u = outcome->usage) {
    e.prompt_tokens = u->prompt_tokens;
    e.total_tokens = u->total_tokens;
    e.cached_input_tokens = u->cached_input_tokens;
  }
  e.cost_usd = outcome->cost;
  co_await emitter_->deliver(std::move(e));
  co_return outcome;
}

}  // namespace vornex::middleware
