// The CPUs this process may run on (its affinity, as taskset or a container sets it): a process
// pinned to two cores of a larger machine sizes its threads for two.
#pragma once

#include <cstddef>

namespace vornex::rt {

/// At least 1; the hardware's count when the affinity cannot be read.
std::size_t usable_cpus();

}  // namespace vornex::rt
