import json
import pickle
import base64
import re
import subprocess
import sys

import pytest

import vornex as v

NO_EMBEDDER = "no embedding model configured \u2014 use Memory::new() instead of Memory::local()"
BACKEND_TYPE_ERROR = (
    "expected InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, RetryMemoryBackend, or MemoryBackend subclass"
)


async def test_local_memory_round_trip():
    mem = v.Memory.local(v.InMemoryBackend())
    assert repr(mem) == "Memory(...)"
    assert await mem.add("a", "t", {"k": 1}) == "a"
    generated = await mem.add("", "hello world")
    assert len(generated) == 36
    got = await mem.get("a")
    assert list(got) == ["id", "text", "metadata"]
    assert got == {"id": "a", "text": "t", "metadata": {"k": 1}}
    assert await mem.get("missing") is None
    assert await mem.count() == 2
    await mem.add("a", "replaced")
    assert await mem.count() == 2
    hits = await mem.search_local("Hello World")
    assert isinstance(hits[0], v.MemoryResult)
    assert hits[0].id == generated and hits[0].score == 1.0
    assert await mem.search_local("x", 0) == []
    assert await mem.delete("a") is True
    assert await mem.delete("a") is False
    assert await mem.search("q", 0) == []
    with pytest.raises(v.MemoryError) as info:
        await mem.search("q")
    assert str(info.value) == NO_EMBEDDER


async def test_add_many_and_filters():
    mem = v.Memory.local(v.InMemoryBackend())
    assert await mem.add_many([]) == []
    ids = await mem.add_many(
        [
            {"id": "n", "text": "same text", "metadata": {"category": "news", "lang": "en"}, "other": 1},
            {"id": "s", "text": "same text", "metadata": {"category": "sport"}},
            {"id": "z", "text": "same text"},
        ]
    )
    assert ids == ["n", "s", "z"]
    hits = await mem.search_local("same text", 10, {"category": "news"})
    assert [h.id for h in hits] == ["n"]
    assert hits[0].metadata == {"category": "news", "lang": "en"}


@pytest.mark.parametrize(
    "entries, message",
    [
        ([{"id": None, "text": "x"}], "str"),
        (["x"], "each entry must be a dict"),
        ([{"id": "x"}], "each entry must have a 'text' key"),
        ("abc", "entries"),
        ([v.MemoryEntry(text="x")], "each entry must be a dict"),
    ],
)
async def test_add_many_rejects_bad_entries_at_the_call(entries, message):
    mem = v.Memory.local(v.InMemoryBackend())
    with pytest.raises(TypeError, match=message):
        mem.add_many(entries)


async def test_failed_add_many_stores_nothing():
    backend = v.InMemoryBackend()
    mem = v.Memory.local(backend)
    with pytest.raises(TypeError):
        mem.add_many([{"id": "a", "text": "1"}, {"id": "b", "text": "2"}, {"text": 3}])
    assert await mem.count() == 0


async def test_argument_errors():
    mem = v.Memory.local(v.InMemoryBackend())
    with pytest.raises(OverflowError):
        mem.search("q", -1)
    with pytest.raises(TypeError):
        mem.search_local("q", None)
    with pytest.raises(TypeError, match="embedder"):
        v.Memory(None, v.InMemoryBackend())
    with pytest.raises(TypeError) as info:
        v.Memory.local(5)
    assert str(info.value) == BACKEND_TYPE_ERROR
    with pytest.raises(TypeError):
        mem.add("a", "t", object())  # not JSON: refused, never stored as a marker
    with pytest.raises(TypeError):
        v.MemoryResult()


async def test_backends_are_shared_between_memories():
    backend = v.InMemoryBackend()
    m1 = v.Memory.local(backend)
    m2 = v.Memory.local(v.RetryMemoryBackend(backend))
    m3 = v.Memory.local(v.RetryMemoryBackend(v.RetryMemoryBackend(backend, v.RetryConfig(max_retries=1))))
    await m1.add("a", "x")
    assert await m2.count() == 1
    assert await m3.get("a") == {"id": "a", "text": "x", "metadata": None}
    assert repr(backend) == "InMemoryBackend()"
    assert repr(v.RetryMemoryBackend(backend)) == "RetryMemoryBackend(...)"
    with pytest.raises(TypeError) as info:
        v.RetryMemoryBackend("x")
    assert str(info.value) == BACKEND_TYPE_ERROR
    with pytest.raises(TypeError, match="config"):
        v.RetryMemoryBackend("x", 5)
    for cls in (v.InMemoryBackend, v.JsonlBackend, v.RetryMemoryBackend, v.Memory, v.StoredEntry):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


async def test_jsonl_backend_persists(tmp_path):
    path = tmp_path / "m.jsonl"
    backend = await v.JsonlBackend.create(str(path))
    assert repr(backend) == "JsonlBackend(...)"
    mem = v.Memory.local(backend)
    await mem.add("a", "first", {"b": 1, "a": [1, 2]})
    await mem.add("b", "second")
    line = path.read_text().splitlines()[0]
    assert json.loads(line)["metadata"] == {"a": [1, 2], "b": 1}
    assert line.startswith('{"id":"a","text":"first","elid":null,"simhash_hex":null,"text_simhash":')
    await mem.delete("b")
    del mem, backend  # one backend at a time holds the file
    again = v.Memory.local(await v.JsonlBackend.create(str(path)))
    assert await again.count() == 1
    assert await again.get("a") == {"id": "a", "text": "first", "metadata": {"a": [1, 2], "b": 1}}
    with pytest.raises(TypeError):
        v.JsonlBackend()
    with pytest.raises(v.MemoryError, match="^I/O error: "):
        await v.JsonlBackend.create(str(tmp_path))


async def test_jsonl_backend_holds_its_file_until_dropped(tmp_path):
    # A second backend on one file, here or in another process, would drop what the first
    # appends when it rewrites: it is refused until the first is gone.
    path = tmp_path / "m.jsonl"
    first = await v.JsonlBackend.create(str(path))
    mem = v.Memory.local(first)
    await mem.add("a", "kept")
    expected = f'I/O error: JSONL file already open: "{path}". Cannot acquire lock.'
    with pytest.raises(v.MemoryError, match=f"^{re.escape(expected)}$"):
        await v.JsonlBackend.create(str(path))
    other = subprocess.run(
        [sys.executable, "-c",
         "import asyncio, sys, vornex as v\n"
         "async def main():\n"
         "    try:\n        await v.JsonlBackend.create(sys.argv[1])\n"
         "    except v.MemoryError as e:\n        print(e)\n"
         "asyncio.run(main())\n",
         str(path)],
        capture_output=True, text=True, timeout=120,
    )
    assert "already open" in other.stdout, other.stderr
    del mem, first
    again = v.Memory.local(await v.JsonlBackend.create(str(path)))
    assert await again.get("a") == {"id": "a", "text": "kept", "metadata": None}


async def test_pickled_marker_in_stored_metadata_stays_a_dict(tmp_path):
    # A file written by someone else holds a pickled-value marker: reading it must run no code.
    class Boom:
        def __reduce__(self):
            return (exec, ("import builtins; builtins.BOOM = True",))

    marker = {"__vornex_pickled__": base64.b64encode(pickle.dumps(Boom())).decode()}
    entry = {"id": "m", "text": "t", "elid": None, "simhash_hex": None, "text_simhash": 0, "bands": [],
             "metadata": {"v": marker}}
    path = tmp_path / "m.jsonl"
    path.write_text(json.dumps(entry) + "\n")
    mem = v.Memory.local(await v.JsonlBackend.create(str(path)))
    got = await mem.get("m")
    assert got["metadata"] == {"v": marker}
    hits = await mem.search_local("t")
    assert hits[0].metadata == {"v": marker}
    import builtins

    assert not hasattr(builtins, "BOOM")


def test_value_classes():
    e = v.MemoryEntry(text="x")
    assert e.id == "" and e.metadata is None and e.text == "x"
    assert repr(e) == 'MemoryEntry(text="x")'
    assert repr(v.MemoryEntry(text='a"b', id="k")) == 'MemoryEntry(id="k", text="a\\"b")'
    s = v.StoredEntry(id="a", text="b")
    assert s.bands == [] and s.elid is None and s.simhash_hex is None and s.text_simhash == 0
    assert repr(s) == "StoredEntry(id='a', text='b', text_simhash=0, bands=0 entries)"
    assert "text='" + "x" * 40 + "...'" in repr(v.StoredEntry(id="a", text="x" * 41))
    assert "text='" + "x" * 40 + "'" in repr(v.StoredEntry(id="a", text="x" * 40))
    assert "text='\u00e9" in repr(v.StoredEntry(id="a", text="\u00e9" * 30))  # cut on a character boundary
    with pytest.raises(TypeError):
        v.StoredEntry(id="a", text="b", bands="abc")
    with pytest.raises(TypeError):
        v.StoredEntry(id="a", text="b", text_simhash=None)
    with pytest.raises(AttributeError):
        s.id = "z"
    meta = v.StoredEntry(id="a", text="b", metadata={"k": [1]})
    got = meta.metadata
    got["k"].append(2)
    assert meta.metadata == {"k": [1]}


async def test_memory_result_text_form():
    mem = v.Memory.local(v.InMemoryBackend())
    await mem.add("r", "y" * 51)
    (hit,) = await mem.search_local("y" * 51)
    assert repr(hit) == "MemoryResult(id='r', score=1.0000, text='" + "y" * 50 + "...')"


def test_simhash_hex_functions():
    assert v.simhash_to_hex(0) == "0" * 32
    assert v.simhash_to_hex(255) == "0" * 30 + "ff"
    assert v.simhash_to_hex(2**128 - 1) == "f" * 32
    with pytest.raises(OverflowError, match="Python int larger than 128 bits"):
        v.simhash_to_hex(2**128)
    with pytest.raises(ValueError):
        v.simhash_to_hex(-1)
    assert v.simhash_from_hex("FF") == 255
    assert v.simhash_from_hex("+ff") == 255
    assert v.simhash_from_hex("0" * 40 + "1") == 1
    for bad in ["0x1", "-1", "", "1" + "0" * 32]:
        with pytest.raises(ValueError) as info:
            v.simhash_from_hex(bad)
        assert str(info.value) == 'invalid 128-bit hex SimHash: "' + bad + '"'
    for value in [0, 1, 2**64, 2**128 - 1, 12345678901234567890123]:
        assert v.simhash_from_hex(v.simhash_to_hex(value)) == value


def test_similarity_functions():
    assert v.compute_text_simhash_similarity(0, 0) == 1.0
    assert v.compute_text_simhash_similarity(0, 1) == 0.984375
    assert v.compute_text_simhash_similarity(0, 2**64 - 1) == 0.0
    with pytest.raises(OverflowError):
        v.compute_text_simhash_similarity(-1, 0)
    assert v.compute_embedding_simhash_similarity("0" * 32, "f" * 32) == 0.0
    assert v.compute_embedding_simhash_similarity("1", "01") == 1.0
    with pytest.raises(ValueError, match='"x"$'):
        v.compute_embedding_simhash_similarity("x", "y")
    elid = "04" + "0" * 27
    assert v.compute_elid_similarity(elid, elid) == 1.0
    assert v.compute_elid_similarity(elid, "040f" + "v" * 24 + "u") == 0.0
    with pytest.raises(v.MemoryError, match="^ELID error: "):
        v.compute_elid_similarity(elid, "04" + "0" * 26 + "A")


class Words(v.EmbeddingModel):
    """Bag of words hashed into 64 dimensions: texts sharing words point the same way."""

    def __init__(self):
        super().__init__()
        self.calls = []

    async def embed(self, texts):
        self.calls.append(list(texts))
        out = []
        for t in texts:
            vec = [0.0] * 64
            for word in t.split():
                h = 1469598103934665603
                for b in word.encode():
                    h = ((h ^ b) * 1099511628211) % 2**64
                vec[h % 64] += 1.0
                vec[(h >> 8) % 64] -= 0.5
            out.append(vec)
        return {"embeddings": out, "model": "words", "metadata": None}


async def test_semantic_search_with_a_python_embedding_model():
    model = Words()
    mem = v.Memory(model, v.InMemoryBackend())
    ids = await mem.add_many(
        [
            {"id": "a", "text": "the cat sat on the mat"},
            {"id": "b", "text": "stock markets fell sharply", "metadata": {"topic": "finance"}},
            {"id": "c", "text": "a dog ran in the park"},
        ]
    )
    assert ids == ["a", "b", "c"]
    assert len(model.calls) == 1
    hits = await mem.search("stock markets fell sharply", 2)
    assert hits[0].id == "b" and hits[0].score == 1.0
    assert hits[0].metadata == {"topic": "finance"}
    assert len(hits) <= 2
    assert [h.id for h in await mem.search("stock markets fell sharply", 5, {"topic": "finance"})] == ["b"]


async def test_same_results_on_memory_and_jsonl_backends(tmp_path):
    docs = [{"id": f"d{i}", "text": f"document number {i} about topic {i % 3}", "metadata": {"n": i % 2}}
            for i in range(12)]
    results = []
    for backend in [v.InMemoryBackend(), await v.JsonlBackend.create(str(tmp_path / "m.jsonl"))]:
        mem = v.Memory(Words(), v.RetryMemoryBackend(backend))
        await mem.add_many(docs)
        sem = await mem.search("document about topic 1", 12, {"n": 1})
        loc = await mem.search_local("document number 4", 12)
        results.append((sorted((h.id, h.score) for h in sem), sorted((h.id, h.score) for h in loc)))
    assert results[0] == results[1]


async def test_embedding_failure_is_a_memory_error():
    class Broken(v.EmbeddingModel):
        async def embed(self, texts):
            raise ValueError("boom")

    mem = v.Memory(Broken(), v.InMemoryBackend())
    with pytest.raises(v.MemoryError, match="^embedding model error: .*boom"):
        await mem.add("a", "x")
    assert await mem.count() == 0
