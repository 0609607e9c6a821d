// The llama.cpp provider: GGUF models run in process through llama.cpp's C API. One provider holds
// one model, loaded on the first use (a local file, or a hub file fetched into the model cache)
// and kept until `unload`; each generation runs on the blocking pool in a fresh context.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/model.h"
#include "local/manager/local_model.h"
#include "runtime/rwlock.h"
#include "runtime/waiter.h"

namespace vornex::local {

/// The provider's settings; every field is optional.
struct LlamaCppOptions {
  std::optional<std::string> model_path;  // a GGUF file, or a hub reference "org/repo/file.gguf"
  std::optional<std::string> device;  // refused when empty; llama.cpp uses what it was built for
  std::optional<std::string> quantization;      // not used: a GGUF file carries its own
  std::optional<std::uint64_t> context_length;  // tokens; the model's training length when absent
  std::optional<std::uint32_t> n_gpu_layers;
  std::optional<std::filesystem::path> cache_dir;  // model cache root for hub downloads
};

struct LlamaCppError {
  enum class Kind : std::uint8_t {
    InvalidOptions,
    ModelLoadFailed,
    InferenceFailed,
    EngineNotAvailable
  };
  Kind kind = Kind::InferenceFailed;
  std::string detail;

  static LlamaCppError invalid_options(std::string d) {
    return {Kind::InvalidOptions, std::move(d)};
  }
  static LlamaCppError load_failed(std::string d) { return {Kind::ModelLoadFailed, std::move(d)}; }
  static LlamaCppError inference_failed(std::string d) {
    return {Kind::InferenceFailed, std::move(d)};
  }

  /// "llama.cpp invalid options: ...", "llama.cpp model load failed: ...",
  /// "llama.cpp inference failed: ..." or the fixed engine-not-available text.
  std::string display() const;
};

enum class LlamaCppChatRole : std::uint8_t { System, User, Assistant, Tool };

struct LlamaCppChatMessageInput {
  LlamaCppChatRole role = LlamaCppChatRole::User;
  std::string text;
};

struct LlamaCppInferenceUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  float total_time_sec = 0;  // generation only: after the prompt is decoded
};

struct LlamaCppInferenceResult {
  std::optional<std::string> content;  // none when nothing was generated
  std::string finish_reason;           // "stop" or "length"
  std::string model;                   // the model file's name
  LlamaCppInferenceUsage usage;
};

struct LlamaCppInferenceChunk {
  std::optional<std::string> delta;
  std::optional<std::string> finish_reason;  // on the last chunk only
};

/// Generation settings a request may set; the sampler chain itself is fixed.
struct LlamaCppLimits {
  std::optional<std::uint32_t> max_tokens;  // stop with "length" after this many tokens
};

using LlamaCppStreamItem = std::expected<LlamaCppInferenceChunk, LlamaCppError>;

/// The chunks of one streamed generation: zero or more deltas, then one chunk with a finish reason
/// or one error, then the end. Dropping it stops the generation at its next token.
class LlamaCppChunkStream {
 public:
  virtual ~LlamaCppChunkStream() = default;
  virtual rt::awaitable<std::optional<LlamaCppStreamItem>> next() = 0;
};

class LlamaCppEngine;  // a loaded model

/// Serves both `CompletionModel` and `LocalModel`; shared by every task that uses it.
class LlamaCppProvider final : public llm::CompletionModel,
                               public LocalModel,
                               public std::enable_shared_from_this<LlamaCppProvider> {
 public:
  /// Checks the options (an empty model path or device, a context length above 2147483647) and
  /// records them; loads nothing.
  static std::expected<std::shared_ptr<LlamaCppProvider>, LlamaCppError> create(
      LlamaCppOptions options);
  ~LlamaCppProvider() override;

  const LlamaCppOptions& options() const { return options_; }
  /// The configured model path, or none.
  const std::optional<std::string>& configured_model_id() const { return options_.model_path; }

  /// The loaded engine, loading it first when needed.
  rt::awaitable<std::expected<std::shared_ptr<LlamaCppEngine>, LlamaCppError>> load_engine();

  /// One whole answer to `messages`.
  rt::awaitable<std::expected<LlamaCppInferenceResult, LlamaCppError>> generate(
      std::vector<LlamaCppChatMessageInput> messages, LlamaCppLimits limits = {});
  /// The answer as a stream; loading happens inside it, so this never fails itself.
  std::unique_ptr<LlamaCppChunkStream> generate_stream(
      std::vector<LlamaCppChatMessageInput> messages, LlamaCppLimits limits = {});

  // CompletionModel: errors become provider errors of "llamacpp"; only `messages` and
  // `max_tokens` of a request are read.
  std::string model_id() const override;
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;

  // LocalModel. `unload` frees the model at once, or when the last generation still being read
  // ends; a generation whose stream was dropped ends at its next token, and unload waits for it.
  rt::awaitable<llm::Result<void>> load() override;
  rt::awaitable<llm::Result<void>> unload() override;
  rt::awaitable<bool> is_loaded() override;

 private:
  explicit LlamaCppProvider(LlamaCppOptions options);
  struct Streams;
  LlamaCppOptions options_;
  rt::RwLock<std::shared_ptr<LlamaCppEngine>> engine_;
  std::unique_ptr<Streams> streams_;
};

/// Each message's role and text: text parts joined with "\n"; images, audio, video and files are
/// dropped.
std::vector<LlamaCppChatMessageInput> convert_messages_for_llama_cpp(
    const std::vector<llm::ChatMessage>& messages);

/// The `VornexError` form of an engine error: provider "llamacpp" with the display text.
llm::VornexError llama_cpp_vornex_error(const LlamaCppError& error);

/// How many loaded llama.cpp models this process holds (llama.cpp's own model objects).
std::size_t live_llama_cpp_models();

}  // namespace vornex::local
