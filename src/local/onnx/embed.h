// ONNX sentence-embedding models: the catalogue, the loader (files through the model cache),
// and inference (batches tokenised, run under the model's graph lock, pooled, normalised).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/model.h"
#include "local/onnx/graph.h"
#include "runtime/waiter.h"
#include "tokenizer/tokenizer.h"

namespace vornex::local {

/// One catalogue entry. Every model also needs "tokenizer.json" at its repository's root.
struct TractModelInfo {
  std::string_view name;
  std::string_view repo_id;
  std::string_view model_file;
  std::span<const std::string_view> extra_files;
  std::size_t dimensions;
  bool first_token_pooling;  // true: a per-token output is pooled by token 0; false: mask mean
};

/// The 44 catalogued models, in order; the default is "BGESmallENV15".
std::span<const TractModelInfo> tract_embed_models();
/// The first entry whose name equals `name` with ASCII letters folded to one case, or null.
const TractModelInfo* find_tract_embed_model(std::string_view name);

struct TractOptions {
  std::optional<std::size_t> max_batch_size;
  std::optional<std::string> model_name;
  std::optional<std::string> cache_dir;
  std::optional<bool>
      show_download_progress;  // true: downloads show their progress on standard error
};

struct TractEmbedError {
  enum class Kind : std::uint8_t {
    UnknownModel,
    InitFailed,
    EmbedFailed,
    MutexPoisoned,
    TaskPanicked
  };
  Kind kind;
  std::string detail;
  /// "unknown tract embed model: ", "tract model init failed: ", "tract embed failed: ",
  /// "mutex poisoned: " or "blocking task panicked: ", then the detail.
  std::string display() const;
};

struct TractResponse {
  std::vector<std::vector<float>> embeddings;
  std::string model;
};

/// The prepared graph behind its lock. A fault inside a run poisons the lock for good.
struct GraphLock {
  explicit GraphLock(onnx::Graph g) : graph(std::move(g)) {}
  std::mutex mu;
  bool poisoned = false;
  onnx::Graph graph;
};

/// The inference: texts in batches of `max_batch_size` (absent: all; 0 counts as 1), each padded
/// to its longest encoding up to `max_length`, run under the graph lock, pooled and normalised.
std::expected<std::vector<std::vector<float>>, TractEmbedError> embed_with_tract(
    GraphLock& graph, const tokenizer::Tokenizer& tokenizer, std::span<const std::string> texts,
    std::size_t dimensions, bool first_token_pooling, std::size_t max_length,
    std::optional<std::size_t> max_batch_size, std::size_t input_count);

/// A loaded ONNX embedding model; complete when loaded, never changed afterwards.
class TractEmbedModel : public llm::EmbeddingModel {
 public:
  std::optional<std::size_t> max_batch_size;
  std::string repo_id;
  std::shared_ptr<GraphLock> graph;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
  std::size_t dims = 0;
  std::size_t max_length = 512;
  std::size_t input_count = 0;
  bool first_token_pooling = false;

  /// Embeds `texts` on the blocking pool (an empty list answers at once).
  rt::awaitable<std::expected<TractResponse, TractEmbedError>> embed_texts(
      std::vector<std::string> texts) const;

  // The embedding-model interface: errors become provider errors of provider "embed".
  std::string model_id() const override { return repo_id; }
  std::size_t dimensions() const override { return dims; }
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> do_embed(
      const std::vector<std::string>& texts) override;
};

/// Picks the catalogue entry, fetches its files through the model cache (offline when all are
/// cached), reads the tokenizer and prepares the graph. Blocks the calling thread throughout.
std::expected<std::shared_ptr<TractEmbedModel>, TractEmbedError> load_tract_embed_model(
    const TractOptions& options);

}  // namespace vornex::local
