// Hosted providers and the environment variables that hold their API keys.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vornex::llm {

/// (provider name, API-key environment variable) for every hosted provider, in a
/// fixed order: openai first, bedrock last.
std::vector<std::pair<std::string, std::string>> provider_env_var_pairs();

}  // namespace vornex::llm
