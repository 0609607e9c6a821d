// The in-memory, local-file and callback stores, the shared routines and the chunk channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "content/chunk_channel.h"
#include "content/ids.h"
#include "content/in_memory.h"
#include "content/local_file.h"
#include "run.h"

namespace vornex::content {
namespace {

namespace fs = std::filesystem;
using testing::run;

// A bare literal ends at its first NUL here, so data holding NULs is passed as a std::string with
// its length.
Bytes bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Body and hint are owned by the coroutine's frame for the whole put. The store is a reference and
// must outlive the operation, also where the put is spawned as a task.
rt::awaitable<Result<ContentHandle>> put(ContentStore& s, ContentBody body, ContentHint hint = {}) {
  Result<ContentHandle> out = co_await s.put(std::move(body), std::move(hint));
  co_return out;
}
template <typename F>
auto call(F f) {
  return run(f());
}

// Reads a stream to its end and keeps the chunk borders, empty chunks included. An absent item is
// the end; an item holding an error ends the reading at once, and the chunks read so far are
// dropped.
rt::awaitable<Result<std::vector<Bytes>>> collect(ByteStream stream) {
  std::vector<Bytes> out;
  for (;;) {
    std::optional<ByteStream::Item> item = co_await stream.next();
    if (!item) co_return out;
    if (!item->has_value()) co_return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
}

const Bytes kPng = bytes_of(std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));

TEST(ContentIdsTest, Shapes) {
  // The prefix has 7 characters and 16 hex digits follow, which makes the length of 23 checked
  // further down.
  const std::regex id("vornex_[0-9a-f]{16}");
  std::string a = new_content_id(), b = new_content_id();
  EXPECT_TRUE(std::regex_match(a, id)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a[7 + 12], '4');  // the UUID's version digit
  EXPECT_EQ(gemini_boundary().size(), 50u);
  EXPECT_EQ(multipart_boundary().size(), 52u);
  EXPECT_TRUE(openai_boundary().starts_with("----VornexBoundary"));
}

TEST(ContentIdsTest, RetryAfter) {
  using H = llm::HttpHeaders;
  // Seconds become milliseconds, so "0.25" gives 250, and the header's name is matched in any
  // case. Negative, non-finite and unreadable values give no delay, whereas 0 is a valid one. In
  // the last row the first header decides: its "x" is unreadable and the "5" after it is not
  // tried.
  const std::pair<H, std::optional<std::uint64_t>> cases[] = {
      {{{"Retry-After", "2"}}, 2000},
      {{{"RETRY-AFTER", "0.25"}}, 250},
      {{{"retry-after", "1.5"}}, 1500},
      {{{"retry-after", "0"}}, 0},
      {{{"retry-after", "-1"}}, std::nullopt},
      {{{"retry-after", "abc"}}, std::nullopt},
      {{{"retry-after", "inf"}}, std::nullopt},
      {{{"retry-after", "nan"}}, std::nullopt},
      {{{"x-other", "5"}}, std::nullopt},
      {{{"retry-after", "x"}, {"retry-after", "5"}}, std::nullopt},
  };
  for (const auto& [headers, want] : cases) EXPECT_EQ(file_api_retry_after_ms(headers), want);
}

TEST(InMemoryStoreTest, BytesRoundTrip) {
  InMemoryContentStore store;
  Result<ContentHandle> h =
      run(put(store, body::Bytes{bytes_of("hello")}, {.kind_hint = ContentKind::Other}));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->id.size(), 23u);
  EXPECT_EQ(h->kind, ContentKind::Other);
  EXPECT_EQ(h->mime_type, std::nullopt);
  EXPECT_EQ(h->byte_size, 5u);
  auto resolved = run(store.resolve(*h));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(std::get<llm::source::Base64>(*resolved).data, "aGVsbG8=");
  EXPECT_EQ(run(store.fetch_bytes(*h)).value(), bytes_of("hello"));
  auto stream = run(store.fetch_stream(*h));
  ASSERT_TRUE(stream);
  // The stream over stored bytes yields them as a single chunk.
  EXPECT_EQ(run(collect(std::move(*stream))).value(), std::vector<Bytes>{bytes_of("hello")});
  ContentHandle other = *h;
  other.kind = ContentKind::Audio;  // the store answers from its record, not the handle
  EXPECT_EQ(run(store.metadata(other)).value().kind, ContentKind::Other);
  // Removing twice must succeed both times; it is the later use of the handle that reports it as
  // not found.
  ASSERT_TRUE(run(store.remove(*h)));
  ASSERT_TRUE(run(store.remove(*h)));
  auto gone = run(store.resolve(*h));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "request failed: internal: InMemoryContentStore: handle '" + h->id + "' not found");
}

TEST(InMemoryStoreTest, DetectionAndReferences) {
  InMemoryContentStore store;
  auto png = run(put(store, body::Bytes{kPng}));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->kind, ContentKind::Image);
  EXPECT_EQ(png->mime_type, "image/png");
  // The name gives the kind, whatever the case of its extension, but no MIME type: types come from
  // a hint or from recognised bytes.
  auto named = run(put(store, body::Bytes{bytes_of("xx")}, {.display_name = "shot.JPG"}));
  EXPECT_EQ(named->kind, ContentKind::Image);
  EXPECT_EQ(named->mime_type, std::nullopt);

  // A URL is judged by its text alone and handed back unchanged by resolve. The store does not
  // download it, so both fetches below fail.
  auto url = run(put(store, body::Url{"https://x.test/a/b.mp3"}));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->kind, ContentKind::Audio);
  EXPECT_EQ(url->mime_type, std::nullopt);
  EXPECT_EQ(std::get<llm::source::Url>(run(store.resolve(*url)).value()).url,
            "https://x.test/a/b.mp3");
  auto not_bytes = run(store.fetch_bytes(*url));
  ASSERT_FALSE(not_bytes);
  EXPECT_TRUE(not_bytes.error().message().starts_with(
      "unsupported: InMemoryContentStore::fetch_bytes only"));
  EXPECT_FALSE(run(store.fetch_stream(*url)));
  // The query string becomes part of the extension, "png?x=1", which matches no kind.
  auto query = run(put(store, body::Url{"https://x.test/a.png?x=1"}));
  EXPECT_EQ(query->kind, ContentKind::Other);

  auto file = run(put(store, body::ProviderFile{llm::ProviderId::Gemini, "files/x"}));
  EXPECT_EQ(file->kind, ContentKind::Other);
  // The path need not exist: the put takes the kind from its extension and the size from the hint,
  // without reading the file.
  auto missing = run(put(store, body::LocalPath{"/nope/clip.wav"}, {.byte_size = 7}));
  EXPECT_EQ(missing->kind, ContentKind::Audio);
  EXPECT_EQ(missing->byte_size, 7u);
}

TEST(InMemoryStoreTest, StreamBodies) {
  InMemoryContentStore store;
  std::vector<Bytes> chunks{bytes_of("ab"), bytes_of(""), bytes_of("cde")};
  // The stream comes with a stated size of 1, but the handle reports the bytes that really
  // arrived: 2 + 0 + 3 = 5.
  auto h = run(put(store, body::Stream{ByteStream::of(chunks), 1}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->byte_size, 5u);
  EXPECT_EQ(run(store.fetch_bytes(*h)).value(), bytes_of("abcde"));
}

// A directory of its own for each test, under a fresh id so that tests do not meet. The
// constructor only picks the path; it is the store's open that creates it. The destructor ignores
// errors, as a failed clean-up must not throw.
struct TempDir {
  fs::path path;
  TempDir() { path = fs::path(::testing::TempDir()) / ("content-" + new_content_id()); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Counts direct entries, subdirectories among them, and does not descend. The directory must
  // exist, or the iterator throws.
  std::size_t files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(path)) ++n;
    return n;
  }
};

TEST(LocalFileStoreTest, BytesRoundTripAndNaming) {
  TempDir dir;
  // Neither "a" nor "b" exists yet: open creates the missing levels.
  auto store = LocalFileContentStore::open(dir.path / "a" / "b").value();
  // With no name given, the extension comes from the MIME type, whose case does not matter: the
  // file ends in ".png".
  auto h = run(put(*store, body::Bytes{bytes_of("data")}, {.mime_type = "IMAGE/PNG"}));
  ASSERT_TRUE(h) << h.error().message();
  auto source = std::get<llm::source::File>(run(store->resolve(*h)).value());
  EXPECT_EQ(source.path, dir.path / "a" / "b" / (h->id + ".png"));
  EXPECT_EQ(run(store->fetch_bytes(*h)).value(), bytes_of("data"));

  auto txt = run(put(*store, body::Bytes{bytes_of("words")}, {.display_name = "notes.txt"}));
  EXPECT_TRUE(fs::exists(store->root() / (txt->id + ".txt")));
  // A name that merely starts with a dot has no extension, so the file is called by the bare id.
  auto bare = run(put(*store, body::Bytes{bytes_of("words")}, {.display_name = ".hidden"}));
  EXPECT_TRUE(fs::exists(store->root() / bare->id));
  auto odd = run(put(*store, body::Bytes{bytes_of("w")}, {.display_name = "x.p/../../e"}));
  EXPECT_TRUE(fs::exists(store->root() / odd->id));  // no extension that is not plain
  // The one entry is "a", the root's parent: the name with ".." in it has put nothing beside it.
  EXPECT_EQ(dir.files(), 1u);

  ASSERT_TRUE(run(store->remove(*h)));
  EXPECT_FALSE(fs::exists(source.path));
  ASSERT_TRUE(run(store->remove(*h)));
  auto gone = run(store->metadata(*h));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "request failed: internal: LocalFileContentStore: handle '" + h->id + "' not found");
}

TEST(LocalFileStoreTest, StreamsTenThousandBytesInSmallChunks) {
  TempDir dir;
  auto store = LocalFileContentStore::open(dir.path).value();
  Bytes data(10000);
  // The cast keeps the low eight bits, so the values wrap: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto h = run(put(*store, body::Bytes{data}));
  ASSERT_TRUE(h);
  auto chunks = run(collect(run(store->fetch_stream(*h)).value())).value();
  Bytes joined;
  for (const Bytes& c : chunks) {
    EXPECT_LE(c.size(), 4096u);
    joined.insert(joined.end(), c.begin(), c.end());
  }
  EXPECT_EQ(joined, data);
  // At 4096 bytes a chunk at most, 10000 bytes need at least three: 4096 + 4096 + 1808.
  EXPECT_GE(chunks.size(), 3u);

  // An empty object streams as an immediate end, not as one empty chunk.
  auto empty = run(put(*store, body::Bytes{}));
  EXPECT_TRUE(run(collect(run(store->fetch_stream(*empty)).value())).value().empty());
}

TEST(LocalFileStoreTest, StreamBodyWrittenOrNothing) {
  TempDir dir;
  auto store = LocalFileContentStore::open(dir.path).value();
  // The stated size of 100 does not bind: four bytes arrive, and four are reported.
  auto h = run(put(*store, body::Stream{ByteStream::of({bytes_of("ab"), bytes_of("cd")}), 100},
                   {.mime_type = "application/json"}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->byte_size, 4u);
  // For a stream the hinted type chooses the file's extension but does not set the kind, although
  // application/json by itself maps to Data.
  EXPECT_EQ(h->kind, ContentKind::Other);
  EXPECT_TRUE(fs::exists(dir.path / (h->id + ".json")));

  // An error part-way leaves neither the object nor its temporary file.
  class Failing final : public ByteStream::Source {
    // Counts the calls: the first yields three bytes, so that something may already be on disk
    // when the second yields the error.
    int n_ = 0;
    rt::awaitable<std::optional<ByteStream::Item>> next() override {
      if (n_++ == 0) co_return ByteStream::Item(Bytes{1, 2, 3});
      co_return ByteStream::Item(std::unexpected(VornexError::request("boom")));
    }
  };
  auto failed = run(put(*store, body::Stream{ByteStream(std::make_unique<Failing>()), {}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "request failed: boom");
  // The one file is the JSON object stored above; the failed put has added nothing to it.
  EXPECT_EQ(dir.files(), 1u);
}

TEST(LocalFileStoreTest, APutAbortedWhileItsJobWritesLeavesNothing) {
  TempDir dir;
  auto store = LocalFileContentStore::open(dir.path).value();
  // Existence is asked first because is_empty throws on a path that is not there.
  auto any_file = [&] { return fs::exists(dir.path) && !fs::is_empty(dir.path); };
  // The put's task is aborted while its blocking job writes the body; the job runs on, and must
  // not place the object. An abort that comes only after the put has finished proves nothing,
  // so that run is tried again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Declared outside the block so that it can be read after the runtime has been destroyed.
    std::optional<bool> cancelled;
    {
      // A runtime of its own, and not the shared one, because the test needs its destructor:
      // leaving the block waits for the blocking write to end.
      rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
      // 256 << 20 is 268435456 bytes, large enough that the write is likely to be still going on
      // when the abort comes.
      auto task = runtime.spawn(put(*store, body::Bytes{Bytes(std::size_t{256} << 20, 7)}));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // The first entry in the directory is the sign that the job has begun to write; aborting
      // earlier would not test a running write. The deadline keeps a put that does not start from
      // hanging the test.
      while (!any_file()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the put never wrote";
        std::this_thread::yield();
      }
      task.abort();
      auto joined = runtime.block_on(task.join());
      cancelled = !joined.has_value();
    }  // the runtime waits for its blocking jobs: the write has ended by now
    // The put won the race and its object is in place. The directory is emptied and made anew,
    // since the store was opened on it and the count below expects to start from zero.
    if (!*cancelled) {
      fs::remove_all(dir.path);
      fs::create_directories(dir.path);
      continue;
    }
    // Zero covers the temporary file as well as the object. The put that follows shows that the
    // store still works after an abort.
    EXPECT_EQ(dir.files(), 0u);
    auto h = run(put(*store, body::Bytes{bytes_of("ok")}));
    ASSERT_TRUE(h);
    EXPECT_EQ(dir.files(), 1u);
    return;
  }
  FAIL() << "every put finished before its abort";
}

TEST(LocalFileStoreTest, LocalPathsAndRefusals) {
  TempDir dir;
  auto store = LocalFileContentStore::open(dir.path / "root").value();
  fs::path outside = dir.path / "ten.bin";
  { std::ofstream(outside, std::ios::binary) << "0123456789"; }
  // The file is there to be measured, so its real size of 10 replaces the hinted 99. The name is
  // taken from the path.
  auto h = run(put(*store, body::LocalPath{outside}, {.byte_size = 99}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->byte_size, 10u);
  EXPECT_EQ(h->display_name, "ten.bin");
  EXPECT_EQ(std::get<llm::source::File>(run(store->resolve(*h)).value()).path, outside);
  // The two entries are "root" and "ten.bin". A local path is kept as a reference and not copied,
  // which is why remove must forget the handle without deleting the file.
  EXPECT_EQ(dir.files(), 2u);  // nothing written under the root
  ASSERT_TRUE(run(store->remove(*h)));
  EXPECT_TRUE(fs::exists(outside));  // the caller's file stays

  // The file disappears after the put. Fetching then fails while reading, but resolve still
  // succeeds because it just returns the recorded path.
  auto h2 = run(put(*store, body::LocalPath{outside}));
  fs::remove(outside);
  auto read = run(store->fetch_bytes(*h2));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with(
      "request failed: LocalFileContentStore: read failed for '"));
  EXPECT_TRUE(run(store->resolve(*h2)));

  auto url = run(put(*store, body::Url{"https://x.test/a.png"}));
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().message().starts_with(
      "unsupported: LocalFileContentStore: only Bytes and LocalPath bodies are supported."));

  // A second store on the same directory does not know the handle: the record belongs to the store
  // object and is not read back from disk.
  auto second = LocalFileContentStore::open(dir.path / "root").value();
  EXPECT_FALSE(run(second->resolve(*h2)));

  fs::path file = dir.path / "plain";
  { std::ofstream(file) << "x"; }
  // A directory cannot be created below a regular file, so open fails with an error instead of
  // returning a store that could not write.
  auto below = LocalFileContentStore::open(file / "sub");
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().message().starts_with(
      "request failed: LocalFileContentStore: failed to create root '"));
}

TEST(CustomStoreTest, BuilderAndFallbacks) {
  // put and resolve are both required, and the missing one is named. With neither set, put is
  // reported first.
  auto missing = CustomContentStore::build("x", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "request failed: CustomContentStore::builder: missing `put` callback");
  CustomCallbacks cb;
  cb.put = [](ContentBody, ContentHint) -> rt::awaitable<Result<ContentHandle>> {
    co_return ContentHandle{"id", ContentKind::Data};
  };
  EXPECT_EQ(CustomContentStore::build("x", cb).error().message(),
            "request failed: CustomContentStore::builder: missing `resolve` callback");
  // Captured by reference in the callback below, so it has to outlive the store; it is declared
  // before it for that reason.
  int resolves = 0;
  cb.resolve = [&resolves](ContentHandle h) -> rt::awaitable<Result<MediaSource>> {
    ++resolves;
    co_return llm::source::Url{h.id};
  };
  // No fetch_stream, remove or metadata callback is set, so the calls below run on the fallbacks:
  // the stream is the fetched bytes as one chunk, and remove simply succeeds.
  cb.fetch_bytes = [](ContentHandle) -> rt::awaitable<Result<Bytes>> { co_return Bytes{9}; };
  auto store = CustomContentStore::build("mine", cb).value();
  EXPECT_EQ(store->debug(), "CustomContentStore { name: \"mine\", .. }");
  ContentHandle h{"h1", ContentKind::Image, "image/png", 3, "n"};
  EXPECT_EQ(run(collect(run(store->fetch_stream(h)).value())).value(),
            std::vector<Bytes>{Bytes{9}});
  EXPECT_TRUE(run(store->remove(h)));
  // Without a callback the metadata is copied from the handle's own fields. Over all the fallback
  // calls above, resolve runs exactly once.
  auto meta = run(store->metadata(h)).value();
  EXPECT_EQ(resolves, 1);
  EXPECT_EQ(meta, (ContentMetadata{ContentKind::Image, "image/png", 3, "n"}));
}

TEST(ChunkChannelTest, BackPressureAndEnd) {
  // Shared and atomic because the pump reads the source in a task of its own, on another thread,
  // while the test looks at the count.
  std::shared_ptr<std::atomic<int>> produced = std::make_shared<std::atomic<int>>(0);
  // A source without an end, so that nothing but a full channel or a dropped receiver can stop the
  // pump.
  class Endless final : public ByteStream::Source {
   public:
    explicit Endless(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {}
    rt::awaitable<std::optional<ByteStream::Item>> next() override {
      ++*n_;
      co_return ByteStream::Item(Bytes{1});
    }
    std::shared_ptr<std::atomic<int>> n_;
  };
  SharedChunkReceiver rx = spawn_byte_stream_pump(ByteStream(std::make_unique<Endless>(produced)));
  run(rt::sleep_for(std::chrono::milliseconds(50)));
  EXPECT_LE(produced->load(), 6);  // four waiting, one held, one being read
  // The lower bound matters too: the pump must read ahead and fill the four places and its own
  // hand, although nobody receives.
  EXPECT_GE(produced->load(), 5);
  // Dropping the last receiver must wake a pump that is waiting for room. The first pause lets a
  // read in progress finish; the count taken after it must then stay the same through the second.
  rx.reset();  // the pump stops
  run(rt::sleep_for(std::chrono::milliseconds(20)));
  int after = produced->load();
  run(rt::sleep_for(std::chrono::milliseconds(20)));
  EXPECT_EQ(produced->load(), after);

  auto rx2 = spawn_byte_stream_pump(ByteStream::of({bytes_of("a"), bytes_of(""), bytes_of("b")}));
  auto items = run([](SharedChunkReceiver r) -> rt::awaitable<std::vector<Bytes>> {
    std::vector<Bytes> out;
    // The receiver is shared behind an asynchronous lock. Holding the guard for the whole loop
    // keeps the items in order for one reader.
    auto guard = co_await r->lock();
    while (auto item = co_await guard->recv()) out.push_back(std::move(**item));
    co_return out;
  }(rx2));
  EXPECT_EQ(items, (std::vector<Bytes>{bytes_of("a"), bytes_of(""), bytes_of("b")}));
}

// A stream read when asked: the reader takes what is at hand itself and a task waits for the rest;
// the items come in order whichever way each came, then the end; an error is the last item.
TEST(ChunkChannelTest, StreamReadWhenAsked) {
  class Patchy final : public ByteStream::Source {
   public:
    // Items 0..n-1, every fourth not at hand (it needs a wait); item `fail_at` is an error.
    Patchy(int n, int fail_at) : n_(n), fail_at_(fail_at) {}
    // Waits first and then makes the item, so this path serves also those items that try_next
    // declines.
    rt::awaitable<std::optional<ByteStream::Item>> next() override {
      co_await rt::sleep_for(std::chrono::microseconds(200));
      co_return make();
    }
    // An empty result means "not at hand" and says nothing about the end: make() also returns it
    // once k_ reaches n_. A reader has to go on to next() to tell the two apart.
    std::optional<ByteStream::Item> try_next() override {
      // Refuses items 3, 7, 11 and so on without moving k_, so the same item is still due when
      // next() is called.
      if (k_ % 4 == 3) return std::nullopt;
      return make();
    }
    bool read_when_asked() const override { return true; }

   private:
    // Shared by both ways of reading, so one counter fixes the order whichever way is used. It
    // moves past an error item too.
    std::optional<ByteStream::Item> make() {
      if (k_ >= n_) return std::nullopt;
      const int k = k_++;
      if (k == fail_at_) return ByteStream::Item(std::unexpected(VornexError::request("boom")));
      return ByteStream::Item(Bytes{static_cast<std::uint8_t>(k)});
    }
    int n_, fail_at_, k_ = 0;
  };
  auto read_all = [](SharedChunkReceiver r) -> rt::awaitable<std::vector<ByteStream::Item>> {
    std::vector<ByteStream::Item> out;
    auto guard = co_await r->lock();
    for (;;) {
      // Two layers: the outer optional says whether an answer is at hand, the inner one is empty
      // at the end of the stream. Taking an empty outer value for the end would cut the stream at
      // the first item that needs a wait.
      std::optional<std::optional<ByteStream::Item>> now = guard->try_recv();
      std::optional<ByteStream::Item> item;
      if (now)
        item = std::move(*now);
      else
        item = co_await guard->recv();
      if (!item) co_return out;
      out.push_back(std::move(*item));
    }
  };
  // The -1 matches no item, so this run has no error. The 200 values fit in one byte, which gives
  // each item its own content.
  auto all = run(read_all(spawn_byte_stream_pump(ByteStream(std::make_unique<Patchy>(200, -1)))));
  ASSERT_EQ(all.size(), 200u);
  for (int k = 0; k < 200; ++k) {
    ASSERT_TRUE(all[k].has_value());
    EXPECT_EQ(*all[k], Bytes{static_cast<std::uint8_t>(k)});
  }
  auto failed =
      run(read_all(spawn_byte_stream_pump(ByteStream(std::make_unique<Patchy>(200, 50)))));
  // Items 0 to 49 and then the error make 51. The source could go on to 199, but nothing may
  // follow an error.
  ASSERT_EQ(failed.size(), 51u);
  EXPECT_TRUE(failed[49].has_value());
  ASSERT_FALSE(failed[50].has_value());
  EXPECT_EQ(failed[50].error().message(), "request failed: boom");
}

}  // namespace
}  // namespace vornex::content
