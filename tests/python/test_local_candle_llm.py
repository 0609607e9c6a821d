"""The tensor-runtime text generator: a tiny GGUF model (tests/models/tiny_llama.py, which answers
"Hi!") loaded through the hub fixture, candidate GGUF names in order, cached models without the
network, a silent hub within its time-outs, completion and streaming, the stop token, max_tokens,
and the errors."""
import asyncio
import os
import shutil
import socket
import sys

import pytest

import vornex as v
from servers import Reply

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "models"))
import tiny_llama  # noqa: E402

REPO = "org/tiny-llama"


@pytest.fixture(scope="session")
def tiny(tmp_path_factory):
    out = tmp_path_factory.mktemp("tiny-llama")
    tiny_llama.write_all(str(out))
    return out


def store(tmp_path, tiny, gguf_name="model.gguf", tokenizer="tokenizer.json"):
    repo = tmp_path / REPO
    repo.mkdir(parents=True)
    shutil.copy(tiny / "model.gguf", repo / gguf_name)
    shutil.copy(tiny / tokenizer, repo / "tokenizer.json")
    return str(tmp_path)


def provider(cache_dir, **options):
    return v.CandleLlmProvider(options=v.CandleLlmOptions(model_id=REPO, cache_dir=cache_dir, **options))


def user(text):
    return [v.ChatMessage.user(text)]


async def test_completion_stops_at_the_stop_token(tiny, tmp_path):
    p = provider(store(tmp_path, tiny))
    assert p.model_id == REPO
    r = await p.complete(user("Hello"), v.CompletionOptions(temperature=0.0))
    assert r.content == "Hi!"
    assert r.finish_reason == "stop"
    assert r.model == REPO
    assert r.usage.completion_tokens == 3
    prompt = "<|user|>\nHello\n<|end|>\n<|assistant|>\n"
    assert r.usage.prompt_tokens == len(prompt.encode())  # byte-level, no merge applies
    assert r.usage.total_tokens == r.usage.prompt_tokens + 3
    # The fixed seed makes sampling repeatable too.
    a = await p.complete(user("Hello"), v.CompletionOptions(temperature=0.7, top_p=0.9))
    b = await p.complete(user("Hello"), v.CompletionOptions(temperature=0.7, top_p=0.9))
    assert a.content == b.content == "Hi!"


async def test_max_tokens_ends_with_length(tiny, tmp_path):
    p = provider(store(tmp_path, tiny))
    r = await p.complete(user("Hello"), v.CompletionOptions(temperature=0.0, max_tokens=2))
    assert (r.content, r.finish_reason, r.usage.completion_tokens) == ("Hi", "length", 2)
    zero = await p.complete(user("Hello"), v.CompletionOptions(max_tokens=0))
    assert (zero.content, zero.usage.completion_tokens) == ("", 0)


async def test_a_tokenizer_without_stop_token_runs_to_max_tokens(tiny, tmp_path):
    p = provider(store(tmp_path, tiny, tokenizer="no-stop/tokenizer.json"))
    r = await p.complete(user("Hello"), v.CompletionOptions(temperature=0.0, max_tokens=6))
    assert r.usage.completion_tokens == 6 and r.finish_reason == "length"
    assert r.content.startswith("Hi!")


async def test_stream_pieces_and_finish(tiny, tmp_path):
    p = provider(store(tmp_path, tiny))
    chunks = []
    assert await p.stream(user("Hello"), chunks.append, v.CompletionOptions(temperature=0.0)) is None
    assert all(set(c) == {"delta", "finish_reason", "tool_calls"} for c in chunks)
    assert "".join(c["delta"] for c in chunks[:-1]) == "Hi!"
    assert chunks[-1]["finish_reason"] == "stop" and chunks[-1]["delta"] is None
    chunks.clear()
    await p.stream(user("Hello"), chunks.append, v.CompletionOptions(temperature=0.0, max_tokens=1))
    assert [c["delta"] for c in chunks] == ["H", None] and chunks[-1]["finish_reason"] == "length"


async def test_one_engine_for_generation_and_lifecycle(tiny, tmp_path):
    p = provider(store(tmp_path, tiny))
    assert await p.is_loaded() is False
    await p.complete(user("Hello"))
    assert await p.is_loaded() is True
    await p.unload()
    assert await p.is_loaded() is False
    await p.load()
    await p.load()
    assert await p.is_loaded() is True


async def test_candidate_names_through_the_hub(tiny, tmp_path, http_server, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", http_server.url("").rstrip("/"))

    http_server.route("GET", f"/{REPO}/resolve/main/model.gguf", Reply(body=(tiny / "model.gguf").read_bytes()))
    http_server.route("GET", f"/{REPO}/resolve/main/tokenizer.json", Reply(body=(tiny / "tokenizer.json").read_bytes()))
    p = provider(str(tmp_path), quantization="Q5_K_S")
    await p.load()
    assert [r.path.rsplit("/", 1)[1] for r in http_server.requests] == [
        "unsloth.Q5_K_S.gguf", "model-q5_k_s.gguf", "Q5_K_S.gguf", "model.gguf", "tokenizer.json"]
    r = await p.complete(user("Hello"), v.CompletionOptions(temperature=0.0))
    assert r.content == "Hi!"

    other = v.CandleLlmProvider(options=v.CandleLlmOptions(model_id="org/empty", cache_dir=str(tmp_path)))
    expected = ("candle-llm error: candle llm model load failed: no GGUF file found in repo 'org/empty'; "
                "tried: unsloth.Q4_K_M.gguf, model-q4_k_m.gguf, Q4_K_M.gguf, model.gguf")
    with pytest.raises(v.CandleLlmError) as e:
        await other.complete(user("Hello"))
    assert str(e.value) == expected
    with pytest.raises(v.CandleLlmError) as e:
        await other.stream(user("Hello"), lambda chunk: None)
    assert str(e.value) == expected


async def test_a_cached_model_loads_without_asking_the_hub(tiny, tmp_path, http_server, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", http_server.url("").rstrip("/"))
    p = provider(store(tmp_path, tiny))  # model.gguf: the last of the candidate names
    for _ in range(5):
        await p.load()
        await p.unload()
    assert http_server.requests == []


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("revision, hub", [(None, "closed"), ("v1", "closed"), (None, "silent")])
async def test_a_cached_model_loads_with_the_hub_unreachable(tiny, tmp_path, http_server, monkeypatch, revision, hub):
    if hub == "closed":
        monkeypatch.setenv("HF_ENDPOINT", f"http://127.0.0.1:{closed_port()}")
    else:
        for name in ["unsloth.Q4_K_M.gguf", "model-q4_k_m.gguf", "Q4_K_M.gguf", "model.gguf", "tokenizer.json"]:
            http_server.route("GET", f"/{REPO}/resolve/main/{name}", Reply(never_answer=True))
        monkeypatch.setenv("HF_ENDPOINT", http_server.url("").rstrip("/"))
    folder = tmp_path / REPO / ("@" + revision if revision else "")
    folder.mkdir(parents=True)
    for name in ("model.gguf", "tokenizer.json"):
        shutil.copy(tiny / name, folder / name)
    p = provider(str(tmp_path), revision=revision)
    r = await asyncio.wait_for(p.complete(user("Hello"), v.CompletionOptions(temperature=0.0)), 20)
    assert r.content == "Hi!"


GGUF_PATH = f"/{REPO}/resolve/main/unsloth.Q4_K_M.gguf"
LARGE = b"\0" * (1 << 20)


@pytest.mark.parametrize(
    "routes, shown",
    [
        ({GGUF_PATH: Reply(never_answer=True)}, GGUF_PATH),
        ({GGUF_PATH: Reply(body=LARGE, stall_after=4)}, GGUF_PATH),
        # A redirect to a signed address: the query that carries the signature is not shown.
        (
            {
                GGUF_PATH: Reply(status=302, headers=[("Location", "/blobs/abc?X-Amz-Signature=sig-secret")]),
                "/blobs/abc": Reply(body=LARGE, stall_after=4),
            },
            "/blobs/abc",
        ),
    ],
    ids=["no-head", "stalled-body", "stalled-after-redirect"],
)
async def test_a_silent_hub_fails_the_load_in_time_naming_the_url(tmp_path, http_server, monkeypatch, routes, shown):
    for path, reply in routes.items():
        http_server.route("GET", path, reply)
    monkeypatch.setenv("HF_ENDPOINT", http_server.url("").replace("://", "://hub-user:pw-secret@").rstrip("/"))
    monkeypatch.setenv("VORNEX_HUB_TIMEOUT", "0.5")
    p = provider(str(tmp_path))
    with pytest.raises(v.CandleLlmError) as e:
        await asyncio.wait_for(p.load(), 20)
    text = str(e.value)
    assert "fetching " + http_server.url(shown) + ": no " in text and "500ms" in text
    assert not any(secret in text for secret in ("hub-user", "pw-secret", "sig-secret"))
    assert [r.path for r in http_server.requests] == list(routes)  # no later candidate was tried
    assert [f for f in tmp_path.rglob("*") if f.is_file()] == []  # no partial file is left


async def test_errors_with_the_parts_texts(tiny, tmp_path):
    p = v.CandleLlmProvider()
    assert p.model_id == "candle-local"
    assert repr(p) == "CandleLlmProvider(model_id='candle-local')"
    with pytest.raises(v.CandleLlmError, match="model_id is required for engine init$"):
        await p.complete(user("Hello"))
    with pytest.raises(v.CandleLlmError, match="model_id must not be empty when specified$"):
        v.CandleLlmProvider(options=v.CandleLlmOptions(model_id="", device=""))
    with pytest.raises(v.CandleLlmError, match="device must not be empty when specified$"):
        v.CandleLlmProvider(options=v.CandleLlmOptions(device=""))
    for device in ["CPU", "cuda"]:
        with pytest.raises(v.CandleLlmError, match="unsupported device: " + device):
            await provider(str(tmp_path), device=device).load()
    # A request whose max_tokens leaves no room for the prompt is refused, not cut to nothing.
    small = provider(store(tmp_path, tiny), context_length=64)
    with pytest.raises(v.CandleLlmError, match="leaves no room for the prompt"):
        await small.complete(user("Hello"), v.CompletionOptions(max_tokens=64))
    long = await small.complete(user("word " * 40), v.CompletionOptions(temperature=0.0, max_tokens=8))
    assert long.usage.prompt_tokens > 56 and long.content == "Hi!"
    with pytest.raises(TypeError):
        v.CandleLlmProvider(options=v.CandleEmbedOptions())


def test_options_and_result_classes():
    o = v.CandleLlmOptions(model_id="m", device="cpu", context_length=128)
    assert repr(o) == 'CandleLlmOptions(model_id=Some("m"), device=Some("cpu"))'
    o.model_id = None
    assert (o.model_id, o.quantization, o.context_length) == (None, None, 128)
    with pytest.raises(OverflowError):
        v.CandleLlmOptions(context_length=-1)
    with pytest.raises(TypeError, match="context_length"):
        v.CandleLlmOptions(context_length="4096")
    r = v.CandleInferenceResult(content="x", prompt_tokens=1, completion_tokens=2, total_time_secs=0.5)
    assert repr(r) == "CandleInferenceResult(prompt_tokens=1, completion_tokens=2, total_time_secs=0.5)"
    two = v.CandleInferenceResult(content="x", prompt_tokens=1, completion_tokens=2, total_time_secs=2)
    assert two.total_time_secs == 2.0 and repr(two).endswith("total_time_secs=2)")
    with pytest.raises(TypeError):
        v.CandleInferenceResult(content="x", prompt_tokens=1, completion_tokens=2)
