// The LMDB checkpoint store on real files: the contract, the file lock and open errors, entries in
// the JSON form or in neither form, concurrent saves, and durability against SIGKILL during a burst
// of saves.
#include "persist/lmdb_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "runtime/runtime.h"
#include "support/build_paths.h"
#include "test_util.h"

// The tests work on files in a temporary directory of their own and check what comes back from the
// store against records built by record(), with run() blocking on each of the store's awaitables.
// Two tests bring in a writer from outside: put_raw() plants entries through the LMDB C API while
// no store has the file open, and the SIGKILL test spawns a process and learns from its stdout
// which saves returned. In each test the TempDir is declared first, so it is destroyed last, after
// any store on a file inside it.
extern char** environ;

namespace vornex::persist {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vornex-persist-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  // The name is joined as a path, so it must be relative: an absolute one would replace the
  // directory and escape its cleanup.
  std::string file(std::string_view name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

template <class T>
T run(rt::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

// An empty id means a random one. Both parse results are dereferenced unchecked, so callers must
// pass a valid RFC 3339 time and a valid UUID.
WorkflowCheckpoint record(std::string name, std::string_view when, std::string_view id = "") {
  WorkflowCheckpoint c = test::sample(std::move(name));
  c.run_id = id.empty() ? Uuid::random() : *Uuid::parse(id);
  c.timestamp = *Timestamp::parse_rfc3339(when);
  return c;
}

// Writes raw bytes under a run id with LMDB itself, as another program might have.
void put_raw(const std::string& path, const Uuid& id, std::string_view bytes) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // Named databases need this limit raised from zero, and LMDB accepts it only before the
  // environment is opened.
  mdb_env_set_maxdbs(env, 1);
  // MDB_NOSUBDIR makes the path the data file itself instead of a directory. LMDB forbids opening
  // one file twice in a process, so callers close their store first.
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, "checkpoints", MDB_CREATE, &dbi), 0);
  // The key is the id's 16 raw bytes, not its text. MDB_val has only a non-const pointer, hence
  // the casts; this put just reads through them.
  MDB_val key{16, const_cast<std::uint8_t*>(id.bytes.data())};
  MDB_val value{bytes.size(), const_cast<char*>(bytes.data())};
  ASSERT_EQ(mdb_put(txn, dbi, &key, &value, 0), 0);
  // A commit frees the transaction whether or not it succeeds, which leaves just the environment
  // to close.
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST(LmdbStore, SaveLoadListDeleteOverwrite) {
  TempDir dir;
  auto store = *LmdbCheckpointStore::open(dir.file("cp.db"));
  EXPECT_TRUE(run(store->list())->empty());

  auto old = record("a", "2024-05-06T07:08:09Z");
  auto mid = record("b", "2024-05-06T07:08:09.000000001Z");
  auto newest = record("c", "2024-05-07T00:00:00Z");
  // Saved out of time order, so the newest-first listing below can't come from insertion order.
  for (const auto& c : {old, newest, mid}) ASSERT_TRUE(run(store->save(c)));

  auto listed = *run(store->list());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], newest);
  EXPECT_EQ(listed[1], mid);  // one nanosecond newer than `old`
  EXPECT_EQ(listed[2], old);

  // Keeps the run id and timestamp of `old`, so the save must overwrite that entry and the count
  // stays at three.
  auto replaced = old;
  replaced.workflow_name = "a2";
  replaced.state["extra"] = json::Value::array({1, "two"});
  ASSERT_TRUE(run(store->save(replaced)));
  EXPECT_EQ(**run(store->load(old.run_id)), replaced);
  EXPECT_EQ(run(store->list())->size(), 3u);

  ASSERT_TRUE(run(store->remove(old.run_id)));
  // The outer result is a success holding an empty optional: an absent id is not an error.
  EXPECT_FALSE(*run(store->load(old.run_id)));
  EXPECT_TRUE(run(store->remove(old.run_id)));      // again: still a success
  EXPECT_TRUE(run(store->remove(Uuid::random())));  // never saved
  EXPECT_FALSE(*run(store->load(Uuid::random())));
}

TEST(LmdbStore, EqualTimestampsListByRunId) {
  TempDir dir;
  auto store = *LmdbCheckpointStore::open(dir.file("cp.db"));
  // The first bytes are ff, 00 and 80, and the expected order is 00, 80, ff. Comparing bytes as
  // signed would put 80 and ff before 00.
  const char* ids[] = {"ffffffff-0000-4000-8000-000000000000",
                       "00000000-0000-4000-8000-000000000000",
                       "80000000-0000-4000-8000-000000000000"};
  for (const char* id : ids) ASSERT_TRUE(run(store->save(record("x", "2024-05-06T07:08:09Z", id))));
  auto listed = *run(store->list());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].run_id.to_string(), ids[1]);
  EXPECT_EQ(listed[1].run_id.to_string(), ids[2]);
  EXPECT_EQ(listed[2].run_id.to_string(), ids[0]);
}

TEST(LmdbStore, ReopenKeepsCheckpointsAndTheLockIsExclusive) {
  TempDir dir;
  const auto path = dir.file("cp.db");
  auto c = record("kept", "2024-05-06T07:08:09Z");
  {
    // The inner scope destroys this store before the reopen below, which succeeds only once the
    // lock is released.
    auto store = *LmdbCheckpointStore::open(path);
    ASSERT_TRUE(run(store->save(c)));
    auto second = LmdbCheckpointStore::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "database error: Database already open. Cannot acquire lock.");
    // The refused second open must not have disturbed the first.
    EXPECT_EQ(**run(store->load(c.run_id)), c);
  }
  auto reopened = LmdbCheckpointStore::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(**run((*reopened)->load(c.run_id)), c);
}

TEST(LmdbStore, OpenErrors) {
  TempDir dir;
  auto missing = LmdbCheckpointStore::open(dir.file("no/such/dir.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "database error: I/O error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.file("no")));

  // The explicit length keeps the NUL in the string. Passed on as a C string, the path would end
  // at "a", so the check that no such file exists shows nothing was created under the shortened
  // name.
  auto nul = LmdbCheckpointStore::open(dir.file("a") + std::string("\0b", 2));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(),
            "database error: I/O error: file name contained an unexpected NUL byte");
  EXPECT_FALSE(fs::exists(dir.file("a")));

  {
    std::FILE* f = std::fopen(dir.file("text.db").c_str(), "w");
    std::fputs(std::string(8192, 'x').c_str(), f);
    std::fclose(f);
  }
  auto foreign = LmdbCheckpointStore::open(dir.file("text.db"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message().rfind("database error: ", 0), 0u);
}

TEST(LmdbStore, JsonEntriesReadAndAnUndecodableEntryFailsTheListing) {
  TempDir dir;
  const auto path = dir.file("cp.db");
  auto good = record("good", "2024-05-06T07:08:09Z");
  const auto json_id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  const auto bad_id = Uuid::random();
  { ASSERT_TRUE(run((*LmdbCheckpointStore::open(path))->save(good))); }
  put_raw(
      path, json_id,
      R"({"workflow_name":"from-json","run_id":"11111111-2222-4333-8444-555555555555",)"
      R"("timestamp":"2024-05-08T00:00:00+02:00","state":{"k":[1]},"pending_events":[["E",null]],"metadata":{}})");
  put_raw(path, bad_id, "not a checkpoint");

  auto store = *LmdbCheckpointStore::open(path);
  auto from_json = *run(store->load(json_id));
  ASSERT_TRUE(from_json);
  EXPECT_EQ(from_json->workflow_name, "from-json");
  // Midnight on 8 May at +02:00 is 22:00 on 7 May in UTC. That is still later than `good`, so this
  // entry lists first at the end.
  EXPECT_EQ(serde::to_rfc3339(from_json->timestamp), "2024-05-07T22:00:00Z");

  auto bad = run(store->load(bad_id));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("serialization error: ", 0), 0u) << bad.error().message();

  // One undecodable entry fails the whole listing, with the same message as loading it directly,
  // while loads of other ids go on working.
  auto listed = run(store->list());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), bad.error().message());
  EXPECT_EQ(**run(store->load(good.run_id)), good);

  // Without the bad entry the others list again, newest first.
  ASSERT_TRUE(run(store->remove(bad_id)));
  listed = run(store->list());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].workflow_name, "from-json");
  EXPECT_EQ((*listed)[1], good);
}

TEST(LmdbStore, SaveRefusesWhatCannotBeReadBack) {
  TempDir dir;
  auto store = *LmdbCheckpointStore::open(dir.file("cp.db"));
  auto c = record("deep", "2024-05-06T07:08:09Z");
  json::Value v = json::Value::array();
  // Each pass wraps the value in one more array, giving 1101 nested levels with the innermost
  // empty one.
  for (int k = 0; k < 1100; ++k) v = json::Value::array({std::move(v)});
  c.state["deep"] = std::move(v);
  auto saved = run(store->save(c));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "binary serialization error: depth limit exceeded");
  // The refused save must leave nothing behind under its id.
  EXPECT_FALSE(*run(store->load(c.run_id)));
}

TEST(LmdbStore, ConcurrentSavesFromManyTasks) {
  TempDir dir;
  auto store = *LmdbCheckpointStore::open(dir.file("cp.db"));
  constexpr int kTasks = 64;
  std::vector<WorkflowCheckpoint> records;
  for (int k = 0; k < kTasks; ++k) {
    records.push_back(record("t" + std::to_string(k), "2024-05-06T07:08:09Z"));
    records.back().state["k"] = k;
  }
  // The coroutine uses the lambda's reference captures after suspending. That holds because the
  // temporary lambda lives until the end of this statement, and run() blocks until the coroutine
  // is done.
  auto failures = run([&]() -> rt::awaitable<int> {
    std::vector<rt::Task<Outcome<void>>> tasks;
    // All tasks are spawned before the first join, so that the saves can overlap.
    for (const auto& r : records) tasks.push_back(rt::spawn(store->save(r)));
    int failed = 0;
    for (auto& t : tasks) {
      auto joined = co_await t.join();
      // Two layers can fail: the join of the task, and the save's own outcome inside it.
      if (!joined || !*joined) ++failed;
    }
    co_return failed;
  }());
  EXPECT_EQ(failures, 0);
  auto listed = *run(store->list());
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kTasks));
  for (const auto& r : records) EXPECT_EQ(**run(store->load(r.run_id)), r);
}

// Saves started one after another, none awaited yet, apply in that order whichever commits take
// them: the last one stays. A load on the caller's thread gives what the blocking pool's load
// gives, and leaves a large record to the pool.
TEST(LmdbStore, SavesApplyInStartOrderAndInlineLoadsMatchPoolLoads) {
  TempDir dir;
  auto store = *LmdbCheckpointStore::open(dir.file("cp.db"));
  WorkflowCheckpoint base = record("order", "2024-05-06T07:08:09Z");
  std::vector<rt::awaitable<Outcome<void>>> started;
  for (int k = 0; k < 40; ++k) {
    WorkflowCheckpoint c = base;
    c.state["k"] = k;
    started.push_back(store->start_save(c));
  }
  for (auto& saved : started) ASSERT_TRUE(run(std::move(saved)));

  // Three layers: the outer optional says whether the load could be answered on this thread, the
  // outcome whether it succeeded, and the inner optional whether the record exists.
  auto now = store->try_load_now(base.run_id);
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(*now && **now);
  EXPECT_EQ((**now)->state.at("k"), json::Value(39));
  EXPECT_EQ(***now, **run(store->load(base.run_id)));
  auto missing = store->try_load_now(Uuid::random());
  ASSERT_TRUE(missing && *missing);
  EXPECT_FALSE(**missing);

  WorkflowCheckpoint big = record("big", "2024-05-06T07:08:09Z");
  big.state["blob"] = std::string(200'000, 'x');
  ASSERT_TRUE(run(store->save(big)));
  // An empty outer optional means "use load() instead", not "no such record"; compare the missing
  // id above, which gets a full answer.
  EXPECT_FALSE(store->try_load_now(big.run_id).has_value());
  EXPECT_EQ(**run(store->load(big.run_id)), big);
}

// A writer process saving in a burst is killed with SIGKILL: the file opens again and holds every
// save that had returned.
TEST(LmdbStore, EverySaveThatReturnedSurvivesSigkill) {
  TempDir dir;
  const auto path = dir.file("burst.db");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe. Reads see end of file only when every write end is
  // closed, so the parent drops its own copy after the spawn and the child's go when it dies.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string exe = build_paths::crash_writer;
  char* argv[] = {exe.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);

  // Read the ids of returned saves; kill the writer in the middle of its burst.
  std::set<std::string> returned;
  // Holds a line cut off by the end of a read: after "id1\nid" the set gains "id1", and "id" waits
  // for the next bytes.
  std::string pending;
  char buf[4096];
  while (returned.size() < 200) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    // End of file here means the writer stopped by itself, which the WIFSIGNALED check below
    // reports.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      returned.insert(pending.substr(0, nl));
  }
  ::kill(pid, SIGKILL);
  // Ids that reached the pipe before the kill also belong to returned saves.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    pending.append(buf, static_cast<std::size_t>(n));
  // A last line without its newline is dropped, so a partly written id is never counted.
  for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
    returned.insert(pending.substr(0, nl));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
  ASSERT_GE(returned.size(), 200u);

  auto store = LmdbCheckpointStore::open(path);
  ASSERT_TRUE(store) << store.error().message();
  auto listed = run((*store)->list());
  ASSERT_TRUE(listed);
  // Checked in one direction only: the file may also hold a save that was committed before the
  // kill but whose id was never printed.
  std::set<std::string> held;
  for (const auto& c : *listed) held.insert(c.run_id.to_string());
  for (const auto& id : returned)
    EXPECT_TRUE(held.count(id)) << id << " returned but is not in the file";
}

}  // namespace
}  // namespace vornex::persist
