#include "memory/jsonl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "runtime/log.h"
#include "runtime/runtime.h"
#include "support/build_paths.h"

extern char** environ;

namespace vornex::memory {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vornex-jsonl-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

StoredEntry entry(std::string id, std::string text = "t") {
  StoredEntry e;
  e.id = std::move(id);
  e.text = std::move(text);
  return e;
}

std::shared_ptr<JsonlBackend> open(const fs::path& p) {
  auto r = rt::block_on(JsonlBackend::create(p));
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

std::map<std::string, std::string> contents(MemoryBackend& b) {
  std::map<std::string, std::string> out;
  auto all = rt::block_on(b.list());
  for (auto& e : *all) out[e.id] = e.text;
  return out;
}

TEST(JsonlBackend, MissingFileStartsEmptyAndFirstPutCreatesIt) {
  TempDir dir;
  const auto path = dir.path / "m.jsonl";
  auto b = open(path);
  EXPECT_EQ(*rt::block_on(b->len()), 0u);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(rt::block_on(b->put(entry("a"))));
  EXPECT_EQ(slurp(path), *entry_to_json(entry("a")) + "\n");
  ASSERT_TRUE(rt::block_on(b->put(entry("b"))));
  ASSERT_TRUE(rt::block_on(b->put(entry("c"))));
  EXPECT_EQ(slurp(path), *entry_to_json(entry("a")) + "\n" + *entry_to_json(entry("b")) + "\n" +
                             *entry_to_json(entry("c")) + "\n");
  // A missing directory is reported by the put that needs it.
  auto lost = open(dir.path / "no" / "m.jsonl");
  auto r = rt::block_on(lost->put(entry("a")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MemoryStoreError::Kind::Io);
}

TEST(JsonlBackend, LenientLoading) {
  TempDir dir;
  const auto path = dir.path / "m.jsonl";
  const auto a = *entry_to_json(entry("a", "first"));
  const auto a2 = *entry_to_json(entry("a", "second"));
  const auto b = *entry_to_json(entry("b"));
  spit(path, "  " + a + "\r\n\r\nnot json\r\n" + b + "\r\n" + a2);  // no final line end
  auto backend = open(path);
  EXPECT_EQ(contents(*backend), (std::map<std::string, std::string>{{"a", "second"}, {"b", "t"}}));
  // The next append starts on a line of its own.
  ASSERT_TRUE(rt::block_on(backend->put(entry("c"))));
  backend.reset();  // one backend at a time holds the file
  backend = open(path);
  EXPECT_EQ(contents(*backend).size(), 3u);
  // A rewrite leaves one line per entry, without skipped or superseded lines.
  ASSERT_TRUE(rt::block_on(backend->put(entry("b", "new"))));
  const auto text = slurp(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.find("not json"), std::string::npos);
  const auto before = contents(*backend);
  backend.reset();
  EXPECT_EQ(contents(*open(path)), before);
}

TEST(JsonlBackend, DeleteRewritesOnlyWhenSomethingWasRemoved) {
  TempDir dir;
  const auto path = dir.path / "m.jsonl";
  auto b = open(path);
  ASSERT_TRUE(rt::block_on(b->put(entry("a"))));
  const auto before = slurp(path);
  EXPECT_FALSE(*rt::block_on(b->remove("zz")));
  EXPECT_EQ(slurp(path), before);
  EXPECT_TRUE(*rt::block_on(b->remove("a")));
  EXPECT_EQ(slurp(path), "");
  // No temporary files are left behind: only the store and its lock file.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"m.jsonl", "m.jsonl.lock"}));
}

TEST(JsonlBackend, UnreadableFileFailsCreateAndStaysAsItWas) {
  TempDir dir;
  fs::create_directory(dir.path / "d");
  auto r = rt::block_on(JsonlBackend::create(dir.path / "d"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MemoryStoreError::Kind::Io);
  // A directory gets no lock file beside it.
  EXPECT_FALSE(fs::exists(dir.path / "d.lock"));
  if (::geteuid() != 0) {  // root reads anything
    const auto locked = dir.path / "locked.jsonl";
    spit(locked, *entry_to_json(entry("a")) + "\n");
    fs::permissions(locked, fs::perms::none);
    r = rt::block_on(JsonlBackend::create(locked));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MemoryStoreError::Kind::Io);
  }
}

TEST(JsonlBackend, ReplaceKeepsFileMode) {
  TempDir dir;
  const auto path = dir.path / "m.jsonl";
  auto b = open(path);
  ASSERT_TRUE(rt::block_on(b->put(entry("a"))));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(rt::block_on(b->put(entry("a", "again"))));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(JsonlBackend, ConcurrentChangesAllReachTheFile) {
  TempDir dir;
  const auto path = dir.path / "m.jsonl";
  auto b = open(path);
  rt::block_on([](std::shared_ptr<JsonlBackend> b) -> rt::awaitable<void> {
    std::vector<rt::Task<Result<void>>> tasks;
    for (int i = 0; i < 40; ++i)
      tasks.push_back(
          rt::spawn(b->put(entry("k" + std::to_string(i % 10), "v" + std::to_string(i)))));
    for (auto& t : tasks) (void)co_await t.join();
  }(b));
  const auto written = contents(*b);
  EXPECT_EQ(written.size(), 10u);
  b.reset();
  EXPECT_EQ(contents(*open(path)), written);
}

// A child process runs a burst of puts and deletes, reporting each completed one; it is killed
// with SIGKILL part-way. The reopened file must hold the state after a prefix of the operations.
TEST(JsonlBackend, SurvivesSigkillInABurst) {
  TempDir dir;
  const auto path = dir.path / "m.jsonl";
  const std::string tool = build_paths::jsonl_burst;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path_arg = path.string();
  char* argv[] = {const_cast<char*>(tool.c_str()), path_arg.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string seen;
  char buf[256];
  while (std::count(seen.begin(), seen.end(), '\n') < 150) {
    const ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  const long reported = std::count(seen.begin(), seen.end(), '\n');
  ASSERT_GE(reported, 150);

  // Replay the burst's operations (the same sequence the tool runs) to find a matching prefix.
  auto expected_after = [](long ops) {
    std::map<std::string, std::string> state;
    for (long i = 0; i < ops; ++i) {
      const std::string id = "k" + std::to_string(i % 23);
      if (i % 5 == 4)
        state.erase(id);
      else
        state[id] = "v" + std::to_string(i);
    }
    return state;
  };
  auto reopened = open(path);
  ASSERT_TRUE(reopened);
  const auto got = contents(*reopened);
  bool matched = false;
  for (long k = reported; k <= reported + 2 && !matched; ++k) matched = got == expected_after(k);
  EXPECT_TRUE(matched) << "reported " << reported << " operations";
  // Nothing corrupt: every line of the file reads.
  std::istringstream lines(slurp(path));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) EXPECT_TRUE(entry_from_json(line)) << line;
  // A rewrite the kill cut short leaves no temporary file once the store is open again.
  for (const auto& e : fs::directory_iterator(dir.path))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Captures the warnings of the JSONL backend.
struct Warnings {
  Warnings()
      : subscriber(log::Filter({{"", log::Level::Warn}}), false,
                   [this](std::string_view line) {
                     std::lock_guard lock(mu);
                     lines.emplace_back(line);
                   }),
        previous(log::replace(&subscriber)) {}
  ~Warnings() { log::replace(previous); }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  log::Subscriber subscriber;
  const log::Subscriber* previous;
};

// Sets a file-size limit for the process while it lives, so that writes past it are cut short
// as on a full disk (SIGXFSZ ignored: the write returns what fitted, then fails with EFBIG).
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
  }
  rlimit saved{};
  sighandler_t old_handler;
};

// An append cut short leaves the file as it was, wherever the cut falls; the next acknowledged
// put is on a line of its own and survives a reopen.
TEST(JsonlBackend, TornAppendIsCutOffAndTheNextPutSurvives) {
  const std::string text = "ab\u00e9\u4e2d\U0001F600 and more text";  // 1-, 2-, 3-, 4-byte chars
  const std::string line = *entry_to_json(entry("torn", text)) + "\n";
  const std::size_t in_char = line.find("\xe4\xb8\xad") + 1;  // between bytes of a character
  struct Case {
    std::string what;
    std::size_t written;  // bytes of the line that fit before the write fails
  };
  const std::vector<Case> cases = {
      {"nothing written", 0},
      {"cut inside the JSON", 9},
      {"cut inside a three-byte character", in_char},
      {"cut inside a four-byte character", line.find("\xf0\x9f\x98\x80") + 2},
      {"all but the line end", line.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir.path / "m.jsonl";
    auto b = open(path);
    ASSERT_TRUE(rt::block_on(b->put(entry("a", "first"))));
    const std::string before = slurp(path);
    {
      FileSizeLimit limit(before.size() + c.written);
      auto r = rt::block_on(b->put(entry("torn", text)));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), MemoryStoreError::Kind::Io);
    }
    EXPECT_EQ(slurp(path), before);
    EXPECT_FALSE(*rt::block_on(b->get("torn")));
    ASSERT_TRUE(rt::block_on(b->put(entry("c", "after"))));
    b.reset();
    auto reopened = open(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(contents(*reopened),
              (std::map<std::string, std::string>{{"a", "first"}, {"c", "after"}}));
  }
}

// A damaged line (as a crash in mid-append leaves one, or a bad sector) costs only itself: every
// other entry loads, and the damaged line is reported by its number.
TEST(JsonlBackend, DamagedLineCostsOnlyItself) {
  const auto a = *entry_to_json(entry("a", "first"));
  const auto b = *entry_to_json(entry("b", "\u4e2d\u6587"));
  struct Case {
    std::string what, damaged;
  };
  const std::vector<Case> cases = {
      {"cut inside a character", b.substr(0, b.find("\xe4\xb8\xad") + 1)},
      {"bytes that are not UTF-8", "\xff\xfe{}"},
      {"cut inside the JSON", a.substr(0, 10)},
      {"a stray surrogate encoding", "{\"id\":\"\xed\xa0\x80\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir.path / "m.jsonl";
    const std::string content = a + "\n" + c.damaged + "\n" + b + "\n";
    spit(path, content);
    Warnings warnings;
    auto backend = open(path);
    ASSERT_TRUE(backend);
    EXPECT_EQ(contents(*backend),
              (std::map<std::string, std::string>{{"a", "first"}, {"b", "\u4e2d\u6587"}}));
    const auto lines = warnings.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("skipping invalid JSONL line"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("line=2"), std::string::npos) << lines[0];
    EXPECT_EQ(slurp(path), content);  // loading changes nothing
  }
  // The same damage as the last line, with no line end: the next put starts a new line.
  TempDir dir;
  const auto path = dir.path / "m.jsonl";
  spit(path, a + "\n" + b.substr(0, b.find("\xe4\xb8\xad") + 2));
  auto backend = open(path);
  ASSERT_TRUE(backend);
  ASSERT_TRUE(rt::block_on(backend->put(entry("c"))));
  backend.reset();
  backend = open(path);
  ASSERT_TRUE(backend);
  EXPECT_EQ(contents(*backend).size(), 2u);
}

pid_t spawn_burst(const fs::path& path, int stdout_fd, int stderr_fd) {
  const std::string tool = build_paths::jsonl_burst;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  std::string path_arg = path.string();
  char* argv[] = {const_cast<char*>(tool.c_str()), path_arg.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// One backend at a time holds a store: a second, in this process or another, is refused with a
// clear error until the first is gone, so neither can drop what the other appended.
TEST(JsonlBackend, SecondOpenerIsRefused) {
  TempDir dir;
  const auto path = dir.path / "m.jsonl";
  auto first = open(path);
  ASSERT_TRUE(rt::block_on(first->put(entry("a"))));

  // In this process.
  auto again = rt::block_on(JsonlBackend::create(path));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), MemoryStoreError::Kind::Io);
  EXPECT_EQ(again.error().message(),
            "I/O error: JSONL file already open: \"" + path.string() + "\". Cannot acquire lock.");

  // In another process, while this one holds it: the child cannot open the store.
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = spawn_burst(path, -1, err[1]);
  ::close(err[1]);
  const std::string child_error = read_all(err[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(child_error.find("already open"), std::string::npos) << child_error;
  EXPECT_EQ(contents(*first), (std::map<std::string, std::string>{{"a", "t"}}));

  // Released with the backend: now the other process holds it, and this one is refused.
  first.reset();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid = spawn_burst(path, out[1], -1);
  ::close(out[1]);
  char c = 0;
  ASSERT_EQ(::read(out[0], &c, 1), 1);  // the child has done one operation: it holds the store
  again = rt::block_on(JsonlBackend::create(path));
  EXPECT_FALSE(again);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  // The lock dies with its process.
  EXPECT_TRUE(rt::block_on(JsonlBackend::create(path)));
}

// A rewrite killed part-way leaves its temporary file; the store's next open removes those of
// its own, and nothing else.
TEST(JsonlBackend, StaleTemporariesAreRemovedOnOpen) {
  TempDir dir;
  const auto path = dir.path / "m.jsonl";
  spit(path, *entry_to_json(entry("a")) + "\n");
  const std::vector<std::string> stale = {"m.jsonl.0123456789abcdef.tmp",
                                          "m.jsonl.fedcba9876543210.tmp"};
  const std::vector<std::string> kept = {
      "m.jsonl.tmp", "m.jsonl.0123456789ABCDEF.tmp", "m.jsonl.0123456789abcde.tmp",
      "n.jsonl.0123456789abcdef.tmp", "m.jsonl.0123456789abcdef.tmp.keep"};
  for (const auto& name : stale) spit(dir.path / name, std::string(4096, 'x'));
  for (const auto& name : kept) spit(dir.path / name, "mine");
  auto b = open(path);
  ASSERT_TRUE(b);
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir.path / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(slurp(dir.path / name), "mine") << name;
  EXPECT_EQ(contents(*b).size(), 1u);
}

}  // namespace
}  // namespace vornex::memory
