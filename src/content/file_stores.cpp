// The file-service stores and rez storage.
#include "content/file_stores.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "content/ids.h"
#include "content/kind.h"
#include "content/multipart.h"
#include "providers/common/http_error.h"
#include "providers/common/http_helpers.h"
#include "providers/common/url.h"
#include "runtime/log.h"
#include "serde/debug_text.h"
#include "serde/serde.h"
#include "serde/utf8.h"

namespace vornex::content {

namespace fs = std::filesystem;

/// The cap on a whole file read into memory by `fetch_bytes`: above the services' own file-size
/// limits, while a server that sends without end still meets an error.
constexpr std::uint64_t kWholeFileMaxBytes = std::uint64_t{2} << 30;

namespace {

// --- answers of the services
struct OpenAiFileResponse {
  // Becomes the id of the returned handle, and later the path segment for download and delete.
  std::string id;
  // When present, this count goes into the handle in place of the number of bytes sent.
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> filename;
};
// `id` has no default because a handle cannot be made without it. The other two may be absent, and
// `upload` then uses the measured size and the name it sent.
constexpr auto serde_schema(serde::tag_t<OpenAiFileResponse>) {
  using T = OpenAiFileResponse;
  return serde::record<T>("OpenAiFileResponse", serde::field("id", &T::id),
                          serde::field("bytes", &T::bytes).defaulted(),
                          serde::field("filename", &T::filename).defaulted());
}

struct AnthropicUpload {
  // Kept in `index_` and not shown to callers, whose handles carry an id made by this store.
  std::string id;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size_bytes;
};
// The name given to the record differs from the C++ type; the field names are the keys of the
// service's JSON and must match it exactly.
constexpr auto serde_schema(serde::tag_t<AnthropicUpload>) {
  using T = AnthropicUpload;
  return serde::record<T>("UploadResponse", serde::field("id", &T::id),
                          serde::field("filename", &T::filename).defaulted(),
                          serde::field("mime_type", &T::mime_type).defaulted(),
                          serde::field("size_bytes", &T::size_bytes).defaulted());
}

struct GeminiFile {
  std::optional<std::string> name;
  // Optional in the schema so that `upload` can report its absence with a message of its own. It
  // becomes the handle id.
  std::optional<std::string> uri;
  std::optional<std::string> mimeType;
  // The service sends this number as a JSON string, so it is read as text and turned into a number
  // by `parse_size`.
  std::optional<std::string> sizeBytes;
  std::optional<std::string> displayName;
};
constexpr auto serde_schema(serde::tag_t<GeminiFile>) {
  using T = GeminiFile;
  return serde::record<T>("GeminiFile", serde::field("name", &T::name).defaulted(),
                          serde::field("uri", &T::uri).defaulted(),
                          serde::field("mimeType", &T::mimeType).defaulted(),
                          serde::field("sizeBytes", &T::sizeBytes).defaulted(),
                          serde::field("displayName", &T::displayName).defaulted());
}
// The answer nests the file's fields under a "file" key, hence this outer record.
struct GeminiEnvelope {
  GeminiFile file;
};
constexpr auto serde_schema(serde::tag_t<GeminiEnvelope>) {
  return serde::record<GeminiEnvelope>("UploadEnvelope",
                                       serde::field("file", &GeminiEnvelope::file));
}

struct RezInitiate {
  std::string upload_url;
  std::string file_url;
};
// Neither URL has a default: the first is needed to send the bytes and the second to build the
// handle.
constexpr auto serde_schema(serde::tag_t<RezInitiate>) {
  using T = RezInitiate;
  return serde::record<T>("InitiateResponse", serde::field("upload_url", &T::upload_url),
                          serde::field("file_url", &T::file_url));
}

template <typename T>
Result<T> parse_answer(const Bytes& body) {
  // A view over the body without copying it, so the body has to stay alive and unchanged while the
  // text is parsed.
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  serde::Result<T> read = serde::from_json_text<T>(text);
  if (!read) return std::unexpected(VornexError::serialization(read.error().text()));
  return std::move(*read);
}

// --- shared steps
std::string trim_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Paths are appended with a leading slash, so those at the end are dropped: "host/v1/" plus
  // "/files" gives "host/v1/files" and not a double slash. Several are dropped as well, and a base
  // of slashes alone becomes empty.
  return std::string(base);
}

bool ok(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// Takes the number as an argument and not from `errno`, since the failing call happened on another
// thread, where `errno` has its own value. On Linux, 2 gives "No such file or directory (os error
// 2)".
std::string os_error(int err) {
  return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")";
}

/// The whole file, read on the blocking pool; errors "<store>: failed to read '<path>': ...".
rt::awaitable<Result<Bytes>> read_file(std::string_view store, std::string_view what,
                                       fs::path path) {
  // The path is captured by copy because the job outlives this statement on a pool thread, while
  // the error texts after the join still need the original.
  auto job = [path]() -> std::expected<Bytes, int> {
    // `O_CLOEXEC` keeps the descriptor from leaking into a program started by another thread while
    // the file is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    Bytes out;
    std::uint8_t buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        // A signal can interrupt a read before any data came. That is no failure of the file, so
        // the read is tried again.
        if (errno == EINTR) continue;
        // The error number is saved first because `close` may overwrite `errno`.
        int e = errno;
        ::close(fd);
        return std::unexpected(e);
      }
      if (n == 0) break;
      // A read may return less than the buffer holds, so exactly `n` bytes are appended. A regular
      // file of 70000 bytes typically arrives as 65536, then 4464, then 0 to end the loop.
      out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
  };
  auto task = rt::spawn_blocking(std::move(job));
  auto joined = co_await task.join();
  // Outer failure: the task itself gave no result. The inner one below carries the error number of
  // the failed system call.
  if (!joined)
    co_return std::unexpected(VornexError::request(std::string(store) + ": " + std::string(what) +
                                                   " '" + path.string() +
                                                   "': " + joined.error().message()));
  if (!*joined)
    co_return std::unexpected(VornexError::request(std::string(store) + ": " + std::string(what) +
                                                   " '" + path.string() +
                                                   "': " + os_error(joined->error())));
  co_return std::move(**joined);
}

/// The last component of a path as text when it is a plain UTF-8 name.
std::optional<std::string> plain_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  // A name that is not valid UTF-8 is dropped rather than altered, and the caller's default name
  // is used instead.
  if (name.empty() || name == "." || name == ".." || !serde::valid_utf8(name)) return std::nullopt;
  return name;
}

/// The bytes of a bytes, local-path or stream body (a local path's name becoming the display
/// name when the hint has none); none for the other bodies.
rt::awaitable<std::optional<Result<Bytes>>> payload_of(std::string_view store, ContentBody& body,
                                                       ContentHint& hint) {
  // Both `body` and `hint` are references into the caller's coroutine, which must stay suspended
  // on this call until it ends. The data is moved, so the body cannot be read twice.
  if (auto* b = std::get_if<body::Bytes>(&body)) co_return Result<Bytes>(std::move(b->data));
  if (auto* local = std::get_if<body::LocalPath>(&body)) {
    Result<Bytes> bytes = co_await read_file(store, "failed to read", local->path);
    // The name is written into the caller's hint, which is how it reaches `upload` for the part
    // header and the handle.
    if (bytes && !hint.display_name) hint.display_name = plain_file_name(local->path);
    co_return bytes;
  }
  if (auto* stream = std::get_if<body::Stream>(&body)) {
    // An unknown size is passed to `drain` as 0.
    Result<Bytes> joined = co_await drain(std::move(stream->stream),
                                          static_cast<std::size_t>(stream->size_hint.value_or(0)));
    co_return joined;
  }
  // None stands for a body this function does not handle, which differs from a body that failed to
  // read. The `put` methods deal with URL and provider-file bodies before they call, and then
  // dereference the result without testing for none.
  co_return std::nullopt;
}

/// Kind and media type for an upload: the hint's kind skips detection.
std::pair<ContentKind, std::optional<std::string>> kind_and_type(const Bytes& bytes,
                                                                 const ContentHint& hint) {
  // Detection is skipped even when the hint has no media type, so the result can be a kind with no
  // type. The uploads then send "application/octet-stream".
  if (hint.kind_hint) return {*hint.kind_hint, hint.mime_type};
  std::optional<std::string_view> mime, name;
  // These views borrow the hint's strings for the length of the detection call; nothing is copied.
  if (hint.mime_type) mime = *hint.mime_type;
  if (hint.display_name) name = *hint.display_name;
  Detection d = detect_content(bytes, mime, name);
  return {d.kind, hint.mime_type ? hint.mime_type : d.mime_type};
}

std::string provider_variant(llm::ProviderId id) {
  return std::string(llm::provider_id_variant_name(id));
}

// Error bodies can hold arbitrary bytes. Invalid sequences are replaced, so the message stays
// valid UTF-8.
std::string body_text(const Bytes& body) {
  return serde::lossy_utf8(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

/// A file service as its store reports it: the store's name for its messages, the provider name
/// of its HTTP errors, and which statuses mean authentication and rate limits.
struct FileService {
  std::string_view store;
  std::string_view provider;
  bool auth_statuses;      // 401 as authentication, 429 as rate limit
  bool forbidden_is_auth;  // 403 as authentication too
};

/// The service's error for a failed status; `streamed` when the body was not read.
VornexError status_error(const FileService& service, bool streamed, const std::string& url,
                         std::uint16_t status, const llm::HttpHeaders& headers, const Bytes& body) {
  // A service without `auth_statuses` skips this block, so even its 401 and 429 become general
  // provider errors that keep the status.
  if (service.auth_statuses) {
    if (status == 401 || (service.forbidden_is_auth && status == 403))
      return VornexError::auth(std::string(service.store) + ": authentication failed");
    // The waiting time comes from the response headers, so a caller can tell how long to hold off
    // before it tries again.
    if (status == 429) return VornexError::rate_limit(file_api_retry_after_ms(headers));
  }
  std::string provider(service.provider);
  // Reading the body of a refused stream would mean waiting for more data, so status and headers
  // have to do.
  if (streamed)
    return providers::provider_http_error_from_status(std::move(provider), url, status, headers);
  return providers::provider_http_error_from_response(std::move(provider), url, status, headers,
                                                      body_text(body));
}

/// The response to `request` when its status is 2xx, else the service's error.
rt::awaitable<Result<http::HttpResponse>> send_checked(http::SharedHttpClient client,
                                                       FileService service,
                                                       http::HttpRequest request) {
  // Copied before the request is moved away, since the error text names the URL.
  const std::string url = request.url;
  http::HttpResult<http::HttpResponse> response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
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
  if (!response) co_return std::unexpected(std::move(response.error()));
  // A file that is missing already meets the goal of the delete, so a retry after a lost answer
  // does not fail.
  if (ok(response->status) || response->status == 404) co_return Result<void>();
  co_return std::unexpected(
      status_error(service, false, url, response->status, response->headers, response->body));
}

/// A stream over a response body whose read errors become request errors.
class HttpBodySource final : public ByteStream::Source {
 public:
  // Takes over the body, so the connection's data lives as long as the stream that reads it. The
  // prefix goes in front of the message of each read error.
  HttpBodySource(http::HttpBodyStream body, std::string prefix)
      : body_(std::move(body)), prefix_(std::move(prefix)) {}
  // Passes on one item per call: none at the end of the body, an error item for a failed read,
  // else the next piece of data.
  rt::awaitable<std::optional<ByteStream::Item>> next() override {
    std::optional<http::HttpBodyStream::Item> item = co_await body_.next();
    if (!item) co_return std::nullopt;
    if (!item->has_value())
      co_return ByteStream::Item(
          std::unexpected(VornexError::request(prefix_ + item->error().message)));
    co_return ByteStream::Item(std::move(**item));
  }

 private:
  http::HttpBodyStream body_;
  std::string prefix_;
};

/// The body of `request` as a stream when its status is 2xx, else the service's error.
rt::awaitable<Result<ByteStream>> open_stream(http::SharedHttpClient client, FileService service,
                                              http::HttpRequest request) {
  const std::string url = request.url;
  http::HttpResult<http::HttpStreamingResponse> response =
      co_await client->send_streaming(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // A failed status ends here with an empty body given to the error. Beyond this point the
  // response body holds file data.
  if (!ok(response->status))
    co_return std::unexpected(
        status_error(service, true, url, response->status, response->headers, {}));
  co_return ByteStream(std::make_unique<HttpBodySource>(std::move(response->body), ""));
}

/// The handle of a file the service already holds, described by the hint alone.
ContentHandle hinted_handle(std::string id, const ContentHint& hint) {
  // The service is not asked about the file, so an id that does not exist is noticed at the first
  // fetch or use, not here.
  return ContentHandle{std::move(id), hint.kind_hint.value_or(ContentKind::Other), hint.mime_type,
                       hint.byte_size, hint.display_name};
}

Result<void> check_upload_texts(std::string_view store, std::string_view name,
                                std::string_view media_type) {
  if (Result<void> r = check_file_name(store, name); !r) return r;
  return check_media_type(store, media_type);
}

}  // namespace

Result<std::string> id_path_segment(std::string_view store, std::string_view id) {
  // Rejecting the dot segments and the separators keeps the id within one segment. Without this,
  // an id such as "x/../y" would turn a download or delete towards another path of the service.
  bool bad = id.empty() || id == "." || id == "..";
  // Signed bytes would make UTF-8 text look like control characters in the `<= 0x20` test, so the
  // loop reads them as unsigned. A tab (0x09) or DEL (0x7F) is refused, while "file-12" passes.
  for (unsigned char c : id)
    if (c == '/' || c == '?' || c == '#' || c <= 0x20 || c == 0x7F) bad = true;
  if (bad)
    return std::unexpected(VornexError::validation(std::string(store) + ": id " +
                                                   serde::debug_quoted(id) +
                                                   " cannot be used as a URL path segment"));
  return providers::percent_encode(id);
}

// === OpenAI ===================================================================================

namespace {
// 401 and 429 get errors of their own; 403 stays a provider error with its status and body text.
constexpr FileService kOpenAi{"OpenAiFilesStore", "openai", true, false};
}

OpenAiFilesStore::OpenAiFilesStore(std::string api_key, std::string base_url, std::string purpose,
                                   http::SharedHttpClient client)
    : ServiceStore(std::move(api_key), std::move(base_url), std::move(client)),
      purpose_(std::move(purpose)) {}

std::string OpenAiFilesStore::debug() const {
  // The key is left out of the text, so the result can go into a log; the two dots stand for the
  // fields not printed.
  return "OpenAiFilesStore { base_url: " + serde::debug_quoted(base_url_) +
         ", purpose: " + serde::debug_quoted(purpose_) + ", .. }";
}

// Turns a body into a handle along one of three paths: a URL is refused, a file already at this
// provider is wrapped without a request, and everything else is read into memory and uploaded.
rt::awaitable<Result<ContentHandle>> OpenAiFilesStore::put(ContentBody body, ContentHint hint) {
  if (std::holds_alternative<body::Url>(body))
    co_return std::unexpected(
        VornexError::unsupported("OpenAiFilesStore: URL ContentBody not supported; fetch first or "
                                 "use InMemoryContentStore"));
  if (auto* file = std::get_if<body::ProviderFile>(&body)) {
    if (file->provider != llm::ProviderId::OpenAi)
      co_return std::unexpected(VornexError::unsupported(
          "OpenAiFilesStore: ProviderFile from '" + provider_variant(file->provider) +
          "' is not supported by this store (only ProviderId::OpenAi is accepted)"));
    // This store keeps no table: the service's own id is the handle id, so a handle stays usable
    // with a new store object that has the same account.
    co_return hinted_handle(std::move(file->id), hint);
  }
  // May also set the display name in `hint`, so the hint must be passed on to `upload` after this
  // call and not before.
  std::optional<Result<Bytes>> bytes = co_await payload_of(kOpenAi.store, body, hint);
  // The outer optional is not tested, as the two body kinds that give none here have returned
  // above. A new body kind has to be handled there or in `payload_of`.
  if (!*bytes) co_return std::unexpected(std::move(bytes->error()));
  Result<ContentHandle> handle = co_await upload(std::move(**bytes), std::move(hint));
  co_return handle;
}

rt::awaitable<Result<ContentHandle>> OpenAiFilesStore::upload(Bytes bytes, ContentHint hint) {
  auto [kind, media_type] = kind_and_type(bytes, hint);
  const std::string file_name = hint.display_name.value_or("upload");
  const std::string part_type = media_type.value_or("application/octet-stream");
  // Name and type are both written into the part's header lines, so they are checked before any of
  // the body is built or sent.
  if (Result<void> r = check_upload_texts(kOpenAi.store, file_name, part_type); !r)
    co_return std::unexpected(std::move(r.error()));
  const std::string url = trim_base(base_url_) + "/files";
  const std::string boundary = openai_boundary();
  Bytes out;
  // The extra 512 bytes leave room for the boundary lines and headers. It is a reserve and no
  // limit: longer texts just make the buffer grow.
  out.reserve(bytes.size() + 512);
  append(out, "--" + boundary + "\r\n");
  // The empty line after the header ends the part's headers; the value follows directly. Each line
  // break must be CR LF, as multipart bodies require.
  append(out, "Content-Disposition: form-data; name=\"purpose\"\r\n\r\n");
  append(out, purpose_ + "\r\n");
  append(out, "--" + boundary + "\r\n");
  append(out, "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                  escape_quoted(file_name) + "\"\r\n");
  append(out, "Content-Type: " + part_type + "\r\n\r\n");
  // Counts the content alone, without the multipart text around it; used when the answer gives no
  // size.
  const std::uint64_t size = bytes.size();
  out.insert(out.end(), bytes.begin(), bytes.end());
  // The two dashes after the boundary mark the end of the whole body, where the earlier boundary
  // lines just open a new part.
  append(out, "\r\n--" + boundary + "--\r\n");
  // The boundary in the header must be the same string that was written into the body, or the
  // service cannot split the parts.
  http::HttpRequest request{http::HttpMethod::Post,
                            url,
                            {{"Authorization", "Bearer " + api_key_},
                             {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                            {},
                            std::move(out)};
  Result<http::HttpResponse> response = co_await send_checked(client_, kOpenAi, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  Result<OpenAiFileResponse> answer = parse_answer<OpenAiFileResponse>(response->body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The service's name comes first here and the hint second, the reverse of the order in the other
  // two provider stores.
  std::optional<std::string> name = answer->filename;
  if (!name) name = hint.display_name.value_or("upload");
  // The kind comes from the hint or the detection, not from the answer. A media type nobody knew
  // stays empty in the handle, although "application/octet-stream" was sent for it.
  co_return ContentHandle{std::move(answer->id), kind, std::move(media_type),
                          answer->bytes.value_or(size), std::move(name)};
}

rt::awaitable<Result<MediaSource>> OpenAiFilesStore::resolve(ContentHandle handle) {
  // The provider gets a reference to the file, so no content is loaded and no request is made.
  co_return llm::source::ProviderFile{llm::ProviderId::OpenAi, std::move(handle.id)};
}

rt::awaitable<Result<Bytes>> OpenAiFilesStore::fetch_bytes(ContentHandle handle) {
  // The id comes from the caller's handle and becomes part of the URL, so it is checked and
  // encoded before the request exists.
  Result<std::string> segment = id_path_segment(kOpenAi.store, handle.id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  const std::string url = trim_base(base_url_) + "/files/" + *segment + "/content";
  http::HttpRequest request{http::HttpMethod::Get, url, {{"Authorization", "Bearer " + api_key_}}};
  // The whole file is held in memory, so the response is limited to 2 << 30 = 2147483648 bytes (2
  // GiB).
  request.max_body_bytes = kWholeFileMaxBytes;
  Result<http::HttpResponse> response = co_await send_checked(client_, kOpenAi, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::move(response->body);
}

rt::awaitable<Result<ByteStream>> OpenAiFilesStore::fetch_stream(ContentHandle handle) {
  Result<std::string> segment = id_path_segment(kOpenAi.store, handle.id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  const std::string url = trim_base(base_url_) + "/files/" + *segment + "/content";
  http::HttpRequest request{http::HttpMethod::Get, url, {{"Authorization", "Bearer " + api_key_}}};
  // No whole-file limit is set for a stream, since its data is passed on piece by piece instead of
  // being gathered in memory.
  Result<ByteStream> stream = co_await open_stream(client_, kOpenAi, std::move(request));
  co_return stream;
}

rt::awaitable<Result<void>> OpenAiFilesStore::remove(ContentHandle handle) {
  Result<std::string> segment = id_path_segment(kOpenAi.store, handle.id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  const std::string url = trim_base(base_url_) + "/files/" + *segment;
  http::HttpRequest request{
      http::HttpMethod::Delete, url, {{"Authorization", "Bearer " + api_key_}}};
  Result<void> removed = co_await send_delete(client_, kOpenAi, std::move(request));
  co_return removed;
}

// === Anthropic ================================================================================

namespace {
// With both flags off, 401, 403 and 429 are reported as general provider errors with their status,
// unlike in the OpenAI and Gemini stores.
constexpr FileService kAnthropic{"AnthropicFilesStore", "anthropic_files", false, false};
}

// Carries the parsed answer from `upload` to `put_bytes`, so the class itself does not have to
// name the answer type local to this source.
struct AnthropicFilesStore::Uploaded {
  AnthropicUpload answer;
};

AnthropicFilesStore::AnthropicFilesStore(std::string api_key, std::string base_url,
                                         std::string beta_header, http::SharedHttpClient client)
    : ServiceStore(std::move(api_key), std::move(base_url), std::move(client)),
      beta_header_(std::move(beta_header)) {}

std::string AnthropicFilesStore::debug() const {
  return "AnthropicFilesStore { base_url: " + serde::debug_quoted(base_url_) +
         ", beta_header: " + serde::debug_quoted(beta_header_) + ", api_key: \"<redacted>\", .. }";
}

// Adds the three headers that each request of this store carries. It appends without looking for
// existing ones, so it is to be called once per request.
void AnthropicFilesStore::add_headers(http::HttpRequest& request) const {
  request.headers.emplace_back("x-api-key", api_key_);
  request.headers.emplace_back("anthropic-version", "2023-06-01");
  request.headers.emplace_back("anthropic-beta", beta_header_);
}

// Translates a handle id into the service's file id. Resolving, fetching and removing all pass
// through here, because the handle id means nothing to the service.
Result<std::string> AnthropicFilesStore::file_id(const std::string& handle_id) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(handle_id);
  if (it == index_.end())
    return std::unexpected(
        internal_error("AnthropicFilesStore: handle '" + handle_id + "' not found"));
  // The copy is made while the lock is still held, so a concurrent `remove` cannot pull the entry
  // away from under the caller.
  return it->second;
}

rt::awaitable<Result<ContentHandle>> AnthropicFilesStore::put(ContentBody body, ContentHint hint) {
  if (std::holds_alternative<body::Url>(body))
    co_return std::unexpected(VornexError::unsupported(
        "AnthropicFilesStore: URL bodies are not supported. Fetch the bytes first and call "
        "put(ContentBody::Bytes(..)) instead."));
  if (auto* file = std::get_if<body::ProviderFile>(&body)) {
    if (file->provider != llm::ProviderId::Anthropic)
      co_return std::unexpected(VornexError::unsupported(
          "AnthropicFilesStore: ProviderFile body must reference ProviderId::Anthropic, got " +
          provider_variant(file->provider) +
          ". Re-upload via the matching provider's store, or fetch the bytes and pass them "
          "directly."));
    // A fresh id is made even for a file the service already holds, so putting the same file twice
    // gives two handles that lead to one service file.
    std::string id = new_content_id();
    {
      // The lock has a scope of its own and covers the table alone. A mutex must not stay locked
      // across a `co_await`, as the coroutine may resume on another thread.
      std::lock_guard lock(mu_);
      index_.insert_or_assign(id, std::move(file->id));
    }
    co_return hinted_handle(std::move(id), hint);
  }
  // Local files take their own path because their kind and type are found from the file's path and
  // not from its bytes.
  if (auto* local = std::get_if<body::LocalPath>(&body)) {
    Result<Bytes> bytes = co_await read_file(kAnthropic.store, "failed to read", local->path);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    Detection detected = detect_from_path(local->path.string());
    ContentHint h = hint;
    // The kind is now set in every case, which makes `kind_and_type` skip its detection from
    // bytes. The hint's kind still wins where there is one.
    h.kind_hint = hint.kind_hint.value_or(detected.kind);
    // Must be filled in here, since with a kind set no later step detects a type.
    if (!h.mime_type) h.mime_type = detected.mime_type;
    if (!h.display_name) {
      std::string name = local->path.filename().string();
      // A name that is not valid UTF-8 is repaired instead of dropped, so the upload keeps a
      // recognisable name where `plain_file_name` would give none.
      if (!name.empty()) h.display_name = serde::lossy_utf8(name);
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
  // This default is sent to the service but not written back to the hint, so the handle can still
  // take the name from the answer.
  std::string file_name = hint.display_name.value_or("upload.bin");
  // The media type is passed as a copy because it is needed again below for a handle whose answer
  // names no type.
  Result<Uploaded> uploaded = co_await upload(std::move(bytes), std::move(file_name), media_type);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  AnthropicUpload& answer = uploaded->answer;
  std::string id = new_content_id();
  {
    // The entry is made after the upload succeeded, so a failed one leaves nothing in the table.
    // The service's id is copied in and the new id goes out in the handle.
    std::lock_guard lock(mu_);
    index_.insert_or_assign(id, answer.id);
  }
  std::optional<std::string> name = hint.display_name ? hint.display_name : answer.filename;
  // Type and size come from the answer first, then from what is known locally. Without a size in
  // either answer or hint the handle's size stays empty; the bytes are not counted here.
  co_return ContentHandle{std::move(id), kind, answer.mime_type ? answer.mime_type : media_type,
                          answer.size_bytes ? answer.size_bytes : hint.byte_size, std::move(name)};
}

rt::awaitable<Result<AnthropicFilesStore::Uploaded>> AnthropicFilesStore::upload(
    Bytes bytes, std::string file_name, std::optional<std::string> media_type) {
  const std::string part_type = media_type.value_or("application/octet-stream");
  // Nothing has been sent yet, so a bad name or type costs no request.
  if (Result<void> r = check_upload_texts(kAnthropic.store, file_name, part_type); !r)
    co_return std::unexpected(std::move(r.error()));
  const std::string url = trim_base(base_url_) + "/files";
  const std::string boundary = multipart_boundary();
  Bytes out;
  out.reserve(bytes.size() + 256);
  append(out, "--" + boundary + "\r\n");
  // Quotes in the name are escaped so that the name ends where the header's closing quote stands.
  append(out, "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                  escape_quoted(file_name) + "\"\r\n");
  append(out, "Content-Type: " + part_type + "\r\n\r\n");
  out.insert(out.end(), bytes.begin(), bytes.end());
  append(out, "\r\n--" + boundary + "--\r\n");
  http::HttpRequest request{http::HttpMethod::Post, url, {}, {}, std::move(out)};
  // The service headers are added first and the multipart type after them. `add_headers` sets no
  // Content-Type, so the header is there once.
  add_headers(request);
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  Result<http::HttpResponse> response =
      co_await send_checked(client_, kAnthropic, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  Result<AnthropicUpload> answer = parse_answer<AnthropicUpload>(response->body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Uploaded{std::move(*answer)};
}

rt::awaitable<Result<MediaSource>> AnthropicFilesStore::resolve(ContentHandle handle) {
  // The lookup comes first: the provider must be given its own file id, not the id in the handle.
  // An unknown handle is an error here.
  Result<std::string> id = file_id(handle.id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return llm::source::ProviderFile{llm::ProviderId::Anthropic, std::move(*id)};
}

rt::awaitable<Result<Bytes>> AnthropicFilesStore::fetch_bytes(ContentHandle handle) {
  Result<std::string> id = file_id(handle.id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The check applies to the id from the table, as that is what goes into the URL. It may come
  // from a caller's provider-file body, so a stored id is not exempt.
  Result<std::string> segment = id_path_segment(kAnthropic.store, *id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  const std::string url = trim_base(base_url_) + "/files/" + *segment + "/content";
  http::HttpRequest request{http::HttpMethod::Get, url};
  add_headers(request);
  // Same limit as in the OpenAI store, for the same reason: the result is one block in memory.
  request.max_body_bytes = kWholeFileMaxBytes;
  Result<http::HttpResponse> response =
      co_await send_checked(client_, kAnthropic, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::move(response->body);
}

rt::awaitable<Result<ByteStream>> AnthropicFilesStore::fetch_stream(ContentHandle handle) {
  // Lookup and check fail before a connection is opened, so an error at this stage has nothing to
  // close.
  Result<std::string> id = file_id(handle.id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  Result<std::string> segment = id_path_segment(kAnthropic.store, *id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  const std::string url = trim_base(base_url_) + "/files/" + *segment + "/content";
  http::HttpRequest request{http::HttpMethod::Get, url};
  add_headers(request);
  Result<ByteStream> stream = co_await open_stream(client_, kAnthropic, std::move(request));
  co_return stream;
}

rt::awaitable<Result<void>> AnthropicFilesStore::remove(ContentHandle handle) {
  Result<std::string> id = file_id(handle.id);
  if (!id) co_return Result<void>();  // unknown here: nothing to delete
  Result<std::string> segment = id_path_segment(kAnthropic.store, *id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  const std::string url = trim_base(base_url_) + "/files/" + *segment;
  http::HttpRequest request{http::HttpMethod::Delete, url};
  add_headers(request);
  Result<void> removed = co_await send_delete(client_, kAnthropic, std::move(request));
  // On failure the entry stays, so the caller can try again with the same handle.
  if (!removed) co_return removed;
  // Taken after the last `co_await`, so it is not held while the request is under way. Two removes
  // at once may both reach the service; the later one meets a 404, which counts as done.
  std::lock_guard lock(mu_);
  // From here on the handle is unknown: resolving or fetching fails, and another `remove` ends at
  // the lookup above with success.
  index_.erase(handle.id);
  co_return Result<void>();
}

// === Gemini ===================================================================================

namespace {
// Here 403 counts as an authentication failure too, besides 401, and 429 as a rate limit.
constexpr FileService kGemini{"GeminiFilesStore", "gemini_files", true, true};

/// "sizeBytes": an optional "+", then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_size(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  // "+42" is read as 42, while a lone "+" leaves nothing and gives none on the next line.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    // Anything but a digit voids the whole text: "-5", "1.5" and "12 " give none, not the part
    // that could be read.
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With 1844674407370955161 read so far, a next digit
    // of 5 gives exactly the 64-bit maximum and passes; for 6 the bound drops by one and the text
    // is refused.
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
  if (std::holds_alternative<body::Url>(body))
    co_return std::unexpected(VornexError::unsupported(
        "GeminiFilesStore: URL ContentBody not supported; fetch the bytes first and re-call "
        "put(ContentBody::Bytes(..))"));
  if (auto* file = std::get_if<body::ProviderFile>(&body)) {
    if (file->provider != llm::ProviderId::Gemini)
      co_return std::unexpected(VornexError::unsupported(
          "GeminiFilesStore: ProviderFile from '" + provider_variant(file->provider) +
          "' is not supported by this store (only ProviderId::Gemini is accepted). Re-upload via "
          "the matching provider's store, or fetch the bytes and pass them directly."));
    // `resolve` gives this id back unchanged. `remove` needs it to contain a "files/" part and
    // otherwise does nothing.
    co_return hinted_handle(std::move(file->id), hint);
  }
  std::optional<Result<Bytes>> bytes = co_await payload_of(kGemini.store, body, hint);
  if (!*bytes) co_return std::unexpected(std::move(bytes->error()));
  Result<ContentHandle> handle = co_await upload(std::move(**bytes), std::move(hint));
  co_return handle;
}

rt::awaitable<Result<ContentHandle>> GeminiFilesStore::upload(Bytes bytes, ContentHint hint) {
  auto [kind, detected_type] = kind_and_type(bytes, hint);
  // The default is fixed here and not just for the part header, so a handle from this store has a
  // media type in each case.
  const std::string media_type = detected_type.value_or("application/octet-stream");
  const std::string name = hint.display_name.value_or("upload.bin");
  // The media type alone needs the check, as it is the one caller-supplied text placed raw in a
  // header line.
  if (Result<void> r = check_media_type(kGemini.store, media_type); !r)
    co_return std::unexpected(std::move(r.error()));
  const std::string url = trim_base(base_url_) + "/upload/v1beta/files?uploadType=multipart";
  const std::string boundary = gemini_boundary();
  // The name travels inside JSON, escaped by the writer, so it cannot change the body's shape.
  json::Value meta = {{"file", {{"display_name", name}}}};
  // Invalid UTF-8 in the name is replaced by the writer; without `replace` the dump would throw on
  // it.
  std::string metadata = meta.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  Bytes out;
  out.reserve(bytes.size() + metadata.size() + 256);
  // The order of the parts matters in a related upload: the JSON that describes the file comes
  // first, its content second.
  append(out, "--" + boundary + "\r\n");
  append(out, "Content-Type: application/json; charset=UTF-8\r\n\r\n");
  append(out, metadata);
  append(out, "\r\n--" + boundary + "\r\n");
  append(out, "Content-Type: " + media_type + "\r\n\r\n");
  // The size of the content without metadata and boundaries, used as the last fallback for the
  // handle.
  const std::uint64_t size = bytes.size();
  out.insert(out.end(), bytes.begin(), bytes.end());
  append(out, "\r\n--" + boundary + "--\r\n");
  http::HttpRequest request{
      http::HttpMethod::Post,
      url,
      {{"x-goog-api-key", api_key_}, {"Content-Type", "multipart/related; boundary=" + boundary}},
      {},
      std::move(out)};
  Result<http::HttpResponse> response = co_await send_checked(client_, kGemini, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  Result<GeminiEnvelope> answer = parse_answer<GeminiEnvelope>(response->body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  GeminiFile& f = answer->file;
  // The URI is the handle id and the reference given to the model, so an upload whose answer lacks
  // it is treated as failed although the status was 2xx.
  if (!f.uri)
    co_return std::unexpected(VornexError::request(
        "GeminiFilesStore: Files API response missing required `file.uri` field"));
  std::optional<std::uint64_t> reported = parse_size(f.sizeBytes);
  // The service's count comes first, then the hint, then the bytes sent. "2048" gives 2048; a text
  // such as "2k" parses to none and counts as if it were absent.
  std::uint64_t byte_size = reported ? *reported : hint.byte_size.value_or(size);
  // The caller's name wins over the service's, so the handle shows the name the caller chose.
  std::string display =
      hint.display_name ? *hint.display_name : f.displayName.value_or("upload.bin");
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
  // A full URI is cut down to its "files/..." part: in "v1beta/files/abc" the match is at 6, and
  // the text from 7 on is "files/abc". The `+ 1` skips the leading slash, so both branches end in
  // the same form.
  if (std::size_t at = id.find("/files/"); at != std::string_view::npos)
    name = id.substr(at + 1);
  else if (id.starts_with("files/"))
    name = id;
  else
    co_return Result<void>();  // not a file of this service
  // A file name has the form files/<name>: one more segment, never a path of its own.
  Result<std::string> segment = id_path_segment(kGemini.store, name.substr(6));
  // The prefix "files/" has six characters, which both branches guarantee, so the cut stays within
  // the text. "files/" alone leaves an empty id and "files/a/b" leaves one with a slash; both are
  // refused.
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  // The path is rebuilt from the configured base and the checked segment. The host inside a URI
  // from the handle is not used, so the key goes to the configured service.
  const std::string url = trim_base(base_url_) + "/v1beta/files/" + *segment;
  http::HttpRequest request{http::HttpMethod::Delete, url, {{"x-goog-api-key", api_key_}}};
  Result<void> removed = co_await send_delete(client_, kGemini, std::move(request));
  co_return removed;
}

// === rez storage ==============================================================================

namespace {
constexpr std::string_view kRez = "RezStorageStore";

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
  return "RezStorageStore { client: " + client_->debug() +
         ", api_key: \"<redacted>\", base_url: " + serde::debug_quoted(base_url_) + " }";
}

// Uploads in two steps: the service is asked for a pair of URLs, then the bytes are put to the
// first and the second is returned as the file's address.
rt::awaitable<Result<std::string>> RezStorageStore::upload_bytes(Bytes bytes, std::string file_name,
                                                                 std::string content_type) {
  // The type becomes a plain header of the second request, so it is checked before the first one
  // is made.
  if (Result<void> r = check_media_type(kRez, content_type); !r)
    co_return std::unexpected(std::move(r.error()));
  const std::string url = base_url_ + "/storage/upload/initiate";
  // Name and type are written by the JSON writer, quotes included, so a quote or line break in a
  // file name cannot end the string early. Invalid UTF-8 is replaced instead of throwing.
  std::string body_text_json =
      "{\"file_name\":" +
      json::Value(file_name).dump(-1, ' ', false, json::Value::error_handler_t::replace) +
      ",\"content_type\":" +
      json::Value(content_type).dump(-1, ' ', false, json::Value::error_handler_t::replace) + "}";
  http::HttpRequest request{
      http::HttpMethod::Post,
      url,
      {{"Authorization", "Key " + api_key_}, {"Content-Type", "application/json"}},
      {},
      Bytes(body_text_json.begin(), body_text_json.end())};
  // Sent through the client directly and not through `send_checked`, so that the error can say
  // which of the two steps failed.
  http::HttpResult<http::HttpResponse> response = co_await client_->send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!ok(response->status))
    co_return std::unexpected(VornexError::provider(
        "rez", "RezStorageStore: initiate upload failed (status " +
                   std::to_string(response->status) + "): " + body_text(response->body)));
  Result<RezInitiate> slot = parse_answer<RezInitiate>(response->body);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  // The address comes out of a response, so it passes the same scheme check as a fetch before the
  // content is sent there.
  if (Result<void> r = check_fetch_url(slot->upload_url); !r)
    co_return std::unexpected(std::move(r.error()));
  // The signed upload URL carries its own authority: no key goes with it.
  http::HttpRequest put{http::HttpMethod::Put,
                        slot->upload_url,
                        {{"Content-Type", content_type}},
                        {},
                        std::move(bytes)};
  http::HttpResult<http::HttpResponse> uploaded = co_await client_->send(std::move(put));
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  // A failure here comes after the slot was granted, and the file URL is then not returned, since
  // nothing usable is stored under it.
  if (!ok(uploaded->status))
    co_return std::unexpected(VornexError::provider(
        "rez", "RezStorageStore: byte upload failed (status " + std::to_string(uploaded->status) +
                   "): " + body_text(uploaded->body)));
  co_return std::move(slot->file_url);
}

rt::awaitable<Result<ContentHandle>> RezStorageStore::put(ContentBody body, ContentHint hint) {
  // Unlike the other stores, this one takes a URL as it is: its handle ids are URLs, so no
  // download or upload is needed.
  if (auto* url = std::get_if<body::Url>(&body)) {
    // The kind must be worked out before the URL is moved into the handle. With no bytes at hand,
    // detection has the media type and the URL text to go by.
    ContentKind kind = hint.kind_hint ? *hint.kind_hint
                                      : detect_content(std::nullopt, hint.mime_type, url->url).kind;
    co_return ContentHandle{std::move(url->url), kind, hint.mime_type, hint.byte_size,
                            hint.display_name};
  }
  if (auto* file = std::get_if<body::ProviderFile>(&body)) {
    // A foreign file is a validation error in this store, where the other three report it as
    // unsupported.
    if (file->provider != llm::ProviderId::Rez)
      co_return std::unexpected(VornexError::validation(
          "RezStorageStore: cannot accept ProviderFile for provider " +
          provider_variant(file->provider) + "; only ProviderId::Rez is supported"));
    co_return hinted_handle(std::move(file->id), hint);
  }
  // A working copy of the name: a local path may fill it in below while the hint stays as the
  // caller gave it.
  std::optional<std::string> name = hint.display_name;
  Bytes bytes;
  if (auto* local = std::get_if<body::LocalPath>(&body)) {
    // Read here and not through `payload_of`, which gives this store its own error text and lets a
    // path without a plain name become "upload.bin".
    Result<Bytes> read = co_await read_file(kRez, "failed to read local file", local->path);
    if (!read) co_return std::unexpected(std::move(read.error()));
    bytes = std::move(*read);
    if (!name) name = plain_file_name(local->path).value_or("upload.bin");
  } else {
    std::optional<Result<Bytes>> payload = co_await payload_of(kRez, body, hint);
    // URL, provider-file and local-path bodies are all dealt with above, so the optional holds a
    // value for the bytes and stream bodies that arrive here.
    if (!*payload) co_return std::unexpected(std::move(payload->error()));
    bytes = std::move(**payload);
  }
  std::optional<std::string_view> mime, file_name;
  if (hint.mime_type) mime = *hint.mime_type;
  if (name) file_name = *name;
  // Runs even when the hint has a kind, because it also supplies a missing media type.
  // `kind_and_type` would return early and leave the type empty.
  Detection d = detect_content(bytes, mime, file_name);
  ContentKind kind = hint.kind_hint.value_or(d.kind);
  std::optional<std::string> media_type = hint.mime_type ? hint.mime_type : d.mime_type;
  // Taken before the bytes are moved into `upload_bytes`, after which their size can no longer be
  // relied on.
  const std::uint64_t size = bytes.size();
  Result<std::string> file_url =
      co_await upload_bytes(std::move(bytes), name.value_or("upload.bin"),
                            media_type.value_or("application/octet-stream"));
  if (!file_url) co_return std::unexpected(std::move(file_url.error()));
  // A local file shows the name found from its path. For bytes and streams the hint's name is
  // used, so it stays empty if none was given, although "upload.bin" was sent. The size is the
  // measured one, not the hint's.
  co_return ContentHandle{std::move(*file_url), kind, std::move(media_type), size,
                          std::get_if<body::LocalPath>(&body) ? name : hint.display_name};
}

rt::awaitable<Result<MediaSource>> RezStorageStore::resolve(ContentHandle handle) {
  // The handle id is the address itself, so the provider can load the file from there without this
  // store.
  co_return llm::source::Url{std::move(handle.id)};
}

rt::awaitable<Result<Bytes>> RezStorageStore::fetch_bytes(ContentHandle handle) {
  // A handle may hold a URL that `put` took over unchecked, or an id from a provider file, so the
  // scheme is tested here before anything is fetched.
  if (Result<void> r = check_fetch_url(handle.id); !r)
    co_return std::unexpected(std::move(r.error()));
  // The key is not added: the URL may point to a host that has nothing to do with this service.
  http::HttpRequest request{http::HttpMethod::Get, handle.id};
  // Limits how much a server can make this call hold in memory, since the host can be one named by
  // the caller.
  request.max_body_bytes = kWholeFileMaxBytes;
  http::HttpResult<http::HttpResponse> response = co_await client_->send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!ok(response->status))
    co_return std::unexpected(VornexError::provider(
        "rez", "RezStorageStore: fetch_bytes failed for '" + handle.id + "' (status " +
                   std::to_string(response->status) + "): " + body_text(response->body)));
  co_return std::move(response->body);
}

rt::awaitable<Result<ByteStream>> RezStorageStore::fetch_stream(ContentHandle handle) {
  // The same test as in `fetch_bytes`, so a handle is accepted or refused alike by both ways of
  // reading.
  if (Result<void> r = check_fetch_url(handle.id); !r)
    co_return std::unexpected(std::move(r.error()));
  http::HttpRequest request{http::HttpMethod::Get, handle.id};
  http::HttpResult<http::HttpStreamingResponse> response =
      co_await client_->send_streaming(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The message gives the status without the body's text, because the body of a streamed response
  // has not been read at this point.
  if (!ok(response->status))
    co_return std::unexpected(
        VornexError::provider("rez", "RezStorageStore: fetch_stream failed for '" + handle.id +
                                         "' (status " + std::to_string(response->status) + ")"));
  // The prefix marks errors that occur midway through the transfer, after this call has already
  // succeeded.
  co_return ByteStream(std::make_unique<HttpBodySource>(std::move(response->body),
                                                        "RezStorageStore: stream read error: "));
}

// Reports success while the file stays where it is. Callers cannot take the result as proof of
// deletion; the warning in the log is the sole sign of it.
rt::awaitable<Result<void>> RezStorageStore::remove(ContentHandle) {
  VX_WARN("vornex_llm::content::stores::rez_storage",
          "RezStorageStore: delete is a no-op; rez storage does not expose a delete endpoint in "
          "public APIs");
  co_return Result<void>();
}

}  // namespace vornex::content
