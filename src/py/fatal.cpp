// Fatal stop for broken internal invariants.
#include "py/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace vornex::py {

void fatal(const char* message) {
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  std::fprintf(stderr, "vornex: internal error: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vornex::py
