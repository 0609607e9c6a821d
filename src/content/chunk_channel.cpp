// Chunk channels: an unbounded channel whose slots each carry a permit of a semaphore of
// `capacity` permits, so at most that many wait unread.
#include "content/chunk_channel.h"

#include <mutex>
#include <utility>

namespace vornex::content {

rt::awaitable<bool> ChunkSender::send(ByteStream::Item item) {
  std::vector<ByteStream::Item> items;
  items.push_back(std::move(item));
  return send_run(std::move(items));
}

rt::awaitable<bool> ChunkSender::send_run(std::vector<ByteStream::Item> items) {
  // The receiver closing drops the queued slots, whose permits wake this wait.
  rt::Permit permit = co_await room_->acquire();
  co_return tx_.send(detail::ChunkSlot{std::move(items), std::move(permit)});
}

namespace detail {

/// The stream of a receiver read when asked, and the sending end of its channel. The stream is
/// held by one party at a time: parked here while nobody reads it, else by the reader taking an
/// item or by the one task waiting for an item.
struct LazyPump {
  LazyPump(ByteStream s, ChunkSender tx) : idle(std::move(s)), sender(std::move(tx)) {}
  std::mutex mu;
  std::optional<ByteStream> idle;
  std::optional<ChunkSender> sender;  // dropped at the end of the stream: the channel closes
  // Rung by a task that parks the stream: a reader waiting for a run that the task ended up not
  // sending (the reader had taken the task's last run before it parked) looks again.
  rt::Doorbell parked;

  std::optional<ByteStream> take() {
    std::lock_guard lock(mu);
    return std::exchange(idle, std::nullopt);
  }
  void park(ByteStream stream) {
    std::lock_guard lock(mu);
    idle.emplace(std::move(stream));
  }
  // Only the party holding the stream ends it.
  void finish() { sender.reset(); }
};

}  // namespace detail

namespace {

/// `first` and what the stream already holds behind it, up to a slot's worth, stopping after an
/// error item: one hand-over carries them all, not one per chunk. Sets `error` when the run ends
/// with an error.
std::vector<ByteStream::Item> gather_run(ByteStream& stream, ByteStream::Item first, bool& error) {
  error = !first.has_value();
  std::vector<ByteStream::Item> run;
  run.push_back(std::move(first));
  while (!error && run.size() < kMaxSlotItems) {
    std::optional<ByteStream::Item> more = stream.try_next();
    if (!more) break;
    error = !more->has_value();
    run.push_back(std::move(*more));
  }
  return run;
}

// Waits for the lazy stream's next item and sends the run it starts; then parks the stream again.
rt::awaitable<void> read_for_reader(ByteStream stream, std::shared_ptr<detail::LazyPump> lazy) {
  std::optional<ByteStream::Item> item = co_await stream.next();
  if (!item) {
    lazy->finish();
    co_return;
  }
  bool error = false;
  std::vector<ByteStream::Item> run = gather_run(stream, std::move(*item), error);
  const bool sent = co_await lazy->sender->send_run(std::move(run));
  if (!sent || error) {
    lazy->finish();
    co_return;
  }
  // Parked only once the run is in the channel, so a reader that finds the stream parked finds
  // the run first.
  lazy->park(std::move(stream));
  lazy->parked.ring();
}

}  // namespace

void ChunkReceiver::attach_lazy(std::shared_ptr<detail::LazyPump> lazy) {
  lazy->parked = rx_.doorbell();
  lazy_ = std::move(lazy);
}

std::optional<ByteStream::Item> ChunkReceiver::try_lazy() {
  std::optional<ByteStream> stream = lazy_->take();
  if (!stream) return std::nullopt;  // the task holds it; its run comes through the channel
  if (std::optional<detail::ChunkSlot> slot = rx_.try_recv()) {
    // The task's last run arrived after the channel was looked at.
    lazy_->park(std::move(*stream));
    return take_from(std::move(*slot));
  }
  if (std::optional<ByteStream::Item> item = stream->try_next()) {
    // What else is at hand comes along, up to a slot's worth, so the next calls need no lock.
    bool error = !item->has_value();
    while (!error && taken_.size() + 1 < kMaxSlotItems) {
      std::optional<ByteStream::Item> more = stream->try_next();
      if (!more) break;
      error = !more->has_value();
      taken_.push_back(std::move(*more));
    }
    if (error)
      lazy_->finish();  // an error is the last item
    else
      lazy_->park(std::move(*stream));
    return item;
  }
  rt::Task<void> task = rt::spawn(read_for_reader(std::move(*stream), lazy_));
  producer_ = task.abort_handle();
  return std::nullopt;
}

std::optional<ByteStream::Item> ChunkReceiver::pop_taken() {
  ByteStream::Item item = std::move(taken_.front());
  taken_.pop_front();
  return item;
}

std::optional<ByteStream::Item> ChunkReceiver::take_from(detail::ChunkSlot slot) {
  // The slot's permit goes back here: the producer may read on while the reader works through
  // the rest of the run.
  auto it = slot.items.begin();
  ByteStream::Item first = std::move(*it);
  for (++it; it != slot.items.end(); ++it) taken_.push_back(std::move(*it));
  return first;
}

rt::awaitable<std::optional<ByteStream::Item>> ChunkReceiver::recv() {
  for (;;) {
    if (std::optional<std::optional<ByteStream::Item>> now = try_recv()) co_return std::move(*now);
    // Nothing at hand: a task sends the next run (for a lazy stream, the one try_recv started,
    // or the one holding the stream, which rings when it parks it instead).
    std::optional<detail::ChunkSlot> slot;
    if (lazy_)
      slot = co_await rx_.recv_or_ring();
    else
      slot = co_await rx_.recv();
    if (slot) co_return take_from(std::move(*slot));
    if (!lazy_) co_return std::nullopt;  // closed
  }
}

std::optional<std::optional<ByteStream::Item>> ChunkReceiver::try_recv() {
  using Now = std::optional<std::optional<ByteStream::Item>>;
  if (!taken_.empty()) return Now(std::in_place, pop_taken());
  if (std::optional<detail::ChunkSlot> slot = rx_.try_recv())
    return Now(std::in_place, take_from(std::move(*slot)));
  if (lazy_)
    if (std::optional<ByteStream::Item> item = try_lazy())
      return Now(std::in_place, std::move(item));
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
    bool error = false;
    std::vector<ByteStream::Item> run = gather_run(stream, std::move(*item), error);
    bool sent = co_await sender.send_run(std::move(run));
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
  if (stream.read_when_asked()) {
    rx.attach_lazy(std::make_shared<detail::LazyPump>(std::move(stream), std::move(tx)));
    return std::make_shared<rt::Mutex<ChunkReceiver>>(std::move(rx));
  }
  rt::Task<void> task = rt::spawn(pump(std::move(stream), std::move(tx)));
  rx.attach_producer(task.abort_handle());
  return std::make_shared<rt::Mutex<ChunkReceiver>>(std::move(rx));
}

ByteStream receiver_stream(ChunkReceiver receiver) {
  return ByteStream(std::make_unique<ReceiverSource>(std::move(receiver)));
}

}  // namespace vornex::content
