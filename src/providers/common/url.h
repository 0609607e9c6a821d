// Host labels that providers build URLs from, and the plaintext-credential warning.
#pragma once

#include <string>
#include <string_view>

namespace vornex::providers {

/// True for a non-empty host label of lower-case letters, digits and hyphens (an Azure
/// resource name, a cloud region).
bool is_host_label(std::string_view text);

/// Logs one warning when a credential is about to go in clear (http) to a host that is not
/// loopback. Providers call it once, when they are configured with such a URL.
void warn_if_plaintext_credential(std::string_view provider, std::string_view url);

}  // namespace vornex::providers
