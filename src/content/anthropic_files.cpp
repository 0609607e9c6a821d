// The Anthropic files store: its own handle ids over the service's file ids.
#include "base/utf8.h"
#include "content/file_stores.h"
#include "content/ids.h"
#include "content/internal/file_service.h"
#include "content/kind.h"
#include "content/multipart.h"
#include "serde/debug_text.h"
#include "serde/serde.h"

namespace vornex::content {

using namespace file_service;

namespace {

// The parts of the upload answer that a handle is made from.
struct AnthropicUpload {
  std::string id;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size_bytes;
};
constexpr auto serde_schema(serde::tag_t<AnthropicUpload>) {
  using T = AnthropicUpload;
  // Only the id has no default: without it nothing could be indexed. For the other three,
  // put_bytes falls back on the hint or on the type it sent.
  return serde::record<T>("UploadResponse", serde::field("id", &T::id),
                          serde::field("filename", &T::filename).defaulted(),
                          serde::field("mime_type", &T::mime_type).defaulted(),
                          serde::field("size_bytes", &T::size_bytes).defaulted());
}

}  // namespace

// === Anthropic ================================================================================

namespace {
constexpr FileService kAnthropic{"AnthropicFilesStore", "anthropic_files", false, false};
constexpr BodyGuard kAnthropicGuard{
    llm::ProviderId::Anthropic,
    "AnthropicFilesStore: URL bodies are not supported. Fetch the bytes first and call "
    "put(ContentBody::Bytes(..)) instead.",
    "AnthropicFilesStore: ProviderFile body must reference ProviderId::Anthropic, got ",
    ". Re-upload via the matching provider's store, or fetch the bytes and pass them directly."};
}  // namespace

// Wraps the answer type, which is local to this file, so that the member function upload can
// return it.
struct AnthropicFilesStore::Uploaded {
  AnthropicUpload answer;
};

AnthropicFilesStore::AnthropicFilesStore(std::string api_key, std::string base_url,
                                         std::string beta_header, http::SharedHttpClient client)
    : ServiceStore(std::move(api_key), std::move(base_url), std::move(client)),
      beta_header_(std::move(beta_header)) {}

// The key is replaced by a fixed text, so it does not reach debug output; keep it that way when
// adding fields.
std::string AnthropicFilesStore::debug() const {
  return "AnthropicFilesStore { base_url: " + serde::debug_quoted(base_url_) +
         ", beta_header: " + serde::debug_quoted(beta_header_) + ", api_key: \"<redacted>\", .. }";
}

// Upload, download and delete requests all get their key and version headers here, so a change
// applies to all three.
void AnthropicFilesStore::add_headers(http::HttpRequest& request) const {
  add_key(request, "x-api-key");
  request.headers.emplace_back("anthropic-version", "2023-06-01");
  request.headers.emplace_back("anthropic-beta", beta_header_);
}

// Returns a copy made under the lock, so callers can await network calls without holding the mutex
// or an iterator into the index. An unknown handle is an error here; remove turns that into
// success.
Result<std::string> AnthropicFilesStore::file_id(const std::string& handle_id) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(handle_id);
  if (it == index_.end())
    return std::unexpected(
        internal_error("AnthropicFilesStore: handle '" + handle_id + "' not found"));
  return it->second;
}

rt::awaitable<Result<ContentHandle>> AnthropicFilesStore::put(ContentBody body, ContentHint hint) {
  // Three outcomes: no value means the body still has to be uploaded, an error refuses it, and a
  // string is a file id the service already has, which is only indexed under a new handle id.
  if (std::optional<Result<std::string>> held = guard_body(kAnthropicGuard, body)) {
    if (!*held) co_return std::unexpected(std::move(held->error()));
    std::string id = new_content_id();
    {
      std::lock_guard lock(mu_);
      index_.insert_or_assign(id, std::move(**held));
    }
    co_return hinted_handle(std::move(id), hint);
  }
  // A local file is handled apart from other bodies because its path can supply the kind, media
  // type and name that the hint lacks.
  if (auto* local = std::get_if<body::LocalPath>(&body)) {
    Result<Bytes> bytes = co_await read_file(kAnthropic.store, "failed to read", local->path);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    Detection detected = detect_from_path(local->path.string());
    ContentHint h = hint;
    // What the caller stated wins; detection only fills the gaps.
    h.kind_hint = hint.kind_hint.value_or(detected.kind);
    if (!h.mime_type) h.mime_type = detected.mime_type;
    if (!h.display_name) {
      std::string name = local->path.filename().string();
      // A file name on disk need not be valid UTF-8, so it is decoded with replacement characters.
      // A path without a last component leaves the name unset, and put_bytes then uploads under
      // its default name.
      if (!name.empty()) h.display_name = base::utf8::decode_lossy(name);
    }
    Result<ContentHandle> handle = co_await put_bytes(std::move(*bytes), std::move(h));
    co_return handle;
  }
  std::optional<Result<Bytes>> bytes = co_await payload_of(kAnthropic.store, body, hint);
  if (!*bytes) co_return std::unexpected(std::move(bytes->error()));
  Result<ContentHandle> handle = co_await put_bytes(std::move(**bytes), std::move(hint));
  co_return handle;
}

rt::awaitable<Result<ContentHandle>> AnthropicFilesStore::put_bytes(Bytes bytes, ContentHint hint) {
  auto [kind, media_type] = kind_and_type(bytes, hint);
  // This default goes to the service only; the handle's own name is chosen after the upload.
  std::string file_name = hint.display_name.value_or("upload.bin");
  Result<Uploaded> uploaded = co_await upload(std::move(bytes), std::move(file_name), media_type);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  // A reference into `uploaded`, which has to stay in place until the handle is built.
  AnthropicUpload& answer = uploaded->answer;
  std::string id = new_content_id();
  {
    std::lock_guard lock(mu_);
    // Indexed only after the upload succeeded, so a failed one leaves no entry behind. The inner
    // scope releases the lock before the handle is built.
    index_.insert_or_assign(id, answer.id);
  }
  // For the name the caller's hint comes before the service's answer; for the media type and size
  // below it is the other way round.
  std::optional<std::string> name = hint.display_name ? hint.display_name : answer.filename;
  co_return ContentHandle{std::move(id), kind, answer.mime_type ? answer.mime_type : media_type,
                          answer.size_bytes ? answer.size_bytes : hint.byte_size, std::move(name)};
}

rt::awaitable<Result<AnthropicFilesStore::Uploaded>> AnthropicFilesStore::upload(
    Bytes bytes, std::string file_name, std::optional<std::string> media_type) {
  const std::string part_type = media_type.value_or("application/octet-stream");
  // Both texts end up in the part's header lines, so they are checked before any of the body is
  // built.
  if (Result<void> r = check_upload_texts(kAnthropic.store, file_name, part_type); !r)
    co_return std::unexpected(std::move(r.error()));
  const std::string url = url_for("files");
  const std::string boundary = multipart_boundary();
  Bytes out;
  // The extra 256 bytes leave room for the boundary and header lines; a long file name merely
  // makes the vector grow.
  out.reserve(bytes.size() + 256);
  append(out, "--" + boundary + "\r\n");
  append(out, "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                  escape_quoted(file_name) + "\"\r\n");
  append(out, "Content-Type: " + part_type + "\r\n\r\n");
  out.insert(out.end(), bytes.begin(), bytes.end());
  // The line break before the boundary belongs to the delimiter, not to the file's bytes, and the
  // two trailing hyphens mark the end of the multipart body.
  append(out, "\r\n--" + boundary + "--\r\n");
  http::HttpRequest request{http::HttpMethod::Post, url, {}, {}, std::move(out)};
  add_headers(request);
  // Must name the same boundary as the body, or the receiver cannot find the part.
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  Result<http::HttpResponse> response =
      co_await send_checked(client_, kAnthropic, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  Result<AnthropicUpload> answer = parse_answer<AnthropicUpload>(response->body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Uploaded{std::move(*answer)};
}

// Makes no request: the index alone turns the handle into a reference to the uploaded file.
rt::awaitable<Result<MediaSource>> AnthropicFilesStore::resolve(ContentHandle handle) {
  Result<std::string> id = file_id(handle.id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return llm::source::ProviderFile{llm::ProviderId::Anthropic, std::move(*id)};
}

// Shared by fetch_bytes and fetch_stream. An unknown handle, or an id that id_path_segment
// refuses, ends here before anything is sent.
Result<http::HttpRequest> AnthropicFilesStore::content_request(const ContentHandle& handle) const {
  Result<std::string> id = file_id(handle.id);
  if (!id) return std::unexpected(std::move(id.error()));
  Result<std::string> segment = id_path_segment(kAnthropic.store, *id);
  if (!segment) return std::unexpected(std::move(segment.error()));
  http::HttpRequest request{http::HttpMethod::Get, url_for("files/" + *segment + "/content")};
  add_headers(request);
  return request;
}

rt::awaitable<Result<Bytes>> AnthropicFilesStore::fetch_bytes(ContentHandle handle) {
  Result<http::HttpRequest> request = content_request(handle);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // Set here because the whole body is gathered in memory; fetch_stream does not set this limit.
  request->max_body_bytes = file_service::kWholeFileMaxBytes;
  Result<http::HttpResponse> response =
      co_await send_checked(client_, kAnthropic, std::move(*request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::move(response->body);
}

rt::awaitable<Result<ByteStream>> AnthropicFilesStore::fetch_stream(ContentHandle handle) {
  Result<http::HttpRequest> request = content_request(handle);
  if (!request) co_return std::unexpected(std::move(request.error()));
  Result<ByteStream> stream = co_await open_stream(client_, kAnthropic, std::move(*request));
  co_return stream;
}

rt::awaitable<Result<void>> AnthropicFilesStore::remove(ContentHandle handle) {
  Result<std::string> id = file_id(handle.id);
  if (!id) co_return Result<void>();  // unknown here: nothing to delete
  Result<std::string> segment = id_path_segment(kAnthropic.store, *id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  const std::string url = url_for("files/" + *segment);
  http::HttpRequest request{http::HttpMethod::Delete, url};
  add_headers(request);
  Result<void> removed = co_await send_delete(client_, kAnthropic, std::move(request));
  // On failure the index entry stays, so the same handle can be passed to remove again.
  if (!removed) co_return removed;
  // Locked only after the last co_await: file_id takes the same non-recursive mutex, and a
  // coroutine may resume on another thread, which must not unlock it.
  std::lock_guard lock(mu_);
  index_.erase(handle.id);
  co_return Result<void>();
}

}  // namespace vornex::content
