// The chunk streams of the model interface.
#include "llm/model.h"

namespace vornex::llm {

rt::awaitable<std::optional<StreamItem>> ChannelChunkStream::next() { co_return co_await receiver_.recv(); }

std::pair<rt::Sender<StreamItem>, ChunkStreamPtr> chunk_channel() {
  auto [tx, rx] = rt::channel<StreamItem>();
  return {std::move(tx), std::make_unique<ChannelChunkStream>(std::move(rx))};
}

namespace {

class VectorChunkStream final : public ChunkStream {
 public:
  explicit VectorChunkStream(std::vector<StreamItem> items) : items_(std::move(items)) {}
  rt::awaitable<std::optional<StreamItem>> next() override {
    if (at_ == items_.size()) co_return std::nullopt;
    co_return std::move(items_[at_++]);
  }

 private:
  std::vector<StreamItem> items_;
  std::size_t at_ = 0;
};

}  // namespace

ChunkStreamPtr chunk_stream_of(std::vector<StreamItem> items) {
  return std::make_unique<VectorChunkStream>(std::move(items));
}

rt::awaitable<std::vector<StreamItem>> collect_stream(ChunkStream& stream) {
  std::vector<StreamItem> out;
  while (auto item = co_await stream.next()) out.push_back(std::move(*item));
  co_return out;
}

}  // namespace vornex::llm
