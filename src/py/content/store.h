// ContentStore for Python: a wrapper over any engine store, made by the factories, or an empty
// base that Python subclasses override.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>

#include "content/store.h"
#include "py/class_glue.h"

namespace vornex::py {

// Lets one Python class stand both for a ready-made engine store and for a base to derive from. A
// factory fills the shared pointer, and the I/O methods forward to it; with the pointer empty they
// raise NotImplementedError, so a subclass has to supply its own. Copies of the struct share a
// single engine store, which stays alive while a wrapper or a running operation holds it.
struct PyContentStore {
  std::shared_ptr<content::ContentStore> inner;  // empty for the constructor and subclasses
};

template <>
struct PyClass<PyContentStore> {
  static constexpr const char* name = "ContentStore";
  // Python code may derive from the class only because of this flag; the empty-`inner` case
  // depends on it.
  static constexpr bool subclassable = true;
  // The empty parentheses match the constructor, which takes no arguments.
  static constexpr const char* doc =
      "ContentStore()\n--\n\n"
      "A pluggable content registry that backs handle resolution.\n\n"
      "Wraps any backend implementing the content-store interface. Construct one with a\n"
      "static factory (`in_memory`, `local_file`, `openai_files`, `anthropic_files`,\n"
      "`gemini_files`, `rez_storage`, `custom`) or subclass it and override the async\n"
      "methods (`put`, `resolve`, `fetch_bytes`, `fetch_stream`, `delete`).\n\n"
      "All I/O methods return awaitables.\n\n"
      "Example::\n\n"
      "    store = ContentStore.in_memory()\n"
      "    handle = await store.put(png_bytes, mime_type=MediaType.PNG)\n"
      "    source = await store.resolve(handle)\n\n"
      "    class MyStore(ContentStore):\n"
      "        async def put(self, body, **hints): ...\n"
      "        async def resolve(self, handle): ...\n\n"
      "    class Streaming(ContentStore):\n"
      "        async def put(self, body, **hints):\n"
      "            async for chunk in body[\"stream\"]:\n"
      "                ...\n"
      "        async def fetch_stream(self, handle):\n"
      "            async def chunks():\n"
      "                yield b\"...\"\n"
      "            return chunks()\n\n"
      "    store = ContentStore.custom(put=my_put, resolve=my_resolve, fetch_bytes=my_fetch)\n";
  // Adds the constructor, the static factories, the awaitable methods and `__repr__`.
  static void declare(nb::class_<PyContentStore>& cls);
};

}  // namespace vornex::py
