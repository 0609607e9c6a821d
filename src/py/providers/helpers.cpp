// Module functions that let Python code use the providers' own key rules.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "llm/error.h"
#include "providers/common/api_key.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/llm_glue.h"

namespace vornex::py {
namespace {

// An unknown provider is not an error here: the empty optional reaches Python as None.
std::optional<std::string> env_var_for_provider(std::string provider) {
  auto name = providers::env_var_for_provider(provider);
  if (!name) return std::nullopt;
  return std::string(*name);
}

// The second parameter cannot be called explicit in C++, where that is a keyword; the binding
// below gives it that name for Python.
std::string resolve_api_key(std::string provider, std::optional<std::string> explicit_key) {
  auto key = providers::resolve_api_key(provider, explicit_key);
  // A failed lookup leaves as a Python exception made from the engine's error, so the line below
  // runs only when a key exists.
  if (!key) llm_error_to_py_err(key.error()).raise();
  return std::move(*key);
}

// The llm qualifier in the body matters: without it the name would resolve to this wrapper itself.
std::string format_provider_http_tail(std::string raw_body, std::optional<std::string> detail,
                                      std::optional<std::string> request_id) {
  return llm::format_provider_http_tail(raw_body, detail, request_id);
}

nb::object env_var_function() {
  return bind::function<&env_var_for_provider>(
      "env_var_for_provider", nb::arg("provider"),
      "Return the well-known environment variable name for ``provider``.\n\n"
      "Returns ``None`` for unknown providers.\n\n"
      "Example::\n\n"
      "    >>> env_var_for_provider(\"openai\")\n"
      "    'OPENAI_API_KEY'");
}

// The key is keyword-only, so a call reads resolve_api_key("openai", explicit="k"); passing it as
// a second positional argument is rejected.
nb::object resolve_function() {
  return bind::function<&resolve_api_key>(
      "resolve_api_key", nb::arg("provider"), nb::kw_only(),
      nb::arg("explicit").none() = nb::none(),
      "Resolve an API key for ``provider``.\n\n"
      "Resolution order:\n"
      "1. ``explicit`` if given (an empty key means \"no key\").\n"
      "2. The provider's env var (see ``PROVIDER_ENV_VARS``).\n"
      "3. Raises a Vornex auth error if neither is available.\n\n"
      "Returns the resolved key, or raises an exception on failure.");
}

// Both optional strings are keyword-only, so detail and request_id cannot be swapped by position.
nb::object http_tail_function() {
  return bind::function<&format_provider_http_tail>(
      "format_provider_http_tail", nb::arg("raw_body"), nb::kw_only(),
      nb::arg("detail").none() = nb::none(), nb::arg("request_id").none() = nb::none(),
      "Format the tail string used in the display text of a provider's HTTP error.\n\n"
      "Returns either the structured ``detail`` or a 200-char prefix of\n"
      "``raw_body``, optionally suffixed with a ``(request-id=...)`` clause.");
}

// Runs during static initialization. Each row pairs the Python name with a getter over the builder
// above, and that name should match the one the builder passes to bind::function.
const bool registered = register_additions({
    {"env_var_for_provider", &bind::function_getter<&env_var_function>},
    {"resolve_api_key", &bind::function_getter<&resolve_function>},
    {"format_provider_http_tail", &bind::function_getter<&http_tail_function>},
});

}  // namespace
}  // namespace vornex::py
