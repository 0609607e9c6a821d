// Table getters of the module functions that exist so far.
#pragma once

#include <Python.h>

namespace vornex::py {

PyObject* resolve_peer_token_getter();

}  // namespace vornex::py
