// The factories of the stores over the providers' file services and rez storage.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "py/content/store.h"

namespace vornex::py {

/// Adds `openai_files`, `anthropic_files`, `gemini_files` and `rez_storage` to the class.
void declare_provider_store_factories(nb::class_<PyContentStore>& cls);

}  // namespace vornex::py
