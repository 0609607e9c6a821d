// The tensor-runtime sentence-embedding model: a BERT encoder from the model hub (config.json,
// tokenizer.json, model.safetensors), loaded at construction, unloadable and loaded again on
// demand; texts embedded by masked mean pooling and unit-length normalisation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/model.h"
#include "local/tensor/bert.h"
#include "runtime/rwlock.h"
#include "runtime/waiter.h"
#include "tokenizer/tokenizer.h"

namespace vornex::local {

inline constexpr const char* kDefaultCandleEmbedModel = "sentence-transformers/all-MiniLM-L6-v2";

struct CandleEmbedOptions {
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  std::optional<std::string> revision;
  std::optional<std::string> cache_dir;  // root of the store the files are kept in
};

struct CandleEmbedError {
  enum class Kind : std::uint8_t {
    InvalidOptions,
    ModelLoadFailed,
    OperationFailed,
    EngineNotAvailable,
    TaskPanicked
  };
  Kind kind;
  std::string detail;
  /// "candle embed invalid options: ...", "candle embed model load failed: ...", and so on.
  std::string display() const;
};

/// A loaded model: the encoder, the tokenizer as its file describes it, the vector width.
struct CandleEmbedEngine {
  BertEncoder model;
  tokenizer::Tokenizer tokenizer;
  std::size_t dimensions;
};

/// The engine behind its blocking lock; an inference that ends abnormally poisons it.
struct EngineCell {
  explicit EngineCell(CandleEmbedEngine e) : engine(std::move(e)) {}
  std::mutex mu;
  bool poisoned = false;
  CandleEmbedEngine engine;
};

/// Fetches the three files (through the hub, into the store at `cache_dir` or the model cache's
/// root) and builds the engine.
rt::awaitable<std::expected<CandleEmbedEngine, CandleEmbedError>> load_candle_embed_model(
    CandleEmbedOptions options);

/// One forward pass over all `texts` (not empty), masked mean pooling, normalisation.
std::expected<std::vector<std::vector<float>>, CandleEmbedError> embed_with_candle(
    const CandleEmbedEngine& engine, const std::vector<std::string>& texts);

class CandleEmbedModel : public std::enable_shared_from_this<CandleEmbedModel> {
 public:
  /// Checks the options (device, model_id, revision: present but empty is refused), then loads.
  static rt::awaitable<std::expected<std::shared_ptr<CandleEmbedModel>, CandleEmbedError>> create(
      CandleEmbedOptions options);

  rt::awaitable<std::expected<void, CandleEmbedError>> load();
  rt::awaitable<void> unload();
  rt::awaitable<bool> is_loaded();
  /// The vectors of `texts`; an empty list answers at once, without loading.
  rt::awaitable<std::expected<std::vector<std::vector<float>>, CandleEmbedError>> embed(
      std::vector<std::string> texts);
  /// The embedding-model adapter: errors become provider errors of "candle-embed".
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> embed_response(std::vector<std::string> texts);

  const std::string& model_id() const { return model_id_; }
  std::size_t dimensions() const { return dimensions_; }

 private:
  using Slot = std::shared_ptr<EngineCell>;
  rt::awaitable<std::expected<Slot, CandleEmbedError>> ensure_engine();

  std::string model_id_;
  CandleEmbedOptions options_;
  std::shared_ptr<rt::RwLock<Slot>> engine_ = std::make_shared<rt::RwLock<Slot>>();
  std::size_t dimensions_ = 0;
};

/// The device a `device` option names; only the CPU exists in this build.
std::expected<void, CandleEmbedError> parse_candle_embed_device(
    const std::optional<std::string>& device);

}  // namespace vornex::local
