// LmdbCheckpointStore: checkpoints in one LMDB file under an exclusive lock; table "checkpoints",
// key the run id's 16 bytes, value the MessagePack form. Database work runs on the runtime's
// blocking pool.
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

  rt::awaitable<Outcome<void>> save(WorkflowCheckpoint checkpoint) override;
  rt::awaitable<Outcome<std::optional<WorkflowCheckpoint>>> load(Uuid run_id) override;
  rt::awaitable<Outcome<std::vector<WorkflowCheckpoint>>> list() override;
  rt::awaitable<Outcome<void>> remove(Uuid run_id) override;

  // The same operations, run on the calling thread (they block on the database).
  Outcome<void> save_now(const WorkflowCheckpoint& checkpoint);
  Outcome<std::optional<WorkflowCheckpoint>> load_now(const Uuid& run_id);
  Outcome<std::vector<WorkflowCheckpoint>> list_now();
  Outcome<void> remove_now(const Uuid& run_id);

  struct Handles;

 private:
  explicit LmdbCheckpointStore(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> h_;
};

}  // namespace vornex::persist
