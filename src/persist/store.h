// The checkpoint-store contract: save, load, list (newest first) and delete of one record per run
// id, and the reading rule every store applies to stored bytes.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "persist/checkpoint.h"
#include "persist/error.h"
#include "runtime/task.h"

namespace vornex::persist {

template <class T>
using Outcome = std::expected<T, PersistError>;

/// Every operation is asynchronous and may run concurrently with any other; stores are held by
/// shared_ptr and keep themselves alive for the length of each operation.
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  /// Stores the record under its run id, replacing any earlier one; durable when it succeeds.
  virtual rt::awaitable<Outcome<void>> save(WorkflowCheckpoint checkpoint) = 0;
  /// The record held under `run_id`, or nothing.
  virtual rt::awaitable<Outcome<std::optional<WorkflowCheckpoint>>> load(Uuid run_id) = 0;
  /// Every record, newest first. An entry that cannot be decoded is the store's own choice: the
  /// LMDB store fails the listing, the Valkey store skips it with a warning.
  virtual rt::awaitable<Outcome<std::vector<WorkflowCheckpoint>>> list() = 0;
  /// Removes the record under `run_id`; removing an absent one succeeds.
  virtual rt::awaitable<Outcome<void>> remove(Uuid run_id) = 0;
};

/// Reads stored bytes: the MessagePack form first, then the JSON form; `Serialization` with the
/// JSON reader's error when neither reads (the MessagePack reader's description is not shown).
Outcome<WorkflowCheckpoint> checkpoint_decode(std::span<const std::uint8_t> bytes);

/// Encodes for storage; `BinarySerialization` with the encoder's description.
Outcome<Bytes> checkpoint_encode_for_store(const WorkflowCheckpoint& checkpoint);

/// Orders by timestamp, newest first; records with equal timestamps keep their order.
void sort_newest_first(std::vector<WorkflowCheckpoint>& records);

}  // namespace vornex::persist
