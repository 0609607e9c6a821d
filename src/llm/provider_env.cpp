// The provider to API-key variable table.
#include "llm/provider_env.h"

namespace vornex::llm {

// Builds a fresh table on each call and does not read the environment itself. A variable's prefix
// need not match the provider name: azure maps to AZURE_OPENAI_API_KEY and bedrock to
// AWS_ACCESS_KEY_ID.
std::vector<std::pair<std::string, std::string>> provider_env_var_pairs() {
  return {
      {"openai", "OPENAI_API_KEY"},
      {"anthropic", "ANTHROPIC_API_KEY"},
      {"gemini", "GEMINI_API_KEY"},
      {"azure", "AZURE_OPENAI_API_KEY"},
      {"rez", "REZ_KEY"},
      {"openrouter", "OPENROUTER_API_KEY"},
      {"groq", "GROQ_API_KEY"},
      {"together", "TOGETHER_API_KEY"},
      {"mistral", "MISTRAL_API_KEY"},
      {"deepseek", "DEEPSEEK_API_KEY"},
      {"fireworks", "FIREWORKS_API_KEY"},
      {"perplexity", "PERPLEXITY_API_KEY"},
      {"xai", "XAI_API_KEY"},
      {"cohere", "COHERE_API_KEY"},
      {"bedrock", "AWS_ACCESS_KEY_ID"},
  };
}

}  // namespace vornex::llm
