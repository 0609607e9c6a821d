// The in-memory store. The map's lock is held only for one lookup, insert or removal.
#include "content/in_memory.h"

#include "base/text.h"
#include "base/utf8.h"
#include "content/ids.h"
#include "content/kind.h"

namespace vornex::content {

namespace {
constexpr std::string_view kNotBytes =
    "InMemoryContentStore::fetch_bytes only supports inline-bytes records; use a store that knows "
    "how to materialize URL / file / provider-file refs";
}

// Takes the lock to read the count, so it must not be called with mu_ already held: the mutex is
// not recursive.
std::string InMemoryContentStore::debug() const {
  std::lock_guard lock(mu_);
  return "InMemoryContentStore { inner: Mutex { data: {" + std::to_string(records_.size()) +
         " records}, .. } }";
}

rt::awaitable<Result<ContentHandle>> InMemoryContentStore::put(ContentBody body, ContentHint hint) {
  // A stream is read to its end first, without the lock, and then goes on as an inline body. If it
  // fails part-way, its error is returned and nothing is stored.
  if (auto* stream = std::get_if<body::Stream>(&body)) {
    Result<Bytes> joined = co_await drain(std::move(stream->stream),
                                          static_cast<std::size_t>(stream->size_hint.value_or(0)));
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    body = body::Bytes{std::move(*joined)};
  }
  Record record;
  record.display_name = hint.display_name;
  // The two views point into hint, which must stay unchanged until detection has run.
  std::optional<std::string_view> mime_hint;
  if (hint.mime_type) mime_hint = *hint.mime_type;
  std::optional<std::string_view> name_hint;
  if (hint.display_name) name_hint = *hint.display_name;

  if (auto* bytes = std::get_if<body::Bytes>(&body)) {
    std::optional<Detection> detected;
    // A kind hint skips detection altogether, so a PNG put with a kind hint but no MIME hint is
    // stored without a MIME type.
    if (!hint.kind_hint) detected = detect_content(bytes->data, mime_hint, name_hint);
    record.kind = hint.kind_hint ? *hint.kind_hint : detected->kind;
    record.mime_type =
        hint.mime_type ? hint.mime_type : (detected ? detected->mime_type : std::nullopt);
    // The size is taken before the next line moves the payload away.
    record.byte_size = bytes->data.size();
    record.stored = std::move(bytes->data);
  } else if (auto* url = std::get_if<body::Url>(&body)) {
    // The URL itself serves as the name, so one ending in "/a.png" gives Image; nothing is
    // fetched, and the size is whatever the hint says.
    record.kind =
        hint.kind_hint ? *hint.kind_hint : detect_content(std::nullopt, mime_hint, url->url).kind;
    record.mime_type = hint.mime_type;
    record.byte_size = hint.byte_size;
    record.stored = std::move(*url);
  } else if (auto* local = std::get_if<body::LocalPath>(&body)) {
    std::string name = local->path.filename().string();
    std::optional<std::string_view> file_name;
    // A name that is not valid UTF-8 is left out of detection. The file is neither opened nor
    // measured here: its kind comes from the hints and its name alone.
    if (!name.empty() && base::utf8::valid(name)) file_name = name;
    Detection detected = detect_content(std::nullopt, mime_hint, file_name);
    record.kind = hint.kind_hint.value_or(detected.kind);
    record.mime_type = hint.mime_type ? hint.mime_type : detected.mime_type;
    record.byte_size = hint.byte_size;
    record.stored = std::move(*local);
  } else {
    // Streams became bytes above, so a provider file is what remains; std::get would throw on
    // another alternative.
    auto& file = std::get<body::ProviderFile>(body);
    record.kind = hint.kind_hint.value_or(ContentKind::Other);
    record.mime_type = hint.mime_type;
    record.byte_size = hint.byte_size;
    record.stored = std::move(file);
  }
  // The handle copies its fields from the record, so it has to be built before the record is moved
  // into the map.
  ContentHandle handle{new_content_id(), record.kind, record.mime_type, record.byte_size,
                       record.display_name};
  {
    std::lock_guard lock(mu_);
    records_.insert_or_assign(handle.id, std::move(record));
  }
  co_return handle;
}

// Returns a copy, so callers work on it without the lock. Without the payload, an empty Url stands
// in for it, which spares metadata() copying a large body while others wait.
Result<InMemoryContentStore::Record> InMemoryContentStore::find(const std::string& id,
                                                                bool with_payload) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end())
    return std::unexpected(internal_error("InMemoryContentStore: handle '" + id + "' not found"));
  if (with_payload) return it->second;
  const Record& r = it->second;
  return Record{body::Url{}, r.kind, r.mime_type, r.byte_size, r.display_name};
}

rt::awaitable<Result<MediaSource>> InMemoryContentStore::resolve(ContentHandle handle) {
  Result<Record> record = find(handle.id, true);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The visitor works on this call's own copy, so it may move strings and paths out of it, and the
  // base64 encoding of a large payload does not hold the lock.
  MediaSource source = std::visit(
      [](auto& stored) -> MediaSource {
        using S = std::decay_t<decltype(stored)>;
        if constexpr (std::is_same_v<S, Bytes>) {
          return llm::source::Base64{base::base64_encode(stored)};
        } else if constexpr (std::is_same_v<S, body::Url>) {
          return llm::source::Url{std::move(stored.url)};
        } else if constexpr (std::is_same_v<S, body::LocalPath>) {
          return llm::source::File{std::move(stored.path)};
        } else {
          return llm::source::ProviderFile{stored.provider, std::move(stored.id)};
        }
      },
      record->stored);
  co_return source;
}

// Looks the record up itself instead of through find(), so that a reference record is refused
// before anything is copied.
rt::awaitable<Result<Bytes>> InMemoryContentStore::fetch_bytes(ContentHandle handle) {
  Bytes copy;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(handle.id);
    if (it == records_.end())
      co_return std::unexpected(
          internal_error("InMemoryContentStore: handle '" + handle.id + "' not found"));
    const Bytes* bytes = std::get_if<Bytes>(&it->second.stored);
    if (bytes == nullptr)
      co_return std::unexpected(VornexError::unsupported(std::string(kNotBytes)));
    // Copied under the lock, because a concurrent remove() could free the bytes the pointer refers
    // to as soon as it is released.
    copy = *bytes;
  }
  co_return copy;
}

rt::awaitable<Result<ContentMetadata>> InMemoryContentStore::metadata(ContentHandle handle) {
  Result<Record> record = find(handle.id, false);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return ContentMetadata{record->kind, std::move(record->mime_type), record->byte_size,
                            std::move(record->display_name)};
}

rt::awaitable<Result<void>> InMemoryContentStore::remove(ContentHandle handle) {
  std::lock_guard lock(mu_);
  // Erasing an unknown id does nothing, so removing a handle twice succeeds both times.
  records_.erase(handle.id);
  co_return Result<void>();
}

}  // namespace vornex::content
