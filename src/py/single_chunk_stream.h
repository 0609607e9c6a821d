// A byte stream that delivers one owned buffer as its only chunk, then ends: what a
// content store answers `fetch_stream` with when it has the content only whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vornex::py {

/// An immutable chunk shared without copying its bytes.
using ByteChunk = std::shared_ptr<const std::vector<std::uint8_t>>;

class SingleChunkStream {
 public:
  /// Takes the buffer over; nothing is copied.
  explicit SingleChunkStream(std::vector<std::uint8_t> bytes)
      : chunk_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

  /// The whole buffer the first time (an empty buffer is one empty chunk), then the end
  /// on this and every later call. Never waits and never fails.
  std::optional<ByteChunk> next() {
    if (!chunk_) return std::nullopt;
    return std::exchange(chunk_, nullptr);
  }

  /// Chunks still to come: (1, 1) before the first item, (0, 0) after it.
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const {
    std::size_t n = chunk_ ? 1 : 0;
    return {n, n};
  }

 private:
  ByteChunk chunk_;
};

}  // namespace vornex::py
