// The OpenAI provider's chat calls and speech.
#include "providers/openai/openai_provider.h"

#include "base/text.h"
#include "base/url.h"
#include "providers/common/api_key.h"
#include "providers/common/call_span.h"
#include "providers/common/http_error.h"
#include "providers/common/url.h"
#include "providers/openai/chat_call.h"
#include "providers/openai/request_body.h"

namespace vornex::providers::openai {

namespace {
// Builds chat and speech requests for the configured base URL and sends them through the shared
// client. Both chat calls build a JSON body, wrap it with chat_request and pass it to the shared
// chat helpers, which do the sending and mapping; they differ in the stream flag and the helper
// used. Speech sends its own request and handles status, headers and audio bytes itself. Calls
// only read the provider's settings, and a new retry configuration goes onto a copy.
constexpr std::string_view kTarget = "vornex_llm::providers::openai";
}

llm::Result<std::shared_ptr<OpenAiProvider>> OpenAiProvider::create(ProviderOptions options) {
  auto key = resolve_api_key("openai", options.api_key);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string base_url =
      options.base_url ? std::move(*options.base_url) : std::string(kOpenAiBaseUrl);
  // Must come before the key and URL are moved into the provider below.
  if (!key->empty()) warn_if_plaintext_credential("openai", base_url);
  return std::make_shared<OpenAiProvider>(
      std::move(*key), std::move(base_url),
      options.model ? std::move(*options.model) : std::string(kOpenAiDefaultModel),
      build_http_client());
}

OpenAiProvider::OpenAiProvider(std::string api_key, std::string base_url, std::string default_model,
                               http::SharedHttpClient client)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      default_model_(std::move(default_model)),
      client_(std::move(client)) {}

std::shared_ptr<OpenAiProvider> OpenAiProvider::with_retry_config(core::RetryConfig config) const {
  auto copy = std::make_shared<OpenAiProvider>(*this);
  // Only the copy changes, so calls made through the original keep the retry configuration they
  // had.
  copy->retry_ = std::make_shared<const core::RetryConfig>(config);
  return copy;
}

llm::Result<http::HttpRequest> OpenAiProvider::chat_request(const json::Value& body) const {
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = base::join_url(base_url_, "chat/completions");
  // Without a key the header is left out altogether rather than sent as a bare "Bearer ", which
  // suits local servers that need no login.
  if (!api_key_.empty()) request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  return with_json_body(std::move(request), body);
}

rt::awaitable<llm::Result<llm::CompletionResponse>> OpenAiProvider::do_complete(
    llm::CompletionRequest request) {
  // This is a plain function, not a coroutine: the body and request are built at the time of the
  // call, and an early error has to be wrapped in an awaitable by `failed`.
  const json::Value body = build_chat_completions_body(request, default_model_, false);
  auto http_request = chat_request(body);
  if (!http_request) return failed<llm::CompletionResponse>(std::move(http_request.error()));
  // Read back from the finished body, so the note names the model actually sent and not just the
  // default.
  std::string model = body["model"].get<std::string>();
  return complete_chat(ChatEndpoint{client_, "openai", kTarget}, std::move(*http_request),
                       ReplyMapping::OpenAi, model,
                       RequestNote{"OpenAI completion request", {{"model", model}}});
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> OpenAiProvider::do_stream(
    llm::CompletionRequest request) {
  const json::Value body = build_chat_completions_body(request, default_model_, true);
  auto http_request = chat_request(body);
  if (!http_request) return failed<llm::ChunkStreamPtr>(std::move(http_request.error()));
  std::string model = body["model"].get<std::string>();
  return stream_chat(ChatEndpoint{client_, "openai", kTarget}, std::move(*http_request),
                     ReplyMapping::OpenAi, model,
                     RequestNote{"OpenAI streaming request", {{"model", model}}});
}

json::Value build_speech_body(const llm::SpeechRequest& request) {
  json::Value body = json::Value::object();
  body["model"] = request.model ? *request.model : std::string(kDefaultSpeechModel);
  body["input"] = request.text;
  body["voice"] = request.voice ? *request.voice : std::string(kDefaultSpeechVoice);
  // Fixed, and matched by the "audio/mpeg" that text_to_speech assumes when the answer names no
  // type.
  body["response_format"] = "mp3";
  if (request.speed) body["speed"] = float_setting(*request.speed);
  if (request.voice_url) body["voice_url"] = *request.voice_url;
  // Extra parameters may add keys, never replace the call's own.
  if (request.parameters.is_object()) {
    // With parameters {"voice": "x", "speed": 1.5} and no speed in the request, speed is added and
    // voice keeps the value set above. Parameters that are not an object are ignored.
    for (const auto& [key, value] : request.parameters.items()) {
      if (!body.contains(key)) body[key] = value;
    }
  }
  return body;
}

rt::awaitable<llm::Result<llm::AudioResult>> OpenAiProvider::text_to_speech(
    llm::SpeechRequest request) const {
  // Taken before the body is built, so the reported time covers the request, the download and the
  // base64 encoding.
  const auto start = std::chrono::steady_clock::now();
  // The local copy keeps the client alive while the coroutine is suspended. After the send only
  // locals are used, so the provider itself is needed just until then.
  auto client = client_;
  std::string url = base::join_url(base_url_, "audio/speech");
  http::HttpRequest http_request;
  http_request.method = http::HttpMethod::Post;
  http_request.url = url;
  auto prepared = with_json_body(std::move(http_request), build_speech_body(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (!api_key_.empty()) prepared->headers.emplace_back("Authorization", "Bearer " + api_key_);

  auto sent = co_await client->send(std::move(*prepared));
  // No response arrived at all, so this is a request error; answers with a bad status are sorted
  // out below.
  if (!sent) co_return std::unexpected(llm::VornexError::request(std::move(sent.error().text)));
  http::HttpResponse& response = *sent;
  // Redirect statuses that reach this point count as failures too, as anything outside 200 to 299
  // does.
  if (response.status < 200 || response.status > 299) {
    if (response.status == 401)
      co_return std::unexpected(llm::VornexError::auth("authentication failed"));
    if (response.status == 429)
      co_return std::unexpected(
          llm::VornexError::rate_limit(parse_retry_after_header(response.headers)));
    // The body is raw bytes with no terminating zero, so its length is passed along with the
    // pointer.
    co_return std::unexpected(provider_http_error_from_response(
        "openai", url, response.status, response.headers,
        std::string_view(reinterpret_cast<const char*>(response.body.data()),
                         response.body.size())));
  }
  std::string mime = "audio/mpeg";
  for (const auto& [name, value] : response.headers) {
    // 12 is the length of "content-type"; testing it first keeps the comparison within the
    // literal. Only the header's side is lowered, so the literal must stay lower-case. The first
    // match wins.
    if (name.size() == 12 &&
        std::equal(name.begin(), name.end(), "content-type", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      mime = value;
      break;
    }
  }
  llm::GeneratedAudio audio;
  audio.media.base64 = base::base64_encode(response.body);
  audio.media.media_type = llm::MediaType::from_mime(mime);
  // The size of the raw audio, not of its base64 text: 3 bytes give a size of 3 but 4 characters.
  audio.media.file_size = response.body.size();
  audio.media.metadata = json::Value::object();
  llm::AudioResult result;
  result.audio.push_back(std::move(audio));
  result.timing.total_ms = elapsed_ms(start);
  result.metadata = json::Value::object();
  co_return result;
}

}  // namespace vornex::providers::openai
