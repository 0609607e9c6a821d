// The dispatch behind every custom provider: what serves its operations (a Python host object, the
// OpenAI-compatible client, or nothing yet), and the completion model that forwards to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "llm/media_requests.h"
#include "llm/media_results.h"
#include "llm/model.h"
#include "providers/openai/compat_provider.h"

namespace vornex::providers::custom {

/// The error of an operation nothing serves: unsupported, "CustomProvider::<operation> not
/// implemented".
llm::VornexError not_implemented(std::string_view operation);

/// Serves a custom provider's operations. Shared between tasks and threads and never changed after
/// construction; an operation that an implementation leaves out drops its request and fails with
/// `not_implemented`.
class CustomProviderDispatch {
 public:
  virtual ~CustomProviderDispatch() = default;

  virtual std::string provider_id() const = 0;
  virtual std::string model_id() const = 0;
  virtual std::optional<core::RetryConfig> retry_config() const { return std::nullopt; }
  virtual http::SharedHttpClient http_client() const { return nullptr; }

  virtual rt::awaitable<llm::Result<llm::CompletionResponse>> complete(
      llm::CompletionRequest request) const;
  virtual rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream(
      llm::CompletionRequest request) const;
  virtual rt::awaitable<llm::Result<llm::EmbeddingResponse>> embed(
      std::vector<std::string> texts) const;

  virtual rt::awaitable<llm::Result<llm::AudioResult>> text_to_speech(
      llm::SpeechRequest request) const;
  virtual rt::awaitable<llm::Result<llm::AudioResult>> generate_music(
      llm::MusicRequest request) const;
  virtual rt::awaitable<llm::Result<llm::AudioResult>> generate_sfx(
      llm::MusicRequest request) const;
  virtual rt::awaitable<llm::Result<llm::VoiceHandle>> clone_voice(
      llm::VoiceCloneRequest request) const;
  virtual rt::awaitable<llm::Result<std::vector<llm::VoiceHandle>>> list_voices() const;
  virtual rt::awaitable<llm::Result<void>> delete_voice(llm::VoiceHandle voice) const;
  virtual rt::awaitable<llm::Result<llm::ImageResult>> generate_image(
      llm::ImageRequest request) const;
  virtual rt::awaitable<llm::Result<llm::ImageResult>> upscale_image(
      llm::UpscaleRequest request) const;
  virtual rt::awaitable<llm::Result<llm::VideoResult>> text_to_video(
      llm::VideoRequest request) const;
  virtual rt::awaitable<llm::Result<llm::VideoResult>> image_to_video(
      llm::VideoRequest request) const;
  virtual rt::awaitable<llm::Result<llm::TranscriptionResult>> transcribe(
      llm::TranscriptionRequest request) const;
  virtual rt::awaitable<llm::Result<llm::ThreeDResult>> generate_3d(
      llm::ThreeDRequest request) const;
  virtual rt::awaitable<llm::Result<llm::ImageResult>> remove_background(
      llm::BackgroundRemovalRequest request) const;
};
using DispatchPtr = std::shared_ptr<const CustomProviderDispatch>;

/// What a provider has before its initialiser ran: an id, and no operation.
class PlaceholderDispatch final : public CustomProviderDispatch {
 public:
  explicit PlaceholderDispatch(std::string provider_id) : provider_id_(std::move(provider_id)) {}
  std::string provider_id() const override { return provider_id_; }
  std::string model_id() const override { return provider_id_; }

 private:
  std::string provider_id_;
};

/// Completion and streaming through the OpenAI-compatible client; nothing else.
class OpenAiCompatDispatch final : public CustomProviderDispatch {
 public:
  OpenAiCompatDispatch(std::string provider_id,
                       std::shared_ptr<openai::OpenAiCompatProvider> provider)
      : provider_id_(std::move(provider_id)), provider_(std::move(provider)) {}

  std::string provider_id() const override { return provider_id_; }
  /// The configured default model, whatever model single requests name.
  std::string model_id() const override { return provider_->model_id(); }
  std::optional<core::RetryConfig> retry_config() const override {
    return provider_->retry_config();
  }
  http::SharedHttpClient http_client() const override { return provider_->http_client(); }
  rt::awaitable<llm::Result<llm::CompletionResponse>> complete(
      llm::CompletionRequest request) const override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream(
      llm::CompletionRequest request) const override;

  const openai::OpenAiCompatConfig& config() const { return provider_->config(); }

 private:
  std::string provider_id_;
  std::shared_ptr<openai::OpenAiCompatProvider> provider_;
};

/// A completion model that forwards every operation to a dispatch unchanged.
class DispatchCompletionModel final : public llm::CompletionModel {
 public:
  explicit DispatchCompletionModel(DispatchPtr dispatch) : dispatch_(std::move(dispatch)) {}

  std::string model_id() const override { return dispatch_->model_id(); }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;
  std::optional<core::RetryConfig> retry_config() const override {
    return dispatch_->retry_config();
  }
  http::SharedHttpClient http_client() const override { return dispatch_->http_client(); }

 private:
  DispatchPtr dispatch_;
};

}  // namespace vornex::providers::custom
