// The LMDB checkpoint store: one file (plus LMDB's reader table beside it), an exclusive flock on
// the file so that two stores never share it, every commit synced to disk. Saves queue for a group
// commit on the blocking pool; loads read on the caller's thread when the read is short.
#include "persist/lmdb_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "persist/lmdb_check.h"
#include "runtime/log.h"
#include "runtime/oneshot.h"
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
  return PersistError::Database{"I/O error: " + base::os_error(err)};
}

MDB_val key_of(const Uuid& id) {
  return MDB_val{id.bytes.size(), const_cast<std::uint8_t*>(id.bytes.data())};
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

using Clock = std::chrono::steady_clock;

// A burst of saves (many tasks saving at once) is gathered into one commit while saves keep coming
// with gaps shorter than this...
constexpr auto kArrivalGap = std::chrono::microseconds(200);
// ...for at most this long; a sync costs milliseconds, so a burst gathered whole is worth the wait.
constexpr auto kGatherLimit = std::chrono::milliseconds(3);

// An inline load reads at most this much: decoding it takes tens of microseconds.
constexpr std::size_t kInlineValueBytes = 64 << 10;
// An inline load that had to wait for the disk after all (a page of the tree was not in memory:
// a major page fault) sends the loads of the next kInlinePause to the blocking pool, so the
// caller's loop is held up once, not once per load, while the file is cold.
constexpr auto kInlinePause = std::chrono::seconds(1);
// Reset read transactions kept for reuse; each keeps a slot of LMDB's reader table (126 slots).
constexpr std::size_t kIdleReaders = 16;

// One save waiting for a commit.
struct QueuedSave {
  Uuid run_id;
  Bytes bytes;
  rt::OneshotSender<Outcome<void>> done;
};

struct LmdbCheckpointStore::Handles {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  int lock_fd = -1;
  // Group commit: saves queue here in the order they started; one blocking-pool job at a time
  // (`committing`) puts everything queued into one write transaction and its one synced commit.
  std::mutex mu;
  std::vector<QueuedSave> queue;
  bool committing = false;
  Clock::time_point last_arrival;
  std::size_t last_batch = 0;  // saves in the last commit: more than one, saves come in bursts
  // Read transactions, reset (MDB_NOTLS: a reset transaction keeps its reader slot, and renewing it
  // needs no lock of the reader table).
  std::mutex readers_mu;
  std::vector<MDB_txn*> idle_readers;
  // Until when loads skip the inline read (steady clock, nanoseconds since its epoch).
  std::atomic<std::int64_t> inline_paused_until{0};
  ~Handles() {
    for (MDB_txn* txn : idle_readers) mdb_txn_abort(txn);
    if (env) mdb_env_close(env);
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

namespace {

// A read transaction: a renewed idle one of the store, else a new one; reset and kept on release.
class ReadTxn {
 public:
  explicit ReadTxn(LmdbCheckpointStore::Handles& h) : h_(h) {
    {
      std::lock_guard lock(h_.readers_mu);
      if (!h_.idle_readers.empty()) {
        txn_ = h_.idle_readers.back();
        h_.idle_readers.pop_back();
      }
    }
    if (txn_ != nullptr) {
      if (mdb_txn_renew(txn_) == 0) return;
      mdb_txn_abort(txn_);
      txn_ = nullptr;
    }
    rc_ = mdb_txn_begin(h_.env, nullptr, MDB_RDONLY, &txn_);
    if (rc_ != 0) txn_ = nullptr;
  }
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  ~ReadTxn() {
    if (txn_ == nullptr) return;
    mdb_txn_reset(txn_);
    {
      std::lock_guard lock(h_.readers_mu);
      if (h_.idle_readers.size() < kIdleReaders) {
        h_.idle_readers.push_back(txn_);
        return;
      }
    }
    mdb_txn_abort(txn_);
  }
  int rc() const { return rc_; }
  MDB_txn* get() const { return txn_; }

 private:
  LmdbCheckpointStore::Handles& h_;
  MDB_txn* txn_ = nullptr;
  int rc_ = 0;
};

// Whether every page of `value` (inside LMDB's map) is in memory, so reading it cannot wait for the
// disk.
bool resident(const MDB_val& value) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (value.mv_size == 0) return true;
  const auto begin = reinterpret_cast<std::uintptr_t>(value.mv_data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(value.mv_data) + value.mv_size;
  const std::size_t pages = (end - begin + page - 1) / page;
  unsigned char in_core[(kInlineValueBytes >> 12) + 2];
  if (pages > sizeof in_core) return false;
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, in_core) != 0) return false;
  for (std::size_t i = 0; i < pages; ++i)
    if ((in_core[i] & 1) == 0) return false;
  return true;
}

std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Page faults of the calling thread that waited for the disk.
long major_faults() {
  rusage usage{};
  return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_majflt : 0;
}

}  // namespace

LmdbCheckpointStore::LmdbCheckpointStore(std::unique_ptr<Handles> handles)
    : h_(std::move(handles)) {}
LmdbCheckpointStore::~LmdbCheckpointStore() = default;

Outcome<std::shared_ptr<LmdbCheckpointStore>> LmdbCheckpointStore::open(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(
        PersistError::Database{"I/O error: file name contained an unexpected NUL byte"});
  // Only a regular file (or none yet) is a database: a FIFO or a device is refused before it is
  // opened, and again on the descriptor.
  auto refuse = [&](const base::FileError& bad) {
    return std::unexpected(bad.err != 0 ? io_error(bad.err)
                                        : PersistError(PersistError::Database{
                                              "I/O error: " + path + " is " + bad.text()}));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    if (auto bad = base::not_regular(st.st_mode)) return refuse(*bad);
  auto h = std::make_unique<Handles>();
  h->lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (h->lock_fd < 0) return std::unexpected(io_error(errno));
  if (::fstat(h->lock_fd, &st) != 0) return std::unexpected(io_error(errno));
  if (auto bad = base::not_regular(st.st_mode)) return refuse(*bad);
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
Outcome<void> commit_batch(MDB_env* env, MDB_dbi dbi, std::span<const QueuedSave> batch) {
  Txn t;
  if (int rc = mdb_txn_begin(env, nullptr, 0, &t.txn); rc != 0)
    return std::unexpected(db_error(rc));
  for (const auto& save : batch) {
    MDB_val key = key_of(save.run_id);
    MDB_val value{save.bytes.size(), const_cast<std::uint8_t*>(save.bytes.data())};
    if (int rc = mdb_put(t.txn, dbi, &key, &value, 0); rc != 0)
      return std::unexpected(db_error(rc));
  }
  if (int rc = t.commit(); rc != 0) return std::unexpected(db_error(rc));
  return {};
}

rt::awaitable<Outcome<void>> ready(Outcome<void> outcome) {
  co_return outcome;
}

// Holds the store until the save's commit is done: an operation in flight keeps the store open.
rt::awaitable<Outcome<void>> await_commit(std::shared_ptr<LmdbCheckpointStore> store,
                                          rt::OneshotReceiver<Outcome<void>> done) {
  std::optional<Outcome<void>> outcome = co_await done.recv();
  store.reset();
  if (!outcome)
    co_return std::unexpected(PersistError::Database{"the database operation was dropped unrun"});
  co_return std::move(*outcome);
}

// The blocking-pool job that commits the queue. Dropped unrun (the runtime is shutting down), it
// fails the queued saves and lets a later save start another.
struct CommitJob {
  std::shared_ptr<LmdbCheckpointStore> store;
  LmdbCheckpointStore::Handles* h;
  void (*run)(std::shared_ptr<LmdbCheckpointStore>);
  CommitJob(std::shared_ptr<LmdbCheckpointStore> s, LmdbCheckpointStore::Handles* handles,
            void (*r)(std::shared_ptr<LmdbCheckpointStore>))
      : store(std::move(s)), h(handles), run(r) {}
  CommitJob(CommitJob&& o) noexcept : store(std::move(o.store)), h(o.h), run(o.run) {}
  CommitJob& operator=(CommitJob&&) = delete;
  ~CommitJob() {
    if (!store) return;
    std::vector<QueuedSave> dropped;
    {
      std::lock_guard lock(h->mu);
      dropped.swap(h->queue);
      h->committing = false;
    }
    store.reset();
    // Dropping the senders tells each waiting save.
  }
  void operator()() { run(std::move(store)); }
};

}  // namespace

rt::awaitable<Outcome<void>> LmdbCheckpointStore::save(WorkflowCheckpoint checkpoint) {
  return start_save(checkpoint);
}

rt::awaitable<Outcome<void>> LmdbCheckpointStore::start_save(const WorkflowCheckpoint& checkpoint) {
  // Encoded before the write transaction, so the exclusive part covers only the inserts and the
  // commit.
  auto bytes = checkpoint_encode_for_store(checkpoint);
  if (!bytes) return ready(std::unexpected(std::move(bytes.error())));
  auto [tx, rx] = rt::oneshot<Outcome<void>>();
  bool start = false;
  {
    std::lock_guard lock(h_->mu);
    h_->queue.push_back(QueuedSave{checkpoint.run_id, std::move(*bytes), std::move(tx)});
    h_->last_arrival = Clock::now();
    start = !std::exchange(h_->committing, true);
  }
  if (start) rt::spawn_blocking(CommitJob(shared_from_this(), h_.get(), &commit_queued));
  return await_commit(shared_from_this(), std::move(rx));
}

void LmdbCheckpointStore::commit_queued(std::shared_ptr<LmdbCheckpointStore> self) {
  Handles& h = *self->h_;
  std::unique_lock lock(h.mu);
  for (;;) {
    // Others queued with the first save, or the last commit held several: a burst is arriving.
    // Gather it while it keeps coming. A lone save after lone saves is committed at once.
    if (h.queue.size() > 1 || h.last_batch > 1) {
      const Clock::time_point limit = Clock::now() + kGatherLimit;
      for (;;) {
        const Clock::time_point quiet = h.last_arrival + kArrivalGap;
        const Clock::time_point now = Clock::now();
        if (now >= quiet || now >= limit) break;
        lock.unlock();
        std::this_thread::sleep_until(std::min(quiet, limit));
        lock.lock();
      }
    }
    std::vector<QueuedSave> batch;
    batch.swap(h.queue);
    h.last_batch = batch.size();
    lock.unlock();

    auto outcome = commit_batch(h.env, h.dbi, batch);
    std::vector<Outcome<void>> results(batch.size(), outcome);
    if (!outcome && batch.size() > 1) {
      // One record the database refuses (too large, say) must not fail the others: commit each
      // alone.
      for (std::size_t i = 0; i < batch.size(); ++i)
        results[i] = commit_batch(h.env, h.dbi, std::span(&batch[i], 1));
    }

    lock.lock();
    const bool last = h.queue.empty();
    if (last) h.committing = false;
    lock.unlock();
    // The job lets go of the store before the last saves hear of their commit: a caller that then
    // drops the store and opens the file again must find it free.
    if (last) self.reset();
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done.send(std::move(results[i]));
    if (last) return;
    lock.lock();
  }
}

std::optional<Outcome<std::optional<WorkflowCheckpoint>>> LmdbCheckpointStore::try_load_now(
    const Uuid& run_id) {
  const Clock::time_point start = Clock::now();
  if (ticks(start) < h_->inline_paused_until.load(std::memory_order_relaxed)) return std::nullopt;
  const long faults = major_faults();
  std::optional<Outcome<std::optional<WorkflowCheckpoint>>> out;
  {
    ReadTxn t(*h_);
    if (t.rc() != 0)
      return Outcome<std::optional<WorkflowCheckpoint>>(std::unexpected(db_error(t.rc())));
    MDB_val key = key_of(run_id);
    MDB_val value;
    int rc = mdb_get(t.get(), h_->dbi, &key, &value);
    if (rc == MDB_NOTFOUND) {
      out.emplace(std::optional<WorkflowCheckpoint>());
    } else if (rc != 0) {
      out.emplace(std::unexpected(db_error(rc)));
    } else if (value.mv_size <= kInlineValueBytes && resident(value)) {
      auto c = checkpoint_decode({static_cast<const std::uint8_t*>(value.mv_data), value.mv_size});
      if (c)
        out.emplace(std::optional<WorkflowCheckpoint>(std::move(*c)));
      else
        out.emplace(std::unexpected(std::move(c.error())));
    }
  }
  if (major_faults() != faults)
    h_->inline_paused_until.store(ticks(Clock::now() + kInlinePause), std::memory_order_relaxed);
  return out;
}

Outcome<std::optional<WorkflowCheckpoint>> LmdbCheckpointStore::load_now(const Uuid& run_id) {
  ReadTxn t(*h_);
  if (t.rc() != 0) return std::unexpected(db_error(t.rc()));
  MDB_val key = key_of(run_id);
  MDB_val value;
  int rc = mdb_get(t.get(), h_->dbi, &key, &value);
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
    // The first entry that does not decode fails the whole listing: no partial result.
    auto c = checkpoint_decode({static_cast<const std::uint8_t*>(value.mv_data), value.mv_size});
    if (!c) {
      mdb_cursor_close(cursor);
      return std::unexpected(std::move(c.error()));
    }
    out.push_back(std::move(*c));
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
