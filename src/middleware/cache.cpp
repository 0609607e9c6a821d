// The cache key and the cached completion.
#include "middleware/cache.h"

#include <bit>
#include <chrono>
#include <mutex>

#include "llm/json.h"
#include "runtime/log.h"
#include "serde/serde.h"

namespace vornex::middleware {

namespace {

// Answers a repeated completion request from memory. do_complete turns the request into an exact
// byte key, hashes it to a 64-bit digest and asks lookup; on a miss it calls the inner model and
// hands a successful answer to insert. The digest picks the map slot, but the full key decides a
// match. Lookups share the lock and insertions hold it alone; it is free during the model call, so
// equal requests running together can each reach the model, and the last to insert stays.
constexpr std::string_view kCacheTarget = "vornex_llm::cache";

/// Appends fields as tag, presence byte and, when present, a length-prefixed body, so that no two different
/// sequences of fields write the same bytes.
class KeyWriter {
 public:
  void absent(std::uint8_t tag) {
    out_.push_back(static_cast<char>(tag));
    out_.push_back('\0');
  }
  // Tag 1 with "ab" writes 01 01, then the length 2 in eight bytes, lowest first, then the two
  // letters: 12 bytes in all.
  void bytes(std::uint8_t tag, std::string_view body) {
    out_.push_back(static_cast<char>(tag));
    out_.push_back('\1');
    u64(body.size());
    out_.append(body);
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  template <typename T>
  bool json(std::uint8_t tag, const T& value) {
    // The text is made before anything is written, so a failure leaves the key as it was.
    auto text = serde::to_json_text(value);
    if (!text) return false;
    bytes(tag, *text);
    return true;
  }
  template <typename T>
  bool optional_json(std::uint8_t tag, const std::optional<T>& value) {
    if (!value) {
      absent(tag);
      return true;
    }
    return json(tag, *value);
  }
  template <typename T>
  void optional_number(std::uint8_t tag, const std::optional<T>& value) {
    if (!value) return absent(tag);
    std::uint64_t bits = 0;
    if constexpr (std::is_same_v<T, float>)
      bits = std::bit_cast<std::uint32_t>(*value);  // -0.0 and 0.0 are different requests
    else
      bits = *value;
    char buf[8];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    bytes(tag, std::string_view(buf, 8));
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The unsigned type matters: a signed byte 0xff would be sign-extended and flip the upper bits
  // of the hash too.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

/// Whether an entry inserted at `inserted_at` is still fresh now; a clock that seems to run backwards counts
/// as age zero.
bool fresh(rt::Instant inserted_at, std::uint64_t ttl_seconds) {
  const rt::Instant now = rt::now();
  const auto age = now > inserted_at ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - inserted_at).count()
                                     : std::int64_t{0};
  // Compared in 128 bits because a long lifetime in nanoseconds overflows 64: 2^35 seconds is
  // about 3.4e19, above the limit of about 1.8e19. With a lifetime of 0 an entry is fresh just at
  // age zero.
  return static_cast<unsigned __int128>(age) <= static_cast<unsigned __int128>(ttl_seconds) * 1'000'000'000u;
}

}  // namespace

std::string_view cache_strategy_name(CacheStrategy strategy) {
  switch (strategy) {
    case CacheStrategy::None:
      return "None";
    case CacheStrategy::ContentHash:
      return "ContentHash";
    case CacheStrategy::AnthropicEphemeral:
      return "AnthropicEphemeral";
    case CacheStrategy::Auto:
      return "Auto";
  }
  return "None";
}

std::optional<std::string> cache_key(const llm::CompletionRequest& request, std::string_view model_id) {
  KeyWriter w;
  // A request naming the wrapped model itself asks the same as one naming no model.
  w.bytes(1, request.model ? std::string_view(*request.model) : model_id);
  if (!w.json(2, request.messages)) return std::nullopt;
  if (!w.json(3, request.tools)) return std::nullopt;
  w.optional_number(4, request.temperature);
  w.optional_number(5, request.max_tokens);
  w.optional_number(6, request.top_p);
  if (!w.optional_json(7, request.response_format)) return std::nullopt;
  // The list is a nested key: its count, then each name with its length. So ["a","b"] differs from
  // ["ab"], and an empty list from an absent one.
  if (request.modalities) {
    KeyWriter list;
    list.u64(request.modalities->size());
    for (const std::string& m : *request.modalities) list.bytes(0, m);
    w.bytes(8, list.take());
  } else {
    w.absent(8);
  }
  if (!w.optional_json(9, request.image_config)) return std::nullopt;
  if (!w.optional_json(10, request.audio_config)) return std::nullopt;
  return w.take();
}

std::size_t CachedCompletionModel::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::optional<llm::CompletionResponse> CachedCompletionModel::lookup(std::uint64_t digest, const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(digest);
  // A different key under the same digest is a miss. An expired entry stays in place, since a
  // shared lock does not permit erasing.
  if (it == entries_.end() || it->second.key != key || !fresh(it->second.inserted_at, config_.ttl_seconds))
    return std::nullopt;
  return it->second.response;
}

void CachedCompletionModel::insert(std::uint64_t digest, std::string key, llm::CompletionResponse response) {
  std::unique_lock lock(mu_);
  // Replacing the entry of a known digest does not grow the map, so nothing is evicted then. With
  // a limit of 0 the empty test lets the first entry in, and each new digest evicts the one
  // before.
  if (!entries_.empty() && entries_.size() >= config_.max_entries && !entries_.contains(digest)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.inserted_at < oldest->second.inserted_at) oldest = it;
    entries_.erase(oldest);
  }
  // The age counts from here, after the model has answered, so a slow call does not shorten the
  // entry's life.
  entries_.insert_or_assign(digest, Entry{std::move(key), std::move(response), rt::now()});
}

rt::awaitable<llm::Result<llm::CompletionResponse>> CachedCompletionModel::do_complete(
    llm::CompletionRequest request) {
  if (config_.strategy == CacheStrategy::None) co_return co_await inner_->complete(std::move(request));
  std::optional<std::string> key = cache_key(request, inner_->model_id());
  if (!key) co_return co_await inner_->complete(std::move(request));
  const std::uint64_t digest = fnv1a(*key);

  if (auto hit = lookup(digest, *key)) {
    VX_EVENT(Debug, kCacheTarget, "cache hit", {{"key", std::to_string(digest)}});
    // The hit is a copy, so the mark is not stored in the entry. Null metadata becomes an object
    // to hold it; metadata of another kind is returned unmarked.
    if (hit->metadata.is_null()) hit->metadata = json::Value::object();
    if (hit->metadata.is_object()) hit->metadata[std::string(kCacheHitKey)] = true;
    co_return std::move(*hit);
  }

  llm::Result<llm::CompletionResponse> outcome = co_await inner_->complete(std::move(request));
  if (outcome) insert(digest, std::move(*key), *outcome);
  co_return outcome;
}

}  // namespace vornex::middleware
