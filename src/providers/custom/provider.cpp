// The custom provider's completion face, its copies and the OpenAI-compatible construction.
#include "providers/custom/provider.h"

#include "providers/common/http_helpers.h"
#include "providers/common/url.h"

namespace vornex::providers::custom {

// Routes a provider's calls to its dispatch along two paths. Completion and streaming go through
// base_, which wraps a DispatchCompletionModel over the same dispatch; media operations go through
// typed_operation, which applies the role's defaults first; embedding and the voice list and
// deletion go straight to the dispatch. The constructor builds base_ from the member dispatch_,
// because the parameter has been moved from by then, so dispatch_ must stay declared before base_.
// Copies share these pointers, and a retry configuration is set only on a fresh copy.
CustomProvider::CustomProvider(DispatchPtr dispatch, ApiProtocol protocol,
                               CapabilityDefaults defaults)
    : dispatch_(std::move(dispatch)),
      protocol_(std::move(protocol)),
      defaults_(std::move(defaults)),
      base_(std::make_shared<BaseProvider>(std::make_shared<const CompletionProviderDefaults>(),
                                           std::make_shared<DispatchCompletionModel>(dispatch_))) {}

rt::awaitable<llm::Result<llm::CompletionResponse>> CustomProvider::do_complete(
    llm::CompletionRequest request) {
  // The frame owns its own reference to the wrapper, so destroying this provider during the await
  // does not pull it away.
  std::shared_ptr<BaseProvider> base = base_;
  co_return co_await base->complete(std::move(request));
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> CustomProvider::do_stream(
    llm::CompletionRequest request) {
  std::shared_ptr<BaseProvider> base = base_;
  co_return co_await base->stream(std::move(request));
}

std::optional<core::RetryConfig> CustomProvider::retry_config() const {
  // A null retry_ means that none was set at this level. One that is set replaces the inner
  // configuration as a whole; the two are not merged field by field.
  if (retry_) return *retry_;
  return base_->retry_config();
}

rt::awaitable<llm::Result<llm::EmbeddingResponse>> CustomProvider::embed(
    std::vector<std::string> texts) const {
  // Embedding has no entry in CapabilityDefaults, so there is no defaults step before the
  // dispatch.
  DispatchPtr dispatch = dispatch_;
  co_return co_await dispatch->embed(std::move(texts));
}

namespace {

/// One typed operation: the role's defaults when there are any, then the dispatch's operation `op`.
/// `method` is the role's name for the universal hook, fixed per role.
template <class Request, class Result>
rt::awaitable<llm::Result<Result>> typed_operation(
    DispatchPtr dispatch,
    rt::awaitable<llm::Result<Result>> (CustomProviderDispatch::*op)(Request) const,
    std::shared_ptr<const RoleDefaults<Request>> defaults, std::string_view method,
    Request request) {
  // Dispatch, defaults and request are by-value parameters, so the frame owns them and needs no
  // provider. Only method is a view: its text must outlive the awaits, which the string literals
  // passed below do.
  if (defaults) {
    // The request goes in as an lvalue and only success or an error comes back, so changes by the
    // defaults are made in place. This must finish before the request is moved into the operation.
    llm::Result<void> applied = co_await apply_role_defaults(*defaults, method, request);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }
  // The pointer names a base-class member, but calling a virtual function through it still runs
  // the override of the actual dispatch.
  llm::Result<Result> out = co_await ((*dispatch).*op)(std::move(request));
  co_return out;
}

using D = CustomProviderDispatch;

}  // namespace

rt::awaitable<llm::Result<llm::AudioResult>> CustomProvider::text_to_speech(
    llm::SpeechRequest request) const {
  // This is a plain function, not a coroutine: dispatch_ and the defaults are copied during the
  // call, so the returned awaitable does not refer back to this provider.
  return typed_operation(dispatch_, &D::text_to_speech, defaults_.speech, "text_to_speech",
                         std::move(request));
}

rt::awaitable<llm::Result<llm::AudioResult>> CustomProvider::generate_music(
    llm::MusicRequest request) const {
  return typed_operation(dispatch_, &D::generate_music, defaults_.music, "generate_music",
                         std::move(request));
}

rt::awaitable<llm::Result<llm::AudioResult>> CustomProvider::generate_sfx(
    llm::MusicRequest request) const {
  // Sound effects use the music role, so both the defaults and the hook name are those of
  // generate_music; only the dispatch operation differs.
  return typed_operation(dispatch_, &D::generate_sfx, defaults_.music, "generate_music",
                         std::move(request));
}

rt::awaitable<llm::Result<llm::VoiceHandle>> CustomProvider::clone_voice(
    llm::VoiceCloneRequest request) const {
  return typed_operation(dispatch_, &D::clone_voice, defaults_.voice_cloning, "clone_voice",
                         std::move(request));
}

rt::awaitable<llm::Result<llm::ImageResult>> CustomProvider::generate_image(
    llm::ImageRequest request) const {
  return typed_operation(dispatch_, &D::generate_image, defaults_.image_generation,
                         "generate_image", std::move(request));
}

rt::awaitable<llm::Result<llm::ImageResult>> CustomProvider::upscale_image(
    llm::UpscaleRequest request) const {
  return typed_operation(dispatch_, &D::upscale_image, defaults_.image_upscale, "upscale_image",
                         std::move(request));
}

rt::awaitable<llm::Result<llm::VideoResult>> CustomProvider::text_to_video(
    llm::VideoRequest request) const {
  return typed_operation(dispatch_, &D::text_to_video, defaults_.video, "text_to_video",
                         std::move(request));
}

rt::awaitable<llm::Result<llm::VideoResult>> CustomProvider::image_to_video(
    llm::VideoRequest request) const {
  // Same pairing for video: the hook name stays "text_to_video" for the shared role, while the
  // dispatch runs image_to_video.
  return typed_operation(dispatch_, &D::image_to_video, defaults_.video, "text_to_video",
                         std::move(request));
}

rt::awaitable<llm::Result<llm::TranscriptionResult>> CustomProvider::transcribe(
    llm::TranscriptionRequest request) const {
  return typed_operation(dispatch_, &D::transcribe, defaults_.transcription, "transcribe",
                         std::move(request));
}

rt::awaitable<llm::Result<llm::ThreeDResult>> CustomProvider::generate_3d(
    llm::ThreeDRequest request) const {
  return typed_operation(dispatch_, &D::generate_3d, defaults_.three_d, "generate_3d",
                         std::move(request));
}

rt::awaitable<llm::Result<llm::ImageResult>> CustomProvider::remove_background(
    llm::BackgroundRemovalRequest request) const {
  return typed_operation(dispatch_, &D::remove_background, defaults_.background_removal,
                         "remove_background", std::move(request));
}

rt::awaitable<llm::Result<std::vector<llm::VoiceHandle>>> CustomProvider::list_voices() const {
  // This operation takes no request that defaults could fill in, so it skips typed_operation and
  // keeps the dispatch alive itself.
  DispatchPtr dispatch = dispatch_;
  co_return co_await dispatch->list_voices();
}

rt::awaitable<llm::Result<void>> CustomProvider::delete_voice(llm::VoiceHandle voice) const {
  DispatchPtr dispatch = dispatch_;
  co_return co_await dispatch->delete_voice(std::move(voice));
}

std::shared_ptr<CustomProvider> CustomProvider::with_retry_config(core::RetryConfig config) const {
  // The copy is changed before anyone else can see it, so holders of the original keep their retry
  // configuration. Dispatch, defaults and base_ are shared between the two, not rebuilt.
  auto copy = std::make_shared<CustomProvider>(*this);
  copy->retry_ = std::make_shared<const core::RetryConfig>(std::move(config));
  return copy;
}

CustomProviderPtr openai_compat(std::string provider_id, openai::OpenAiCompatConfig config) {
  // With an empty key there is no credential to expose, so a plain http URL gives no warning.
  if (!config.api_key.empty()) warn_if_plaintext_credential(config.provider_name, config.base_url);
  // config is copied here because it is needed again: the last statement moves it into the
  // ApiProtocol that the provider keeps.
  auto provider = std::make_shared<openai::OpenAiCompatProvider>(config, build_http_client());
  auto dispatch =
      std::make_shared<const OpenAiCompatDispatch>(std::move(provider_id), std::move(provider));
  return std::make_shared<CustomProvider>(std::move(dispatch), ApiProtocol{std::move(config)});
}

}  // namespace vornex::providers::custom
