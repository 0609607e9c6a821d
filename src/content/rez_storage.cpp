// Rez storage: uploads through a signed URL; handles are the files' URLs.
#include "content/file_stores.h"
#include "content/internal/file_service.h"
#include "content/kind.h"
#include "content/multipart.h"
#include "runtime/log.h"
#include "serde/debug_text.h"
#include "serde/serde.h"

namespace vornex::content {

using namespace file_service;

namespace {

// Both URLs come from one answer and serve different steps: the bytes are sent to upload_url, and
// file_url becomes the handle id. Neither has a default in the schema.
struct RezInitiate {
  std::string upload_url;
  std::string file_url;
};
constexpr auto serde_schema(serde::tag_t<RezInitiate>) {
  using T = RezInitiate;
  return serde::record<T>("InitiateResponse", serde::field("upload_url", &T::upload_url),
                          serde::field("file_url", &T::file_url));
}

}  // namespace

// === rez storage ==============================================================================

namespace {
constexpr std::string_view kRez = "RezStorageStore";
// URL bodies are kept as they are: the handle is the URL.
constexpr BodyGuard kRezGuard{llm::ProviderId::Rez, std::nullopt,
                              "RezStorageStore: cannot accept ProviderFile for provider ",
                              "; only ProviderId::Rez is supported", true};

/// Handle ids of this store are URLs; only http and https ones are fetched.
Result<void> check_fetch_url(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, 8))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return {};
  return std::unexpected(VornexError::validation(
      "RezStorageStore: only http and https URLs can be fetched, not " + serde::debug_quoted(url)));
}
}  // namespace

RezStorageStore::RezStorageStore(std::string api_key, std::string base_url,
                                 http::SharedHttpClient client)
    : ServiceStore(std::move(api_key), std::move(base_url), std::move(client)) {}

std::string RezStorageStore::debug() const {
  // The key is replaced by fixed text, so this string can be logged without revealing it.
  return "RezStorageStore { client: " + client_->debug() +
         ", api_key: \"<redacted>\", base_url: " + serde::debug_quoted(base_url_) + " }";
}

// Uploads in two requests: a POST with the key asks for a pair of URLs, then a PUT sends the bytes
// to the first. The second URL is returned only once the PUT has succeeded, so a failure in either
// step yields no handle.
rt::awaitable<Result<std::string>> RezStorageStore::upload_bytes(Bytes bytes, std::string file_name,
                                                                 std::string content_type) {
  // The type is later sent as a raw header value, so it is checked before the first request. The
  // file name travels only inside JSON, where dump escapes it.
  if (Result<void> r = check_media_type(kRez, content_type); !r)
    co_return std::unexpected(std::move(r.error()));
  const std::string url = url_for("storage/upload/initiate");
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw on them. dump also adds the quotes, so a name a"b is sent as
  // "a\"b".
  std::string body_text_json =
      "{\"file_name\":" +
      json::Value(file_name).dump(-1, ' ', false, json::Value::error_handler_t::replace) +
      ",\"content_type\":" +
      json::Value(content_type).dump(-1, ' ', false, json::Value::error_handler_t::replace) + "}";
  http::HttpRequest request{http::HttpMethod::Post,
                            url,
                            {{"Content-Type", "application/json"}},
                            {},
                            Bytes(body_text_json.begin(), body_text_json.end())};
  add_key(request, "Authorization", "Key ");
  http::HttpResult<http::HttpResponse> response = co_await client_->send(std::move(request));
  if (!response)
    co_return std::unexpected(llm::VornexError::request(std::move(response.error().text)));
  // A request that went through can still carry a failing status, so this is tested apart from the
  // transport error above. The response body goes into the message.
  if (!ok(response->status))
    co_return std::unexpected(VornexError::provider(
        "rez", "RezStorageStore: initiate upload failed (status " +
                   std::to_string(response->status) + "): " + http::body_text(response->body)));
  Result<RezInitiate> slot = parse_answer<RezInitiate>(response->body);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  // The address comes from the service's answer, so it must pass the same scheme check as handle
  // ids before the bytes are sent to it.
  if (Result<void> r = check_fetch_url(slot->upload_url); !r)
    co_return std::unexpected(std::move(r.error()));
  // The signed upload URL carries its own authority: no key goes with it.
  http::HttpRequest put{http::HttpMethod::Put,
                        slot->upload_url,
                        {{"Content-Type", content_type}},
                        {},
                        std::move(bytes)};
  http::HttpResult<http::HttpResponse> uploaded = co_await client_->send(std::move(put));
  if (!uploaded)
    co_return std::unexpected(llm::VornexError::request(std::move(uploaded.error().text)));
  if (!ok(uploaded->status))
    co_return std::unexpected(VornexError::provider(
        "rez", "RezStorageStore: byte upload failed (status " + std::to_string(uploaded->status) +
                   "): " + http::body_text(uploaded->body)));
  co_return std::move(slot->file_url);
}

// Takes one of three routes: a URL becomes the handle as it stands, a body settled by guard_body
// yields its existing id or an error, and the rest is loaded into memory and passed to
// upload_bytes.
rt::awaitable<Result<ContentHandle>> RezStorageStore::put(ContentBody body, ContentHint hint) {
  if (auto* url = std::get_if<body::Url>(&body)) {
    // No bytes are downloaded to find the kind. Without a hint, detection has only the hinted MIME
    // type and the URL, which stands in for the file name.
    ContentKind kind = hint.kind_hint ? *hint.kind_hint
                                      : detect_content(std::nullopt, hint.mime_type, url->url).kind;
    co_return ContentHandle{std::move(url->url), kind, hint.mime_type, hint.byte_size,
                            hint.display_name};
  }
  if (std::optional<Result<std::string>> held = guard_body(kRezGuard, body)) {
    if (!*held) co_return std::unexpected(std::move(held->error()));
    co_return hinted_handle(std::move(**held), hint);
  }
  std::optional<std::string> name = hint.display_name;
  Bytes bytes;
  // Local files are read here and not through payload_of, because the path can also supply a name.
  // With no display name, "/data/cat.png" would be uploaded as "cat.png", and "upload.bin" is used
  // if the path gives none.
  if (auto* local = std::get_if<body::LocalPath>(&body)) {
    Result<Bytes> read = co_await read_file(kRez, "failed to read local file", local->path);
    if (!read) co_return std::unexpected(std::move(read.error()));
    bytes = std::move(*read);
    if (!name) name = plain_file_name(local->path).value_or("upload.bin");
  } else {
    std::optional<Result<Bytes>> payload = co_await payload_of(kRez, body, hint);
    if (!*payload) co_return std::unexpected(std::move(payload->error()));
    bytes = std::move(**payload);
  }
  // These views point into hint and name, so neither may be changed or moved from before
  // detect_content has run.
  std::optional<std::string_view> mime, file_name;
  if (hint.mime_type) mime = *hint.mime_type;
  if (name) file_name = *name;
  Detection d = detect_content(bytes, mime, file_name);
  // The hints override kind and MIME type separately: a caller who gives only a kind still gets
  // the detected type, and the other way round.
  ContentKind kind = hint.kind_hint.value_or(d.kind);
  std::optional<std::string> media_type = hint.mime_type ? hint.mime_type : d.mime_type;
  // Taken before the bytes are moved into upload_bytes; afterwards the count would be lost.
  const std::uint64_t size = bytes.size();
  // The fallback name and type are for the service only. The handle built below keeps an unknown
  // type empty.
  Result<std::string> file_url =
      co_await upload_bytes(std::move(bytes), name.value_or("upload.bin"),
                            media_type.value_or("application/octet-stream"));
  if (!file_url) co_return std::unexpected(std::move(file_url.error()));
  co_return ContentHandle{std::move(*file_url), kind, std::move(media_type), size,
                          std::get_if<body::LocalPath>(&body) ? name : hint.display_name};
}

// The id already is the file's URL, so it is handed on without a request or a scheme check; the
// fetch methods do that check themselves.
rt::awaitable<Result<MediaSource>> RezStorageStore::resolve(ContentHandle handle) {
  co_return llm::source::Url{std::move(handle.id)};
}

// The request carries no API key, since the id may be any URL that a caller gave to put, on a host
// unrelated to the service.
rt::awaitable<Result<Bytes>> RezStorageStore::fetch_bytes(ContentHandle handle) {
  if (Result<void> r = check_fetch_url(handle.id); !r)
    co_return std::unexpected(std::move(r.error()));
  http::HttpRequest request{http::HttpMethod::Get, handle.id};
  // Limits how much is buffered, as the full body is returned in one piece.
  request.max_body_bytes = file_service::kWholeFileMaxBytes;
  http::HttpResult<http::HttpResponse> response = co_await client_->send(std::move(request));
  if (!response)
    co_return std::unexpected(llm::VornexError::request(std::move(response.error().text)));
  if (!ok(response->status))
    co_return std::unexpected(VornexError::provider(
        "rez", "RezStorageStore: fetch_bytes failed for '" + handle.id + "' (status " +
                   std::to_string(response->status) + "): " + http::body_text(response->body)));
  co_return std::move(response->body);
}

// The status is tested before a stream is handed out, so a failed request gives an error and not a
// stream of its error page. The message leaves out the body, which has not been read at that
// point.
rt::awaitable<Result<ByteStream>> RezStorageStore::fetch_stream(ContentHandle handle) {
  if (Result<void> r = check_fetch_url(handle.id); !r)
    co_return std::unexpected(std::move(r.error()));
  http::HttpRequest request{http::HttpMethod::Get, handle.id};
  http::HttpResult<http::HttpStreamingResponse> response =
      co_await client_->send_streaming(std::move(request));
  if (!response)
    co_return std::unexpected(llm::VornexError::request(std::move(response.error().text)));
  if (!ok(response->status))
    co_return std::unexpected(
        VornexError::provider("rez", "RezStorageStore: fetch_stream failed for '" + handle.id +
                                         "' (status " + std::to_string(response->status) + ")"));
  // The source takes over the open response body, and the text given here is for read errors that
  // occur after this method has returned.
  co_return ByteStream(std::make_unique<HttpBodySource>(std::move(response->body),
                                                        "RezStorageStore: stream read error: "));
}

// Sends nothing and still reports success, so callers must not take the result as proof that the
// file is gone. The warning is the only trace of the call.
rt::awaitable<Result<void>> RezStorageStore::remove(ContentHandle) {
  VX_WARN("vornex_llm::content::stores::rez_storage",
          "RezStorageStore: delete is a no-op; rez storage does not expose a delete endpoint in "
          "public APIs");
  co_return Result<void>();
}

}  // namespace vornex::content
