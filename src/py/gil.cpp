// The worker-thread check behind GilScope.
#include "py/gil.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/runtime.h"

namespace vornex::py {

void check_not_on_worker(const char* what) noexcept {
  if (!rt::on_worker_thread()) return;
  // No Python here: this thread may not even have an interpreter state.
  std::fprintf(stderr, "vornex: internal error: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vornex::py
