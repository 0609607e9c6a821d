// LmdbCheckpointStore: checkpoints in one LMDB file under an exclusive lock; table "checkpoints",
// key the run id's 16 bytes, value the MessagePack form. Commits run on the runtime's blocking
// pool, concurrent saves sharing one; a short read may run on the caller's thread.
#pragma once

#include <memory>
#include <string>

#include "persist/store.h"

namespace vornex::persist {

class LmdbCheckpointStore final : public CheckpointStore,
                                  public std::enable_shared_from_this<LmdbCheckpointStore> {
 public:
  /// Opens (creating when absent) the database file at `path`, synchronously on the calling thread.
  /// Fails with `Database`: "Database already open. Cannot acquire lock." while another store holds
  /// the file, "I/O error:
  /// ..." when the system refuses the file or the path holds a NUL byte.
  static Outcome<std::shared_ptr<LmdbCheckpointStore>> open(const std::string& path);
  ~LmdbCheckpointStore() override;

  /// Starts the save at the call (see start_save); the awaitable gives its outcome.
  rt::awaitable<Outcome<void>> save(WorkflowCheckpoint checkpoint) override;
  rt::awaitable<Outcome<std::optional<WorkflowCheckpoint>>> load(Uuid run_id) override;
  rt::awaitable<Outcome<std::vector<WorkflowCheckpoint>>> list() override;
  rt::awaitable<Outcome<void>> remove(Uuid run_id) override;

  /// Encodes `checkpoint` on the calling thread and queues it for the next commit, at once, so
  /// saves started one after the other are applied in that order. The awaitable completes once the
  /// commit that holds the save is on disk, or failed. Saves queued while a commit runs share the
  /// next one; a burst of saves (more queued by the time the first commit begins, or several in
  /// the last commit) is gathered into one commit while it keeps arriving, for a few milliseconds
  /// at most.
  rt::awaitable<Outcome<void>> start_save(const WorkflowCheckpoint& checkpoint);

  /// The load on the calling thread when it is short: the record is small and its pages are in
  /// memory, so the read takes microseconds and never waits for the disk. None when it is not
  /// (use `load`, which reads on the blocking pool), and for a while after an inline read that
  /// took long anyway (a page of the tree was not in memory).
  std::optional<Outcome<std::optional<WorkflowCheckpoint>>> try_load_now(const Uuid& run_id);

  // Run on the calling thread (they block on the database).
  Outcome<std::optional<WorkflowCheckpoint>> load_now(const Uuid& run_id);
  Outcome<std::vector<WorkflowCheckpoint>> list_now();
  Outcome<void> remove_now(const Uuid& run_id);

  struct Handles;

 private:
  explicit LmdbCheckpointStore(std::unique_ptr<Handles> handles);
  /// Commits queued saves until none is left (a blocking-pool job).
  static void commit_queued(std::shared_ptr<LmdbCheckpointStore> self);
  std::unique_ptr<Handles> h_;
};

}  // namespace vornex::persist
