// The memory store.
#include "memory/memory.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "memory/text_simhash.h"
#include "runtime/in_span.h"
#include "runtime/log.h"
#include "serde/uuid.h"

namespace vornex::memory {

namespace {

// Stores texts with similarity codes and searches them by those codes. Adding embeds the texts,
// derives an ELID, a SimHash and its bands from each vector, and puts the entries in the backend
// one by one. A search encodes its query with the same settings, asks the backend for entries
// sharing a band, and has it scan everything if none does. The local search needs no embedder and
// compares text hashes alone. Add and both searches open a log span first and run their body
// coroutine inside it.
constexpr std::string_view kTarget = "vornex_memory::memory";

void debug_event(std::string_view message, std::string_view field, std::size_t value) {
  VX_EVENT(Debug, kTarget, message, {{field, std::to_string(value)}});
}

// The lambda refers to the caller's field list, so it is good only during this call.
log::Span op_span(std::string_view name, const std::vector<log::SpanField>& fields) {
  return log::open_span(log::Level::Info, kTarget, name, [&] { return fields; });
}

// Counts the two 64-bit halves separately and adds them.
int popcount128(unsigned __int128 v) {
  return std::popcount(static_cast<std::uint64_t>(v)) +
         std::popcount(static_cast<std::uint64_t>(v >> 64));
}

// Integers compare by sign class and value, whichever way the value was built.
bool plain_equal(const json::Value& a, const json::Value& b) {
  // An integer never equals a float here, so 1 and 1.0 differ. Signed and unsigned integers both
  // count as integers, so 5 stored either way is equal.
  const bool ai = a.is_number_integer(), bi = b.is_number_integer();
  if (ai || bi) {
    if (!(ai && bi)) return false;
    const bool aneg = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
    const bool bneg = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
    // Without this test, -1 read as unsigned would equal 18446744073709551615.
    if (aneg != bneg) return false;
    if (aneg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!plain_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of one object in the other proves that the key sets are
    // the same.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !plain_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

// Fills 32 digits from the right and keeps leading zeros, so 255 becomes thirty zeros and "ff".
std::string hex128(unsigned __int128 v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 31; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[static_cast<unsigned>(v & 0xf)];
    v >>= 4;
  }
  return out;
}

// Reads hex digits of either case after one optional plus sign: "+00fF" gives 255. Empty text, a
// lone plus sign or any other character gives no value.
std::optional<unsigned __int128> parse_hex128(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  bool significant = false;
  int digits = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d != 0) significant = true;
    // Leading zeros don't count towards the 32 digits, so long padding is accepted while the shift
    // below can never push out a set bit.
    if (significant && ++digits > 32) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

unsigned __int128 embedding_simhash(std::span<const float> vector, std::uint64_t seed) {
  return hyperplane_simhash(vector, seed);
}

// The hex text and the bands come from one SimHash value, so band lookup and scoring describe the
// same code. Entries and queries must use the same config, seed and band count, or their codes
// can't be compared.
ElidResult<EmbeddingCodes> encode_embedding_codes(const Mini128& config, std::uint64_t simhash_seed,
                                                  std::uint8_t band_count,
                                                  std::span<const float> vector) {
  auto elid = elid_encode(vector, config);
  if (!elid) return std::unexpected(elid.error());
  const unsigned __int128 s = embedding_simhash(vector, simhash_seed);
  const auto bytes = to_be_bytes(s);
  return EmbeddingCodes{std::move(*elid), hex128(s), simhash_bands(bytes, band_count)};
}

// Gives 1.0 for no differing bits and 0.75 for 32 of them. Characters outside 0-9 and a-v,
// capitals included, are refused before the distance is taken.
Result<double> elid_similarity(std::string_view a, std::string_view b) {
  for (std::string_view t : {a, b})
    for (char c : t)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')))
        return std::unexpected(MemoryStoreError::elid(ElidError::invalid_encoding()));
  auto d = elid_hamming_distance(a, b);
  if (!d) return std::unexpected(MemoryStoreError::elid(d.error()));
  return 1.0 - static_cast<double>(*d) / 128.0;
}

// Objects match as a subset, at each level of nested objects: the filter {"a":{"b":1}} accepts
// {"a":{"b":1,"c":2},"d":3}. Anything else, arrays and the objects inside them included, must be
// equal in full. An empty filter object accepts any metadata that is an object.
bool metadata_matches(const json::Value& metadata, const json::Value& filter) {
  if (metadata.is_object() && filter.is_object()) {
    for (auto it = filter.begin(); it != filter.end(); ++it) {
      auto m = metadata.find(it.key());
      if (m == metadata.end() || !metadata_matches(*m, it.value())) return false;
    }
    return true;
  }
  return plain_equal(metadata, filter);
}

std::shared_ptr<Memory> Memory::create(llm::EmbeddingModelPtr embedder, MemoryBackendPtr backend) {
  return std::make_shared<Memory>(std::move(embedder), std::move(backend));
}

// With no embedder, add stores text hashes without embedding codes, and search answers with an
// error unless its limit is zero.
std::shared_ptr<Memory> Memory::local(MemoryBackendPtr backend) {
  return std::make_shared<Memory>(nullptr, std::move(backend));
}

rt::awaitable<Result<std::vector<std::string>>> Memory::add(std::vector<MemoryEntry> entries) {
  // The count is read before the entries are moved into the body.
  auto span = op_span("add", {{"count", std::to_string(entries.size())}});
  return rt::in_span(std::move(span), add_body(std::move(entries)));
}

// Works in two phases, first all codes and then the writes. A put that fails ends the call with
// its error, while the entries put before it stay stored.
rt::awaitable<Result<std::vector<std::string>>> Memory::add_body(std::vector<MemoryEntry> entries) {
  std::vector<std::uint64_t> hashes;
  hashes.reserve(entries.size());
  // Hashed up front because the write loop moves the texts away.
  for (const auto& e : entries) hashes.push_back(text_simhash(e.text));

  // Every entry's codes are computed before the first write, so an encoding error stores nothing.
  std::vector<std::optional<EmbeddingCodes>> codes(entries.size());
  if (embedder_) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const auto& e : entries) texts.push_back(e.text);
    auto response = co_await embedder_->embed(texts);
    if (!response)
      co_return std::unexpected(MemoryStoreError::embedding(response.error().message()));
    // Vector j belongs to text j, so too few vectors would leave a text without one; extra vectors
    // are ignored.
    if (response->embeddings.size() < entries.size())
      co_return std::unexpected(MemoryStoreError::embedding(
          fmt::format("embedding model returned {} vectors for {} texts",
                      response->embeddings.size(), entries.size())));
    for (std::size_t j = 0; j < entries.size(); ++j) {
      auto c = encode_embedding_codes(config_, kSimhashSeed, kBandCount, response->embeddings[j]);
      if (!c) co_return std::unexpected(MemoryStoreError::elid(std::move(c.error())));
      codes[j] = std::move(*c);
    }
  }

  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (std::size_t j = 0; j < entries.size(); ++j) {
    StoredEntry stored;
    // An empty id gets a random UUID. A given id is kept, and in the map-based backends it
    // replaces the entry already stored under it.
    stored.id = entries[j].id.empty() ? serde::Uuid::random().to_string() : entries[j].id;
    stored.text = std::move(entries[j].text);
    if (codes[j]) {
      stored.elid = std::move(codes[j]->elid);
      stored.simhash_hex = std::move(codes[j]->simhash_hex);
      stored.bands = std::move(codes[j]->bands);
    }
    stored.text_simhash = hashes[j];
    stored.metadata = std::move(entries[j].metadata);
    // Copied because the entry is moved into the put before its id is returned.
    std::string id = stored.id;
    auto put = co_await backend_->put(std::move(stored));
    if (!put) co_return std::unexpected(std::move(put.error()));
    ids.push_back(std::move(id));
  }
  debug_event("added entries to memory", "count", ids.size());
  co_return ids;
}

rt::awaitable<Result<std::vector<MemoryResult>>> Memory::search(std::string query,
                                                                std::uint64_t limit,
                                                                std::optional<json::Value> filter) {
  auto span = op_span("search", {{"query", query}, {"limit", std::to_string(limit)}});
  return rt::in_span(std::move(span), search_body(std::move(query), limit, std::move(filter)));
}

rt::awaitable<Result<std::vector<MemoryResult>>> Memory::search_body(
    std::string query, std::uint64_t limit, std::optional<json::Value> filter) {
  // Comes before the embedder check, so a zero limit gives an empty result even without an
  // embedder.
  if (limit == 0) co_return std::vector<MemoryResult>{};
  if (!embedder_) co_return std::unexpected(MemoryStoreError::no_embedder());
  std::vector<std::string> texts{query};
  auto response = co_await embedder_->embed(texts);
  if (!response) co_return std::unexpected(MemoryStoreError::embedding(response.error().message()));
  if (response->embeddings.empty())
    co_return std::unexpected(MemoryStoreError::embedding("embedding model returned no vectors"));
  auto codes =
      encode_embedding_codes(config_, kSimhashSeed, kBandCount, response->embeddings.front());
  if (!codes) co_return std::unexpected(MemoryStoreError::elid(std::move(codes.error())));
  // The fallback to 0 is not reached, since hex128 writes 32 valid digits.
  const unsigned __int128 q = parse_hex128(codes->simhash_hex).value_or(0);

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Asks for three times the limit, as candidates come in band order and the filter may drop some:
  // a limit of 10 fetches up to 30. A product that would overflow becomes the maximum instead.
  const std::uint64_t wanted = limit > max / 3 ? max : limit * 3;
  // Score of a candidate: by ELID, else by the embedding SimHash, else by the text SimHash.
  const std::string query_elid = codes->elid;
  // Computed when the first entry without embedding codes turns up, then reused for the rest.
  std::optional<std::uint64_t> query_text_hash;
  auto score_of = [&](const StoredEntry& e) -> double {
    auto simhash_score = [&]() -> double {
      // A missing, empty or unreadable SimHash scores 0.0, which ranks the entry low but does not
      // fail the search.
      if (!e.simhash_hex || e.simhash_hex->empty()) return 0.0;
      auto h = parse_hex128(*e.simhash_hex);
      return h ? 1.0 - static_cast<double>(popcount128(*h ^ q)) / 128.0 : 0.0;
    };
    if (e.elid && !query_elid.empty()) {
      auto s = elid_similarity(*e.elid, query_elid);
      // An ELID that can't be compared falls back to the entry's SimHash.
      return s ? *s : simhash_score();
    }
    if (e.simhash_hex) return simhash_score();
    if (!query_text_hash) query_text_hash = text_simhash(query);
    return text_simhash_similarity(*query_text_hash, e.text_simhash);
  };
  auto keep = [&](const StoredEntry& e) {
    return !filter || metadata_matches(e.metadata, *filter);
  };

  auto candidates = co_await backend_->search_by_bands(codes->bands, wanted);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  std::vector<MemoryResult> results;
  // Looks at the candidates before the filter, so the full scan runs only when no band matched at
  // all.
  if (!candidates->empty()) {
    for (auto& e : *candidates) {
      if (!keep(e)) continue;
      // Scored before the next statement moves the entry's fields out.
      const double score = score_of(e);
      results.push_back(
          MemoryResult{std::move(e.id), std::move(e.text), score, std::move(e.metadata)});
    }
  } else {
    // No band matched: rank every entry where the backend keeps it (the same order and ties as
    // scoring its `list`).
    ScanQuery scan{query_elid.empty() ? std::nullopt : mini128_payload(query_elid), score_of, keep};
    // The scoring and filter lambdas refer to locals of this coroutine, which stay alive because
    // it waits for the scan to end. The plain limit is enough here, since the scan filters before
    // it picks the best.
    auto scanning = backend_->scan_best(std::move(scan), limit);
    auto best = co_await std::move(scanning);
    if (!best) co_return std::unexpected(std::move(best.error()));
    for (auto& [e, score] : *best)
      results.push_back(
          MemoryResult{std::move(e.id), std::move(e.text), score, std::move(e.metadata)});
  }
  // Equal scores keep the order in which the backend returned them.
  std::stable_sort(results.begin(), results.end(),
                   [](const MemoryResult& a, const MemoryResult& b) { return a.score > b.score; });
  if (results.size() > limit) results.resize(static_cast<std::size_t>(limit));
  debug_event("search complete", "results", results.size());
  co_return results;
}

rt::awaitable<Result<std::vector<MemoryResult>>> Memory::search_local(
    std::string query, std::uint64_t limit, std::optional<json::Value> filter) {
  auto span = op_span("search_local", {{"query", query}, {"limit", std::to_string(limit)}});
  return rt::in_span(std::move(span),
                     search_local_body(std::move(query), limit, std::move(filter)));
}

// Scores a copy of the whole list by text hash, so the work grows with the store and not with the
// limit.
rt::awaitable<Result<std::vector<MemoryResult>>> Memory::search_local_body(
    std::string query, std::uint64_t limit, std::optional<json::Value> filter) {
  if (limit == 0) co_return std::vector<MemoryResult>{};
  const std::uint64_t t = text_simhash(query);
  auto entries = co_await backend_->list();
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::vector<MemoryResult> results;
  for (auto& e : *entries) {
    // Filtering before the cut to the limit means that dropped entries take no place in the
    // result.
    if (filter && !metadata_matches(e.metadata, *filter)) continue;
    const double score = text_simhash_similarity(t, e.text_simhash);
    results.push_back(
        MemoryResult{std::move(e.id), std::move(e.text), score, std::move(e.metadata)});
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const MemoryResult& a, const MemoryResult& b) { return a.score > b.score; });
  if (results.size() > limit) results.resize(static_cast<std::size_t>(limit));
  debug_event("local search complete", "results", results.size());
  co_return results;
}

// This and the two methods below open no span and hand back the backend's own awaitable, errors
// included.
rt::awaitable<Result<std::optional<StoredEntry>>> Memory::get(std::string id) {
  return backend_->get(std::move(id));
}
rt::awaitable<Result<bool>> Memory::remove(std::string id) {
  return backend_->remove(std::move(id));
}
rt::awaitable<Result<std::uint64_t>> Memory::len() {
  return backend_->len();
}

}  // namespace vornex::memory
