// Engine code putting a streamed body into a store of Python callbacks: the callable receives
// the stream as an AsyncByteIter it reads with `async for`.
#include <gtest/gtest.h>

#include "content/store.h"
#include "embedded.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/content/handle.h"
#include "py/content/store.h"
#include "py/llm_glue.h"
#include "py/models/loop_call.h"

namespace vornex::py {
namespace {

using test::Snippet;

// An engine-side put of a chunked stream is driven from Python against stores whose callbacks are
// Python coroutines. The bound function converts the chunks, captures the caller's event loop and
// returns an awaitable around this coroutine, which wraps the chunks in a stream body and awaits
// the store. The resulting handle or error then travels back to the Python caller.
rt::awaitable<std::expected<PyContentHandle, llm::VornexError>> put_stream(
    std::shared_ptr<content::ContentStore> store, std::vector<content::Bytes> chunks,
    std::optional<std::uint64_t> size_hint) {
  content::ContentBody body =
      content::body::Stream{content::ByteStream::of(std::move(chunks)), size_hint};
  // The empty second argument is what the callback sees as its `hint`, an empty dict.
  content::Result<content::ContentHandle> out = co_await store->put(std::move(body), {});
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return PyContentHandle{std::move(*out)};
}

/// Stands for engine code that hands a store a stream (a download being kept, say).
Awaitable<std::expected<PyContentHandle, llm::VornexError>> engine_put_stream(
    const PyContentStore& store, std::vector<std::string> chunks,
    std::optional<std::uint64_t> size_hint) {
  std::vector<content::Bytes> bytes;
  // Chunks are converted one for one, so an empty string stays an empty chunk and must show up as
  // b"" in Python.
  for (const std::string& c : chunks) bytes.emplace_back(c.begin(), c.end());
  // The loop context is taken here, during the call from the running loop, because the coroutine
  // itself may run on a thread that has no loop.
  return {with_loop_context(running_loop_context(),
                            put_stream(store.inner, std::move(bytes), size_hint))};
}

TEST(ContentCallbackStore, StreamBodyArrivesAsAnAsyncByteIter) {
  Snippet s;
  s.with("engine_put_stream",
         bind::function<&engine_put_stream>("engine_put_stream", nb::arg("store"),
                                            nb::arg("chunks"), nb::arg("size_hint")));
  // The second store's callback never touches the stream: fifty unread chunks must not block the
  // put. The wait_for limits turn a hang into a failure.
  s.run(R"PY(
import asyncio
import vornex as v

seen = []

async def put(body, hint):
    seen.append((body["type"], body["size_hint"], [c async for c in body["stream"]], hint))
    return v.ContentHandle("s1", v.ContentKind.Data)

async def never_reads(body, hint):
    return v.ContentHandle("s2", v.ContentKind.Data)

async def resolve(h):
    return {"type": "url", "url": "u"}

async def fetch_bytes(h):
    return b""

async def main():
    store = v.ContentStore.custom(put=put, resolve=resolve, fetch_bytes=fetch_bytes)
    h = await asyncio.wait_for(engine_put_stream(store, ["ab", "", "c"], None), 10)
    assert h.id == "s1"
    assert seen == [("stream", None, [b"ab", b"", b"c"], {})], seen
    await asyncio.wait_for(engine_put_stream(store, ["x"], 7), 10)
    assert seen[-1][1] == 7
    lazy = v.ContentStore.custom(put=never_reads, resolve=resolve, fetch_bytes=fetch_bytes)
    assert (await asyncio.wait_for(engine_put_stream(lazy, ["x"] * 50, None), 10)).id == "s2"

asyncio.run(main())
)PY");
}

}  // namespace
}  // namespace vornex::py
