// API-key resolution from options and the environment.
#include "providers/common/api_key.h"

#include <cstdlib>

#include "base/utf8.h"
#include "llm/provider_env.h"

namespace vornex::providers {

// Finds a provider's environment variable by a linear search of a static table, and resolves the
// key from the explicit option first, then from that variable. The table lives on after the call,
// so the returned view does too.
std::optional<std::string_view> env_var_for_provider(std::string_view provider) {
  // Built once; the table never changes.
  static const auto table = llm::provider_env_var_pairs();
  for (const auto& [name, variable] : table) {
    if (name == provider) return std::string_view(variable);
  }
  return std::nullopt;
}

std::expected<std::string, llm::VornexError> resolve_api_key(
    std::string_view provider, const std::optional<std::string>& explicit_key) {
  if (explicit_key) return *explicit_key;
  const auto variable = env_var_for_provider(provider);
  if (!variable) {
    return std::unexpected(llm::VornexError::auth(
        "no API key for " + std::string(provider) +
        ": pass api_key in options (no known environment variable for this provider)"));
  }
  // std::getenv needs a null-terminated string, which a string_view does not promise.
  const std::string name(*variable);
  // A value that is not valid UTF-8 is treated like an unset or empty one and ends in the error
  // below.
  if (const char* value = std::getenv(name.c_str());
      value != nullptr && *value != '\0' && base::utf8::valid(value)) {
    return std::string(value);
  }
  return std::unexpected(
      llm::VornexError::auth("no API key for " + std::string(provider) + ": set the " + name +
                             " environment variable or pass api_key in options"));
}

}  // namespace vornex::providers
