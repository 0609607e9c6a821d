// Byte streams across the boundary: AsyncByteIter reads an engine stream from Python, and the
// pump drives a Python async iterator into an engine stream.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "content/chunk_channel.h"
#include "py/class_glue.h"
#include "py/models/loop_call.h"
#include "py/py_ref.h"

namespace vornex::py {

struct PyAsyncByteIter {
  content::SharedChunkReceiver receiver;
};

/// A new AsyncByteIter over `receiver` (interpreter lock held).
nb::object new_async_byte_iter(content::SharedChunkReceiver receiver);

/// A stream fed by a task that awaits `iterator.__anext__()` on `loop`'s thread, at most the
/// channel's capacity ahead of the reader. Dropping the stream cancels the pending `__anext__` task
/// and stops.
content::ByteStream spawn_py_async_iter_pump(PyRef iterator, LoopContextPtr loop);

/// The bytes of a chunk a Python producer gave: bytes (copied), bytearray or a sequence of ints;
/// the failure text ("TypeError: ...") otherwise. Interpreter lock held.
std::optional<std::string> chunk_from_py(nb::handle value, content::Bytes& out);

template <>
struct PyClass<PyAsyncByteIter> {
  static constexpr const char* name = "AsyncByteIter";
  static constexpr const char* doc =
      "An async iterator over a byte stream, exposed to Python.\n\n"
      "Implements the ``__aiter__`` / ``__anext__`` protocol so that Python code can write\n"
      "``async for chunk in stream: ...`` and get each chunk as a ``bytes`` object. Chunks are\n"
      "pulled from a bounded channel of ``STREAM_CHANNEL_CAPACITY`` items fed by a background\n"
      "task that drains the underlying stream. Instances are produced by the runtime (for\n"
      "example as ``body[\"stream\"]`` in a streaming ``put`` callback) and are not\n"
      "constructible from Python.";
  static void declare(nb::class_<PyAsyncByteIter>& cls);
};

}  // namespace vornex::py
