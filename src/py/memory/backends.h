// The memory backend classes that memory.cpp's Memory and RetryMemoryBackend accept besides its
// own: ValkeyBackend, UpstashBackend and instances of MemoryBackend subclasses.
#pragma once

#include <nanobind/nanobind.h>

#include "memory/entry.h"
#include "py/class_glue.h"

namespace vornex::py {

namespace nb = nanobind;

struct PyValkeyBackend {
  memory::MemoryBackendPtr backend;
};
struct PyUpstashBackend {
  memory::MemoryBackendPtr backend;
};

/// An adapter over `obj` when it is an instance of MemoryBackend or of a subclass; else null.
memory::MemoryBackendPtr backend_of_subclass(nb::handle obj);
bool is_valkey_backend(nb::handle obj);
bool is_upstash_backend(nb::handle obj);

}  // namespace vornex::py
