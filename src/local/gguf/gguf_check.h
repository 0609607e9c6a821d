// Loading a GGUF model into llama.cpp behind checks of the values it holds. llama.cpp and ggml
// stop the process (an assertion) on some values a file may hold: a negative norm epsilon, a
// block count of zero, head counts that do not divide, an unknown rope scaling, an odd rope
// width, a token list that names one token twice, a byte token in a word-piece vocabulary, ...
// These are checked first, each refusal naming the key; the file then goes to llama.cpp, which
// reads the very descriptor that was checked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/file.h"

struct llama_model;
struct llama_model_params;
struct llama_context_params;

namespace vornex::local {

/// What the loaded model will be asked to do: `Tokenize` when llama.cpp's own tokenizer turns
/// text into tokens (it then needs the special tokens it adds), `Logits` when only its forward
/// pass is used.
enum class GgufUse { Tokenize, Logits };

/// How long a context the model's file allows. What a llama.cpp context of the model takes for
/// each of its tokens (keys and values in every block, its share of a batch's attention masks and
/// of the batch) stays within 8 times the file's size, or 256 MiB for a smaller file: a file of a
/// few kilobytes that declares a context of 2^31 tokens does not get 2^31 tokens of buffers.
struct GgufContextBound {
  std::string key;                    // the declared length's key, "<architecture>.context_length"
  std::uint64_t token_bytes = 0;      // what one token of context takes
  std::uint64_t pair_bytes = 0;       // what each pair of tokens takes, for a whole-prompt model
  std::uint64_t allowance = 0;        // bytes: the file's multiple or the floor
  std::uint64_t tokens = UINT64_MAX;  // the most tokens within the allowance
  /// Non-causal attention or no cache (an encoder): llama.cpp asserts that it gets a prompt in
  /// one micro-batch, so a context's micro-batch is as large as its batch.
  bool whole_prompt = false;
  /// The rows of a learned position table ("position_embd.weight"): a context longer than it
  /// would look up positions past its end.
  std::uint64_t positions = UINT64_MAX;

  /// "context_length <n> is longer than the <positions> positions of the model's position
  /// table (position_embd.weight)".
  std::string longer_than_positions(std::uint64_t n) const;
  /// Whether a context of `n` tokens stays within the allowance.
  bool fits(std::uint64_t n) const;
};

/// Checks the metadata of `file` (opened from `path`, which only names it in messages; the
/// other parts of a split model are opened beside it), loads it with `params` from the same open
/// file, so that a rename over `path` meanwhile changes nothing, and checks what llama.cpp
/// derived from it before any context exists. A refused value is an error naming its key ("<key>
/// is <value>: ..."); a file the GGUF reader or llama.cpp refuses gives their reason, naming the
/// file. With `bound`, the context length the file allows is put there.
std::expected<llama_model*, std::string> load_checked_gguf(base::ReadableFile file,
                                                           const std::filesystem::path& path,
                                                           const llama_model_params& params,
                                                           GgufUse use,
                                                           GgufContextBound* bound = nullptr);

/// llama.cpp's context defaults, with its thread count cut to the CPUs this process may run on:
/// ggml's threads wait for each other by spinning, so more of them than there are cores spend
/// each step waiting for a descheduled one (a tiny model then takes a third of a second a token).
llama_context_params context_params_for_this_machine();

/// Sends llama.cpp's and ggml's log lines nowhere (they would reach standard error past the
/// process's log filter), keeping only the error a load on the calling thread waits for. Safe to
/// call from any thread, any number of times.
void quiet_llama_logs();

}  // namespace vornex::local
