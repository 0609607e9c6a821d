#include "memory/jsonl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "runtime/runtime.h"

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
  EXPECT_EQ(contents(*open(path)).size(), 3u);
  // A rewrite leaves one line per entry, without skipped or superseded lines.
  ASSERT_TRUE(rt::block_on(backend->put(entry("b", "new"))));
  const auto text = slurp(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.find("not json"), std::string::npos);
  EXPECT_EQ(contents(*open(path)), contents(*backend));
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
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(JsonlBackend, UnreadableFileFailsCreateAndStaysAsItWas) {
  TempDir dir;
  fs::create_directory(dir.path / "d");
  auto r = rt::block_on(JsonlBackend::create(dir.path / "d"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MemoryStoreError::Kind::Io);
  const auto bad = dir.path / "bad.jsonl";
  spit(bad, "\xff\xfe{}\n");
  r = rt::block_on(JsonlBackend::create(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("I/O error: ", 0), 0u);
  EXPECT_EQ(slurp(bad), "\xff\xfe{}\n");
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
  auto reopened = open(path);
  EXPECT_EQ(contents(*reopened), contents(*b));
  EXPECT_EQ(contents(*b).size(), 10u);
}

// A child process runs a burst of puts and deletes, reporting each completed one; it is killed
// with SIGKILL part-way. The reopened file must hold the state after a prefix of the operations.
TEST(JsonlBackend, SurvivesSigkillInABurst) {
  TempDir dir;
  const auto path = dir.path / "m.jsonl";
  const std::string tool = JSONL_BURST_TOOL;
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
}

}  // namespace
}  // namespace vornex::memory
