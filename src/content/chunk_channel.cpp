// Chunk channels: an unbounded channel whose items each carry a permit of a semaphore of
// `capacity` permits, so at most that many wait unread.
#include "content/chunk_channel.h"

namespace vornex::content {

rt::awaitable<bool> ChunkSender::send(ByteStream::Item item) {
  // The receiver closing drops the queued slots, whose permits wake this wait.
  rt::Permit permit = co_await room_->acquire();
  co_return tx_.send(detail::ChunkSlot{std::move(item), std::move(permit)});
}

rt::awaitable<std::optional<ByteStream::Item>> ChunkReceiver::recv() {
  std::optional<detail::ChunkSlot> slot = co_await rx_.recv();
  if (!slot) co_return std::nullopt;
  co_return std::move(slot->item);
}

std::optional<std::optional<ByteStream::Item>> ChunkReceiver::try_recv() {
  if (std::optional<detail::ChunkSlot> slot = rx_.try_recv())
    return std::optional<ByteStream::Item>(std::move(slot->item));
  // Closed means no sender and nothing queued; a value sent in between is found next time.
  if (rx_.is_closed()) return std::optional<ByteStream::Item>();
  return std::nullopt;
}

std::pair<ChunkSender, ChunkReceiver> chunk_channel(std::size_t capacity) {
  auto room = std::make_shared<rt::Semaphore>(capacity);
  auto [tx, rx] = rt::channel<detail::ChunkSlot>();
  return {ChunkSender(room, std::move(tx)), ChunkReceiver(room, std::move(rx))};
}

namespace {

rt::awaitable<void> pump(ByteStream stream, ChunkSender sender) {
  for (;;) {
    std::optional<ByteStream::Item> item = co_await stream.next();
    if (!item) co_return;
    const bool error = !item->has_value();
    bool sent = co_await sender.send(std::move(*item));
    if (!sent || error) co_return;
  }
}

class ReceiverSource final : public ByteStream::Source {
 public:
  explicit ReceiverSource(ChunkReceiver receiver) : receiver_(std::move(receiver)) {}
  rt::awaitable<std::optional<ByteStream::Item>> next() override {
    std::optional<ByteStream::Item> item = co_await receiver_.recv();
    co_return item;
  }

 private:
  ChunkReceiver receiver_;
};

}  // namespace

SharedChunkReceiver spawn_byte_stream_pump(ByteStream stream) {
  auto [tx, rx] = chunk_channel();
  rt::Task<void> task = rt::spawn(pump(std::move(stream), std::move(tx)));
  rx.attach_producer(task.abort_handle());
  return std::make_shared<rt::Mutex<ChunkReceiver>>(std::move(rx));
}

ByteStream receiver_stream(ChunkReceiver receiver) {
  return ByteStream(std::make_unique<ReceiverSource>(std::move(receiver)));
}

}  // namespace vornex::content
