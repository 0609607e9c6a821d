// The CPUs a test runs on.
#pragma once

#include <sched.h>

namespace vornex::testing {

/// The first CPU of `cpus`, alone.
inline cpu_set_t first_cpu_of(const cpu_set_t& cpus) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  return one;
}

}  // namespace vornex::testing
