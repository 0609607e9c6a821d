// Byte streams, the interface's default operations and the callback store.
#include "content/store.h"

#include "serde/debug_text.h"

namespace vornex::content {

namespace {

// Turns chunks held in memory, or a user's callbacks, into the streams and results of the content
// store interface. ByteStream pulls items from a Source such as this one and drops it at the end
// or on the first error; drain joins the items back into one buffer. ContentStore builds metadata
// and streaming on the virtual resolve and fetch_bytes, and CustomContentStore forwards each
// operation to its callback.
class ChunkListSource final : public ByteStream::Source {
 public:
  explicit ChunkListSource(std::vector<Bytes> chunks) : chunks_(std::move(chunks)) {}
  rt::awaitable<std::optional<ByteStream::Item>> next() override {
    if (next_ == chunks_.size()) co_return std::nullopt;
    co_return ByteStream::Item(std::move(chunks_[next_++]));
  }
  std::optional<ByteStream::Item> try_next() override {
    if (next_ == chunks_.size()) return std::nullopt;
    // The chunk is moved out and the index advances, so each chunk is handed over once, whether
    // through here or through next.
    return ByteStream::Item(std::move(chunks_[next_++]));
  }
  bool read_when_asked() const override { return true; }

 private:
  std::vector<Bytes> chunks_;
  std::size_t next_ = 0;
};

}  // namespace

rt::awaitable<std::optional<ByteStream::Item>> ByteStream::next() {
  if (done_ || !source_) co_return std::nullopt;
  std::optional<Item> item = co_await source_->next();
  if (!item || !item->has_value()) {
    done_ = true;
    source_.reset();  // releases the file or response at once
  }
  co_return item;
}

std::optional<ByteStream::Item> ByteStream::try_next() {
  if (done_ || !source_) return std::nullopt;
  std::optional<Item> item = source_->try_next();
  // None here may only mean that a wait is needed, so it must not end the stream; only an error
  // item does. The end is left for `next` to find.
  if (item && !item->has_value()) {
    done_ = true;
    source_.reset();
  }
  return item;
}

ByteStream ByteStream::of(std::vector<Bytes> chunks) {
  return ByteStream(std::make_unique<ChunkListSource>(std::move(chunks)));
}

rt::awaitable<Result<Bytes>> drain(ByteStream stream, std::size_t reserve) {
  Bytes out;
  out.reserve(reserve);
  for (;;) {
    std::optional<ByteStream::Item> item = co_await stream.next();
    if (!item) break;
    // Chunks gathered so far are discarded; the caller gets the error alone.
    if (!item->has_value()) co_return std::unexpected(std::move(item->error()));
    // Taking over the first chunk's buffer spares a copy when the stream has just one. Empty
    // leading chunks are simply replaced.
    if (out.empty())
      out = std::move(**item);
    else
      out.insert(out.end(), (*item)->begin(), (*item)->end());
  }
  co_return out;
}

VornexError internal_error(std::string detail) {
  return VornexError::request("internal: " + detail);
}

rt::awaitable<Result<ContentMetadata>> ContentStore::metadata(ContentHandle handle) {
  // Only success or failure of the resolve matters here. It gets a copy of the handle, because the
  // fields are moved out of the original below.
  Result<MediaSource> resolved = co_await resolve(handle);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return ContentMetadata{handle.kind, std::move(handle.mime_type), handle.byte_size,
                            std::move(handle.display_name)};
}

rt::awaitable<Result<ByteStream>> ContentStore::fetch_stream(ContentHandle handle) {
  // The whole payload is in memory before the stream exists, so a failed fetch is reported here
  // and not as a stream item.
  Result<Bytes> bytes = co_await fetch_bytes(std::move(handle));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return ByteStream::single(std::move(*bytes));
}

// --- CustomContentStore ----------------------------------------------------------------------

Result<std::shared_ptr<CustomContentStore>> CustomContentStore::build(std::string name,
                                                                      CustomCallbacks callbacks) {
  // The first empty callback wins: with both put and resolve unset, the message names "put".
  const char* missing = !callbacks.put           ? "put"
                        : !callbacks.resolve     ? "resolve"
                        : !callbacks.fetch_bytes ? "fetch_bytes"
                                                 : nullptr;
  if (missing != nullptr)
    return std::unexpected(VornexError::request(
        std::string("CustomContentStore::builder: missing `") + missing + "` callback"));
  // make_shared needs the constructor to be public, so code that calls it directly skips the
  // checks above.
  return std::make_shared<CustomContentStore>(std::move(name), std::move(callbacks));
}

std::string CustomContentStore::debug() const {
  return "CustomContentStore { name: " + serde::debug_quoted(name_) + ", .. }";
}

rt::awaitable<Result<ContentHandle>> CustomContentStore::put(ContentBody body, ContentHint hint) {
  Result<ContentHandle> out = co_await callbacks_.put(std::move(body), std::move(hint));
  co_return out;
}

rt::awaitable<Result<MediaSource>> CustomContentStore::resolve(ContentHandle handle) {
  Result<MediaSource> out = co_await callbacks_.resolve(std::move(handle));
  co_return out;
}

rt::awaitable<Result<Bytes>> CustomContentStore::fetch_bytes(ContentHandle handle) {
  Result<Bytes> out = co_await callbacks_.fetch_bytes(std::move(handle));
  co_return out;
}

rt::awaitable<Result<ByteStream>> CustomContentStore::fetch_stream(ContentHandle handle) {
  if (!callbacks_.fetch_stream) {
    // The qualified call runs the base version, which comes back through the virtual fetch_bytes
    // to the user's callback.
    Result<ByteStream> fallback = co_await ContentStore::fetch_stream(std::move(handle));
    co_return fallback;
  }
  Result<ByteStream> out = co_await callbacks_.fetch_stream(std::move(handle));
  co_return out;
}

rt::awaitable<Result<void>> CustomContentStore::remove(ContentHandle handle) {
  // Without a callback, removal reports success and does nothing.
  if (!callbacks_.remove) co_return Result<void>();
  Result<void> out = co_await callbacks_.remove(std::move(handle));
  co_return out;
}

}  // namespace vornex::content
