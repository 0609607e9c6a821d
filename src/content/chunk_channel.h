// Bounded channels of byte chunks between a producer task and a reader, and the pump that drains
// a ByteStream into one.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "content/store.h"

namespace vornex::content {

/// How many slots wait in a chunk channel at most; the producer holds one more. A slot carries one
/// item, or the run of items a stream already held when the pump took its item (at most
/// kMaxSlotItems; see ByteStream::try_next), so a reader takes that run with one hand-over.
inline constexpr std::size_t STREAM_CHANNEL_CAPACITY = 4;
inline constexpr std::size_t kMaxSlotItems = 64;

namespace detail {
struct ChunkSlot {
  std::vector<ByteStream::Item> items;  // in sending order
  rt::Permit permit;                    // returned when the reader has taken the slot
};
struct LazyPump;
}  // namespace detail

/// The sending end: waits while the channel is full.
class ChunkSender {
 public:
  ChunkSender(std::shared_ptr<rt::Semaphore> room, rt::Sender<detail::ChunkSlot> tx)
      : room_(std::move(room)), tx_(std::move(tx)) {}
  /// False when the reader is gone (the item is dropped).
  rt::awaitable<bool> send(ByteStream::Item item);
  /// Sends `items` (one or more) in one slot; false when the reader is gone.
  rt::awaitable<bool> send_run(std::vector<ByteStream::Item> items);

 private:
  std::shared_ptr<rt::Semaphore> room_;  // outlives the queued permits
  rt::Sender<detail::ChunkSlot> tx_;
};

/// The receiving end. Dropping it stops the producer: its task (when one was attached) is aborted
/// at once, and a pending send fails.
class ChunkReceiver {
 public:
  ChunkReceiver(std::shared_ptr<rt::Semaphore> room, rt::Receiver<detail::ChunkSlot> rx)
      : room_(std::move(room)), rx_(std::move(rx)) {}
  ChunkReceiver(ChunkReceiver&&) = default;
  ChunkReceiver& operator=(ChunkReceiver&&) = delete;
  ~ChunkReceiver() { producer_.abort(); }

  /// The next item in sending order; none once the producer is done and all was taken.
  rt::awaitable<std::optional<ByteStream::Item>> recv();
  /// Without waiting: an item, or none inside once the channel is closed and empty; nothing when
  /// the next item has not arrived yet.
  std::optional<std::optional<ByteStream::Item>> try_recv();
  /// The task that feeds this channel, stopped when the receiver goes.
  void attach_producer(rt::AbortHandle producer) { producer_ = std::move(producer); }
  /// A stream read when the reader asks (see spawn_byte_stream_pump).
  void attach_lazy(std::shared_ptr<detail::LazyPump> lazy);

 private:
  std::optional<ByteStream::Item> take_from(detail::ChunkSlot slot);
  std::optional<ByteStream::Item> pop_taken();
  /// An item of the lazy stream had without waiting, or none after starting the task that waits
  /// for the next one (its run arrives through the channel), or none while that task runs.
  std::optional<ByteStream::Item> try_lazy();

  std::shared_ptr<rt::Semaphore> room_;
  rt::Receiver<detail::ChunkSlot> rx_;
  std::deque<ByteStream::Item> taken_;  // the rest of the last slot, not handed out yet
  std::shared_ptr<detail::LazyPump> lazy_;
  rt::AbortHandle producer_;
};

/// A new chunk channel of `capacity` items.
std::pair<ChunkSender, ChunkReceiver> chunk_channel(std::size_t capacity = STREAM_CHANNEL_CAPACITY);

/// A receiver that several readers share; the mutex serves them one at a time in arrival order.
using SharedChunkReceiver = std::shared_ptr<rt::Mutex<ChunkReceiver>>;

/// Starts a task that reads `stream` into a new chunk channel (at most the capacity ahead of the
/// reader, in slots of the items the stream held at once; it stops after an error item or when the
/// reader is gone) and returns the receiver at once. A stream that is read when asked
/// (ByteStream::read_when_asked: a cached file, chunks in memory) gets no task up front: the
/// reader takes its items itself, on its own thread, and a task is started only to wait for an
/// item that is not at hand (a file read that must go to the disk), one run at a time.
SharedChunkReceiver spawn_byte_stream_pump(ByteStream stream);

/// A ByteStream over a chunk channel's items, ending when the channel does.
ByteStream receiver_stream(ChunkReceiver receiver);

}  // namespace vornex::content
