// The content store interface: what `put` takes, what the other operations give back, the byte
// stream of `fetch_stream`, and the store made of callbacks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "llm/content_handle.h"
#include "llm/error.h"
#include "llm/media_source.h"
#include "llm/usage.h"
#include "runtime/rt.h"

namespace vornex::content {

using llm::ContentHandle;
using llm::ContentKind;
using llm::MediaSource;
using llm::VornexError;
using Bytes = std::vector<std::uint8_t>;
template <typename T>
using Result = std::expected<T, VornexError>;

/// An owned stream of byte chunks or errors; the end of the stream is the end of the content.
/// Movable to another task. After an error item or the end it answers none for ever.
class ByteStream {
 public:
  using Item = Result<Bytes>;

  class Source {
   public:
    virtual ~Source() = default;
    /// The next item, or none at the end; not called again after none or an error item.
    virtual rt::awaitable<std::optional<Item>> next() = 0;
    /// The next item when it can be had without waiting (the source holds it, or reads it from
    /// memory); none when `next` would have to wait, or the source cannot tell. Only `next`
    /// reports the end.
    virtual std::optional<Item> try_next() { return std::nullopt; }
    /// Whether reading ahead of the reader gains nothing: `try_next` gives items without waiting
    /// whenever they are at hand (a cached file, chunks in memory), so a reader may take them
    /// itself, when it asks, and only a wait needs a task.
    virtual bool read_when_asked() const { return false; }
  };

  ByteStream() = default;
  explicit ByteStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  rt::awaitable<std::optional<Item>> next();
  /// The next item when it can be had without waiting (see Source::try_next); none otherwise.
  std::optional<Item> try_next();
  /// See Source::read_when_asked.
  bool read_when_asked() const { return source_ && !done_ && source_->read_when_asked(); }

  /// A stream of the given chunks, then the end.
  static ByteStream of(std::vector<Bytes> chunks);
  /// One chunk (also when empty), then the end.
  static ByteStream single(Bytes bytes) {
    std::vector<Bytes> chunks;
    chunks.push_back(std::move(bytes));
    return of(std::move(chunks));
  }

 private:
  std::unique_ptr<Source> source_;
  bool done_ = false;
};

/// Every chunk of `stream` joined, or its first error. `reserve` is a capacity hint.
rt::awaitable<Result<Bytes>> drain(ByteStream stream, std::size_t reserve = 0);

namespace body {
struct Bytes {
  content::Bytes data;
};
struct Url {
  std::string url;
};
struct LocalPath {
  std::filesystem::path path;
};
struct ProviderFile {
  llm::ProviderId provider = llm::ProviderId::OpenAi;
  std::string id;
};
struct Stream {
  ByteStream stream;
  std::optional<std::uint64_t> size_hint;
};
}  // namespace body

/// What `put` stores; a stream body is consumed by it.
using ContentBody =
    std::variant<body::Bytes, body::Url, body::LocalPath, body::ProviderFile, body::Stream>;

/// Facts the caller already knows; a store detects what is missing.
struct ContentHint {
  std::optional<std::string> mime_type;
  std::optional<ContentKind> kind_hint;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> byte_size;
};

/// A cheap description of stored content.
struct ContentMetadata {
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::string> display_name;
  bool operator==(const ContentMetadata&) const = default;
};

/// Somewhere binary content lives. Shared between tasks and threads; every operation may run
/// concurrently with the others.
class ContentStore {
 public:
  virtual ~ContentStore() = default;

  /// One line for logs; never shows a secret.
  virtual std::string debug() const = 0;
  /// Persists the content and returns a freshly issued handle.
  virtual rt::awaitable<Result<ContentHandle>> put(ContentBody body, ContentHint hint) = 0;
  /// A source a provider can put on the wire.
  virtual rt::awaitable<Result<MediaSource>> resolve(ContentHandle handle) = 0;
  /// The whole payload.
  virtual rt::awaitable<Result<Bytes>> fetch_bytes(ContentHandle handle) = 0;
  /// By default: `resolve` proves the handle is known, then the handle's own fields.
  virtual rt::awaitable<Result<ContentMetadata>> metadata(ContentHandle handle);
  /// By default: `fetch_bytes` as one chunk.
  virtual rt::awaitable<Result<ByteStream>> fetch_stream(ContentHandle handle);
  /// Removes the content.
  virtual rt::awaitable<Result<void>> remove(ContentHandle handle) = 0;
};

using SharedContentStore = std::shared_ptr<ContentStore>;

/// "internal: <detail>" of the request kind: a store's own bookkeeping failed.
VornexError internal_error(std::string detail);

/// The callbacks of a store written by its user.
struct CustomCallbacks {
  using Put = std::function<rt::awaitable<Result<ContentHandle>>(ContentBody, ContentHint)>;
  using Resolve = std::function<rt::awaitable<Result<MediaSource>>(ContentHandle)>;
  using FetchBytes = std::function<rt::awaitable<Result<Bytes>>(ContentHandle)>;
  using FetchStream = std::function<rt::awaitable<Result<ByteStream>>(ContentHandle)>;
  using Remove = std::function<rt::awaitable<Result<void>>(ContentHandle)>;

  Put put;
  Resolve resolve;
  FetchBytes fetch_bytes;
  FetchStream fetch_stream;  // optional
  Remove remove;             // optional
};

/// A store whose operations are its user's callbacks, results passed on unchanged.
class CustomContentStore final : public ContentStore {
 public:
  /// Fails on the first missing required callback, in the order put, resolve, fetch_bytes.
  static Result<std::shared_ptr<CustomContentStore>> build(std::string name,
                                                           CustomCallbacks callbacks);

  std::string debug() const override;
  rt::awaitable<Result<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::awaitable<Result<MediaSource>> resolve(ContentHandle handle) override;
  rt::awaitable<Result<Bytes>> fetch_bytes(ContentHandle handle) override;
  rt::awaitable<Result<ByteStream>> fetch_stream(ContentHandle handle) override;
  rt::awaitable<Result<void>> remove(ContentHandle handle) override;

  const std::string& name() const { return name_; }

  CustomContentStore(std::string name, CustomCallbacks callbacks)
      : name_(std::move(name)), callbacks_(std::move(callbacks)) {}

 private:
  std::string name_;
  CustomCallbacks callbacks_;
};

}  // namespace vornex::content
