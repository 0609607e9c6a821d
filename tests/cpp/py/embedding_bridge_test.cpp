// Engine code reaching a Python subclass of EmbeddingModel through the bridge, on the caller's
// loop.
#include <gtest/gtest.h>

#include "embedded.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/llm_glue.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"

namespace vornex::py {
namespace {

using test::Snippet;

/// Stands for engine code handed a Python model (a memory store, say): embeds through the engine
/// interface.
Awaitable<std::expected<PyEmbeddingResponse, llm::VornexError>> engine_embed(
    nb::object model, std::vector<std::string> texts) {
  // The model is resolved during the Python call itself, so the coroutine below carries only an
  // engine pointer and C++ strings, not the Python object.
  llm::EmbeddingModelPtr engine = get_inner_embedding_model(model);
  // The lambda captures nothing and takes its inputs as by-value parameters, which live in the
  // coroutine's frame. Captures would be read through the lambda object, which is gone once
  // engine_embed returns and before the work may have finished.
  auto work = [](llm::EmbeddingModelPtr m, std::vector<std::string> t)
      -> rt::awaitable<std::expected<PyEmbeddingResponse, llm::VornexError>> {
    auto out = co_await m->embed(t);
    // The engine error is moved on unchanged; the script below sees it as ProviderError, which it
    // matches by text.
    if (!out) co_return std::unexpected(std::move(out.error()));
    co_return PyEmbeddingResponse{std::move(*out)};
  };
  // running_loop_context() is read here, while the calling asyncio loop is the running one, and
  // not inside the coroutine, which may be resumed elsewhere.
  return {with_loop_context(running_loop_context(), work(std::move(engine), std::move(texts)))};
}

// Joins what the engine interface reports for a model: "len/1" for Lengths, and "subclass/0" for a
// base class built without arguments.
std::string engine_id(nb::object model) {
  llm::EmbeddingModelPtr engine = get_inner_embedding_model(model);
  return engine->model_id() + "/" + std::to_string(engine->dimensions());
}

// Covers one good call and four ways a subclass can fail: raising before it yields a coroutine
// (Early), returning a plain list (Plain), raising inside the coroutine (Late) and returning a
// dict that cannot be decoded. The thread list must equal a one-element list, which proves both a
// single call and the right thread.
TEST(EmbeddingBridge, EngineCodeCallsTheSubclassOnTheCallersLoop) {
  Snippet s;
  s.with("engine_embed",
         bind::function<&engine_embed>("engine_embed", nb::arg("model"), nb::arg("texts")))
      .with("engine_id", bind::function<&engine_id>("engine_id", nb::arg("model")));
  // Each await is limited to 10 seconds, so a lost wake-up fails the test instead of hanging it.
  // Error texts are matched with `in`, which leaves room for the wording around them.
  s.run(R"PY(
import asyncio, threading
import vornex as v

class Lengths(v.EmbeddingModel):
    def __init__(self, result=None):
        super().__init__(model_id="len", dimensions=1)
        self.result = result
        self.threads = []
    async def embed(self, texts):
        self.threads.append(threading.get_ident())
        if self.result is not None:
            return self.result
        return {"embeddings": [[float(len(t))] for t in texts], "model": "len", "metadata": {}}

class Early(v.EmbeddingModel):
    def embed(self, texts):
        raise KeyError("early")

class Late(v.EmbeddingModel):
    async def embed(self, texts):
        raise KeyError("late")

class Plain(v.EmbeddingModel):
    def embed(self, texts):
        return [[1.0]]

async def main():
    m = Lengths()
    assert engine_id(m) == "len/1" and engine_id(v.EmbeddingModel()) == "subclass/0"
    r = await asyncio.wait_for(engine_embed(m, ["a", "abc"]), 10)
    assert r.embeddings == [[1.0], [3.0]], r.embeddings
    assert m.threads == [threading.get_ident()]
    cases = [
        (Early(), "dispatch setup failed: RuntimeError: subclass embed() raised before yielding a coroutine: "),
        (Plain(), "dispatch setup failed: TypeError: subclass embed() must be an async def returning a coroutine"),
        (Late(), "subclass embed() raised: KeyError"),
        (Lengths(result={"nothing": 1}), "failed to decode subclass embed() result: ValueError: subclass embed() "
                                         "must return EmbeddingResponse or a compatible dict: "),
    ]
    for model, text in cases:
        try:
            await asyncio.wait_for(engine_embed(model, ["x"]), 10)
        except v.ProviderError as e:
            assert text in str(e), str(e)
        else:
            raise AssertionError(f"no error for {model}")

asyncio.run(main())
)PY");
}

}  // namespace
}  // namespace vornex::py
