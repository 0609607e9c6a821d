// The OpenAI provider: chat completions (buffered and streamed) and speech against the OpenAI API
// or any server that speaks it at the configured base URL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"
#include "llm/media_requests.h"
#include "llm/media_results.h"
#include "llm/model.h"
#include "providers/common/http_helpers.h"

namespace vornex::providers::openai {

inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenAiDefaultModel = "gpt-4.1";
inline constexpr std::string_view kDefaultSpeechModel = "tts-1";
inline constexpr std::string_view kDefaultSpeechVoice = "alloy";

class OpenAiProvider final : public llm::CompletionModel {
 public:
  /// Resolves the key for "openai" (an empty key sends no Authorization header), builds the
  /// client; base URL and model default to the OpenAI API and "gpt-4.1".
  static llm::Result<std::shared_ptr<OpenAiProvider>> create(ProviderOptions options);

  OpenAiProvider(std::string api_key, std::string base_url, std::string default_model,
                 http::SharedHttpClient client);

  std::string model_id() const override { return default_model_; }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;
  std::optional<core::RetryConfig> retry_config() const override {
    return retry_ ? std::optional(*retry_) : std::nullopt;
  }

  /// The shared client (copies of the provider share it).
  http::SharedHttpClient http_client() const override { return client_; }
  /// A copy that shares the client and carries `config`.
  std::shared_ptr<OpenAiProvider> with_retry_config(core::RetryConfig config) const;

  /// POST {base_url}/audio/speech: the answer's bytes as base64 audio with its media type.
  rt::awaitable<llm::Result<llm::AudioResult>> text_to_speech(llm::SpeechRequest request) const;

  const std::string& base_url() const { return base_url_; }

 private:
  llm::Result<http::HttpRequest> chat_request(const json::Value& body) const;

  std::string api_key_;
  std::string base_url_;
  std::string default_model_;
  http::SharedHttpClient client_;
  std::shared_ptr<const core::RetryConfig> retry_;
};

/// The body of a speech request (exposed for tests): model, input, voice, "mp3", speed,
/// voice_url, then the request's extra parameters for keys the body does not have.
json::Value build_speech_body(const llm::SpeechRequest& request);

}  // namespace vornex::providers::openai
