"""The tensor-runtime embedding model: a tiny BERT (config.json, tokenizer.json,
model.safetensors made by tests/models/encoders.py) embedded on ggml and checked against the
numpy reference forward pass; options, the engine slot, and the load errors."""
import asyncio
import json
import os
import shutil
import sys

import numpy as np
import pytest

import vornex as v

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "models"))
import encoders  # noqa: E402

tokenizers = pytest.importorskip("tokenizers")

REPO = "sentence-transformers/all-MiniLM-L6-v2"
TEXTS = ["hello world", "the quick brown fox jumps over the lazy dog", "", "a cat sat on the mat!", "héllo"]


@pytest.fixture(scope="session")
def tiny(tmp_path_factory):
    out = tmp_path_factory.mktemp("tiny-bert")
    encoders.write_all(str(out))
    return out


@pytest.fixture
def store(tiny, tmp_path):
    """A store holding the tiny BERT as the default model."""
    shutil.copytree(tiny / "bert", tmp_path / REPO)
    return tmp_path


def reference(tiny, texts):
    """The numpy forward pass on the tokens of PyPI tokenizers, each text alone, mean-pooled."""
    tok = tokenizers.Tokenizer.from_file(str(tiny / "bert" / "tokenizer.json"))
    weights = encoders.load_weights(str(tiny / "bert"))
    cfg = json.loads((tiny / "bert" / "config.json").read_text())
    out = []
    for text in texts:
        enc = tok.encode(text)
        hidden = encoders.forward(weights, cfg, [enc.ids], [enc.attention_mask], [enc.type_ids])
        out.append(encoders.mean_pool_normalised(hidden, [enc.attention_mask])[0])
    return np.array(out)


async def test_vectors_match_the_reference_and_do_not_depend_on_the_batch(tiny, store):
    model = v.CandleEmbedModel(options=v.CandleEmbedOptions(cache_dir=str(store)))
    assert model.model_id == REPO
    assert model.dimensions == 32
    response = await model.embed(TEXTS)
    assert isinstance(response, v.EmbeddingResponse)
    assert response.model == REPO
    got = np.array(response.embeddings)
    assert got.shape == (5, 32)
    assert np.allclose(got, reference(tiny, TEXTS), atol=1e-4)
    assert np.allclose(np.linalg.norm(got, axis=1), 1.0, atol=1e-5)
    alone = np.array([(await model.embed([t])).embeddings[0] for t in TEXTS])
    assert np.allclose(got, alone, atol=1e-5)
    twice = (await model.embed(["same text", "same text"])).embeddings
    assert twice[0] == twice[1]


async def test_unload_and_load_again(store):
    model = v.CandleEmbedModel(options=v.CandleEmbedOptions(cache_dir=str(store)))
    assert await model.is_loaded() is True
    first = (await model.embed(["hello world"])).embeddings
    await model.unload()
    await model.unload()
    assert await model.is_loaded() is False
    assert model.dimensions == 32
    assert (await model.embed([])).embeddings == []
    assert await model.is_loaded() is False
    assert (await model.embed(["hello world"])).embeddings == first
    assert await model.is_loaded() is True
    await model.unload()
    await asyncio.gather(model.load(), model.load())
    assert await model.load() is None
    assert await model.is_loaded() is True


@pytest.mark.parametrize(
    "options,error",
    [
        (dict(model_id=""), "candle embed invalid options: model_id must not be empty when specified"),
        (dict(model_id="", device=""), "candle embed invalid options: device must not be empty when specified"),
        (dict(revision=""), "candle embed invalid options: revision must not be empty when specified"),
        (dict(device="cuda:0"), "candle embed invalid options: CUDA requested but the `cuda` feature is not enabled"),
        (dict(device="cuda"), "candle embed invalid options: CUDA requested but the `cuda` feature is not enabled"),
        (dict(device="metal"), "candle embed invalid options: Metal requested but the `metal` feature is not enabled"),
        (dict(device="CPU"), "candle embed invalid options: unrecognised device specifier: CPU"),
        (dict(device="gpu"), "candle embed invalid options: unrecognised device specifier: gpu"),
    ],
)
def test_options_are_checked_before_any_download(options, error, tmp_path):
    with pytest.raises(v.CandleEmbedError) as e:
        v.CandleEmbedModel(options=v.CandleEmbedOptions(cache_dir=str(tmp_path), **options))
    assert str(e.value) == error
    assert not any(tmp_path.iterdir())


def test_broken_files_fail_with_their_step(tiny, store):
    cfg = json.loads((tiny / "bert" / "config.json").read_text())
    del cfg["hidden_size"]
    (store / REPO / "config.json").write_text(json.dumps(cfg))
    with pytest.raises(v.CandleEmbedError, match="^candle embed model load failed: failed to parse config.json: missing field `hidden_size`"):
        v.CandleEmbedModel(options=v.CandleEmbedOptions(cache_dir=str(store)))
    cfg["hidden_size"] = 48  # the weights are 32 wide
    (store / REPO / "config.json").write_text(json.dumps(cfg))
    with pytest.raises(v.CandleEmbedError, match="^candle embed model load failed: failed to build BERT model: shape mismatch"):
        v.CandleEmbedModel(options=v.CandleEmbedOptions(cache_dir=str(store)))
    cfg["hidden_size"] = 32
    cfg["hidden_act"] = "swish"
    (store / REPO / "config.json").write_text(json.dumps(cfg))
    with pytest.raises(v.CandleEmbedError, match="failed to parse config.json: key `hidden_act`: unknown variant `swish`"):
        v.CandleEmbedModel(options=v.CandleEmbedOptions(cache_dir=str(store)))


@pytest.mark.parametrize("key, written", [
    ("vocab_size", 2**64),
    ("hidden_size", 10**30),
    ("pad_token_id", -2**63 - 1),
])
def test_a_config_integer_beyond_64_bits_is_out_of_range_naming_key_and_value(tiny, store, key, written):
    cfg = json.loads((tiny / "bert" / "config.json").read_text())
    cfg[key] = written
    (store / REPO / "config.json").write_text(json.dumps(cfg))
    with pytest.raises(v.CandleEmbedError) as e:
        v.CandleEmbedModel(options=v.CandleEmbedOptions(cache_dir=str(store)))
    want = (f"candle embed model load failed: failed to parse config.json: key `{key}`: "
            f"invalid value: integer `{written}`, expected usize at line 1 column ")
    assert str(e.value).startswith(want), str(e.value)


def test_prefixed_weights_load_by_model_type(tiny, store):
    weights = encoders.load_weights(str(tiny / "bert"))
    encoders.write_safetensors(str(store / REPO / "model.safetensors"), {"bert." + k: w for k, w in weights.items()})
    v.CandleEmbedModel(options=v.CandleEmbedOptions(cache_dir=str(store)))  # model_type "bert"
    cfg = json.loads((tiny / "bert" / "config.json").read_text())
    del cfg["model_type"]
    (store / REPO / "config.json").write_text(json.dumps(cfg))
    with pytest.raises(v.CandleEmbedError, match="cannot find tensor embeddings.word_embeddings.weight"):
        v.CandleEmbedModel(options=v.CandleEmbedOptions(cache_dir=str(store)))


def test_missing_weights_from_the_hub(tiny, tmp_path, http_server, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", http_server.url("").rstrip("/"))
    from servers import Reply

    for name in ["config.json", "tokenizer.json"]:
        http_server.route("GET", f"/org/tiny-bert/resolve/main/{name}", Reply(body=(tiny / "bert" / name).read_bytes()))
    options = v.CandleEmbedOptions(model_id="org/tiny-bert", cache_dir=str(tmp_path))
    with pytest.raises(v.CandleEmbedError, match="^candle embed model load failed: failed to download model.safetensors: "):
        v.CandleEmbedModel(options=options)
    assert [r.path.rsplit("/", 1)[1] for r in http_server.requests] == ["config.json", "tokenizer.json", "model.safetensors"]
    http_server.route("GET", "/org/tiny-bert/resolve/v2/model.safetensors",
                      Reply(body=(tiny / "bert" / "model.safetensors").read_bytes()))
    for name in ["config.json", "tokenizer.json"]:
        http_server.route("GET", f"/org/tiny-bert/resolve/v2/{name}", Reply(body=(tiny / "bert" / name).read_bytes()))
    options.revision = "v2"
    model = v.CandleEmbedModel(options=options)
    assert model.model_id == "org/tiny-bert"


def test_options_properties():
    o = v.CandleEmbedOptions(model_id="m", cache_dir="/c")
    assert (o.model_id, o.device, o.revision, o.cache_dir) == ("m", None, None, "/c")
    o.device = "cpu"
    assert o.device == "cpu"
    assert issubclass(v.CandleEmbedError, v.ProviderError)
    with pytest.raises(TypeError):
        v.CandleEmbedModel(options=v.TractOptions())
