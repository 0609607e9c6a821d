// The OpenAI files store.
#include "content/file_stores.h"
#include "content/ids.h"
#include "content/internal/file_service.h"
#include "content/multipart.h"
#include "serde/debug_text.h"
#include "serde/serde.h"

namespace vornex::content {

using namespace file_service;

namespace {

// Only the id is required of the answer. The other two fields may be missing, and upload then
// falls back on its own byte count and file name.
struct OpenAiFileResponse {
  std::string id;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> filename;
};
constexpr auto serde_schema(serde::tag_t<OpenAiFileResponse>) {
  using T = OpenAiFileResponse;
  return serde::record<T>("OpenAiFileResponse", serde::field("id", &T::id),
                          serde::field("bytes", &T::bytes).defaulted(),
                          serde::field("filename", &T::filename).defaulted());
}

}  // namespace

// === OpenAI ===================================================================================

namespace {
constexpr FileService kOpenAi{"OpenAiFilesStore", "openai", true, false};
constexpr BodyGuard kOpenAiGuard{
    llm::ProviderId::OpenAi,
    "OpenAiFilesStore: URL ContentBody not supported; fetch first or use InMemoryContentStore",
    "OpenAiFilesStore: ProviderFile from '",
    "' is not supported by this store (only ProviderId::OpenAi is accepted)"};
}  // namespace

OpenAiFilesStore::OpenAiFilesStore(std::string api_key, std::string base_url, std::string purpose,
                                   http::SharedHttpClient client)
    : ServiceStore(std::move(api_key), std::move(base_url), std::move(client)),
      purpose_(std::move(purpose)) {}

std::string OpenAiFilesStore::debug() const {
  return "OpenAiFilesStore { base_url: " + serde::debug_quoted(base_url_) +
         ", purpose: " + serde::debug_quoted(purpose_) + ", .. }";
}

// guard_body answers in two layers: an empty optional means the body still has to be uploaded,
// while a filled one ends the call here with either a refusal or an id that already exists. Only
// the first case goes on to payload_of and upload.
rt::awaitable<Result<ContentHandle>> OpenAiFilesStore::put(ContentBody body, ContentHint hint) {
  if (std::optional<Result<std::string>> held = guard_body(kOpenAiGuard, body)) {
    if (!*held) co_return std::unexpected(std::move(held->error()));
    co_return hinted_handle(std::move(**held), hint);
  }
  std::optional<Result<Bytes>> bytes = co_await payload_of(kOpenAi.store, body, hint);
  // The optional is read without a test, so payload_of has to give a result for every body that
  // guard_body lets through.
  if (!*bytes) co_return std::unexpected(std::move(bytes->error()));
  Result<ContentHandle> handle = co_await upload(std::move(**bytes), std::move(hint));
  co_return handle;
}

// Builds the two-part form in memory, posts it and turns the answer into a handle. The file bytes
// are copied into the form, so both buffers exist at the same time.
rt::awaitable<Result<ContentHandle>> OpenAiFilesStore::upload(Bytes bytes, ContentHint hint) {
  auto [kind, media_type] = kind_and_type(bytes, hint);
  const std::string file_name = hint.display_name.value_or("upload");
  const std::string part_type = media_type.value_or("application/octet-stream");
  // Has to come before the form is built: both texts are written into part header lines, and
  // escape_quoted handles only quotes and backslashes, not line breaks.
  if (Result<void> r = check_upload_texts(kOpenAi.store, file_name, part_type); !r)
    co_return std::unexpected(std::move(r.error()));
  const std::string url = url_for("files");
  const std::string boundary = openai_boundary();
  Bytes out;
  // The extra 512 bytes are room for the boundaries and part headers; longer texts only make the
  // buffer grow.
  out.reserve(bytes.size() + 512);
  append(out, "--" + boundary + "\r\n");
  // The empty line after the header ends the part's headers; without it the purpose value would be
  // read as another header.
  append(out, "Content-Disposition: form-data; name=\"purpose\"\r\n\r\n");
  append(out, purpose_ + "\r\n");
  append(out, "--" + boundary + "\r\n");
  append(out, "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                  escape_quoted(file_name) + "\"\r\n");
  append(out, "Content-Type: " + part_type + "\r\n\r\n");
  const std::uint64_t size = bytes.size();
  out.insert(out.end(), bytes.begin(), bytes.end());
  // The leading CRLF belongs to the boundary, not to the file, so the payload keeps its exact
  // length. The final "--" marks the end of the whole form.
  append(out, "\r\n--" + boundary + "--\r\n");
  // The boundary named in this header must be the very string used in the body, or the server
  // cannot split the parts.
  http::HttpRequest request{http::HttpMethod::Post,
                            url,
                            {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                            {},
                            std::move(out)};
  add_key(request, "Authorization", "Bearer ");
  Result<http::HttpResponse> response = co_await send_checked(client_, kOpenAi, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  Result<OpenAiFileResponse> answer = parse_answer<OpenAiFileResponse>(response->body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The service's name for the file wins, then the caller's display name, then "upload".
  std::optional<std::string> name = answer->filename;
  if (!name) name = hint.display_name.value_or("upload");
  // The media type stays empty here when none was found, although the part went out as
  // application/octet-stream. A reported size of 0 is kept; only a missing one is replaced by the
  // local count.
  co_return ContentHandle{std::move(answer->id), kind, std::move(media_type),
                          answer->bytes.value_or(size), std::move(name)};
}

// Sends no request: the id is passed on as a reference to a file the provider holds, so a deleted
// file is not noticed here.
rt::awaitable<Result<MediaSource>> OpenAiFilesStore::resolve(ContentHandle handle) {
  co_return llm::source::ProviderFile{llm::ProviderId::OpenAi, std::move(handle.id)};
}

rt::awaitable<Result<Bytes>> OpenAiFilesStore::fetch_bytes(ContentHandle handle) {
  // The id becomes part of the URL path, so it goes through id_path_segment first, and a refused
  // id returns before any request is made.
  Result<std::string> segment = id_path_segment(kOpenAi.store, handle.id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  http::HttpRequest request{http::HttpMethod::Get, url_for("files/" + *segment + "/content")};
  add_key(request, "Authorization", "Bearer ");
  // The whole body is held in memory, so its size is capped; fetch_stream sets no such cap.
  request.max_body_bytes = file_service::kWholeFileMaxBytes;
  Result<http::HttpResponse> response = co_await send_checked(client_, kOpenAi, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::move(response->body);
}

rt::awaitable<Result<ByteStream>> OpenAiFilesStore::fetch_stream(ContentHandle handle) {
  Result<std::string> segment = id_path_segment(kOpenAi.store, handle.id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  http::HttpRequest request{http::HttpMethod::Get, url_for("files/" + *segment + "/content")};
  add_key(request, "Authorization", "Bearer ");
  Result<ByteStream> stream = co_await open_stream(client_, kOpenAi, std::move(request));
  co_return stream;
}

// Uses the path without "/content", which names the file itself and not its bytes.
rt::awaitable<Result<void>> OpenAiFilesStore::remove(ContentHandle handle) {
  Result<std::string> segment = id_path_segment(kOpenAi.store, handle.id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  http::HttpRequest request{http::HttpMethod::Delete, url_for("files/" + *segment)};
  add_key(request, "Authorization", "Bearer ");
  Result<void> removed = co_await send_delete(client_, kOpenAi, std::move(request));
  co_return removed;
}

}  // namespace vornex::content
