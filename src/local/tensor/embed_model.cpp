// The tensor-runtime embedding model: options, loading, the engine slot, inference.
#include "local/tensor/embed_model.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "local/tensor/hub_files.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace vornex::local {
namespace {

// Embeds texts on the CPU: it fetches three model files, builds a tokenizer and an encoder from
// them, and turns each text into one averaged vector scaled to unit length. CandleEmbedModel keeps
// the engine in a slot behind an asynchronous read-write lock; create fills it, unload empties it
// and embed refills it when needed. A running inference holds its own share of the engine cell, so
// it outlives an unload, and the cell's mutex admits one inference at a time. Building and
// inference run on the blocking pool.
constexpr const char* kLogTarget = "vornex_embed_candle::provider::engine";

using Err = std::unexpected<CandleEmbedError>;
// std::unexpected converts to an expected of any value type, so these three helpers serve
// functions with different results.
Err invalid(std::string d) {
  return Err(CandleEmbedError{CandleEmbedError::Kind::InvalidOptions, std::move(d)});
}
Err load_failed(std::string d) {
  return Err(CandleEmbedError{CandleEmbedError::Kind::ModelLoadFailed, std::move(d)});
}
Err op_failed(std::string d) {
  return Err(CandleEmbedError{CandleEmbedError::Kind::OperationFailed, std::move(d)});
}

void info(std::string_view message, const std::vector<log::Field>& fields) {
  log::event(log::Level::Info, kLogTarget, message, fields);
}

// Refuses only options that are set but empty; absent ones pass and get their defaults during
// loading.
std::expected<void, CandleEmbedError> validate(const CandleEmbedOptions& o) {
  if (o.device && o.device->empty()) return invalid("device must not be empty when specified");
  if (o.model_id && o.model_id->empty())
    return invalid("model_id must not be empty when specified");
  if (o.revision && o.revision->empty())
    return invalid("revision must not be empty when specified");
  return {};
}

}  // namespace

std::string CandleEmbedError::display() const {
  switch (kind) {
    case Kind::InvalidOptions:
      return "candle embed invalid options: " + detail;
    case Kind::ModelLoadFailed:
      return "candle embed model load failed: " + detail;
    case Kind::OperationFailed:
      return "candle embed operation failed: " + detail;
    case Kind::EngineNotAvailable:
      return "candle embed engine not available: compile with the `engine` feature";
    // Leaves the switch for the final return, so the function ends in a return on every path.
    case Kind::TaskPanicked:
      break;
  }
  return "candle embed blocking task panicked: " + detail;
}

// Succeeds only for "cpu" or no device. "cuda" and "cuda:1" both get the CUDA message, while "CPU"
// ends as unrecognised, since the comparison is case-sensitive.
std::expected<void, CandleEmbedError> parse_candle_embed_device(
    const std::optional<std::string>& device) {
  const std::string d = device.value_or("cpu");
  if (d == "cpu") return {};
  if (d.size() > 3 && d.starts_with("cuda"))
    return invalid("CUDA requested but the `cuda` feature is not enabled");
  if (d == "metal") return invalid("Metal requested but the `metal` feature is not enabled");
  return invalid("unrecognised device specifier: " + d);
}

rt::awaitable<std::expected<CandleEmbedEngine, CandleEmbedError>> load_candle_embed_model(
    CandleEmbedOptions options) {
  const std::string repo = options.model_id.value_or(kDefaultCandleEmbedModel);
  const std::string revision = options.revision.value_or("main");
  info("loading candle embedding model", {{"model", repo}, {"revision", revision}});
  // Checked before any download, so a bad device costs no network traffic.
  if (auto device = parse_candle_embed_device(options.device); !device)
    co_return Err(std::move(device.error()));
  auto root = hub_store_root(options.cache_dir);
  if (!root) co_return load_failed("failed to create HF API client: " + root.error().display());

  std::filesystem::path paths[3];
  // The order is a contract with the task below, which takes paths[0] as the configuration,
  // paths[1] as the tokenizer and paths[2] as the weights.
  const char* files[3] = {"config.json", "tokenizer.json", "model.safetensors"};
  for (int k = 0; k < 3; ++k) {
    auto op = fetch_hub_file(*root, repo, revision, files[k]);
    auto fetched = co_await std::move(op);
    if (!fetched)
      co_return load_failed(std::string("failed to download ") + files[k] + ": " +
                            fetched.error().display());
    paths[k] = std::move(*fetched);
  }
  // Reading, parsing and building run on the blocking pool: they touch files and take a while.
  auto build = rt::spawn_blocking([paths = std::vector<std::filesystem::path>(paths, paths + 3)]()
                                      -> std::expected<CandleEmbedEngine, CandleEmbedError> {
    auto text = base::read_regular_file(paths[0]);
    if (!text) return load_failed("failed to read config.json: " + text.error().text());
    auto config = parse_bert_config(*text);
    if (!config) return load_failed("failed to parse config.json: " + config.error());
    auto tok = tokenizer::Tokenizer::from_file(paths[1]);
    if (!tok) return load_failed("failed to load tokenizer: " + tok.error());
    auto weights = Safetensors::open(paths[2]);
    if (!weights) return load_failed("failed to load model weights: " + weights.error());
    auto encoder = BertEncoder::build(std::move(*weights), *config);
    if (!encoder) return load_failed("failed to build BERT model: " + encoder.error());
    return CandleEmbedEngine{std::move(*encoder), std::move(*tok),
                             static_cast<std::size_t>(config->hidden_size)};
  });
  auto joined = co_await build.join();
  // Two results are nested here: the outer one tells whether the task ran to its end, the inner
  // one whether the build succeeded.
  if (!joined) co_return load_failed("blocking task failed: " + joined.error().message());
  if (!*joined) co_return Err(std::move(joined->error()));
  info("candle embedding model loaded",
       {{"model", repo}, {"dims", std::to_string((*joined)->dimensions)}});
  co_return std::move(**joined);
}

// Pads all texts into one b by l batch, runs a single forward pass, then averages each row over
// its unmasked positions. The vectors come back in the order of the encodings.
std::expected<std::vector<std::vector<float>>, CandleEmbedError> embed_with_candle(
    const CandleEmbedEngine& engine, const std::vector<std::string>& texts) {
  auto encoded = engine.tokenizer.encode_batch(texts, true);
  if (!encoded) return op_failed("tokenization failed: " + encoded.error());
  const std::size_t b = encoded->size();
  std::size_t l = 0;
  for (const auto& e : *encoded) l = std::max(l, e.size());
  // Rows are padded with id 0, type 0 and mask 0 to the longest encoding; positions the
  // tokenizer itself padded count as tokens.
  std::vector<std::uint32_t> ids, types;
  std::vector<float> mask;
  ids.reserve(b * l);
  types.reserve(b * l);
  mask.reserve(b * l);
  // Encodings of 3 and 5 tokens give l = 5; the first row's mask is 1 1 1 0 0. Every row must end
  // up exactly l long, because row r is later found at r * l.
  for (const auto& e : *encoded) {
    ids.insert(ids.end(), e.ids.begin(), e.ids.end());
    types.insert(types.end(), e.type_ids.begin(), e.type_ids.end());
    mask.insert(mask.end(), e.size(), 1.0f);
    ids.insert(ids.end(), l - e.size(), 0);
    types.insert(types.end(), l - e.size(), 0);
    mask.insert(mask.end(), l - e.size(), 0.0f);
  }
  auto hidden = engine.model.forward(ids, types, mask, b, l);
  if (!hidden) return op_failed("model forward pass failed: " + hidden.error());
  const std::size_t h = engine.model.hidden_size();
  std::vector<std::vector<float>> out;
  out.reserve(b);
  for (std::size_t r = 0; r < b; ++r) {
    // Summed in double, so that adding many tokens loses less to rounding.
    std::vector<double> sum(h, 0.0);
    float count = 0;
    for (std::size_t t = 0; t < l; ++t) {
      const float m = mask[r * l + t];
      count += m;
      if (m == 0.0f) continue;
      // Position t of text r starts (r * l + t) * h floats in: with l = 5 and h = 384, text 1,
      // position 2 starts at 2688.
      const float* row = hidden->data() + (r * l + t) * h;
      for (std::size_t k = 0; k < h; ++k) sum[k] += row[k] * m;
    }
    // A text without tokens has a count of 0; the floor avoids dividing zero by zero and its
    // vector stays all zeros.
    const float c = std::fmax(count, 1e-9f);
    std::vector<float> v(h);
    float sq = 0;
    for (std::size_t k = 0; k < h; ++k) {
      v[k] = static_cast<float>(sum[k]) / c;
      sq += v[k] * v[k];
    }
    // {3, 4} has length 5 and becomes {0.6, 0.8}; the floor keeps an all-zero vector at zero
    // instead of NaN.
    const float norm = std::fmax(std::sqrt(sq), 1e-12f);
    for (float& x : v) x /= norm;
    out.push_back(std::move(v));
  }
  return out;
}

rt::awaitable<std::expected<std::shared_ptr<CandleEmbedModel>, CandleEmbedError>>
CandleEmbedModel::create(CandleEmbedOptions options) {
  if (auto valid = validate(options); !valid) co_return Err(std::move(valid.error()));
  // The load gets a copy of the options, because the model keeps the originals for loading again
  // after an unload.
  auto op = load_candle_embed_model(options);
  auto engine = co_await std::move(op);
  if (!engine) co_return Err(std::move(engine.error()));
  auto model = std::make_shared<CandleEmbedModel>();
  model->model_id_ = options.model_id.value_or(kDefaultCandleEmbedModel);
  // Kept outside the engine slot, so it is still known after an unload.
  model->dimensions_ = engine->dimensions;
  model->options_ = std::move(options);
  auto guard = co_await model->engine_->write();
  *guard = std::make_shared<EngineCell>(std::move(*engine));
  co_return model;
}

rt::awaitable<std::expected<CandleEmbedModel::Slot, CandleEmbedError>>
CandleEmbedModel::ensure_engine() {
  {
    // This block ends before the write lock is requested; a read guard still held would make the
    // writer wait for its own caller.
    auto read = co_await engine_->read();
    if (*read) co_return *read;
  }
  // Loaded once however many callers arrive: the write lock is held across the whole load.
  auto write = co_await engine_->write();
  // Another caller may have filled the slot between the two locks, so it is looked at again.
  if (*write) co_return *write;
  auto op = load_candle_embed_model(options_);
  auto engine = co_await std::move(op);
  // A failed load leaves the slot empty, and the next caller tries again.
  if (!engine) co_return Err(std::move(engine.error()));
  *write = std::make_shared<EngineCell>(std::move(*engine));
  co_return *write;
}

rt::awaitable<std::expected<void, CandleEmbedError>> CandleEmbedModel::load() {
  auto op = ensure_engine();
  auto slot = co_await std::move(op);
  if (!slot) co_return Err(std::move(slot.error()));
  co_return std::expected<void, CandleEmbedError>{};
}

// Waits for a load in progress, then drops the slot's share; the engine is destroyed once the last
// running inference lets go of its own.
rt::awaitable<void> CandleEmbedModel::unload() {
  auto write = co_await engine_->write();
  write->reset();
}

// Also waits while a load holds the write lock, and the answer may be out of date by the time the
// caller reads it.
rt::awaitable<bool> CandleEmbedModel::is_loaded() {
  auto read = co_await engine_->read();
  co_return static_cast<bool>(*read);
}

rt::awaitable<std::expected<std::vector<std::vector<float>>, CandleEmbedError>>
CandleEmbedModel::embed(std::vector<std::string> texts) {
  // Answered without loading the engine.
  if (texts.empty()) co_return std::vector<std::vector<float>>{};
  auto op = ensure_engine();
  auto slot = co_await std::move(op);
  if (!slot) co_return Err(std::move(slot.error()));
  auto task =
      rt::spawn_blocking([cell = std::move(*slot), texts = std::move(texts)]()
                             -> std::expected<std::vector<std::vector<float>>, CandleEmbedError> {
        // Taken inside the task, so waiting for another inference blocks a pool thread and not the
        // coroutine.
        std::lock_guard lock(cell->mu);
        // Once an inference has thrown, later calls on this cell fail here; unload drops the cell,
        // and the next embed loads a new one.
        if (cell->poisoned)
          return op_failed("mutex poisoned: poisoned lock: another task failed inside");
        try {
          return embed_with_candle(cell->engine, texts);
        } catch (...) {
          // Set while the lock is still held, so the next holder sees it; the exception then goes
          // on to end the task.
          cell->poisoned = true;
          throw;
        }
      });
  auto joined = co_await task.join();
  if (!joined)
    co_return Err(CandleEmbedError{CandleEmbedError::Kind::TaskPanicked, joined.error().message()});
  co_return std::move(*joined);
}

// The error's kind survives only in its display text, since the provider error carries a string.
rt::awaitable<llm::Result<llm::EmbeddingResponse>> CandleEmbedModel::embed_response(
    std::vector<std::string> texts) {
  auto op = embed(std::move(texts));
  auto r = co_await std::move(op);
  if (!r)
    co_return std::unexpected(llm::VornexError::provider("candle-embed", r.error().display()));
  llm::EmbeddingResponse response;
  response.embeddings = std::move(*r);
  response.model = model_id_;
  co_return response;
}

}  // namespace vornex::local
