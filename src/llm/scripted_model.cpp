// The scripted models: replies taken in call order, calls recorded.
#include "llm/scripted_model.h"

#include <algorithm>

namespace vornex::llm {

namespace {

/// Counts a call as in progress for as long as it lives, including when the caller drops it midway.
class InFlight {
 public:
  // Does not raise the count: begin has already done that under the lock, so one guard must follow
  // each begin to balance it.
  InFlight(std::mutex& mu, std::size_t& count) : mu_(mu), count_(count) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // Takes the mutex itself, and std::mutex is not recursive, so a guard must not end while its own
  // thread holds mu_.
  ~InFlight() {
    std::lock_guard lock(mu_);
    --count_;
  }

 private:
  std::mutex& mu_;
  std::size_t& count_;
};

std::string last_message_text(const CompletionRequest& request) {
  // Calling back() on an empty vector is undefined, so a request without messages gives an empty
  // text.
  if (request.messages.empty()) return {};
  return message_content_text(request.messages.back().content).value_or("");
}

}  // namespace

void ScriptedCompletionModel::push(Reply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

void ScriptedCompletionModel::set_echo_delay(rt::Duration delay) {
  std::lock_guard lock(mu_);
  echo_delay_ = delay;
}

void ScriptedCompletionModel::set_retry_config(std::optional<core::RetryConfig> config) {
  std::lock_guard lock(mu_);
  retry_config_ = config;
}

std::optional<core::RetryConfig> ScriptedCompletionModel::retry_config() const {
  std::lock_guard lock(mu_);
  return retry_config_;
}

std::size_t ScriptedCompletionModel::calls() const {
  std::lock_guard lock(mu_);
  // Every begin appends one request, so echoed and failing calls count as well.
  return requests_.size();
}

std::vector<CompletionRequest> ScriptedCompletionModel::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t ScriptedCompletionModel::max_in_flight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

std::size_t ScriptedCompletionModel::pending() const {
  std::lock_guard lock(mu_);
  return script_.size();
}

// Reads only id_ and the request, not the state under mu_, which is why begin can call it with the
// lock already held.
CompletionResponse ScriptedCompletionModel::echo(const CompletionRequest& request) const {
  CompletionResponse out;
  out.model = id_;
  out.content = id_ + ": " + last_message_text(request);
  out.finish_reason = "stop";
  return out;
}

// Counting, taking the reply and recording the request happen under one lock, so concurrent calls
// receive replies in the same order in which their requests are recorded.
ScriptedCompletionModel::Reply ScriptedCompletionModel::begin(CompletionRequest request) {
  std::lock_guard lock(mu_);
  ++in_flight_;
  max_in_flight_ = std::max(max_in_flight_, in_flight_);
  Reply reply;
  if (script_.empty()) {
    // The echo reads the request, so it has to be built before the request is moved into requests_
    // below.
    reply = Reply{echo(request), echo_delay_};
  } else {
    reply = std::move(script_.front());
    script_.pop_front();
  }
  requests_.push_back(std::move(request));
  return reply;
}

rt::awaitable<Result<CompletionResponse>> ScriptedCompletionModel::do_complete(
    CompletionRequest request) {
  Reply reply = begin(std::move(request));
  InFlight guard(mu_, in_flight_);
  // mu_ is not held during the wait, so other calls can begin meanwhile; two overlapping calls
  // bring max_in_flight_ to 2.
  if (reply.delay > rt::Duration::zero()) co_await rt::sleep_for(reply.delay);
  if (auto* response = std::get_if<CompletionResponse>(&reply.outcome)) co_return std::move(*response);
  if (auto* error = std::get_if<VornexError>(&reply.outcome)) co_return std::unexpected(std::move(*error));
  CompletionResponse joined;
  joined.model = id_;
  // Deltas "Hel" and "lo" join to "Hello", and the last finish reason set wins. An error item
  // discards the text joined so far. Without any delta the content stays none rather than becoming
  // empty.
  for (StreamItem& item : std::get<std::vector<StreamItem>>(reply.outcome)) {
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (item->delta) joined.content = joined.content.value_or("") + *item->delta;
    if (item->finish_reason) joined.finish_reason = item->finish_reason;
  }
  co_return joined;
}

rt::awaitable<Result<ChunkStreamPtr>> ScriptedCompletionModel::do_stream(
    CompletionRequest request) {
  Reply reply = begin(std::move(request));
  // The guard ends when this coroutine returns the stream, so a call counts as in progress while
  // it opens, not while its chunks are read.
  InFlight guard(mu_, in_flight_);
  if (reply.delay > rt::Duration::zero()) co_await rt::sleep_for(reply.delay);
  if (auto* error = std::get_if<VornexError>(&reply.outcome)) co_return std::unexpected(std::move(*error));
  // Error items stay in the list, so opening succeeds even where do_complete would fail on the
  // same reply.
  if (auto* items = std::get_if<std::vector<StreamItem>>(&reply.outcome)) co_return chunk_stream_of(std::move(*items));
  // The other two alternatives have returned above, so this get cannot throw.
  auto& response = std::get<CompletionResponse>(reply.outcome);
  StreamChunk chunk;
  chunk.delta = response.content;
  chunk.tool_calls = response.tool_calls;
  chunk.finish_reason = response.finish_reason;
  std::vector<StreamItem> items;
  items.emplace_back(std::move(chunk));
  co_return chunk_stream_of(std::move(items));
}

void ScriptedEmbeddingModel::push(Reply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

std::size_t ScriptedEmbeddingModel::calls() const {
  std::lock_guard lock(mu_);
  return inputs_.size();
}

std::vector<std::vector<std::string>> ScriptedEmbeddingModel::inputs() const {
  std::lock_guard lock(mu_);
  return inputs_;
}

rt::awaitable<Result<EmbeddingResponse>> ScriptedEmbeddingModel::do_embed(
    const std::vector<std::string>& texts) {
  std::optional<Reply> reply;
  {
    std::lock_guard lock(mu_);
    inputs_.push_back(texts);
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  // An empty script answers at once, as there is no reply to carry a delay.
  if (!reply) {
    EmbeddingResponse out;
    out.model = id_;
    for (const std::string& text : texts) {
      std::vector<float> v(dimensions_, 0.0f);
      // With 3 dimensions "abcd" becomes {4, 0, 0}; with 0 dimensions the vector is empty and has
      // no first element to write.
      if (!v.empty()) v[0] = static_cast<float>(text.size());
      out.embeddings.push_back(std::move(v));
    }
    co_return out;
  }
  if (reply->delay > rt::Duration::zero()) co_await rt::sleep_for(reply->delay);
  if (auto* error = std::get_if<VornexError>(&reply->outcome)) co_return std::unexpected(std::move(*error));
  co_return std::move(std::get<EmbeddingResponse>(reply->outcome));
}

}  // namespace vornex::llm
