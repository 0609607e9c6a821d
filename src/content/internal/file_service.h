// What the file-service stores (OpenAI, Anthropic, Gemini files and rez storage) share: their
// requests and status errors, body payloads, and the guard every put() starts with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "content/file_stores.h"
#include "serde/serde.h"

namespace vornex::content::file_service {

/// The cap on a whole file read into memory by `fetch_bytes`: above the services' own file-size
/// limits, while a server that sends without end still meets an error.
inline constexpr std::uint64_t kWholeFileMaxBytes = std::uint64_t{2} << 30;

/// A service's JSON answer read into `T`; a serialisation error when it does not fit.
template <typename T>
Result<T> parse_answer(const Bytes& body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  serde::Result<T> read = serde::from_json_text<T>(text);
  if (!read) return std::unexpected(VornexError::serialization(read.error().text()));
  return std::move(*read);
}

/// Whether `status` is 2xx.
bool ok(std::uint16_t status);

/// The whole file, read on the blocking pool; errors "<store>: <what> '<path>': ...".
rt::awaitable<Result<Bytes>> read_file(std::string_view store, std::string_view what,
                                       std::filesystem::path path);

/// The last component of a path as text when it is a plain UTF-8 name.
std::optional<std::string> plain_file_name(const std::filesystem::path& path);

/// The bytes of a bytes, local-path or stream body (a local path's name becoming the display
/// name when the hint has none); none for the other bodies.
rt::awaitable<std::optional<Result<Bytes>>> payload_of(std::string_view store, ContentBody& body,
                                                       ContentHint& hint);

/// Kind and media type for an upload: the hint's kind skips detection.
std::pair<ContentKind, std::optional<std::string>> kind_and_type(const Bytes& bytes,
                                                                 const ContentHint& hint);

std::string provider_variant(llm::ProviderId id);

/// A file service as its store reports it: the store's name for its messages, the provider name
/// of its HTTP errors, and which statuses mean authentication and rate limits.
struct FileService {
  std::string_view store;
  std::string_view provider;
  bool auth_statuses;      // 401 as authentication, 429 as rate limit
  bool forbidden_is_auth;  // 403 as authentication too
};

/// The response to `request` when its status is 2xx, else the service's error.
rt::awaitable<Result<http::HttpResponse>> send_checked(http::SharedHttpClient client,
                                                       FileService service,
                                                       http::HttpRequest request);

/// A delete: done on a 2xx status, and on 404 (the file is gone already).
rt::awaitable<Result<void>> send_delete(http::SharedHttpClient client, FileService service,
                                        http::HttpRequest request);

/// The body of `request` as a stream when its status is 2xx, else the service's error.
rt::awaitable<Result<ByteStream>> open_stream(http::SharedHttpClient client, FileService service,
                                              http::HttpRequest request);

/// A stream over a response body whose read errors become request errors, each text after
/// `prefix`.
class HttpBodySource final : public ByteStream::Source {
 public:
  HttpBodySource(http::HttpBodyStream body, std::string prefix)
      : body_(std::move(body)), prefix_(std::move(prefix)) {}
  rt::awaitable<std::optional<ByteStream::Item>> next() override;

 private:
  http::HttpBodyStream body_;
  std::string prefix_;
};

/// The handle of a file the service already holds, described by the hint alone.
ContentHandle hinted_handle(std::string id, const ContentHint& hint);

/// The file name and media type of an upload, checked for the multipart body.
Result<void> check_upload_texts(std::string_view store, std::string_view name,
                                std::string_view media_type);

/// How a store's put() treats the bodies that carry no bytes of their own.
struct BodyGuard {
  llm::ProviderId own;                          // the provider whose files the store holds
  std::optional<std::string_view> url_refused;  // the error text for a URL body, if refused
  std::string_view foreign_prefix;     // the text for another provider's file: prefix, its name,
  std::string_view foreign_suffix;     // suffix
  bool foreign_is_validation = false;  // a validation error rather than "unsupported"
};

/// The guard every put() starts with: a refused URL body or another provider's file is an error,
/// a file of the store's own provider gives its id (the caller makes the handle), and a body whose
/// bytes are to be uploaded gives nothing.
std::optional<Result<std::string>> guard_body(const BodyGuard& guard, ContentBody& body);

}  // namespace vornex::content::file_service
