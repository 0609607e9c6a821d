// The published byte-pair encodings built into the program, and which model uses which.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "tokens/bpe.h"

namespace vornex::tokens {

/// The seven encodings: o200k_harmony, o200k_base, cl100k_base, p50k_base, r50k_base, p50k_edit
/// and gpt2.
std::span<const std::string_view> encoding_names();

/// The encoding of this name, built on first use and kept for the life of the process
/// (concurrent first uses wait for one build); nullptr for an unknown name.
const BytePairEncoding* encoding(std::string_view name);

/// The encoding that serves a model name: the exact-name table first, then the first matching
/// name prefix; none when neither knows the name.
std::optional<std::string_view> encoding_name_for_model(std::string_view model);

}  // namespace vornex::tokens
