// The loaded llama.cpp model and the generation core that runs on the blocking pool (internal to
// the llama.cpp provider).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local/llamacpp/llamacpp.h"

struct llama_model;

namespace vornex::local {

/// One loaded model; freed (and the llama.cpp backend with the last one) when the last handle goes.
class LlamaCppEngine {
 public:
  LlamaCppEngine(llama_model* model, std::string name, std::string path, std::uint32_t n_ctx,
                 bool whole_prompt)
      : model_(model),
        name_(std::move(name)),
        path_(std::move(path)),
        n_ctx_(n_ctx),
        whole_prompt_(whole_prompt) {}
  ~LlamaCppEngine();
  LlamaCppEngine(const LlamaCppEngine&) = delete;
  LlamaCppEngine& operator=(const LlamaCppEngine&) = delete;

  llama_model* model() const { return model_; }
  const std::string& name() const { return name_; }
  /// The file it was loaded from, for messages.
  const std::string& path() const { return path_; }
  std::uint32_t context_size() const { return n_ctx_; }
  /// llama.cpp takes a prompt of this model in one micro-batch (non-causal attention, or an
  /// encoder without a cache).
  bool whole_prompt() const { return whole_prompt_; }

 private:
  llama_model* model_;
  std::string name_;
  std::string path_;
  std::uint32_t n_ctx_;
  bool whole_prompt_;
};

/// Loads `path` (blocking): backend set-up, model parameters, the context size.
std::expected<std::shared_ptr<LlamaCppEngine>, LlamaCppError> load_llama_cpp_engine_blocking(
    const std::filesystem::path& path, std::string name,
    std::optional<std::uint64_t> context_length, std::optional<std::uint32_t> n_gpu_layers);

/// Receives each streamed item; false when nobody reads any more.
using LlamaCppSink = std::function<bool(LlamaCppStreamItem)>;

/// The generation core (blocking). With `sink`, every piece goes there as a chunk, then the
/// finishing chunk or the error, and the returned value is not used; without it, the text is
/// collected into the result. The engine is let go of, and then `released` called, before the end
/// is told (the finishing chunk, the error, the returned result): whoever learns that the
/// generation ended finds nothing of it keeping the model alive.
std::expected<LlamaCppInferenceResult, LlamaCppError> run_llama_cpp_generation(
    std::shared_ptr<LlamaCppEngine> engine, const std::vector<LlamaCppChatMessageInput>& messages,
    const LlamaCppLimits& limits, const LlamaCppSink* sink,
    const std::function<void()>& released = {});

/// The prompt of `messages` in the model's chat template ("chatml" when it has none), or in a
/// hand-built ChatML form when llama.cpp cannot apply it.
std::string build_llama_cpp_prompt(const LlamaCppEngine& engine,
                                   const std::vector<LlamaCppChatMessageInput>& messages);

}  // namespace vornex::local
