// The tensor-runtime text-generation provider: a quantised LLaMA-family GGUF model and its
// tokenizer.json from the model hub; llama.cpp runs the forward pass over the GGUF file, the
// tokenizer reader tokenises, and the sampler (seeded, greedy, top-p or temperature) is ours.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/model.h"
#include "local/manager/local_model.h"
#include "runtime/mutex.h"
#include "tokenizer/tokenizer.h"

namespace vornex::local {

struct CandleLlmOptions {
  std::optional<std::uint64_t> context_length;
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  std::optional<std::string> quantization;
  std::optional<std::string> revision;
  std::optional<std::string> cache_dir;  // root of the store the files are kept in
};

struct CandleLlmError {
  enum class Kind : std::uint8_t { InvalidOptions, ModelLoadFailed, InferenceFailed };
  Kind kind;
  std::string detail;
  /// "candle llm invalid options: ...", "candle llm model load failed: ...",
  /// "candle llm inference failed: ...".
  std::string display() const;
};

struct CandleLlmEngine;  // the loaded model, its tokenizer and context (llm.cpp)

/// One (role name, text) pair per message.
using Conversation = std::vector<std::pair<std::string, std::string>>;

/// "<|role|>\ntext\n<|end|>\n" per turn (roles other than system, user and assistant are
/// users), then "<|assistant|>\n".
std::string format_candle_llm_prompt(const Conversation& turns);

/// The candidate GGUF file names for a quantisation tag, in the order they are tried.
std::vector<std::string> candle_gguf_candidates(const std::string& quantization);

class CandleLlmProvider : public llm::CompletionModel, public LocalModel {
 public:
  /// Refuses a model_id or device that is given but empty; loads nothing.
  static std::expected<std::shared_ptr<CandleLlmProvider>, CandleLlmError> create(
      CandleLlmOptions options);

  /// The model id text (the options' model_id, or "candle-local").
  std::string model_id() const override;
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;

  rt::awaitable<llm::Result<void>> load() override;
  rt::awaitable<llm::Result<void>> unload() override;
  rt::awaitable<bool> is_loaded() override;

  using Slot = std::shared_ptr<CandleLlmEngine>;
  using Guard = rt::MutexGuard<Slot>;
  /// Loads the engine when the slot is empty and returns the slot's guard, still held.
  rt::awaitable<std::expected<Guard, CandleLlmError>> load_engine();

 private:
  CandleLlmOptions options_;
  std::shared_ptr<rt::Mutex<Slot>> slot_ = std::make_shared<rt::Mutex<Slot>>();
};

}  // namespace vornex::local
