"""The local ONNX embedding models: catalogue look-ups, loading from the model cache and through
the hub, vectors against onnxruntime on the same graph, and the errors for wrong inputs, graphs
and shapes."""
import os
import shutil
import sys

import numpy as np
import pytest

import vornex as v

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "models"))
import encoders  # noqa: E402

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
tokenizers = pytest.importorskip("tokenizers")
from onnx import TensorProto, helper  # noqa: E402

TEXTS = ["hello world", "the quick brown fox jumps over the lazy dog", "", "a cat sat on the mat!", "embedding"]


@pytest.fixture(scope="session")
def tiny(tmp_path_factory):
    out = tmp_path_factory.mktemp("tiny-encoders")
    encoders.write_all(str(out))
    return out


def lay_out(root, repo, model_file, tiny, graph=None, tokenizer=None):
    """Puts a model's files into a cache at `root` as the cache lays them out."""
    dest = root / repo / model_file
    dest.parent.mkdir(parents=True, exist_ok=True)
    if graph is None:
        shutil.copy(tiny / "onnx" / "model.onnx", dest)
    else:
        onnx.save(graph, str(dest))
    tok = root / repo / "tokenizer.json"
    if tokenizer is None:
        shutil.copy(tiny / "onnx" / "tokenizer.json", tok)
    else:
        tok.write_text(tokenizer)
    return root


def reference(tiny, texts, first_token, max_length=512):
    """onnxruntime on the same graph, with PyPI tokenizers on the same file, pooled as the engine pools."""
    tok = tokenizers.Tokenizer.from_file(str(tiny / "onnx" / "tokenizer.json"))
    sess = ort.InferenceSession(str(tiny / "onnx" / "model.onnx"))
    out = []
    for text in texts:
        enc = tok.encode(text)
        ids = np.array([enc.ids[:max_length]], dtype=np.int64)
        mask = np.array([enc.attention_mask[:max_length]], dtype=np.int64)
        types = np.array([enc.type_ids[:max_length]], dtype=np.int64)
        hidden = sess.run(None, {"input_ids": ids, "attention_mask": mask, "token_type_ids": types})[0][0]
        pooled = hidden[0] if first_token else (hidden * mask[0][:, None]).sum(0) / max(mask.sum(), 1e-12)
        out.append(pooled / max(np.linalg.norm(pooled), 1e-12))
    return np.array(out)


async def test_default_model_from_the_cache_matches_onnxruntime(tiny, tmp_path):
    lay_out(tmp_path, "Xenova/bge-small-en-v1.5", "onnx/model.onnx", tiny)
    model = v.TractEmbedModel(options=v.TractOptions(cache_dir=str(tmp_path)))
    assert model.model_id == "Xenova/bge-small-en-v1.5"
    assert model.dimensions == 384
    response = await model.embed(TEXTS)
    assert isinstance(response, v.TractResponse)
    assert response.model == "Xenova/bge-small-en-v1.5"
    got = np.array(response.embeddings)
    assert got.shape == (5, 384)
    assert np.allclose(got, reference(tiny, TEXTS, first_token=True), atol=1e-4)
    assert np.allclose(np.linalg.norm(got, axis=1), 1.0, atol=1e-5)
    empty = await model.embed([])
    assert empty.embeddings == [] and empty.model == "Xenova/bge-small-en-v1.5"


async def test_mean_pooled_model_by_folded_name_is_batch_invariant(tiny, tmp_path):
    lay_out(tmp_path, "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx", tiny)
    options = v.TractOptions(model_name="allminilml6v2", cache_dir=str(tmp_path), max_batch_size=2)
    model = v.TractEmbedModel(options=options)
    assert (model.model_id, model.dimensions) == ("Qdrant/all-MiniLM-L6-v2-onnx", 384)
    batched = np.array((await model.embed(TEXTS)).embeddings)
    assert np.allclose(batched, reference(tiny, TEXTS, first_token=False), atol=1e-4)
    alone = np.array([(await model.embed([t])).embeddings[0] for t in TEXTS])
    assert np.allclose(batched, alone, atol=1e-5)
    for size in (0, 1, 100):
        options.max_batch_size = size
        again = v.TractEmbedModel(options=options)
        assert np.allclose(np.array((await again.embed(TEXTS)).embeddings), batched, atol=1e-5)


async def test_long_text_is_cut_at_512_tokens(tiny, tmp_path):
    lay_out(tmp_path, "Xenova/bge-small-en-v1.5", "onnx/model.onnx", tiny)
    model = v.TractEmbedModel(options=v.TractOptions(cache_dir=str(tmp_path)))
    long_text = " ".join(["memory", "search"] * 400)
    got = np.array((await model.embed([long_text])).embeddings)
    assert np.allclose(got, reference(tiny, [long_text], first_token=True), atol=1e-4)


def test_catalogue_names_and_errors(tmp_path):
    for name in ["BGESmallENV15 ", "", "NoSuchModel"]:
        with pytest.raises(v.TractError) as e:
            v.TractEmbedModel(options=v.TractOptions(model_name=name, cache_dir=str(tmp_path)))
        assert str(e.value) == "unknown tract embed model: " + name
    with pytest.raises(RuntimeError, match="^unknown tract embed model: x$"):
        v.EmbeddingModel.local(options=v.EmbedOptions(model_name="x"))
    with pytest.raises(TypeError):
        v.TractEmbedModel(options=v.EmbedOptions())
    with pytest.raises(TypeError):
        v.EmbeddingModel.local(options=v.TractOptions())
    with pytest.raises(OverflowError):
        v.TractOptions(max_batch_size=-1)
    with pytest.raises(TypeError):
        v.TractOptions(show_download_progress="yes")
    assert issubclass(v.TractError, v.ProviderError)


def test_broken_files_fail_with_their_step(tiny, tmp_path):
    lay_out(tmp_path, "Xenova/bge-small-en-v1.5", "onnx/model.onnx", tiny, tokenizer="{not json")
    with pytest.raises(v.TractError, match="^tract model init failed: tokenizer load failed: "):
        v.TractEmbedModel(options=v.TractOptions(cache_dir=str(tmp_path)))
    (tmp_path / "Xenova/bge-small-en-v1.5/tokenizer.json").write_text(
        (tiny / "onnx" / "tokenizer.json").read_text())
    (tmp_path / "Xenova/bge-small-en-v1.5/onnx/model.onnx").write_bytes(b"\x08\x07garbage")
    with pytest.raises(v.TractError, match="^tract model init failed: onnx parse failed: "):
        v.TractEmbedModel(options=v.TractOptions(cache_dir=str(tmp_path)))


def test_downloads_through_the_hub_in_catalogue_order(tiny, tmp_path, http_server, monkeypatch, capfd):
    monkeypatch.setenv("HF_ENDPOINT", http_server.url("").rstrip("/"))
    from servers import Reply

    graph = (tiny / "onnx" / "model.onnx").read_bytes()
    tok = (tiny / "onnx" / "tokenizer.json").read_bytes()
    for path, body in [("onnx/model.onnx", graph), ("tokenizer.json", tok), ("onnx/model.onnx_data", b"x"),
                       ("onnx/Constant_7_attr__value", b"y")]:
        http_server.route("GET", "/BAAI/bge-m3/resolve/main/" + path, Reply(body=body))
    options = v.TractOptions(model_name="BGEM3", cache_dir=str(tmp_path), show_download_progress=True)
    model = v.TractEmbedModel(options=options)
    assert (model.model_id, model.dimensions) == ("BAAI/bge-m3", 1024)
    progress = capfd.readouterr().err
    assert f"BAAI/bge-m3/onnx/model.onnx: {len(graph)} / {len(graph)} bytes" in progress
    assert [r.path for r in http_server.requests] == [
        "/BAAI/bge-m3/resolve/main/onnx/model.onnx", "/BAAI/bge-m3/resolve/main/tokenizer.json",
        "/BAAI/bge-m3/resolve/main/onnx/model.onnx_data", "/BAAI/bge-m3/resolve/main/onnx/Constant_7_attr__value"]
    assert (tmp_path / "BAAI/bge-m3/onnx/model.onnx").read_bytes() == graph
    # Everything cached: a second load asks the hub nothing.
    v.TractEmbedModel(options=v.TractOptions(model_name="BGEM3", cache_dir=str(tmp_path)))
    assert len(http_server.requests) == 4

    # A repository without tokenizer.json fails after the graph was fetched, and keeps it.
    http_server.route("GET", "/Xenova/bge-small-en-v1.5/resolve/main/onnx/model.onnx", Reply(body=graph))
    with pytest.raises(v.TractError, match="^tract model init failed: failed to download tokenizer.json: "):
        v.TractEmbedModel(options=v.TractOptions(cache_dir=str(tmp_path)))
    assert (tmp_path / "Xenova/bge-small-en-v1.5/onnx/model.onnx").exists()


def small_graph(nodes, outputs, inputs=("input_ids", "attention_mask", "token_type_ids"), inits=()):
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, TensorProto.INT64, ["b", "s"]) for n in inputs],
                          [helper.make_tensor_value_info(n, t, None) for n, t in outputs], list(inits))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    return m


def as_float(name="input_ids"):
    return helper.make_node("Cast", [name], ["f"], to=TensorProto.FLOAT)


GRAPHS = [
    ("one input", small_graph([as_float(), helper.make_node("Unsqueeze", ["f", "ax"], ["o"])],
                              [("o", TensorProto.FLOAT)], inputs=("input_ids",),
                              inits=[helper.make_tensor("ax", TensorProto.INT64, [1], [2])]),
     "tract embed failed: tract run failed: Wrong number of inputs for model. Expected 1 got 2"),
    ("four inputs", small_graph([as_float(), helper.make_node("Identity", ["f"], ["o"])], [("o", TensorProto.FLOAT)],
                                inputs=("input_ids", "attention_mask", "token_type_ids", "extra")),
     "tract embed failed: tract run failed: Wrong number of inputs for model. Expected 4 got 3"),
    ("integer output", small_graph([helper.make_node("Identity", ["input_ids"], ["o"])], [("o", TensorProto.INT64)]),
     "tract embed failed: output view failed: Tensor datum type error: tensor is I64, accessed as F32"),
    ("rank 4", small_graph([as_float(), helper.make_node("Unsqueeze", ["f", "ax"], ["o"])], [("o", TensorProto.FLOAT)],
                           inits=[helper.make_tensor("ax", TensorProto.INT64, [2], [2, 3])]),
     "tract embed failed: unexpected output rank 4, expected 2 or 3"),
    ("hidden 8", small_graph([as_float(), helper.make_node("Unsqueeze", ["f", "ax"], ["u"]),
                              helper.make_node("Mul", ["u", "w"], ["o"])], [("o", TensorProto.FLOAT)],
                             inits=[helper.make_tensor("ax", TensorProto.INT64, [1], [2]),
                                    helper.make_tensor("w", TensorProto.FLOAT, [8], [1.0] * 8)]),
     "tract embed failed: model output hidden size 8 != expected dim 384"),
]


@pytest.mark.parametrize("name,graph,error", GRAPHS, ids=[g[0] for g in GRAPHS])
async def test_graphs_of_the_wrong_shape_fail_with_the_parts_texts(tiny, tmp_path, name, graph, error):
    lay_out(tmp_path, "Xenova/bge-small-en-v1.5", "onnx/model.onnx", tiny, graph=graph)
    model = v.TractEmbedModel(options=v.TractOptions(cache_dir=str(tmp_path)))
    with pytest.raises(v.TractError) as e:
        await model.embed(["hello world"])
    assert str(e.value) == error
    # Through the embedding-model interface the same failure is a provider error of "embed".
    em = v.EmbeddingModel.local(options=v.EmbedOptions(cache_dir=str(tmp_path)))
    with pytest.raises(Exception) as e:
        await em.embed(["hello world"])
    assert "embed error: " + error in str(e.value)


def test_what_a_load_computes_is_bounded_by_the_file(tiny, tmp_path):
    # A file of about 200 bytes whose one constant node asks for 4 GiB of zeros at load.
    graph = small_graph([helper.make_node("ConstantOfShape", ["shape"], ["o"])], [("o", TensorProto.FLOAT)],
                        inits=[helper.make_tensor("shape", TensorProto.INT64, [3], [1, 16384, 65536])])
    lay_out(tmp_path, "Xenova/bge-small-en-v1.5", "onnx/model.onnx", tiny, graph=graph)
    size = (tmp_path / "Xenova/bge-small-en-v1.5/onnx/model.onnx").stat().st_size
    assert size < 300
    with pytest.raises(v.TractError) as e:
        v.TractEmbedModel(options=v.TractOptions(cache_dir=str(tmp_path)))
    assert str(e.value) == (
        "tract model init failed: onnx optimize failed: node `o` (ConstantOfShape): the constants computed at "
        f"load would take more than 268435456 bytes, the bound for a model of {size} bytes")
    # The same node within the bound loads.
    graph = small_graph([helper.make_node("ConstantOfShape", ["shape"], ["o"])], [("o", TensorProto.FLOAT)],
                        inits=[helper.make_tensor("shape", TensorProto.INT64, [3], [1, 2, 384])])
    lay_out(tmp_path, "Xenova/bge-small-en-v1.5", "onnx/model.onnx", tiny, graph=graph)
    v.TractEmbedModel(options=v.TractOptions(cache_dir=str(tmp_path)))


async def test_rank_two_outputs_are_used_row_by_row(tiny, tmp_path):
    # [batch, 1] sums times a row of 8: a pooled output narrower than the catalogue's 384.
    graph = small_graph([as_float(), helper.make_node("ReduceSum", ["f", "ax"], ["s"], keepdims=1),
                         helper.make_node("Mul", ["s", "w"], ["o"])], [("o", TensorProto.FLOAT)],
                        inits=[helper.make_tensor("ax", TensorProto.INT64, [1], [1]),
                               helper.make_tensor("w", TensorProto.FLOAT, [1, 8], [1, -1, 2, 0, 0, 0, 0, 3])])
    lay_out(tmp_path, "Xenova/bge-small-en-v1.5", "onnx/model.onnx", tiny, graph=graph)
    model = v.TractEmbedModel(options=v.TractOptions(cache_dir=str(tmp_path)))
    got = (await model.embed(["hello", "world"])).embeddings
    expected = np.array([1, -1, 2, 0, 0, 0, 0, 3]) / np.sqrt(15)
    assert len(got) == 2 and all(np.allclose(row, expected, atol=1e-6) for row in got)


async def test_local_embedding_model_serves_memory(tiny, tmp_path):
    lay_out(tmp_path, "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx", tiny)
    em = v.EmbeddingModel.local(options=v.EmbedOptions(model_name="AllMiniLML6V2", cache_dir=str(tmp_path)))
    response = await em.embed(["hello world", "lazy dog"])
    assert response.model == "Qdrant/all-MiniLM-L6-v2-onnx"
    assert np.allclose(np.array(response.embeddings), reference(tiny, ["hello world", "lazy dog"], first_token=False),
                       atol=1e-4)
    mem = v.Memory(em, v.InMemoryBackend())
    await mem.add_many([{"id": "a", "text": "the cat sat on the mat"}, {"id": "b", "text": "quick brown fox"}])
    hits = await mem.search("the cat sat on the mat", 1)
    assert hits[0].id == "a"


def test_options_properties():
    o = v.TractOptions(model_name="BGEM3", max_batch_size=4, show_download_progress=True)
    assert (o.model_name, o.cache_dir, o.max_batch_size, o.show_download_progress) == ("BGEM3", None, 4, True)
    o.cache_dir = "/data/m"
    o.max_batch_size = None
    assert (o.cache_dir, o.max_batch_size) == ("/data/m", None)
    e = v.EmbedOptions()
    assert (e.model_name, e.cache_dir, e.max_batch_size, e.show_download_progress) == (None, None, None, None)


@pytest.mark.parametrize("cls, kwargs, shown", [
    (v.EmbedOptions, {}, "EmbedOptions(model_name=None, cache_dir=None)"),
    (v.EmbedOptions, {"model_name": "BGEM3", "cache_dir": '/c/"x"\n', "max_batch_size": 4,
                      "show_download_progress": True},
     'EmbedOptions(model_name=Some("BGEM3"), cache_dir=Some("/c/\\"x\\"\\n"))'),
    (v.TractOptions, {}, "TractOptions(model_name=None)"),
    (v.TractOptions, {"model_name": "", "cache_dir": "/c", "max_batch_size": 4, "show_download_progress": False},
     'TractOptions(model_name=Some(""))'),
])
def test_options_repr_shows_its_own_fields(cls, kwargs, shown):
    o = cls(**kwargs)
    assert repr(o) == str(o) == shown
