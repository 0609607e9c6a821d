// The rez provider: one engine object that runs compute jobs and media operations on the rez
// queue and answers as a completion model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/client.h"
#include "llm/compute.h"
#include "llm/media_requests.h"
#include "llm/media_results.h"
#include "llm/model.h"
#include "providers/rez/queue.h"

namespace vornex::providers::rez {

inline constexpr std::string_view kDefaultQueueUrl = "https://queue.rez.run";
inline constexpr std::string_view kDefaultSyncUrl = "https://rez.run";
inline constexpr std::string_view kDefaultModel = "anthropic/claude-sonnet-4.5";

/// The LLM endpoint family chosen in the options.
enum class LlmEndpointKind : std::uint8_t {
  OpenAiChat,
  OpenAiResponses,
  OpenAiEmbeddings,
  OpenRouter,
  AnyLlm
};

/// The LLM endpoint the provider routes to, with the enterprise tier where it has one.
struct LlmEndpoint {
  LlmEndpointKind kind = LlmEndpointKind::OpenAiChat;
  bool enterprise = false;
};

/// How LLM requests are delivered: directly, or as queue jobs polled at `poll_interval`.
struct LlmTransport {
  enum class Kind : std::uint8_t { Sync, Queue } kind = Kind::Sync;
  rt::Duration poll_interval = std::chrono::seconds(1);
};

struct RezOptions {
  std::optional<std::string> api_key;  // empty: no key is sent (the environment is not read)
  std::optional<std::string> model;
  std::optional<std::string> base_url;  // the queue root
  std::optional<LlmEndpointKind> endpoint;
  bool enterprise = false;
  bool auto_route_modality = true;
  std::optional<std::string> sync_base_url;   // the synchronous run root (a setting for tests)
  std::optional<rt::Duration> poll_interval;  // between status requests; 1 s by default
};

class RezProvider final : public llm::CompletionModel, public llm::TranscriptionProvider {
 public:
  /// Resolves the key (`REZ_KEY` when none was given), builds the client (60 s per request,
  /// 10 s to connect) and fixes endpoint and transport.
  static llm::Result<std::shared_ptr<RezProvider>> create(RezOptions options);

  // --- completion model
  std::string model_id() const override { return model_; }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;
  std::optional<json::Value> query(std::string_view) const override { return std::nullopt; }
  std::optional<core::RetryConfig> retry_config() const override {
    return retry_ ? std::optional(*retry_) : std::nullopt;
  }
  http::SharedHttpClient http_client() const override { return connection_.client; }

  /// A copy that shares the client and carries `config`.
  std::shared_ptr<RezProvider> with_retry_config(core::RetryConfig config) const;

  // --- compute jobs
  std::string provider_id() const override { return "rez"; }
  rt::awaitable<llm::Result<llm::JobHandle>> submit(llm::ComputeRequest request) override;
  rt::awaitable<llm::Result<llm::JobStatus>> status(llm::JobHandle job) override;
  rt::awaitable<llm::Result<llm::ComputeResult>> result(llm::JobHandle job) override;
  rt::awaitable<llm::Result<void>> cancel(llm::JobHandle job) override;
  rt::awaitable<llm::Result<llm::ComputeResult>> run(llm::ComputeRequest request) override;

  // --- media
  rt::awaitable<llm::Result<llm::ImageResult>> generate_image(llm::ImageRequest request) const;
  rt::awaitable<llm::Result<llm::ImageResult>> upscale_image(llm::UpscaleRequest request) const;
  rt::awaitable<llm::Result<llm::ImageResult>> remove_background(
      llm::BackgroundRemovalRequest request) const;
  rt::awaitable<llm::Result<llm::VideoResult>> text_to_video(llm::VideoRequest request) const;
  rt::awaitable<llm::Result<llm::VideoResult>> image_to_video(llm::VideoRequest request) const;
  rt::awaitable<llm::Result<llm::AudioResult>> text_to_speech(llm::SpeechRequest request) const;
  rt::awaitable<llm::Result<llm::AudioResult>> generate_music(llm::MusicRequest request) const;
  rt::awaitable<llm::Result<llm::AudioResult>> generate_sfx(llm::MusicRequest request) const;
  rt::awaitable<llm::Result<llm::ThreeDResult>> generate_3d(llm::ThreeDRequest request) const;
  rt::awaitable<llm::Result<llm::TranscriptionResult>> transcribe(
      llm::TranscriptionRequest request) override;

  const Connection& connection() const { return connection_; }
  const std::string& sync_base_url() const { return sync_base_url_; }
  LlmEndpoint endpoint() const { return endpoint_; }
  LlmTransport transport() const { return transport_; }
  bool auto_route_modality() const { return auto_route_modality_; }
  /// Between two status requests of a job: the queue transport's interval.
  rt::Duration poll_interval() const { return transport_.poll_interval; }

 private:
  rt::awaitable<llm::Result<llm::CompletionResponse>> complete_in_span(
      llm::CompletionRequest request);
  template <class Result, class Read>
  rt::awaitable<llm::Result<Result>> run_media(std::string model, json::Value input,
                                               json::Value parameters, std::uint32_t budget,
                                               Read read) const;

  Connection connection_;
  std::string sync_base_url_;
  std::string model_;
  LlmEndpoint endpoint_;
  LlmTransport transport_;
  bool auto_route_modality_ = true;
  std::shared_ptr<const core::RetryConfig> retry_;
};

/// Reads the generated item of a video or audio job's output (exposed for tests).
llm::Result<llm::GeneratedVideo> parse_video_output(const json::Value& output);
llm::Result<llm::GeneratedAudio> parse_audio_output(const json::Value& output);
/// The timed segments of a transcription output's "chunks"; malformed elements are skipped.
std::vector<llm::TranscriptionSegment> transcription_segments(const json::Value& chunks);

}  // namespace vornex::providers::rez
