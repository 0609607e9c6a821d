// The peer protocol's constants and the function that reads the peer token.
#include <cstdlib>
#include <cstring>

#include "peer/messages.h"
#include "py/additions.h"
#include "py/bind.h"

namespace vornex::py {
namespace {

/// The peer token as stored, or none when unset, not valid Unicode or empty.
std::optional<std::string> resolve_peer_token() {
  const char* value = std::getenv(peer::kTokenEnv);
  if (value == nullptr || *value == '\0') return std::nullopt;
  // Not valid Unicode counts as unset: decode strictly without a Python error escaping.
  PyObject* text =
      PyUnicode_DecodeUTF8(value, static_cast<Py_ssize_t>(std::strlen(value)), nullptr);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_DECREF(text);
  return std::string(value);
}

nb::object make_resolve_peer_token() {
  return bind::function<&resolve_peer_token>(
      "resolve_peer_token",
      "Read the peer authentication token from the environment.\n\n"
      "Returns the value of ``VORNEX_PEER_TOKEN`` exactly as stored, or ``None`` when the variable "
      "is "
      "unset, empty or not valid Unicode.");
}

PyObject* peer_token_env() {
  return PyUnicode_FromString(peer::kTokenEnv);
}
PyObject* envelope_version() {
  return PyLong_FromUnsignedLong(peer::kEnvelopeVersion);
}

const bool registered = register_additions({
    {"resolve_peer_token", &bind::function_getter<&make_resolve_peer_token>},
    {"PEER_TOKEN_ENV", &peer_token_env},
    {"ENVELOPE_VERSION", &envelope_version},
});

}  // namespace
}  // namespace vornex::py
