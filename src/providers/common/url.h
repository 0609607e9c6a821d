// Host labels and ids that providers build URLs from, and the plaintext-credential warning.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "llm/error.h"

namespace vornex::providers {

/// True for a non-empty host label of lower-case letters, digits and hyphens (an Azure
/// resource name, a cloud region).
bool is_host_label(std::string_view text);

/// Refuses an id that could change the request path it goes into (invalid input naming `what`,
/// "Gemini model id", "Azure deployment name"): only letters, digits, ".", "_", "/" and "-",
/// with no empty, "." or ".." segment, so that no URL normalisation can send the request, and
/// the key with it, to another path.
std::expected<void, llm::VornexError> check_path_id(std::string_view what, std::string_view id);

/// Logs one warning when a credential is about to go in clear (http) to a host that is not
/// loopback. Providers call it once, when they are configured with such a URL.
void warn_if_plaintext_credential(std::string_view provider, std::string_view url);

}  // namespace vornex::providers
