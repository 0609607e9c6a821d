"""Memory on the remote backends (a real redis-server, plain and TLS; Upstash's REST format served
by a local stand-in that forwards to that server), and backends written in Python."""

import asyncio
import dataclasses
import json
import os
import re

import pytest

import vornex as v
from servers import Reply
from servers.redis import Client, RedisError
from test_memory import Words

TOKEN = "upstash-token"


def upstash_stand_in(http_server, redis_server):
    """Upstash's REST API (single commands at the root, bearer token) over the real server."""
    client = Client(redis_server.port)

    def handle(request):
        if request.header("authorization") != "Bearer " + TOKEN:
            return Reply.text("Unauthorized", status=401)
        command = request.json()
        try:
            return Reply.json({"result": client.call(*command)})
        except RedisError as e:
            return Reply.json({"error": str(e)})

    http_server.route("POST", "/", handle)
    return v.UpstashBackend(http_server.url("/") + "//", TOKEN)


@pytest.fixture
def tls_env(redis_server, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", redis_server.certs["ca"])


BACKENDS = ["memory", "jsonl", "valkey", "valkey-tls", "upstash"]


async def make_backend(kind, tmp_path, redis_server, http_server):
    if kind == "memory":
        return v.InMemoryBackend()
    if kind == "jsonl":
        return await v.JsonlBackend.create(str(tmp_path / "m.jsonl"))
    if kind == "valkey":
        return v.ValkeyBackend(redis_server.url(2))
    if kind == "valkey-tls":
        os.environ["SSL_CERT_FILE"] = redis_server.certs["ca"]
        return v.ValkeyBackend(redis_server.tls_url("localhost"), prefix="tls:")
    return upstash_stand_in(http_server, redis_server)


async def exercise(mem):
    docs = [{"id": f"d{i}", "text": f"document number {i} about topic {i % 3}", "metadata": {"n": i % 2}}
            for i in range(12)]
    assert await mem.add_many(docs) == [d["id"] for d in docs]
    await mem.add("d3", "document number 3 rewritten entirely", {"n": 1})
    sem = await mem.search("document about topic 1", 12, {"n": 1})
    loc = await mem.search_local("document number 4", 12)
    got = await mem.get("d3")
    deleted = (await mem.delete("d5"), await mem.delete("d5"))
    return (sorted((h.id, h.score) for h in sem), sorted((h.id, h.score) for h in loc), got, deleted,
            await mem.count(), await mem.get("nope"))


async def test_every_backend_gives_the_same_results(tmp_path, redis_db, http_server, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", redis_db.certs["ca"])
    results = {}
    for kind in BACKENDS:
        backend = await make_backend(kind, tmp_path, redis_db, http_server)
        results[kind] = await exercise(v.Memory(Words(), backend))
    first = results["memory"]
    assert first[3] == (True, False) and first[4] == 11
    for kind, r in results.items():
        assert r == first, kind


async def test_reputs_leave_no_stale_band_members(redis_db, http_server):
    client = Client(redis_db.port)
    for backend, prefix in [(v.ValkeyBackend(redis_db.url()), "vornex:memory:"),
                            (upstash_stand_in(http_server, redis_db), "vornex:memory:")]:
        client.call("FLUSHALL")
        mem = v.Memory(Words(), backend)
        await mem.add("x", "alpha beta gamma")
        await mem.add("x", "completely different words here")
        await mem.add("y", "alpha beta gamma")
        bands = {}
        for key in client.call("KEYS", prefix + "bands:*"):
            bands[key] = set(client.call("SMEMBERS", key))
        stored = json.loads(client.call("GET", prefix + "entry:x"))
        for key, members in bands.items():
            band = key[len(prefix + "bands:"):]
            assert ("x" in members) == (band in stored["bands"]), key
        assert await mem.delete("x") is True
        assert all("x" not in client.call("SMEMBERS", k) for k in client.call("KEYS", prefix + "bands:*"))
        assert client.call("SMEMBERS", prefix + "ids") == ["y"]


async def test_concurrent_puts_and_deletes_keep_the_sets_consistent(redis_db):
    mem = v.Memory(Words(), v.ValkeyBackend(redis_db.url()))
    texts = ["one two three", "four five six", "seven eight nine", "ten eleven twelve"]
    await asyncio.gather(*[mem.add("k", texts[i % 4]) if i % 3 else mem.delete("k") for i in range(40)])
    client = Client(redis_db.port)
    entry = client.call("GET", "vornex:memory:entry:k")
    ids = client.call("SMEMBERS", "vornex:memory:ids")
    members = {k: client.call("SMEMBERS", k) for k in client.call("KEYS", "vornex:memory:bands:*")}
    if entry is None:
        assert ids == [] and all(m == [] for m in members.values())
    else:
        bands = json.loads(entry)["bands"]
        assert ids == ["k"]
        for key, m in members.items():
            assert (m == ["k"]) == (key.rsplit(":", 1)[1] in bands)


async def test_valkey_prefix_errors_and_corrupt_entries(redis_db):
    client = Client(redis_db.port)
    mem = v.Memory.local(v.ValkeyBackend(redis_db.url(), prefix="app"))
    await mem.add("a", "t")
    assert client.call("SMEMBERS", "appids") == ["a"]
    client.call("SET", "appentry:bad", "{not json")
    client.call("SADD", "appids", "bad")
    with pytest.raises(v.MemoryError, match="^serialization error: "):
        await mem.get("bad")
    with pytest.raises(v.MemoryError, match="^serialization error: "):
        await mem.delete("bad")
    assert client.call("GET", "appentry:bad") == "{not json"  # nothing removed
    client.call("SET", "appids", "wrong type")
    with pytest.raises(v.MemoryError, match="^backend error: Valkey len error: WRONGTYPE"):
        await mem.count()
    assert repr(v.ValkeyBackend(redis_db.url())) == "ValkeyBackend(...)"
    for bad in ["not a url", "http://h", "redis://0.0.0.0"]:
        with pytest.raises(RuntimeError, match="^LLM error: "):
            v.ValkeyBackend(bad)
    offline = v.Memory.local(v.ValkeyBackend("redis://127.0.0.1:1"))  # constructs; nothing sent
    with pytest.raises(v.MemoryError, match="^backend error: Valkey connection error: "):
        await offline.count()
    assert await offline.search_local("x", 0) == []


async def test_valkey_tls_checks_the_certificate(redis_server, monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.setenv("SSL_CERT_DIR", "/nonexistent")
    mem = v.Memory.local(v.ValkeyBackend(redis_server.tls_url()))
    with pytest.raises(v.MemoryError, match="certificate verify failed"):
        await mem.count()
    monkeypatch.setenv("SSL_CERT_FILE", redis_server.certs["ca"])
    assert await v.Memory.local(v.ValkeyBackend(redis_server.tls_url("valkeys://")[0:0] + redis_server.tls_url())).count() >= 0


async def test_url_credentials_are_used_and_never_shown(redis_server):
    from servers.redis import PASSWORD, USER
    from urllib.parse import quote

    url = f"redis://{USER}:{quote(PASSWORD)}@127.0.0.1:{redis_server.port}/4"
    backend = v.ValkeyBackend(url)
    assert PASSWORD not in repr(backend)
    assert await v.Memory.local(backend).count() == 0
    wrong = v.Memory.local(v.ValkeyBackend(f"redis://{USER}:nope-pass@127.0.0.1:{redis_server.port}"))
    with pytest.raises(v.MemoryError) as info:
        await wrong.count()
    assert "WRONGPASS" in str(info.value) and "nope-pass" not in str(info.value)


async def test_retrying_backend_rides_out_a_server_restart(tmp_path):
    from servers.redis import RedisServer

    server = RedisServer(tmp_path / "r", tls=False).start()
    try:
        mem = v.Memory.local(v.RetryMemoryBackend(v.ValkeyBackend(server.url()),
                                                  v.RetryConfig(max_retries=20, initial_delay_ms=50, max_delay_ms=100)))
        await mem.add("a", "before")
        server.stop()
        pending = asyncio.ensure_future(mem.add("b", "during"))
        await asyncio.sleep(0.3)
        assert not pending.done()
        server.start()
        assert await pending == "b"
        assert await mem.count() == 1  # the restarted server kept nothing (no persistence)
    finally:
        server.stop()


async def test_upstash_wire_format_and_errors(http_server):
    seen = []

    def handle(request):
        seen.append((request.path, request.header("authorization"), request.header("content-type"), request.json()))
        cmd = request.json()
        if cmd[0] == "SCARD":
            return Reply.json({"result": 2.5})
        if cmd[0] == "SMEMBERS":
            return Reply.json({"result": ["a"]})
        if cmd[0] == "MGET":
            return Reply.json({"result": [3]})
        if cmd == ["GET", "vornex:memory:entry:a"]:
            return Reply.json({"result": None, "error": "ERR boom"})
        if cmd == ["GET", "vornex:memory:entry:j"]:
            return Reply.text("{}x")
        return Reply.text("nope", status=503)

    http_server.route("POST", "/", handle)
    mem = v.Memory.local(v.UpstashBackend(http_server.url("/") + "///", "tok"))
    assert repr(v.UpstashBackend("https://x", "secret")) == "UpstashBackend(...)"
    with pytest.raises(v.MemoryError, match=r"^backend error: Upstash: number 2.5 is not a valid u64$"):
        await mem.count()
    with pytest.raises(v.MemoryError, match=r"^backend error: Upstash: expected string\|null in mget array, got 3$"):
        await mem.search_local("x")
    with pytest.raises(v.MemoryError, match="^backend error: Upstash command error: ERR boom$"):
        await mem.get("a")
    with pytest.raises(v.MemoryError, match="^serialization error: "):
        await mem.get("j")  # a body with more than one reply
    with pytest.raises(v.MemoryError, match="^backend error: Upstash 503 error: nope$"):
        await mem.get("z")
    assert seen[0][:3] == ("/", "Bearer tok", "application/json")
    assert seen[0][3] == ["SCARD", "vornex:memory:ids"]


class DictBackend(v.MemoryBackend):
    def __init__(self):
        self.data = {}
        self.puts = []

    async def put(self, entry):
        self.puts.append(entry)
        self.data[entry["id"]] = entry

    async def get(self, id):
        return self.data.get(id)

    async def delete(self, id):
        return self.data.pop(id, None)

    async def list(self):
        return tuple(self.data.values())

    async def len(self):
        return len(self.data)

    async def search_by_bands(self, bands, limit):
        return [e for e in self.data.values() if set(e["bands"]) & set(bands)]


async def test_python_subclass_backend():
    backend = DictBackend()
    mem = v.Memory(Words(), backend)
    await mem.add("a", "the cat sat", {"k": 1})
    await mem.add("b", "stock markets fell")
    entry = backend.puts[0]
    assert list(entry) == ["id", "text", "elid", "simhash_hex", "text_simhash", "bands", "metadata"]
    assert entry["metadata"] == {"k": 1} and len(entry["bands"]) == 4
    assert (await mem.search("stock markets fell", 1))[0].id == "b"
    assert await mem.get("a") == {"id": "a", "text": "the cat sat", "metadata": {"k": 1}}
    assert await mem.count() == 2
    assert await mem.delete("a") is True and await mem.delete("a") is False
    local = v.Memory.local(backend)
    await local.add("", "plain")
    assert (await local.get(backend.puts[-1]["id"]))["text"] == "plain"
    assert isinstance(backend, v.MemoryBackend) and not isinstance(v.InMemoryBackend(), v.MemoryBackend)


@dataclasses.dataclass
class Entry:
    id: str
    text: str
    text_simhash: int
    bands: list
    metadata: object
    elid: str = None
    simhash_hex: str = None


@pytest.mark.parametrize("method, returns, message", [
    ("put", None, "backend error: put dispatch failed: NotImplementedError: subclass must override put()"),
    ("get", "stored", "backend error: failed to depythonize get result: "),
    ("len", -1, "backend error: failed to depythonize len result: "),
    ("len", 2.5, "backend error: failed to depythonize len result: "),
    ("list", [{"id": "a", "text": "t", "text_simhash": 0, "bands": []}], "missing field `metadata`"),
    ("put", ValueError("full"), "backend error: put raised: ValueError: full"),
])
async def test_python_backend_failures(method, returns, message):
    class Partial(v.MemoryBackend):
        pass

    if returns is not None or method != "put":
        async def impl(self, *args):
            if isinstance(returns, Exception):
                raise returns
            return v.StoredEntry(id="a", text="t") if returns == "stored" else returns

        setattr(Partial, method, impl)
    mem = v.Memory.local(Partial())
    call = {"put": lambda: mem.add("a", "t"), "get": lambda: mem.get("a"), "len": lambda: mem.count(),
            "list": lambda: mem.search_local("t")}[method]
    with pytest.raises(v.MemoryError) as info:
        await call()
    assert message in str(info.value)


async def test_python_backend_results_in_other_shapes():
    class Shapes(v.MemoryBackend):
        async def list(self):
            return [Entry("a", "t", 0, [], {"__vornex_pickled__": "gASVBQAAAAAAAACMAXiULg=="})]

        async def delete(self, id):
            return None if id == "x" else 1

        async def len(self):
            return True

        async def search_by_bands(self, bands, limit):
            return [Entry(f"e{i}", "t", 0, [], None) for i in range(limit + 5)]

    mem = v.Memory.local(Shapes())
    hits = await mem.search_local("t")
    assert hits[0].metadata == {"__vornex_pickled__": "gASVBQAAAAAAAACMAXiULg=="}  # stays a dict
    assert await mem.delete("x") is False and await mem.delete("y") is True
    assert await mem.count() == 1
    retried = v.Memory.local(v.RetryMemoryBackend(v.MemoryBackend(), v.RetryConfig(max_retries=2, initial_delay_ms=0)))
    with pytest.raises(v.MemoryError, match="put dispatch failed: NotImplementedError"):
        await retried.add("a", "t")


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "MemoryBackend.__new__() takes 0 positional arguments but 1 was given"),
    ((), {"x": 1}, "MemoryBackend.__new__() got an unexpected keyword argument 'x'"),
])
def test_a_backend_that_overrides_only_init_takes_no_arguments(args, kwargs, message):
    class OnlyInit(v.MemoryBackend):
        def __init__(self, x):
            self.x = x

    class Passing(v.MemoryBackend):
        def __new__(cls, *args, **kwargs):
            return super().__new__(cls, *args, **kwargs)  # the base's takes the class alone

        def __init__(self, x):
            self.x = x

    for cls in (OnlyInit, type("Deeper", (OnlyInit,), {}), Passing):
        with pytest.raises(TypeError, match=rf"^{re.escape(message)}$"):
            cls(*args, **kwargs)


def test_base_classes():
    b = v.MemoryBackend()
    with pytest.raises(NotImplementedError, match=r"^subclass must override list\(\)$"):
        b.list()
    with pytest.raises(TypeError, match="_id"):
        b.get(5)
    with pytest.raises(NotImplementedError, match=r"search_by_bands\(\)"):
        b.search_by_bands(["a"], 3)
    with pytest.raises(TypeError):
        b.search_by_bands("abc", 3)
    with pytest.raises(TypeError):
        v.MemoryBackend(1)

    class WithArgs(v.MemoryBackend):
        def __new__(cls, x):
            return v.MemoryBackend.__new__(cls)

        def __init__(self, x):
            self.x = x

    assert WithArgs(3).x == 3
    s = v.MemoryStore()
    for name, args in [("add", ([],)), ("search", ("q",)), ("search_local", ("q", 2)), ("get", ("a",)),
                       ("delete", ("a",)), ("len", ())]:
        with pytest.raises(NotImplementedError, match=rf"^subclass must override {name}\(\)$"):
            getattr(s, name)(*args)
    with pytest.raises(TypeError):
        s.search("q", None)
    for cls in (v.ValkeyBackend, v.UpstashBackend):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


async def test_a_server_that_does_not_answer_fails_the_operation_in_time():
    import socket
    import time

    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # connections complete in the kernel; nothing is ever read or answered
        mem = v.Memory.local(v.ValkeyBackend(f"redis://127.0.0.1:{silent.getsockname()[1]}"))
        start = time.monotonic()
        with pytest.raises(v.MemoryError, match=r"^backend error: Valkey len error: no reply within 500 ms$"):
            await mem.count()
        assert time.monotonic() - start < 5


def test_a_token_over_plain_http_to_another_host_is_warned_about_once(run_python):
    # "127.evil.example" is a name, not a loopback address: it was once taken for loopback.
    code = (
        "import vornex as v\n"
        "v.UpstashBackend('http://cache.example:8080/', 'tok-123')\n"
        "v.UpstashBackend('http://127.0.0.1:9/', 'tok-123')\n"
        "v.UpstashBackend('http://[::1]:9/', 'tok-123')\n"
        "v.UpstashBackend('http://LocalHost:9/', 'tok-123')\n"
        "v.UpstashBackend('https://cache.example', 'tok-123')\n"
        "v.UpstashBackend('http://127.evil.example/', 'tok-123')\n"
        # The scheme in any case: a URL's scheme is not case-sensitive.
        "v.UpstashBackend('HTTP://upper.example/', 'tok-123')\n"
        "v.UpstashBackend('Http://mixed.example/', 'tok-123')\n"
        "v.UpstashBackend('HTTP://127.0.0.1:9/', 'tok-123')\n"
    )
    err = run_python(code, env={"VORNEX_LOG": "warn"}).stderr
    assert err.count("without encryption") == 4, err
    assert all(host in err for host in ("cache.example", "127.evil.example", "upper.example", "mixed.example"))
    assert "tok-123" not in err
