// The stores over the providers' file services (OpenAI, Anthropic, Gemini) and rez storage.
// Each sends its requests through the shared HTTP client; the API key goes only to the
// configured base URL.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "content/store.h"
#include "http/client.h"

namespace vornex::content {

/// The public base addresses used when a store is made without one.
inline constexpr std::string_view kOpenAiFilesBase = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicFilesBase = "https://api.anthropic.com/v1";
inline constexpr std::string_view kGeminiFilesBase = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kRezStorageBase = "https://rest.alpha.rez.ai";

/// Text from a handle as one URL path segment: refused (invalid input, naming the store) when
/// it is empty, "." or "..", or holds "/", "?", "#", whitespace or a control character, else
/// percent-encoded.
Result<std::string> id_path_segment(std::string_view store, std::string_view id);

/// What each store over a service's HTTP API holds: the API key, the base URL that alone receives
/// it, and the client.
class ServiceStore : public ContentStore {
 protected:
  ServiceStore(std::string api_key, std::string base_url, http::SharedHttpClient client)
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(std::move(client)) {}

  /// The base URL joined with the service path `path` by exactly one "/".
  std::string url_for(std::string_view path) const;
  /// Adds the key as header `name`, after `prefix` ("Bearer "); an empty key is no key and adds
  /// nothing.
  void add_key(http::HttpRequest& request, std::string_view name,
               std::string_view prefix = {}) const;

  std::string api_key_;
  std::string base_url_;
  http::SharedHttpClient client_;
};

class OpenAiFilesStore final : public ServiceStore {
 public:
  OpenAiFilesStore(std::string api_key, std::string base_url, std::string purpose,
                   http::SharedHttpClient client);

  std::string debug() const override;
  rt::awaitable<Result<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::awaitable<Result<MediaSource>> resolve(ContentHandle handle) override;
  rt::awaitable<Result<Bytes>> fetch_bytes(ContentHandle handle) override;
  rt::awaitable<Result<ByteStream>> fetch_stream(ContentHandle handle) override;
  rt::awaitable<Result<void>> remove(ContentHandle handle) override;

  /// Uploads `bytes` as one file; the handle's id is the service's file id.
  rt::awaitable<Result<ContentHandle>> upload(Bytes bytes, ContentHint hint);

 private:
  std::string purpose_;
};

class AnthropicFilesStore final : public ServiceStore {
 public:
  AnthropicFilesStore(std::string api_key, std::string base_url, std::string beta_header,
                      http::SharedHttpClient client);

  std::string debug() const override;
  rt::awaitable<Result<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::awaitable<Result<MediaSource>> resolve(ContentHandle handle) override;
  rt::awaitable<Result<Bytes>> fetch_bytes(ContentHandle handle) override;
  rt::awaitable<Result<ByteStream>> fetch_stream(ContentHandle handle) override;
  rt::awaitable<Result<void>> remove(ContentHandle handle) override;

  /// Uploads `bytes`; the handle's id is a new id of this store, indexed to the file id.
  rt::awaitable<Result<ContentHandle>> put_bytes(Bytes bytes, ContentHint hint);

 private:
  struct Uploaded;
  rt::awaitable<Result<Uploaded>> upload(Bytes bytes, std::string file_name,
                                         std::optional<std::string> media_type);
  void add_headers(http::HttpRequest& request) const;
  Result<std::string> file_id(const std::string& handle_id) const;
  /// The GET of a stored file's bytes.
  Result<http::HttpRequest> content_request(const ContentHandle& handle) const;

  std::string beta_header_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> index_;  // handle id -> Anthropic file id
};

class GeminiFilesStore final : public ServiceStore {
 public:
  GeminiFilesStore(std::string api_key, std::string base_url, http::SharedHttpClient client);

  std::string debug() const override;
  rt::awaitable<Result<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::awaitable<Result<MediaSource>> resolve(ContentHandle handle) override;
  rt::awaitable<Result<Bytes>> fetch_bytes(ContentHandle handle) override;
  rt::awaitable<Result<void>> remove(ContentHandle handle) override;

  rt::awaitable<Result<ContentHandle>> upload(Bytes bytes, ContentHint hint);
};

class RezStorageStore final : public ServiceStore {
 public:
  RezStorageStore(std::string api_key, std::string base_url, http::SharedHttpClient client);

  std::string debug() const override;
  rt::awaitable<Result<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::awaitable<Result<MediaSource>> resolve(ContentHandle handle) override;
  rt::awaitable<Result<Bytes>> fetch_bytes(ContentHandle handle) override;
  rt::awaitable<Result<ByteStream>> fetch_stream(ContentHandle handle) override;
  rt::awaitable<Result<void>> remove(ContentHandle handle) override;

  /// The two-step upload: an upload slot from the storage API, then the bytes to its URL.
  /// Returns the file's public URL.
  rt::awaitable<Result<std::string>> upload_bytes(Bytes bytes, std::string file_name,
                                                  std::string content_type);
};

}  // namespace vornex::content
