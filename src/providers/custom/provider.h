// The custom provider: a provider whose operations its dispatch serves, with completion defaults
// applied by an embedded base-provider wrapper and an optional provider-level retry configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "providers/common/base_provider.h"
#include "providers/common/defaults.h"
#include "providers/custom/dispatch.h"

namespace vornex::providers::custom {

/// How the provider talks to its backend: the OpenAI-compatible protocol with its configuration,
/// or host dispatch (no configuration).
struct ApiProtocol {
  std::optional<openai::OpenAiCompatConfig> openai;
};

/// The defaults of the media roles a provider may hold; a role without a record passes its
/// requests to the dispatch unchanged. Music serves sound effects too, video both video operations.
struct CapabilityDefaults {
  std::shared_ptr<const RoleDefaults<llm::SpeechRequest>> speech;
  std::shared_ptr<const RoleDefaults<llm::MusicRequest>> music;
  std::shared_ptr<const RoleDefaults<llm::VoiceCloneRequest>> voice_cloning;
  std::shared_ptr<const RoleDefaults<llm::ImageRequest>> image_generation;
  std::shared_ptr<const RoleDefaults<llm::UpscaleRequest>> image_upscale;
  std::shared_ptr<const RoleDefaults<llm::VideoRequest>> video;
  std::shared_ptr<const RoleDefaults<llm::TranscriptionRequest>> transcription;
  std::shared_ptr<const RoleDefaults<llm::ThreeDRequest>> three_d;
  std::shared_ptr<const RoleDefaults<llm::BackgroundRemovalRequest>> background_removal;
};

/// Never changed after construction; copies share the dispatch and the retry configuration.
class CustomProvider final : public llm::CompletionModel {
 public:
  /// Empty completion defaults, and a completion face that forwards to `dispatch`.
  CustomProvider(DispatchPtr dispatch, ApiProtocol protocol, CapabilityDefaults defaults = {});

  std::string model_id() const override { return dispatch_->model_id(); }
  /// Through the completion defaults, then the dispatch.
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;
  /// Its own configuration when it has one, else the dispatch's.
  std::optional<core::RetryConfig> retry_config() const override;
  http::SharedHttpClient http_client() const override { return dispatch_->http_client(); }

  /// The texts embedded by the dispatch, unchanged.
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) const;

  /// The media operations: the role's defaults (when the provider holds them), then the dispatch
  /// operation of the same name; its outcome is returned unchanged. A failure of the defaults is
  /// returned as it is and the dispatch is not called.
  rt::awaitable<llm::Result<llm::AudioResult>> text_to_speech(llm::SpeechRequest request) const;
  rt::awaitable<llm::Result<llm::AudioResult>> generate_music(llm::MusicRequest request) const;
  rt::awaitable<llm::Result<llm::AudioResult>> generate_sfx(llm::MusicRequest request) const;
  rt::awaitable<llm::Result<llm::VoiceHandle>> clone_voice(llm::VoiceCloneRequest request) const;
  rt::awaitable<llm::Result<std::vector<llm::VoiceHandle>>> list_voices() const;
  rt::awaitable<llm::Result<void>> delete_voice(llm::VoiceHandle voice) const;
  rt::awaitable<llm::Result<llm::ImageResult>> generate_image(llm::ImageRequest request) const;
  rt::awaitable<llm::Result<llm::ImageResult>> upscale_image(llm::UpscaleRequest request) const;
  rt::awaitable<llm::Result<llm::VideoResult>> text_to_video(llm::VideoRequest request) const;
  rt::awaitable<llm::Result<llm::VideoResult>> image_to_video(llm::VideoRequest request) const;
  rt::awaitable<llm::Result<llm::TranscriptionResult>> transcribe(
      llm::TranscriptionRequest request) const;
  rt::awaitable<llm::Result<llm::ThreeDResult>> generate_3d(llm::ThreeDRequest request) const;
  rt::awaitable<llm::Result<llm::ImageResult>> remove_background(
      llm::BackgroundRemovalRequest request) const;

  /// A copy with `config` as its provider-level retry configuration.
  std::shared_ptr<CustomProvider> with_retry_config(core::RetryConfig config) const;

  const DispatchPtr& dispatch() const { return dispatch_; }
  const ApiProtocol& protocol() const { return protocol_; }

 private:
  DispatchPtr dispatch_;
  ApiProtocol protocol_;
  CapabilityDefaults defaults_;
  std::shared_ptr<BaseProvider> base_;
  std::shared_ptr<const core::RetryConfig> retry_;
};
using CustomProviderPtr = std::shared_ptr<CustomProvider>;

/// A provider over an OpenAI-compatible dispatch built from `config`, with its own HTTP client
/// (60 s per request, 10 s to connect). Sends nothing and checks nothing: a configuration that
/// cannot work fails on the first call.
CustomProviderPtr openai_compat(std::string provider_id, openai::OpenAiCompatConfig config);

}  // namespace vornex::providers::custom
