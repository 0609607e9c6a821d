// Stops the process on a broken internal invariant: these are never Python exceptions.
#pragma once

#include <Python.h>

namespace vornex::py {

/// Reports the pending interpreter error (if any) as unraisable, then aborts with `message`.
[[noreturn]] void fatal(const char* message);

}  // namespace vornex::py
