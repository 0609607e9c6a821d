// Loading a GGUF model into llama.cpp behind checks of the values it holds. llama.cpp and ggml
// stop the process (an assertion) on some values a file may hold: a negative norm epsilon, a
// block count of zero, head counts that do not divide, an unknown rope scaling, an odd rope
// width, a token list that names one token twice, ... These are checked first, each refusal
// naming the key; the file then goes to llama.cpp.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

struct llama_model;
struct llama_model_params;

namespace vornex::local {

/// What the loaded model will be asked to do: `Tokenize` when llama.cpp's own tokenizer turns
/// text into tokens (it then needs the special tokens it adds), `Logits` when only its forward
/// pass is used.
enum class GgufUse { Tokenize, Logits };

/// Checks the metadata of `path`, loads it with `params` and checks what llama.cpp derived from
/// it, before any context exists. A refused value is an error naming its key ("<key> is <value>:
/// ..."); a file llama.cpp itself cannot load gives a null model (as llama_model_load_from_file
/// does), and so does a file the GGUF reader cannot parse, which llama.cpp refuses in turn.
std::expected<llama_model*, std::string> load_checked_gguf(const std::filesystem::path& path,
                                                           const llama_model_params& params,
                                                           GgufUse use);

}  // namespace vornex::local
