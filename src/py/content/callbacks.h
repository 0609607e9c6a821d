// The adapters through which a callback store reaches Python callables: one engine call is one
// call of the callable, awaited on the event loop of the awaitable call that reached the store.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "content/store.h"
#include "py/class_glue.h"

namespace vornex::py {

/// Callbacks over the Python callables; `fetch_stream` and `remove` stay empty for None.
content::CustomCallbacks py_store_callbacks(nb::handle put, nb::handle resolve,
                                            nb::handle fetch_bytes, nb::handle fetch_stream,
                                            nb::handle remove);

/// The JSON-tagged dict form of a media source; a path that is not UTF-8 fails with the reason.
std::expected<json::Value, std::string> media_source_json(const llm::MediaSource& source);

}  // namespace vornex::py
