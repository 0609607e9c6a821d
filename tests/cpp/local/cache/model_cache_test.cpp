// The model cache against a local hub: root resolution, checked paths, downloads with progress,
// one transfer per path, redirects, and failures that leave nothing that looks complete.
#include "local/cache/model_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "http/platform_client.h"
#include "local/cache/hub_client.h"
#include "runtime/rt.h"
#include "support/http_server.h"

namespace vornex::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::Reply;

// Drives a coroutine to its end from the test's own thread. The timeout's empty result becomes an
// exception, so an operation that hangs fails its test after 20 s instead of blocking the whole
// run.
template <typename T>
T run(rt::awaitable<T> op) {
  auto out = rt::shared_runtime().block_on(rt::timeout(20s, std::move(op)));
  if (!out) throw std::runtime_error("the operation did not finish within the test's limit");
  return std::move(*out);
}

/// Sets (or, with nullptr, unsets) environment variables for one test and restores them after.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before the change, because the pointer from getenv may
    // not survive the setenv below.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    // Undone last first: if one name was set twice, the later entry holds the first replacement
    // and the earlier entry the original, which must be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  // nullopt means the variable was not set at all, which is restored differently from an empty
  // value.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Keeps every progress call in order. The lock is needed because a test may look at the list while
// a spawned download is still adding to it.
class Recorder : public ProgressCallback {
 public:
  void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    std::lock_guard lock(mu);
    calls.emplace_back(downloaded, total);
  }
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Every file under `dir`, for checking that nothing was left behind.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing directory counts as empty; without this check the iterator would throw for a root
  // that was never created.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  return out;
}

// Gives each test its own hub and cache root. The members are destroyed in reverse order, so the
// environment is restored before the server it points to goes away.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("vornex-cache-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run may have left under the same name. The root is deliberately not
    // created, so a test can see who creates it.
    fs::remove_all(root);
    env.set("HF_ENDPOINT", server.url("").c_str());
  }
  void TearDown() override { fs::remove_all(root); }

  HttpTestServer server;
  EnvGuard env;
  fs::path root;
};

TEST(CacheDir, ResolvesFromTheEnvironment) {
  struct Case {
    const char* vornex;
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // VORNEX_CACHE_DIR gets only "/models" appended and may be relative. The other two get
  // "vornex/models", and a relative XDG_CACHE_HOME is passed over in favour of HOME.
  const Case cases[] = {
      {"/data/m", "/x", "/h", "/data/m/models"},
      {"rel", nullptr, "/h", "rel/models"},
      {"", "/x", "/h", "/x/vornex/models"},  // empty counts as unset
      {nullptr, "/x", "/h", "/x/vornex/models"},
      {nullptr, "relative", "/h", "/h/.cache/vornex/models"},
      {nullptr, "", "/h", "/h/.cache/vornex/models"},
      {nullptr, nullptr, "/h", "/h/.cache/vornex/models"},
  };
  for (const Case& c : cases) {
    // One guard for each case, so the variables are back to their outer values before the next
    // case sets its own.
    EnvGuard env;
    env.set("VORNEX_CACHE_DIR", c.vornex);
    env.set("XDG_CACHE_HOME", c.xdg);
    env.set("HOME", c.home);
    auto dir = cache_dir_resolve();
    ASSERT_TRUE(dir.has_value()) << dir.error().display();
    EXPECT_EQ(dir->string(), c.expected) << (c.vornex ? c.vornex : "-");
  }
  EnvGuard env;
  env.set("VORNEX_CACHE_DIR", "\xff\xfe");  // not UTF-8: ignored
  env.set("XDG_CACHE_HOME", "/x");
  EXPECT_EQ(cache_dir_resolve()->string(), "/x/vornex/models");
}

TEST(CachePath, RefusesNamesThatCouldLeaveTheRoot) {
  // Refused are "." and ".." segments, empty segments (a doubled, leading or trailing slash, or an
  // empty name) and backslashes. The rule covers the repository and the file alike.
  const std::pair<const char*, const char*> refused[] = {
      {"../evil", "f"},     {"org/..", "f"},         {"org//name", "f"},
      {"/abs", "f"},        {"org/name", "../../x"}, {"org/name", "a/./b"},
      {"org/name", "a\\b"}, {"org/name", ""},        {"", "f"},
      {"org/name", "sub/"},
  };
  for (auto [repo, file] : refused) {
    auto path = cache_file_path("/root", repo, file);
    EXPECT_FALSE(path.has_value()) << repo << " " << file;
  }
  // The explicit length 3 keeps the NUL inside the view; made from a plain C string, the name
  // would end at "a" and be valid.
  EXPECT_FALSE(cache_file_path("/root", "org/name", std::string_view("a\0b", 3)).has_value());
  EXPECT_EQ(cache_file_path("/root", "org/name", "sub/model.gguf")->string(),
            "/root/org/name/sub/model.gguf");
  auto bad = cache_file_path("/root", "..", "f");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the text free.
  EXPECT_EQ(bad.error().display().rfind("failed to download model: repository id \"..\"", 0), 0u)
      << bad.error().display();
}

TEST_F(CacheTest, DownloadsWithProgressWhenTheSizeIsKnown) {
  const std::string body(300000, 'x');
  server.route("GET", "/org/name/resolve/main/sub/model.bin", Reply::text(200, body));
  ModelCache cache = ModelCache::with_dir(root);
  EXPECT_FALSE(fs::exists(root));  // with_dir creates nothing
  EXPECT_FALSE(cache.is_cached("org/name", "sub/model.bin"));
  auto progress = std::make_shared<Recorder>();
  auto path = run(cache.download("org/name", "sub/model.bin", progress));
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(*path, root / "org/name/sub/model.bin");
  EXPECT_EQ(read_file(*path), body);
  EXPECT_TRUE(cache.is_cached("org/name", "sub/model.bin"));
  // The exact list also shows that no partial or temporary file stays beside the finished one.
  EXPECT_EQ(files_under(root), std::vector<std::string>{"org/name/sub/model.bin"});
  // At least one call is expected besides the opening one at 0 bytes and the closing one at
  // 300000.
  ASSERT_GE(progress->calls.size(), 3u);
  EXPECT_EQ(progress->calls.front(),
            std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>(300000)));
  EXPECT_EQ(progress->calls.back(),
            std::make_pair(std::uint64_t{300000}, std::optional<std::uint64_t>(300000)));
  // The count may repeat but must not go back, and the total is the same in each call.
  for (std::size_t i = 1; i < progress->calls.size(); ++i) {
    EXPECT_GE(progress->calls[i].first, progress->calls[i - 1].first);
    EXPECT_EQ(progress->calls[i].second, std::optional<std::uint64_t>(300000));
  }

  // Present now: no request and no progress, even with the hub gone.
  progress->calls.clear();
  // This guard overrides the fixture's endpoint until the test body ends. A download that still
  // turned to the hub would now fail, and the server's count would not show it, so both the result
  // and the count are checked.
  EnvGuard gone;
  gone.set("HF_ENDPOINT", "http://127.0.0.1:1");
  auto again = run(cache.download("org/name", "sub/model.bin", progress));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(progress->calls.empty());
}

TEST_F(CacheTest, DownloadsWithoutAContentLength) {
  Reply reply;
  // A body sent in chunks announces no size, so the total stays nullopt throughout, while the
  // count still ends at 3 + 4 + 2 = 9.
  reply.chunks = {"abc", "defg", "hi"};
  server.route("GET", "/org/name/resolve/main/f.txt", reply);
  auto progress = std::make_shared<Recorder>();
  auto path = run(ModelCache::with_dir(root).download("org/name", "f.txt", progress));
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(read_file(*path), "abcdefghi");
  ASSERT_FALSE(progress->calls.empty());
  for (const auto& call : progress->calls) EXPECT_EQ(call.second, std::nullopt);
  EXPECT_EQ(progress->calls.back().first, 9u);
}

TEST_F(CacheTest, EncodesSegmentsAndFollowsRedirects) {
  // The space becomes %20 and the question mark %3F; left as it is, the question mark would begin
  // a query. The slash between organisation and name stays a separator.
  server.route("GET", "/org/mo%20del/resolve/main/a%3Fb.bin", [&](const RecordedRequest&) {
    Reply r = Reply::text(302, "");
    // The location has no host, so it must be resolved against the address of the request that was
    // redirected.
    r.headers.push_back({"location", "/cdn/blob"});
    return r;
  });
  server.route("GET", "/cdn/blob", Reply::text(200, "payload"));
  auto path = run(ModelCache::with_dir(root).download("org/mo del", "a?b.bin"));
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(read_file(*path), "payload");
  // One request for the redirect and one for the blob. The file is still stored under the name
  // that was asked for, not the blob's.
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/org/mo%20del/resolve/main/a%3Fb.bin");
}

TEST_F(CacheTest, TraversalIsRefusedWithoutARequestOrAWrite) {
  // The cache sits one level below the directory that is searched afterwards. With repository
  // "..", a write that got through would land at root/escape.bin, where files_under(root) would
  // find it.
  ModelCache cache = ModelCache::with_dir(root / "inner");
  for (auto [repo, file] : std::vector<std::pair<std::string, std::string>>{
           {"..", "escape.bin"}, {"org/name", "../../escape.bin"}, {"org/name", "/etc/passwd"}}) {
    auto path = run(cache.download(repo, file));
    ASSERT_FALSE(path.has_value()) << repo << " " << file;
    // The query refuses such a name by answering false, as it has no error to return.
    EXPECT_FALSE(cache.is_cached(repo, file));
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(files_under(root).empty());
}

TEST_F(CacheTest, ConcurrentDownloadsOfOneFileMakeOneTransfer) {
  Reply slow = Reply::text(200, "model bytes");
  // The delay keeps the first transfer open long enough for the second call to meet it in
  // progress.
  slow.delay = 200ms;
  server.route("GET", "/org/name/resolve/main/m.gguf", slow);
  ModelCache cache = ModelCache::with_dir(root);
  // The coroutine reads its captures through the lambda object, so the lambda is a named local
  // that outlives the run; a temporary would be gone too early if the coroutine outlasted it.
  auto both = [&]() -> rt::awaitable<std::pair<CacheResult<fs::path>, CacheResult<fs::path>>> {
    // Both tasks are spawned before either is joined; awaiting the first download directly would
    // make the second a plain cache hit.
    auto first = rt::spawn(cache.download("org/name", "m.gguf"));
    auto second = rt::spawn(cache.download("org/name", "m.gguf"));
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return std::make_pair(std::move(*a), std::move(*b));
  };
  auto [a, b] = run(both());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  // Equal paths alone would not prove sharing: two transfers to one name would give them too. The
  // request count does.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(CacheTest, AFailedDownloadLeavesNothingAndTheNextOneStartsAgain) {
  server.route("GET", "/org/name/resolve/main/m.gguf", Reply::text(404, "no such file"));
  ModelCache cache = ModelCache::with_dir(root);
  auto failed = run(cache.download("org/name", "m.gguf"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display().rfind("failed to download model: HTTP status 404", 0), 0u)
      << failed.error().display();
  // The error page's body must not end up on disk, neither under the final name nor under another.
  EXPECT_TRUE(files_under(root).empty());

  // The same path now answers 200. The cache must ask again rather than remember the failure.
  server.route("GET", "/org/name/resolve/main/m.gguf", Reply::text(200, "ok"));
  auto path = run(cache.download("org/name", "m.gguf"));
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(read_file(*path), "ok");
}

TEST_F(CacheTest, AnInterruptedDownloadLeavesNothingThatLooksComplete) {
  Reply endless;
  endless.chunks = {std::string(4096, 'z')};
  endless.chunk_delay = 5ms;
  // The body never ends, so only the abort below can finish this download.
  endless.endless = true;
  server.route("GET", "/org/name/resolve/main/big.bin", endless);
  ModelCache cache = ModelCache::with_dir(root);
  auto progress = std::make_shared<Recorder>();
  auto task = rt::spawn(cache.download("org/name", "big.bin", progress));
  // Waits for more than five progress calls, at most about 2 s (400 rounds of 5 ms), so that the
  // abort falls in the middle of the body. The lock is released before each sleep, or the callback
  // could not add to the list.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(progress->mu);
      if (progress->calls.size() > 5) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  task.abort();
  // Joining waits until the aborted task is really over; only then does looking at the disk mean
  // anything. An empty result is how the join reports the abort.
  auto joined = rt::shared_runtime().block_on(task.join());
  EXPECT_FALSE(joined.has_value());
  EXPECT_FALSE(cache.is_cached("org/name", "big.bin"));
  EXPECT_TRUE(files_under(root).empty());
}

// Calls the hub client directly, below the cache, to set a short idle time. The same 300 ms covers
// both waiting for the head and waiting for more of the body, with a different text for each.
TEST_F(CacheTest, ASilentHubFailsWithinTheIdleTimeNamingTheUrl) {
  Reply silent;
  silent.never_answer = true;
  Reply stalled;  // the head, then nothing for longer than the idle time
  stalled.chunks = {"late"};
  stalled.chunk_delay = 10s;
  server.route("GET", "/org/name/resolve/main/silent.bin", silent);
  server.route("GET", "/org/name/resolve/main/stalled.bin", stalled);
  server.route("GET", "/org/name/resolve/main/absent.bin", Reply::text(404, "no such file"));
  HubClient hub(server.url(""), http::build_platform_http_client({}),
                HubTimeouts{std::chrono::seconds(10), std::chrono::milliseconds(300)});
  struct Case {
    const char* file;
    // A string rather than a literal, since the text contains the server's address, known only at
    // run time.
    std::string error;
    // Set only when the hub answered with a status; a timeout has none.
    std::optional<std::uint16_t> status;
  };
  const std::string base = server.url("/org/name/resolve/main/");
  for (const Case& c : {
           Case{"silent.bin", "fetching " + base + "silent.bin: no response for 300ms",
                std::nullopt},
           Case{"stalled.bin", "fetching " + base + "stalled.bin: no data for 300ms after 0 bytes",
                std::nullopt},
           Case{"absent.bin", "HTTP status 404 for org/name/absent.bin from " + base + "absent.bin",
                404},
       }) {
    // No ModelCache is involved here to prepare the directory, so the test makes it before handing
    // over the destination.
    fs::create_directories(root);
    auto fetched = run(hub.fetch("org/name", "main", c.file, root / c.file, nullptr));
    ASSERT_FALSE(fetched.has_value()) << c.file;
    EXPECT_EQ(fetched.error().display(), "failed to download model: " + c.error);
    EXPECT_EQ(fetched.error().hub_status, c.status) << c.file;
    EXPECT_TRUE(files_under(root).empty()) << c.file;
  }
}

}  // namespace
}  // namespace vornex::local
