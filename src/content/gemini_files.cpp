// The Gemini files store.
#include "content/file_stores.h"
#include "content/ids.h"
#include "content/internal/file_service.h"
#include "content/multipart.h"
#include "serde/debug_text.h"
#include "serde/serde.h"

namespace vornex::content {

using namespace file_service;

namespace {

// Stores content through the Gemini Files API and hands back handles whose id is the file's URI. A
// put either turns an accepted provider reference straight into a handle or gathers the payload
// and passes it to the upload, which posts one multipart request and reads the JSON answer into
// the records below. Resolving wraps that URI as a Gemini provider file with no request, while
// removal cuts the file name back out of it for a DELETE. Reading bytes back always fails as
// unsupported.
struct GeminiFile {
  std::optional<std::string> name;
  std::optional<std::string> uri;
  std::optional<std::string> mimeType;
  std::optional<std::string> sizeBytes;
  std::optional<std::string> displayName;
};
constexpr auto serde_schema(serde::tag_t<GeminiFile>) {
  using T = GeminiFile;
  // Each field is defaulted, so an answer that omits some of them still parses; upload() itself
  // insists on uri, the one field a handle cannot do without.
  return serde::record<T>("GeminiFile", serde::field("name", &T::name).defaulted(),
                          serde::field("uri", &T::uri).defaulted(),
                          serde::field("mimeType", &T::mimeType).defaulted(),
                          serde::field("sizeBytes", &T::sizeBytes).defaulted(),
                          serde::field("displayName", &T::displayName).defaulted());
}
struct GeminiEnvelope {
  GeminiFile file;
};
constexpr auto serde_schema(serde::tag_t<GeminiEnvelope>) {
  return serde::record<GeminiEnvelope>("UploadEnvelope",
                                       serde::field("file", &GeminiEnvelope::file));
}

}  // namespace

// === Gemini ===================================================================================

namespace {
constexpr FileService kGemini{"GeminiFilesStore", "gemini_files", true, true};
constexpr BodyGuard kGeminiGuard{
    llm::ProviderId::Gemini,
    "GeminiFilesStore: URL ContentBody not supported; fetch the bytes first and re-call "
    "put(ContentBody::Bytes(..))",
    "GeminiFilesStore: ProviderFile from '",
    "' is not supported by this store (only ProviderId::Gemini is accepted). Re-upload via the "
    "matching provider's store, or fetch the bytes and pass them directly."};

/// "sizeBytes": an optional "+", then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_size(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, a digit of 5 lands exactly on UINT64_MAX and passes, while 6 is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}
}  // namespace

GeminiFilesStore::GeminiFilesStore(std::string api_key, std::string base_url,
                                   http::SharedHttpClient client)
    : ServiceStore(std::move(api_key), std::move(base_url), std::move(client)) {}

std::string GeminiFilesStore::debug() const {
  return "GeminiFilesStore { base_url: " + serde::debug_quoted(base_url_) +
         ", api_key: \"<redacted>\", .. }";
}

rt::awaitable<Result<ContentHandle>> GeminiFilesStore::put(ContentBody body, ContentHint hint) {
  // An engaged optional means the guard has settled the body: either an error to return or an id
  // to wrap without uploading. An empty one means there are bytes to send.
  if (std::optional<Result<std::string>> held = guard_body(kGeminiGuard, body)) {
    if (!*held) co_return std::unexpected(std::move(held->error()));
    co_return hinted_handle(std::move(**held), hint);
  }
  std::optional<Result<Bytes>> bytes = co_await payload_of(kGemini.store, body, hint);
  if (!*bytes) co_return std::unexpected(std::move(bytes->error()));
  Result<ContentHandle> handle = co_await upload(std::move(**bytes), std::move(hint));
  co_return handle;
}

rt::awaitable<Result<ContentHandle>> GeminiFilesStore::upload(Bytes bytes, ContentHint hint) {
  auto [kind, detected_type] = kind_and_type(bytes, hint);
  const std::string media_type = detected_type.value_or("application/octet-stream");
  const std::string name = hint.display_name.value_or("upload.bin");
  // The media type is pasted unescaped into a part header below, so it has to pass this check
  // before the body is built.
  if (Result<void> r = check_media_type(kGemini.store, media_type); !r)
    co_return std::unexpected(std::move(r.error()));
  const std::string url = url_for("upload/v1beta/files?uploadType=multipart");
  const std::string boundary = gemini_boundary();
  // The name travels inside JSON, escaped by the writer, so it cannot change the body's shape.
  json::Value meta = {{"file", {{"display_name", name}}}};
  // The replace handler substitutes invalid UTF-8 in the name; the default strict handler would
  // throw from here.
  std::string metadata = meta.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  Bytes out;
  // The extra 256 bytes are room for the delimiters and part headers; this is only a capacity, so
  // a longer body still fits by growing.
  out.reserve(bytes.size() + metadata.size() + 256);
  append(out, "--" + boundary + "\r\n");
  append(out, "Content-Type: application/json; charset=UTF-8\r\n\r\n");
  append(out, metadata);
  // The leading CRLF belongs to the delimiter, not to the part before it; the same holds after the
  // file bytes, which therefore arrive without an added line break.
  append(out, "\r\n--" + boundary + "\r\n");
  append(out, "Content-Type: " + media_type + "\r\n\r\n");
  const std::uint64_t size = bytes.size();
  out.insert(out.end(), bytes.begin(), bytes.end());
  append(out, "\r\n--" + boundary + "--\r\n");
  http::HttpRequest request{http::HttpMethod::Post,
                            url,
                            {{"Content-Type", "multipart/related; boundary=" + boundary}},
                            {},
                            std::move(out)};
  add_key(request, "x-goog-api-key");
  Result<http::HttpResponse> response = co_await send_checked(client_, kGemini, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  Result<GeminiEnvelope> answer = parse_answer<GeminiEnvelope>(response->body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  GeminiFile& f = answer->file;
  if (!f.uri)
    co_return std::unexpected(VornexError::request(
        "GeminiFilesStore: Files API response missing required `file.uri` field"));
  std::optional<std::uint64_t> reported = parse_size(f.sizeBytes);
  // The service's own count wins, then the caller's hint, then the length sent. For 10 bytes with
  // no hint, "12" gives 12 and an unreadable size gives 10.
  std::uint64_t byte_size = reported ? *reported : hint.byte_size.value_or(size);
  std::string display =
      hint.display_name ? *hint.display_name : f.displayName.value_or("upload.bin");
  // The id is the full URI, the form that resolve() passes on and remove() searches for "/files/".
  co_return ContentHandle{std::move(*f.uri), kind, f.mimeType ? *f.mimeType : media_type, byte_size,
                          std::move(display)};
}

rt::awaitable<Result<MediaSource>> GeminiFilesStore::resolve(ContentHandle handle) {
  co_return llm::source::ProviderFile{llm::ProviderId::Gemini, std::move(handle.id)};
}

rt::awaitable<Result<Bytes>> GeminiFilesStore::fetch_bytes(ContentHandle) {
  co_return std::unexpected(VornexError::unsupported(
      "GeminiFilesStore::fetch_bytes is not supported \xE2\x80\x94 the Gemini Files API does not "
      "expose a content-download endpoint. Files are referenced by URI for inference only. Keep "
      "a parallel copy in InMemoryContentStore (or similar) if your tools need the raw bytes "
      "back."));
}

rt::awaitable<Result<void>> GeminiFilesStore::remove(ContentHandle handle) {
  std::string_view id = handle.id;
  std::string_view name;
  if (std::size_t at = id.find("/files/"); at != std::string_view::npos)
    name = id.substr(at + 1);
  else if (id.starts_with("files/"))
    name = id;
  else
    co_return Result<void>();  // not a file of this service
  // A file name has the form files/<name>: one more segment, never a path of its own.
  Result<std::string> segment = id_path_segment(kGemini.store, name.substr(6));
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  http::HttpRequest request{http::HttpMethod::Delete, url_for("v1beta/files/" + *segment)};
  add_key(request, "x-goog-api-key");
  Result<void> removed = co_await send_delete(client_, kGemini, std::move(request));
  co_return removed;
}

}  // namespace vornex::content
