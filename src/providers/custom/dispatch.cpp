// The default operations of a dispatch and the two built-in dispatches.
#include "providers/custom/dispatch.h"

namespace vornex::providers::custom {

// Supplies the failing defaults that a dispatch inherits, and the forwarding bodies of the two
// classes that pass requests on. A default drops its argument and returns an unsupported error
// carrying its own name, so callers get a Result to inspect, not an exception. The completion
// model hands its request to the dispatch's virtual operation, and the OpenAI-compatible dispatch
// hands it on to its client. Both hold a local shared pointer across the await.
llm::VornexError not_implemented(std::string_view operation) {
  return llm::VornexError::unsupported("CustomProvider::" + std::string(operation) +
                                       " not implemented");
}

rt::awaitable<llm::Result<llm::CompletionResponse>> CustomProviderDispatch::complete(
    llm::CompletionRequest) const {
  // Using co_return makes this body a coroutine, so the error reaches the caller as the awaited
  // Result, just as a served operation's outcome would.
  co_return std::unexpected(not_implemented("complete"));
}
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> CustomProviderDispatch::stream(
    llm::CompletionRequest) const {
  co_return std::unexpected(not_implemented("stream"));
}
rt::awaitable<llm::Result<llm::EmbeddingResponse>> CustomProviderDispatch::embed(
    std::vector<std::string>) const {
  // OpenAiCompatDispatch does not override this, so embedding through it ends here with
  // "CustomProvider::embed not implemented".
  co_return std::unexpected(not_implemented("embed"));
}

// The thirteen media operations: none is served unless an implementation says otherwise.
rt::awaitable<llm::Result<llm::AudioResult>> CustomProviderDispatch::text_to_speech(
    llm::SpeechRequest) const {
  co_return std::unexpected(not_implemented("text_to_speech"));
}
rt::awaitable<llm::Result<llm::AudioResult>> CustomProviderDispatch::generate_music(
    llm::MusicRequest) const {
  co_return std::unexpected(not_implemented("generate_music"));
}
rt::awaitable<llm::Result<llm::AudioResult>> CustomProviderDispatch::generate_sfx(
    llm::MusicRequest) const {
  // Reports its own name although it shares its request type with generate_music, so the message
  // tells which of the two is unserved.
  co_return std::unexpected(not_implemented("generate_sfx"));
}
rt::awaitable<llm::Result<llm::VoiceHandle>> CustomProviderDispatch::clone_voice(
    llm::VoiceCloneRequest) const {
  co_return std::unexpected(not_implemented("clone_voice"));
}
rt::awaitable<llm::Result<llm::ImageResult>> CustomProviderDispatch::generate_image(
    llm::ImageRequest) const {
  co_return std::unexpected(not_implemented("generate_image"));
}
rt::awaitable<llm::Result<llm::ImageResult>> CustomProviderDispatch::upscale_image(
    llm::UpscaleRequest) const {
  co_return std::unexpected(not_implemented("upscale_image"));
}
rt::awaitable<llm::Result<llm::VideoResult>> CustomProviderDispatch::text_to_video(
    llm::VideoRequest) const {
  co_return std::unexpected(not_implemented("text_to_video"));
}
rt::awaitable<llm::Result<llm::VideoResult>> CustomProviderDispatch::image_to_video(
    llm::VideoRequest) const {
  co_return std::unexpected(not_implemented("image_to_video"));
}
rt::awaitable<llm::Result<llm::TranscriptionResult>> CustomProviderDispatch::transcribe(
    llm::TranscriptionRequest) const {
  co_return std::unexpected(not_implemented("transcribe"));
}
rt::awaitable<llm::Result<llm::ThreeDResult>> CustomProviderDispatch::generate_3d(
    llm::ThreeDRequest) const {
  co_return std::unexpected(not_implemented("generate_3d"));
}
rt::awaitable<llm::Result<llm::ImageResult>> CustomProviderDispatch::remove_background(
    llm::BackgroundRemovalRequest) const {
  co_return std::unexpected(not_implemented("remove_background"));
}
rt::awaitable<llm::Result<std::vector<llm::VoiceHandle>>> CustomProviderDispatch::list_voices()
    const {
  co_return std::unexpected(not_implemented("list_voices"));
}
rt::awaitable<llm::Result<void>> CustomProviderDispatch::delete_voice(llm::VoiceHandle) const {
  co_return std::unexpected(not_implemented("delete_voice"));
}

rt::awaitable<llm::Result<llm::CompletionResponse>> OpenAiCompatDispatch::complete(
    llm::CompletionRequest request) const {
  // The copy lives in the coroutine frame, so the client outlasts a suspension even if this
  // dispatch is destroyed meanwhile.
  auto provider = provider_;
  co_return co_await provider->complete(std::move(request));
}
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> OpenAiCompatDispatch::stream(
    llm::CompletionRequest request) const {
  auto provider = provider_;
  // Only the opening of the stream is awaited. The local copy is gone once this returns, so it
  // does not cover the later reading of chunks.
  co_return co_await provider->stream(std::move(request));
}

rt::awaitable<llm::Result<llm::CompletionResponse>> DispatchCompletionModel::do_complete(
    llm::CompletionRequest request) {
  // Holds the dispatch for the whole await, independently of this model's lifetime. The call is
  // virtual, so a dispatch without its own complete answers with the not-implemented error.
  DispatchPtr dispatch = dispatch_;
  co_return co_await dispatch->complete(std::move(request));
}
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> DispatchCompletionModel::do_stream(
    llm::CompletionRequest request) {
  DispatchPtr dispatch = dispatch_;
  co_return co_await dispatch->stream(std::move(request));
}

}  // namespace vornex::providers::custom
