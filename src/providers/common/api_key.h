// API keys of the hosted providers: the table of their environment variables and key resolution.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "llm/error.h"

namespace vornex::providers {

/// The environment variable that holds `provider`'s API key ("openai" -> OPENAI_API_KEY), by an
/// exact, case-sensitive match of the whole name; none for a name outside the table.
std::optional<std::string_view> env_var_for_provider(std::string_view provider);

/// The key a provider sends. A key given explicitly is used as it is, and an empty one means
/// "no key" (the caller sends no auth header): the environment is not consulted, so a key meant
/// for the real service never reaches a caller's own endpoint. Only when no key was given is
/// the provider's variable read, at this moment; unset or empty is an authentication error.
std::expected<std::string, llm::VornexError> resolve_api_key(
    std::string_view provider, const std::optional<std::string>& explicit_key);

}  // namespace vornex::providers
