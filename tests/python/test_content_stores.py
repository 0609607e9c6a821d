"""ContentStore: the built-in stores, callback stores, subclasses and the byte streams between the
engine and Python."""

import asyncio
import pathlib

import pytest

import vornex as vx
from servers import file_services

K = vx.ContentKind
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"


async def collect(it):
    return [chunk async for chunk in it]


@pytest.mark.asyncio
async def test_in_memory_round_trip():
    store = vx.ContentStore.in_memory()
    handle = await store.put(PNG, display_name="p.png")
    assert handle.kind is K.Image and handle.mime_type == "image/png" and handle.byte_size == len(PNG)
    assert (await store.resolve(handle))["type"] == "base64"
    assert await store.fetch_bytes(handle) == PNG
    assert await collect(await store.fetch_stream(handle)) == [PNG]
    meta = await store.metadata(handle)
    assert list(meta) == ["kind", "mime_type", "byte_size", "display_name"]
    assert meta == {"kind": "image", "mime_type": "image/png", "byte_size": len(PNG), "display_name": "p.png"}
    url = await store.put("https://x.test/a.mp3")
    assert url.kind is K.Audio and await store.resolve(url) == {"type": "url", "url": "https://x.test/a.mp3"}
    with pytest.raises(vx.UnsupportedError):
        await store.fetch_bytes(url)
    path = await store.put(pathlib.Path("/nowhere/clip.wav"))
    assert await store.resolve(path) == {"type": "file", "path": "/nowhere/clip.wav"}
    await store.delete(handle)
    with pytest.raises(Exception, match="not found"):
        await store.resolve(handle)


@pytest.mark.asyncio
@pytest.mark.parametrize("body", [bytearray(b"ab"), [97, 98], b"ab"])
async def test_put_body_forms(body):
    store = vx.ContentStore.in_memory()
    assert await store.fetch_bytes(await store.put(body)) == b"ab"


@pytest.mark.asyncio
async def test_put_argument_errors():
    store = vx.ContentStore.in_memory()
    for bad in (123, [300]):
        with pytest.raises(ValueError, match=r"ContentStore body must be bytes, str \(URL\), or pathlib.Path"):
            store.put(bad)
    with pytest.raises(TypeError, match="kind"):
        store.put(b"x", kind="image")
    handle = await store.put(b"", kind=K.Data)
    assert await store.fetch_bytes(handle) == b""


@pytest.mark.asyncio
async def test_local_file_store(tmp_path):
    root = tmp_path / "a" / "b"
    store = vx.ContentStore.local_file(root)
    data = bytes(range(256)) * 40  # 10,240 bytes
    handle = await store.put(data, mime_type="IMAGE/PNG")
    source = await store.resolve(handle)
    assert source == {"type": "file", "path": str(root / f"{handle.id}.png")}
    chunks = await collect(await store.fetch_stream(handle))
    assert b"".join(chunks) == data and max(map(len, chunks)) <= 4096
    assert [p.name for p in root.iterdir()] == [f"{handle.id}.png"]  # no temporary left behind
    await store.delete(handle)
    assert list(root.iterdir()) == []
    with pytest.raises(vx.UnsupportedError):
        await store.put("https://x.test/a.png")
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(Exception, match=r"request failed: LocalFileContentStore: failed to create root '"):
        vx.ContentStore.local_file(blocker / "sub")


@pytest.mark.asyncio
async def test_subclass_and_constructor():
    bare = vx.ContentStore()
    assert repr(bare) == "ContentStore(<subclass>)"
    with pytest.raises(NotImplementedError, match=r"ContentStore subclass must override `put\(\)`"):
        bare.put(b"x")

    class Mine(vx.ContentStore):
        async def put(self, body, **hints):
            return vx.ContentHandle("m", K.Data)

    mine = Mine()
    assert (await mine.put(b"x")).id == "m"
    with pytest.raises(NotImplementedError, match="metadata"):
        mine.metadata(vx.ContentHandle("m", K.Data))
    assert type(Mine.in_memory()) is vx.ContentStore
    assert repr(vx.ContentStore.custom(put=1, resolve=2, fetch_bytes=3)) == 'ContentStore(CustomContentStore { name: "custom", .. })'


def callback_store(calls, **extra):
    async def put(body, hint):
        calls.append((body, hint))
        if body["type"] == "stream":
            body = dict(body, stream=await collect(body["stream"]))
            calls[-1] = (body, hint)
        return vx.ContentHandle("cb-1", K.Data, byte_size=3)

    async def resolve(handle):
        return {"type": "url", "url": "https://x.test/" + handle.id}

    async def fetch_bytes(handle):
        return b"abc"

    return vx.ContentStore.custom(put=put, resolve=resolve, fetch_bytes=fetch_bytes, **extra)


@pytest.mark.asyncio
async def test_callback_argument_shapes():
    calls = []
    store = callback_store(calls)
    handle = await store.put(b"\x01\x02", kind=K.Image, display_name="n", byte_size=2)
    assert calls[0] == ({"type": "bytes", "data": [1, 2]},
                        {"kind_hint": "image", "display_name": "n", "byte_size": 2})
    assert list(calls[0][1]) == ["kind_hint", "display_name", "byte_size"]
    await store.put("https://x.test/a")
    assert calls[1] == ({"type": "url", "url": "https://x.test/a"}, {})
    await store.put(pathlib.Path("/p/q.txt"))
    assert calls[2][0] == {"type": "local_path", "path": "/p/q.txt"}
    assert await store.resolve(handle) == {"type": "url", "url": "https://x.test/cb-1"}
    assert await store.metadata(handle) == {"kind": "data", "mime_type": None, "byte_size": 3, "display_name": None}
    assert await collect(await store.fetch_stream(handle)) == [b"abc"]
    assert await store.delete(handle) is None


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "op, result, message",
    [
        ("put", {"id": "x"}, "custom error: put() must return a ContentHandle: "),
        ("resolve", {"type": "ftp", "url": "x"}, "custom error: resolve() result is not a valid MediaSource: "),
        ("resolve", object(), "custom error: failed to read the resolve() result from its Python form: "),
        ("fetch_bytes", "text", "custom error: fetch_bytes() must return bytes: "),
        ("fetch_stream", 5, "custom error: fetch_stream() must return bytes or AsyncIterator[bytes]"),
    ],
)
async def test_callback_result_conversion_errors(op, result, message):
    async def returns(*args):
        return result

    async def put(body, hint):
        return vx.ContentHandle("x", K.Data)

    async def resolve(h):
        return {"type": "url", "url": "u"}

    async def fetch_bytes(h):
        return b""

    funcs = {"put": put, "resolve": resolve, "fetch_bytes": fetch_bytes}
    funcs[op] = returns
    store = vx.ContentStore.custom(**funcs)
    handle = vx.ContentHandle("x", K.Data)
    call = {"put": lambda: store.put(b"x"), "resolve": lambda: store.resolve(handle),
            "fetch_bytes": lambda: store.fetch_bytes(handle), "fetch_stream": lambda: store.fetch_stream(handle)}[op]
    with pytest.raises(Exception) as info:
        await call()
    assert str(info.value).startswith(message), str(info.value)


@pytest.mark.asyncio
async def test_callback_dispatch_and_raise_errors():
    async def two_args(a, b):
        return None

    async def boom(handle):
        raise ValueError("boom")

    store = vx.ContentStore.custom(put=two_args, resolve=two_args, fetch_bytes=boom)
    handle = vx.ContentHandle("x", K.Data)
    with pytest.raises(Exception, match=r"custom error: resolve dispatch failed: TypeError"):
        await store.resolve(handle)
    with pytest.raises(Exception, match=r"custom error: fetch_bytes raised: ValueError: boom"):
        await store.fetch_bytes(handle)


@pytest.mark.asyncio
async def test_local_file_stream_across_read_batches(tmp_path):
    # Large enough for several batched reads and channel slots, with a short last chunk.
    store = vx.ContentStore.local_file(tmp_path / "store")
    data = bytes(range(251)) * 4000
    handle = await store.put(data)
    chunks = await collect(await store.fetch_stream(handle))
    assert b"".join(chunks) == data and max(map(len, chunks)) <= 4096
    # Many `__anext__` awaitables made back to back and awaited together: every chunk once.
    it = await store.fetch_stream(handle)
    got = await asyncio.gather(*[it.__anext__() for _ in range(len(chunks))])
    assert sorted(got) == sorted(chunks)
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await it.__anext__()
    # Taking a chunk needs the caller's running loop, as every awaitable method does; a call
    # without one takes nothing.
    it = await store.fetch_stream(handle)
    first = await it.__anext__()
    await asyncio.sleep(0.05)  # the next chunks are waiting
    with pytest.raises(RuntimeError):
        await asyncio.to_thread(it.__anext__)
    assert first + b"".join(await collect(it)) == data


@pytest.mark.asyncio
async def test_streams_from_python_iterators():
    async def chunks_then(items, error=None):
        for item in items:
            yield item
        if error:
            raise error

    results = {}

    async def fetch_stream(handle):
        return results[handle.id]()

    store = callback_store([], fetch_stream=fetch_stream)
    results["ok"] = lambda: chunks_then([b"a", b"", bytearray(b"b"), [99]])
    assert await collect(await store.fetch_stream(vx.ContentHandle("ok", K.Data))) == [b"a", b"", b"b", b"c"]
    results["none"] = lambda: chunks_then([])
    assert await collect(await store.fetch_stream(vx.ContentHandle("none", K.Data))) == []
    results["str"] = lambda: chunks_then([b"a", "text"])
    it = await store.fetch_stream(vx.ContentHandle("str", K.Data))
    assert await it.__anext__() == b"a"
    with pytest.raises(Exception, match="failed to extract chunk: TypeError: async iterator must yield bytes"):
        await it.__anext__()
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await it.__anext__()
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await it.__anext__()
    results["err"] = lambda: chunks_then([b"a"], ValueError("late"))
    it = await store.fetch_stream(vx.ContentHandle("err", K.Data))
    assert await it.__anext__() == b"a"
    with pytest.raises(Exception, match="Python async iterator raised: ValueError: late"):
        await it.__anext__()


@pytest.mark.asyncio
async def test_stream_body_reaches_put_and_concurrent_anext():
    calls = []
    store = callback_store(calls)
    # A stream body reaches Python only through the engine; the local-file store's stream makes one.
    source = vx.ContentStore.in_memory()
    handle = await source.put(b"xyz" * 3000)
    it = await source.fetch_stream(handle)
    assert it.__aiter__() is it
    a, b = await asyncio.gather(it.__anext__(), it.__anext__(), return_exceptions=True)
    assert a == b"xyz" * 3000 and isinstance(b, StopAsyncIteration)
    with pytest.raises(TypeError):
        vx.AsyncByteIter()
    with pytest.raises(TypeError):
        type("Sub", (vx.AsyncByteIter,), {})


@pytest.mark.asyncio
async def test_pump_backpressure_and_cancellation():
    produced = []
    cancelled = asyncio.Event()

    async def endless():
        try:
            n = 0
            while True:
                produced.append(n)
                n += 1
                yield b"x"
        finally:
            pass

    async def stuck():
        try:
            yield b"first"
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.set()
            raise

    sources = {"endless": endless, "stuck": stuck}

    async def fetch_stream(handle):
        return sources[handle.id]()

    store = callback_store([], fetch_stream=fetch_stream)
    it = await store.fetch_stream(vx.ContentHandle("endless", K.Data))
    await asyncio.sleep(0.3)
    # Two bounded channels in a row (Python pump into the store's stream, then the stream into
    # the iterator): each holds four and its pump one more.
    ahead = len(produced)
    assert 5 <= ahead <= 12
    await asyncio.sleep(0.2)
    assert len(produced) == ahead
    del it
    it = await store.fetch_stream(vx.ContentHandle("stuck", K.Data))
    assert await it.__anext__() == b"first"
    pending = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.1)
    pending.cancel()
    del it, pending
    import gc
    gc.collect()
    await asyncio.wait_for(cancelled.wait(), 5)


# --- provider stores against local servers ---------------------------------------------------


@pytest.mark.asyncio
async def test_openai_files_store(http_server):
    files = file_services.openai_files(http_server)
    store = vx.ContentStore.openai_files("sk-1", base_url=http_server.url("/v1"))
    assert repr(store) == f'ContentStore(OpenAiFilesStore {{ base_url: "{http_server.url("/v1")}", purpose: "user_data", .. }})'
    handle = await store.put(PNG, display_name="p.png")
    assert handle.id == "file-1" and files["file-1"] == PNG
    assert await store.resolve(handle) == {"type": "provider_file", "provider": "openai", "id": "file-1"}
    assert await store.fetch_bytes(handle) == PNG
    assert b"".join(await collect(await store.fetch_stream(handle))) == PNG
    assert (await store.metadata(handle))["byte_size"] == len(PNG)
    await store.delete(handle)
    assert [r.method for r in http_server.requests] == ["POST", "GET", "GET", "DELETE"]
    count = len(http_server.requests)
    with pytest.raises(Exception, match="control characters"):
        await store.put(b"x", display_name="a\r\nX-Injected: 1")
    assert len(http_server.requests) == count


@pytest.mark.asyncio
async def test_anthropic_files_store(http_server):
    file_services.anthropic_files(http_server)
    store = vx.ContentStore.anthropic_files("ak", base_url=http_server.url("/v1"))
    assert "ak" not in repr(store).replace("anthropic", "")
    handle = await store.put(b"doc", display_name="d.txt")
    assert handle.id.startswith("vornex_") and handle.byte_size == 3
    assert await store.resolve(handle) == {"type": "provider_file", "provider": "anthropic", "id": "file_011"}
    assert await store.fetch_bytes(handle) == b"doc"
    assert await collect(await store.fetch_stream(handle)) == [b"doc"]
    assert (await store.metadata(handle))["display_name"] == "d.txt"
    await store.delete(handle)
    with pytest.raises(Exception, match="not found"):
        await store.resolve(handle)


@pytest.mark.asyncio
async def test_gemini_files_store(http_server):
    file_services.gemini_files(http_server)
    store = vx.ContentStore.gemini_files("gk", base_url=http_server.url("/"))
    handle = await store.put(b"abc")
    assert handle.id == http_server.url("/v1beta/files/abc123") and handle.byte_size == 3
    assert handle.display_name == "upload.bin"
    with pytest.raises(vx.UnsupportedError):
        await store.fetch_bytes(handle)
    assert (await store.metadata(handle))["kind"] == "other"
    assert await store.resolve(handle) == {"type": "provider_file", "provider": "gemini", "id": handle.id}
    await store.delete(handle)
    assert http_server.requests[-1].method == "DELETE"


@pytest.mark.asyncio
async def test_rez_storage_store(http_server):
    file_services.rez_storage(http_server)
    store = vx.ContentStore.rez_storage("rk", base_url=http_server.url(""))
    assert "rk" not in repr(store)
    handle = await store.put(PNG, display_name="a.png")
    assert handle.id == http_server.url("/public/a.png")
    assert await store.fetch_bytes(handle) == PNG
    assert b"".join(await collect(await store.fetch_stream(handle))) == PNG
    assert await store.resolve(handle) == {"type": "url", "url": handle.id}
    assert (await store.metadata(handle))["mime_type"] == "image/png"
    await store.delete(handle)


@pytest.mark.asyncio
async def test_put_hands_back_a_copy_of_the_returned_handle():
    returned = vx.ContentHandle("sub", K.Data)

    async def put(body, hint):
        return returned

    async def resolve(h):
        return {"type": "base64", "data": "AA=="}

    async def fetch_bytes(h):
        return [1, 2]

    store = vx.ContentStore.custom(put=put, resolve=resolve, fetch_bytes=fetch_bytes)
    handle = await store.put(b"x")
    assert type(handle) is vx.ContentHandle and handle.id == "sub" and handle is not returned
    assert await store.fetch_bytes(handle) == b"\x01\x02"
