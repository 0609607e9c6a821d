// The LMDB checkpoint store: one file (plus LMDB's reader table beside it), an exclusive flock on
// the file so that two stores never share it, one transaction per operation, every commit synced to
// disk.
#include "persist/lmdb_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "persist/lmdb_check.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace vornex::persist {

namespace {

constexpr const char* kTable = "checkpoints";
// Address space only: LMDB maps this much but the file grows with the data.
constexpr std::size_t kMapSize = std::size_t{64} << 30;

PersistError db_error(int rc) {
  return PersistError::Database{fmt::format("{}", mdb_strerror(rc))};
}

PersistError io_error(int err) {
  return PersistError::Database{
      fmt::format("I/O error: {} (os error {})", std::strerror(err), err)};
}

MDB_val key_of(const Uuid& id) {
  return MDB_val{id.bytes.size(), const_cast<std::uint8_t*>(id.bytes.data())};
}

std::string key_text(const MDB_val& key) {
  if (key.mv_size == 16) {
    Uuid u;
    std::memcpy(u.bytes.data(), key.mv_data, 16);
    return u.to_string();
  }
  return fmt::format("<{} key bytes>", key.mv_size);
}

// Aborts a transaction that was not committed.
struct Txn {
  MDB_txn* txn = nullptr;
  ~Txn() {
    if (txn) mdb_txn_abort(txn);
  }
  int commit() {
    int rc = mdb_txn_commit(txn);
    txn = nullptr;  // committed or freed by the failed commit
    return rc;
  }
};

// Waits for a blocking-pool job (database work never runs on runtime workers).
template <class T>
rt::awaitable<Outcome<T>> join_pool(rt::Task<Outcome<T>> task) {
  auto joined = co_await task.join();
  if (!joined)
    co_return std::unexpected(PersistError::Database{"the database operation was dropped unrun"});
  co_return std::move(*joined);
}

}  // namespace

// One save waiting for a commit.
struct QueuedSave {
  Uuid run_id;
  Bytes bytes;
  std::optional<Outcome<void>> result;
};

struct LmdbCheckpointStore::Handles {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  int lock_fd = -1;
  // Group commit: saves that arrive while one thread is committing wait here, and that thread puts
  // them all in its next transaction, so concurrent saves share one synced commit instead of
  // queueing one sync each.
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::shared_ptr<QueuedSave>> queue;
  bool committing = false;
  ~Handles() {
    if (env) mdb_env_close(env);
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

LmdbCheckpointStore::LmdbCheckpointStore(std::unique_ptr<Handles> handles)
    : h_(std::move(handles)) {}
LmdbCheckpointStore::~LmdbCheckpointStore() = default;

Outcome<std::shared_ptr<LmdbCheckpointStore>> LmdbCheckpointStore::open(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(
        PersistError::Database{"I/O error: file name contained an unexpected NUL byte"});
  auto h = std::make_unique<Handles>();
  h->lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (h->lock_fd < 0) return std::unexpected(io_error(errno));
  // flock locks belong to the open file description, so a second open in this process conflicts
  // too.
  if (::flock(h->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected(PersistError::Database{"Database already open. Cannot acquire lock."});
    if (errno != ENOLCK && errno != EOPNOTSUPP) return std::unexpected(io_error(errno));
    // A file system without locks: open unlocked.
  }
  // LMDB trusts its file: a damaged one would crash the process in LMDB's reads. Only a file
  // that the check finds sound is handed to it.
  if (auto fault = lmdb_file_fault(h->lock_fd))
    return std::unexpected(PersistError::Database{"the database file is damaged: " + *fault});
  if (int rc = mdb_env_create(&h->env); rc != 0) {
    h->env = nullptr;
    return std::unexpected(db_error(rc));
  }
  mdb_env_set_maxdbs(h->env, 1);
  mdb_env_set_mapsize(h->env, kMapSize);
  // One file, no thread-bound read slots (operations run on any pool thread); syncs stay on.
  if (int rc = mdb_env_open(h->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644); rc != 0) {
    if (rc > 0 && rc < 1000) return std::unexpected(io_error(rc));
    return std::unexpected(db_error(rc));
  }
  Txn t;
  if (int rc = mdb_txn_begin(h->env, nullptr, 0, &t.txn); rc != 0)
    return std::unexpected(db_error(rc));
  if (int rc = mdb_dbi_open(t.txn, kTable, MDB_CREATE, &h->dbi); rc != 0)
    return std::unexpected(db_error(rc));
  if (int rc = t.commit(); rc != 0) return std::unexpected(db_error(rc));
  return std::shared_ptr<LmdbCheckpointStore>(new LmdbCheckpointStore(std::move(h)));
}

namespace {

// Puts every save of `batch` in one write transaction and commits it (synced).
Outcome<void> commit_batch(MDB_env* env, MDB_dbi dbi,
                           std::span<const std::shared_ptr<QueuedSave>> batch) {
  Txn t;
  if (int rc = mdb_txn_begin(env, nullptr, 0, &t.txn); rc != 0)
    return std::unexpected(db_error(rc));
  for (const auto& save : batch) {
    MDB_val key = key_of(save->run_id);
    MDB_val value{save->bytes.size(), save->bytes.data()};
    if (int rc = mdb_put(t.txn, dbi, &key, &value, 0); rc != 0)
      return std::unexpected(db_error(rc));
  }
  if (int rc = t.commit(); rc != 0) return std::unexpected(db_error(rc));
  return {};
}

}  // namespace

Outcome<void> LmdbCheckpointStore::save_now(const WorkflowCheckpoint& checkpoint) {
  // Encoded before the write transaction, so the exclusive part covers only the inserts and the
  // commit.
  auto bytes = checkpoint_encode_for_store(checkpoint);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto mine =
      std::make_shared<QueuedSave>(QueuedSave{checkpoint.run_id, std::move(*bytes), std::nullopt});
  std::unique_lock lock(h_->mu);
  h_->queue.push_back(mine);
  if (h_->committing) {
    // Another thread commits; it takes this save into its next transaction.
    h_->done.wait(lock, [&] { return mine->result.has_value(); });
    return std::move(*mine->result);
  }
  h_->committing = true;
  while (!h_->queue.empty()) {
    std::vector<std::shared_ptr<QueuedSave>> batch;
    batch.swap(h_->queue);
    lock.unlock();
    auto outcome = commit_batch(h_->env, h_->dbi, batch);
    std::vector<Outcome<void>> results(batch.size(), outcome);
    if (!outcome && batch.size() > 1) {
      // One record the database refuses (too large, say) must not fail the others: commit each
      // alone.
      for (std::size_t i = 0; i < batch.size(); ++i)
        results[i] = commit_batch(h_->env, h_->dbi, std::span(&batch[i], 1));
    }
    // Results are handed over under the lock: a waiting saver reads its result in the wait's
    // predicate.
    lock.lock();
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
    h_->done.notify_all();
  }
  h_->committing = false;
  return std::move(*mine->result);
}

Outcome<std::optional<WorkflowCheckpoint>> LmdbCheckpointStore::load_now(const Uuid& run_id) {
  Txn t;
  if (int rc = mdb_txn_begin(h_->env, nullptr, MDB_RDONLY, &t.txn); rc != 0)
    return std::unexpected(db_error(rc));
  MDB_val key = key_of(run_id);
  MDB_val value;
  int rc = mdb_get(t.txn, h_->dbi, &key, &value);
  if (rc == MDB_NOTFOUND) return std::optional<WorkflowCheckpoint>();
  if (rc != 0) return std::unexpected(db_error(rc));
  auto c = checkpoint_decode({static_cast<const std::uint8_t*>(value.mv_data), value.mv_size});
  if (!c) return std::unexpected(std::move(c.error()));
  return std::optional<WorkflowCheckpoint>(std::move(*c));
}

Outcome<std::vector<WorkflowCheckpoint>> LmdbCheckpointStore::list_now() {
  Txn t;
  if (int rc = mdb_txn_begin(h_->env, nullptr, MDB_RDONLY, &t.txn); rc != 0)
    return std::unexpected(db_error(rc));
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(t.txn, h_->dbi, &cursor); rc != 0)
    return std::unexpected(db_error(rc));
  std::vector<WorkflowCheckpoint> out;
  MDB_val key, value;
  int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    auto c = checkpoint_decode({static_cast<const std::uint8_t*>(value.mv_data), value.mv_size});
    if (c) {
      out.push_back(std::move(*c));
      continue;
    }
    // One bad entry must not hide every good one.
    const auto& error = std::get<PersistError::Serialization>(c.error().variant()).value;
    VX_WARN("vornex_persist::lmdb", "skipping malformed checkpoint entry key={} error={}",
            key_text(key), error.text());
  }
  mdb_cursor_close(cursor);
  if (rc != MDB_NOTFOUND) return std::unexpected(db_error(rc));
  sort_newest_first(out);
  return out;
}

Outcome<void> LmdbCheckpointStore::remove_now(const Uuid& run_id) {
  Txn t;
  if (int rc = mdb_txn_begin(h_->env, nullptr, 0, &t.txn); rc != 0)
    return std::unexpected(db_error(rc));
  MDB_val key = key_of(run_id);
  if (int rc = mdb_del(t.txn, h_->dbi, &key, nullptr); rc != 0 && rc != MDB_NOTFOUND)
    return std::unexpected(db_error(rc));
  if (int rc = t.commit(); rc != 0) return std::unexpected(db_error(rc));
  return {};
}

// A job drops its store reference before its result is delivered: otherwise the pool thread could
// hold the last one a moment after the caller let go, and a reopen right then would find the file
// locked.
template <typename R>
R release_after(std::shared_ptr<LmdbCheckpointStore>& self, R result) {
  self.reset();
  return result;
}

// The jobs are made outside the coroutines so that no lambda temporary lives across a suspension.
rt::awaitable<Outcome<void>> LmdbCheckpointStore::save(WorkflowCheckpoint checkpoint) {
  auto self = shared_from_this();
  return join_pool(rt::spawn_blocking([self, c = std::move(checkpoint)]() mutable {
    return release_after(self, self->save_now(c));
  }));
}

rt::awaitable<Outcome<std::optional<WorkflowCheckpoint>>> LmdbCheckpointStore::load(Uuid run_id) {
  auto self = shared_from_this();
  return join_pool(rt::spawn_blocking(
      [self, run_id]() mutable { return release_after(self, self->load_now(run_id)); }));
}

rt::awaitable<Outcome<std::vector<WorkflowCheckpoint>>> LmdbCheckpointStore::list() {
  auto self = shared_from_this();
  return join_pool(
      rt::spawn_blocking([self]() mutable { return release_after(self, self->list_now()); }));
}

rt::awaitable<Outcome<void>> LmdbCheckpointStore::remove(Uuid run_id) {
  auto self = shared_from_this();
  return join_pool(rt::spawn_blocking(
      [self, run_id]() mutable { return release_after(self, self->remove_now(run_id)); }));
}

}  // namespace vornex::persist
