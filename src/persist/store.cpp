// The reading rule of stored checkpoint values and the listing order shared by every store.
#include "persist/store.h"

#include <algorithm>

namespace vornex::persist {

// Tries the binary decoder and, on any failure, gives the same bytes to the JSON one, so a value
// in either form loads; saving goes through the binary encoder alone.
Outcome<WorkflowCheckpoint> checkpoint_decode(std::span<const std::uint8_t> bytes) {
  if (auto binary = checkpoint_decode_binary(bytes)) return std::move(*binary);
  auto text = checkpoint_decode_json(bytes);
  if (!text) return std::unexpected(PersistError::Serialization{std::move(text.error())});
  return std::move(*text);
}

Outcome<Bytes> checkpoint_encode_for_store(const WorkflowCheckpoint& checkpoint) {
  auto bytes = checkpoint_encode_binary(checkpoint);
  if (!bytes) return std::unexpected(PersistError::BinarySerialization{std::move(bytes.error())});
  return std::move(*bytes);
}

void sort_newest_first(std::vector<WorkflowCheckpoint>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const WorkflowCheckpoint& a, const WorkflowCheckpoint& b) {
                     // Must stay strict: with >= two records of equal timestamp would each sort
                     // before the other, an order std::stable_sort does not allow.
                     return a.timestamp > b.timestamp;
                   });
}

}  // namespace vornex::persist
