// The steps the file-service stores share.
#include "content/internal/file_service.h"

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/url.h"
#include "base/utf8.h"
#include "content/ids.h"
#include "content/kind.h"
#include "content/multipart.h"
#include "serde/debug_text.h"

namespace vornex::content {

namespace fs = std::filesystem;

std::string ServiceStore::url_for(std::string_view path) const {
  return base::join_url(base_url_, path);
}

void ServiceStore::add_key(http::HttpRequest& request, std::string_view name,
                           std::string_view prefix) const {
  // A store built without a key sends the request with no key header at all, rather than one with
  // an empty value.
  if (api_key_.empty()) return;
  // The prefix goes straight in front of the key, so it must bring its own space: "Bearer " and
  // key "k1" give "Bearer k1".
  request.headers.emplace_back(std::string(name), std::string(prefix) + api_key_);
}

namespace file_service {

bool ok(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

/// The whole file, read on the blocking pool; errors "<store>: failed to read '<path>': ...".
rt::awaitable<Result<Bytes>> read_file(std::string_view store, std::string_view what,
                                       fs::path path) {
  // The job runs on another thread and is moved into the task, so it takes its own copy of the
  // path. The coroutine's own `path` stays usable for the error texts below.
  auto job = [path]() -> std::expected<Bytes, base::FileError> {
    auto file = base::ReadableFile::open(path);
    if (!file) return std::unexpected(file.error());
    Bytes out;
    // The reported size is a hint for the first allocation, capped at 64 MiB (64 << 20 bytes). A
    // file reported as 10 GiB reserves 64 MiB and the buffer grows from there as data arrives,
    // while a 5 KiB file reserves 5 KiB.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), 64u << 20)));
    std::uint8_t buffer[65536];
    for (;;) {
      auto n = file->read_some(buffer, sizeof buffer);
      if (!n) return std::unexpected(n.error());
      // A read of zero bytes is the end of the file. The loop relies on this and not on the size,
      // so a file that grows or shrinks after opening is still read to its actual end.
      if (*n == 0) return out;
      out.insert(out.end(), buffer, buffer + *n);
    }
  };
  auto task = rt::spawn_blocking(std::move(job));
  auto joined = co_await task.join();
  // There are two layers of failure: the outer one means the blocking task gave no result, the
  // inner one, tested next, that the job ran but could not open or read the file. Both must be
  // ruled out before `**joined` is taken.
  if (!joined)
    co_return std::unexpected(VornexError::request(std::string(store) + ": " + std::string(what) +
                                                   " '" + path.string() +
                                                   "': " + joined.error().message()));
  if (!*joined)
    co_return std::unexpected(VornexError::request(std::string(store) + ": " + std::string(what) +
                                                   " '" + path.string() +
                                                   "': " + joined->error().text()));
  co_return std::move(**joined);
}

/// The last component of a path as text when it is a plain UTF-8 name.
std::optional<std::string> plain_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  // A path ending in a slash has an empty file name, and "." or ".." name directories, so none of
  // these gives a display name.
  if (name.empty() || name == "." || name == ".." || !base::utf8::valid(name)) return std::nullopt;
  return name;
}

/// The bytes of a bytes, local-path or stream body (a local path's name becoming the display
/// name when the hint has none); none for the other bodies.
rt::awaitable<std::optional<Result<Bytes>>> payload_of(std::string_view store, ContentBody& body,
                                                       ContentHint& hint) {
  // The data is moved out, so the caller's body is spent after this call. The same holds for the
  // stream below.
  if (auto* b = std::get_if<body::Bytes>(&body)) co_return Result<Bytes>(std::move(b->data));
  if (auto* local = std::get_if<body::LocalPath>(&body)) {
    Result<Bytes> bytes = co_await read_file(store, "failed to read", local->path);
    // The name is filled in after a successful read, so a failed one leaves the caller's hint as
    // it was.
    if (bytes && !hint.display_name) hint.display_name = plain_file_name(local->path);
    co_return bytes;
  }
  if (auto* stream = std::get_if<body::Stream>(&body)) {
    Result<Bytes> joined = co_await drain(std::move(stream->stream),
                                          static_cast<std::size_t>(stream->size_hint.value_or(0)));
    co_return joined;
  }
  co_return std::nullopt;
}

/// Kind and media type for an upload: the hint's kind skips detection.
std::pair<ContentKind, std::optional<std::string>> kind_and_type(const Bytes& bytes,
                                                                 const ContentHint& hint) {
  // With a kind given, the media type is passed on as it stands and may be empty; the bytes are
  // not looked at.
  if (hint.kind_hint) return {*hint.kind_hint, hint.mime_type};
  std::optional<std::string_view> mime, name;
  if (hint.mime_type) mime = *hint.mime_type;
  if (hint.display_name) name = *hint.display_name;
  Detection d = detect_content(bytes, mime, name);
  // A media type in the hint wins over the detected one, although it also took part in the
  // detection.
  return {d.kind, hint.mime_type ? hint.mime_type : d.mime_type};
}

std::string provider_variant(llm::ProviderId id) {
  return std::string(llm::provider_id_variant_name(id));
}

/// The service's error for a failed status; `streamed` when the body was not read.
VornexError status_error(const FileService& service, bool streamed, const std::string& url,
                         std::uint16_t status, const llm::HttpHeaders& headers, const Bytes& body) {
  if (service.auth_statuses) {
    // A 403 counts as an authentication failure just for services that set `forbidden_is_auth`.
    // For the others it goes on to the general provider error below, with its status kept.
    if (status == 401 || (service.forbidden_is_auth && status == 403))
      return VornexError::auth(std::string(service.store) + ": authentication failed");
    if (status == 429) return VornexError::rate_limit(file_api_retry_after_ms(headers));
  }
  std::string provider(service.provider);
  // A streamed response has no body at hand, so its error is built from status and headers alone.
  if (streamed)
    return llm::provider_http_error_from_status(std::move(provider), url, status, headers);
  return llm::provider_http_error_from_response(std::move(provider), url, status, headers,
                                                http::body_text(body));
}

/// The response to `request` when its status is 2xx, else the service's error.
rt::awaitable<Result<http::HttpResponse>> send_checked(http::SharedHttpClient client,
                                                       FileService service,
                                                       http::HttpRequest request) {
  // The request is moved into the client on the next line, so the URL is copied first for the
  // error message.
  const std::string url = request.url;
  http::HttpResult<http::HttpResponse> response = co_await client->send(std::move(request));
  if (!response)
    co_return std::unexpected(llm::VornexError::request(std::move(response.error().text)));
  if (!ok(response->status))
    co_return std::unexpected(
        status_error(service, false, url, response->status, response->headers, response->body));
  co_return std::move(*response);
}

/// A delete: done on a 2xx status, and on 404 (the file is gone already).
rt::awaitable<Result<void>> send_delete(http::SharedHttpClient client, FileService service,
                                        http::HttpRequest request) {
  const std::string url = request.url;
  http::HttpResult<http::HttpResponse> response = co_await client->send(std::move(request));
  if (!response)
    co_return std::unexpected(llm::VornexError::request(std::move(response.error().text)));
  // Taking 404 as done makes a delete repeatable: a second call for the same file succeeds too.
  if (ok(response->status) || response->status == 404) co_return Result<void>();
  co_return std::unexpected(
      status_error(service, false, url, response->status, response->headers, response->body));
}

rt::awaitable<std::optional<ByteStream::Item>> HttpBodySource::next() {
  std::optional<http::HttpBodyStream::Item> item = co_await body_.next();
  // No item means the body has ended, which is passed on as the end of the stream. A read error is
  // an item of its own, so a broken transfer can be told from a complete one.
  if (!item) co_return std::nullopt;
  if (!item->has_value())
    co_return ByteStream::Item(
        std::unexpected(VornexError::request(prefix_ + item->error().message)));
  co_return ByteStream::Item(std::move(**item));
}

/// The body of `request` as a stream when its status is 2xx, else the service's error.
rt::awaitable<Result<ByteStream>> open_stream(http::SharedHttpClient client, FileService service,
                                              http::HttpRequest request) {
  const std::string url = request.url;
  http::HttpResult<http::HttpStreamingResponse> response =
      co_await client->send_streaming(std::move(request));
  if (!response)
    co_return std::unexpected(llm::VornexError::request(std::move(response.error().text)));
  // The status is settled before a stream is handed out, so a caller that gets one can take its
  // items as file content and not as an error answer.
  if (!ok(response->status))
    co_return std::unexpected(
        status_error(service, true, url, response->status, response->headers, {}));
  co_return ByteStream(std::make_unique<HttpBodySource>(std::move(response->body), ""));
}

/// The handle of a file the service already holds, described by the hint alone.
ContentHandle hinted_handle(std::string id, const ContentHint& hint) {
  // No request is made here, so size, media type and name stay empty where the hint has none, and
  // a missing kind becomes `Other`.
  return ContentHandle{std::move(id), hint.kind_hint.value_or(ContentKind::Other), hint.mime_type,
                       hint.byte_size, hint.display_name};
}

Result<void> check_upload_texts(std::string_view store, std::string_view name,
                                std::string_view media_type) {
  // The first failing check decides the error; the media type is looked at once the name has
  // passed.
  if (Result<void> r = check_file_name(store, name); !r) return r;
  return check_media_type(store, media_type);
}

// Settles the bodies that need no upload. None means the caller goes on with the body, a string is
// the id of a file the service already holds, and an error refuses the body.
std::optional<Result<std::string>> guard_body(const BodyGuard& guard, ContentBody& body) {
  // A URL is refused when the guard carries a text for it. Without one it falls through and yields
  // none, which leaves the URL to the caller.
  if (guard.url_refused && std::holds_alternative<body::Url>(body))
    return std::unexpected(VornexError::unsupported(std::string(*guard.url_refused)));
  auto* file = std::get_if<body::ProviderFile>(&body);
  if (file == nullptr) return std::nullopt;
  // The id is moved out of the body, so the body must not be used again after a string comes back.
  if (file->provider == guard.own) return std::move(file->id);
  std::string text = std::string(guard.foreign_prefix) + provider_variant(file->provider) +
                     std::string(guard.foreign_suffix);
  return std::unexpected(guard.foreign_is_validation ? VornexError::validation(std::move(text))
                                                     : VornexError::unsupported(std::move(text)));
}

}  // namespace file_service

Result<std::string> id_path_segment(std::string_view store, std::string_view id) {
  // "." and ".." are path steps in a URL and would make the request address another resource; an
  // empty id would leave the segment out.
  bool bad = id.empty() || id == "." || id == "..";
  // The bytes are taken as unsigned so that those from 0x80 up, parts of UTF-8 text, do not turn
  // negative and fall under the `<= 0x20` test. The id "a/b" is refused for its slash and "a b"
  // for its space (0x20).
  for (unsigned char c : id)
    if (c == '/' || c == '?' || c == '#' || c <= 0x20 || c == 0x7F) bad = true;
  if (bad)
    return std::unexpected(VornexError::validation(std::string(store) + ": id " +
                                                   serde::debug_quoted(id) +
                                                   " cannot be used as a URL path segment"));
  return base::percent_encode(id);
}

}  // namespace vornex::content
