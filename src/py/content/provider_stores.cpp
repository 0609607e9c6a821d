// ContentStore factories over the provider file services and rez storage. Each store gets its
// own HTTP client (60 s per request, 10 s to connect) and only the key it is given.
#include "py/content/provider_stores.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "content/file_stores.h"
#include "providers/common/http_helpers.h"
#include "providers/common/url.h"
#include "py/bind.h"

namespace vornex::py {

namespace {

/// The base URL given, else the service's; a key about to go there in clear is warned about.
std::string base_or(std::optional<std::string> base_url, std::string_view fallback,
                    std::string_view store, const std::string& api_key) {
  // Returning here skips the warning, so the check below applies only to a URL the caller
  // supplied.
  if (!base_url) return std::string(fallback);
  // With an empty key there is no credential to expose, so nothing is warned about. The call only
  // warns; the URL is used either way.
  if (!api_key.empty()) providers::warn_if_plaintext_credential(store, *base_url);
  // `*base_url` is not a plain local name, so without `std::move` the string would be copied.
  return std::move(*base_url);
}

PyContentStore openai_files(std::string api_key, std::optional<std::string> base_url) {
  // `base_or` reads `api_key`, so it has to run before the key is moved into the store. Afterwards
  // the key could look empty and the warning would be skipped. The other three factories keep the
  // same order.
  std::string base =
      base_or(std::move(base_url), content::kOpenAiFilesBase, "OpenAiFilesStore", api_key);
  // The braces fill `PyContentStore::inner`, which makes this a working store and not the empty
  // base. "user_data" is fixed here, and Python callers have no argument to change it.
  return {std::make_shared<content::OpenAiFilesStore>(std::move(api_key), std::move(base),
                                                      "user_data", providers::build_http_client())};
}
PyContentStore anthropic_files(std::string api_key, std::optional<std::string> base_url) {
  std::string base =
      base_or(std::move(base_url), content::kAnthropicFilesBase, "AnthropicFilesStore", api_key);
  // The third argument is a fixed string for this service; `base_url` changes where requests go
  // but leaves it as it is.
  return {std::make_shared<content::AnthropicFilesStore>(
      std::move(api_key), std::move(base), "files-api-2025-04-14", providers::build_http_client())};
}
PyContentStore gemini_files(std::string api_key, std::optional<std::string> base_url) {
  std::string base =
      base_or(std::move(base_url), content::kGeminiFilesBase, "GeminiFilesStore", api_key);
  return {std::make_shared<content::GeminiFilesStore>(std::move(api_key), std::move(base),
                                                      providers::build_http_client())};
}
PyContentStore rez_storage(std::string api_key, std::optional<std::string> base_url) {
  std::string base =
      base_or(std::move(base_url), content::kRezStorageBase, "RezStorageStore", api_key);
  return {std::make_shared<content::RezStorageStore>(std::move(api_key), std::move(base),
                                                     providers::build_http_client())};
}

}  // namespace

// Runs as part of `PyClass<PyContentStore>::declare`, so these become static methods beside
// `in_memory` and `local_file`. `api_key` may be passed by position or by name, while `base_url`,
// placed after `kw_only`, must be named. Leaving it out gives None, which arrives as an empty
// optional and selects the service's own address in `base_or`.
void declare_provider_store_factories(nb::class_<PyContentStore>& cls) {
  bind::static_method<&openai_files>(cls, "openai_files", nb::arg("api_key"), nb::kw_only(),
                                     nb::arg("base_url") = nb::none(),
                                     "Create a store backed by the OpenAI Files API.");
  bind::static_method<&anthropic_files>(cls, "anthropic_files", nb::arg("api_key"), nb::kw_only(),
                                        nb::arg("base_url") = nb::none(),
                                        "Create a store backed by the Anthropic Files API (beta).");
  bind::static_method<&gemini_files>(cls, "gemini_files", nb::arg("api_key"), nb::kw_only(),
                                     nb::arg("base_url") = nb::none(),
                                     "Create a store backed by the Google Gemini Files API.");
  bind::static_method<&rez_storage>(cls, "rez_storage", nb::arg("api_key"), nb::kw_only(),
                                    nb::arg("base_url") = nb::none(),
                                    "Create a store backed by rez's object storage.");
}

}  // namespace vornex::py
