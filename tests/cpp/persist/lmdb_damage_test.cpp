// Damaged checkpoint database files: a table of damage kinds (truncations at several points,
// zeroed meta pages, every inner page zeroed, flipped bytes, garbage over page headers), each
// opened and used by the damage probe in a process of its own. Every one must either be refused
// with a PersistError or work; none may kill its process or hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "persist/lmdb_store.h"
#include "runtime/runtime.h"
#include "support/build_paths.h"
#include "test_util.h"

extern char** environ;

namespace vornex::persist {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vornex-damage-XXXXXX";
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

// A store with records inline and on overflow pages, a branch level, and free pages from
// deletes and replacements.
void make_store(const fs::path& path) {
  auto store = *LmdbCheckpointStore::open(path.string());
  const std::size_t sizes[] = {50, 400, 2500, 9000};
  std::vector<WorkflowCheckpoint> saved;
  for (int i = 0; i < 120; ++i) {
    WorkflowCheckpoint c = test::sample("wf" + std::to_string(i));
    // Fixed ids (spread over the key space) make the same file every run.
    c.run_id = Uuid{};
    for (std::size_t k = 0; k < 16; ++k)
      c.run_id.bytes[k] = static_cast<std::uint8_t>((i * 2654435761u) >> (k % 4 * 8));
    c.state["payload"] = std::string(sizes[i % 4], static_cast<char>('a' + i % 26));
    ASSERT_TRUE(rt::block_on(store->save(c)));
    saved.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < saved.size(); i += 7)
    ASSERT_TRUE(rt::block_on(store->remove(saved[i].run_id)));
  for (std::size_t i = 1; i < saved.size(); i += 5) {
    saved[i].state["payload"] = std::string(sizes[(i + 1) % 4], 'z');
    ASSERT_TRUE(rt::block_on(store->save(saved[i])));
  }
}

struct ProbeResult {
  bool crashed = false, hung = false;
  int signal = 0;
  std::string output;
};

ProbeResult probe(const fs::path& path) {
  ProbeResult r;
  int out[2];
  if (::pipe(out) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string exe = build_paths::damage_probe, arg = path.string();
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    r.crashed = true;
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      r.output.append(buf, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      r.hung = true;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!r.hung && (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    r.crashed = true;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return r;
}

struct Damage {
  std::string what;
  std::function<void(std::string&)> apply;
  bool refused;  // must the open be refused?
};

std::vector<Damage> damages(std::size_t size, std::size_t psize) {
  std::vector<Damage> out;
  for (std::size_t cut : {std::size_t{1}, std::size_t{100}, psize - 1, psize, psize + 152,
                          2 * psize, 3 * psize, size / 2, size / 2 + 123, size - psize, size - 1}) {
    // A cut inside the meta pages leaves no LMDB file; a cut past them loses the pages that the
    // trees use there, or only free ones.
    out.push_back({"truncated to " + std::to_string(cut) + " bytes",
                   [cut](std::string& b) { b.resize(cut); }, cut < 2 * psize});
  }
  auto zero = [psize](std::size_t page) {
    return [psize, page](std::string& b) { std::memset(b.data() + page * psize, 0, psize); };
  };
  out.push_back({"meta page 0 zeroed", zero(0), true});
  out.push_back({"meta page 1 zeroed", zero(1), true});
  out.push_back({"both meta pages zeroed",
                 [z0 = zero(0), z1 = zero(1)](std::string& b) {
                   z0(b);
                   z1(b);
                 },
                 true});
  for (std::size_t page = 2; page < size / psize; ++page)
    out.push_back({"page " + std::to_string(page) + " zeroed", zero(page), false});
  std::mt19937_64 rng(20240506);
  for (int i = 0; i < 60; ++i) {
    const std::size_t at = rng() % size;
    const auto mask = static_cast<char>(1 + rng() % 255);
    out.push_back({"byte " + std::to_string(at) + " flipped",
                   [at, mask](std::string& b) { b[at] ^= mask; }, false});
  }
  for (int i = 0; i < 30; ++i) {
    // Eight garbage bytes over a page header or the node offsets after it.
    const std::size_t at = (rng() % (size / psize)) * psize + (rng() % 8) * 8;
    const std::uint64_t word = rng();
    out.push_back({"garbage at byte " + std::to_string(at),
                   [at, word](std::string& b) { std::memcpy(b.data() + at, &word, 8); }, false});
  }
  return out;
}

TEST(LmdbDamage, DamagedFilesAreRefusedOrWorkAndNeverCrash) {
  TempDir dir;
  const fs::path base = dir.path / "base.db";
  make_store(base);
  const std::string bytes = slurp(base);
  const auto psize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_EQ(bytes.size() % psize, 0u);
  ASSERT_GE(bytes.size() / psize, 40u);

  // The sound file opens and reads.
  const ProbeResult sound = probe(base);
  ASSERT_FALSE(sound.crashed || sound.hung) << sound.output;
  EXPECT_EQ(sound.output.find("refused"), std::string::npos) << sound.output;
  EXPECT_EQ(sound.output.find("error"), std::string::npos) << sound.output;

  int refused = 0, opened = 0;
  std::vector<std::string> failures;
  const auto cases = damages(bytes.size(), psize);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Damage& d = cases[i];
    std::string damaged = bytes;
    d.apply(damaged);
    const fs::path path = dir.path / ("damaged" + std::to_string(i) + ".db");
    std::ofstream(path, std::ios::binary) << damaged;
    const ProbeResult r = probe(path);
    if (r.crashed || r.hung) {
      failures.push_back(d.what + (r.hung ? ": hung" : ": signal " + std::to_string(r.signal)));
    } else if (r.output.rfind("refused: database error: ", 0) == 0) {
      ++refused;
    } else if (d.refused) {
      failures.push_back(d.what + ": opened: " + r.output.substr(0, 200));
    } else {
      ++opened;
    }
    fs::remove(path);
    fs::remove(path.string() + "-lock");
  }
  std::cout << cases.size() << " damaged files: " << refused << " refused, " << opened
            << " opened, " << failures.size() << " failed\n";
  std::string all;
  for (const auto& f : failures) all += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases.size() << ":\n" << all;
}

// The refusals name the fault.
TEST(LmdbDamage, RefusalsSayWhatIsWrong) {
  TempDir dir;
  const fs::path base = dir.path / "base.db";
  make_store(base);
  const std::string bytes = slurp(base);
  const auto psize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The root of the main database, from the meta page of the later transaction: the meta record
  // follows the 16-byte page header, and holds the main database's root at byte 112 of it and the
  // transaction id at byte 128.
  auto word = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  const std::size_t meta = word(psize + 16 + 128) > word(16 + 128) ? psize : 0;
  const std::size_t main_root = word(meta + 16 + 112);
  ASSERT_LT(main_root, bytes.size() / psize);
  struct Case {
    std::string what;
    std::function<void(std::string&)> apply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"truncated", [&](std::string& b) { b.resize(b.size() / 2); },
       "lies past the end of the file"},
      {"meta page 0 zeroed", [&](std::string& b) { std::memset(b.data(), 0, psize); },
       "meta page 0: MDB_INVALID"},
      {"the main database's root page zeroed",
       [&](std::string& b) { std::memset(b.data() + main_root * psize, 0, psize); },
       "page " + std::to_string(main_root) + ": "},
  };
  for (const auto& c : cases) {
    std::string damaged = bytes;
    c.apply(damaged);
    const fs::path path = dir.path / "damaged.db";
    std::ofstream(path, std::ios::binary) << damaged;
    auto store = LmdbCheckpointStore::open(path.string());
    ASSERT_FALSE(store) << c.what;
    const std::string message = store.error().message();
    EXPECT_EQ(message.rfind("database error: the database file is damaged: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.text), std::string::npos) << c.what << ": " << message;
    fs::remove(path);
  }
}

}  // namespace
}  // namespace vornex::persist
