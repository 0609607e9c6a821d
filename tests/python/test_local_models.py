"""The local-model classes: llama.cpp options, provider and values, the Device and Quantization
enumerations, ModelManager with Python models, and ModelCache against a local hub."""
import asyncio
import gc
import os

import pytest

import vornex
from servers import Reply
from vornex import (
    ChatMessage,
    CompletionOptions,
    Device,
    LlamaCppChatMessageInput,
    LlamaCppChatRole,
    LlamaCppError,
    LlamaCppInferenceChunk,
    LlamaCppInferenceResult,
    LlamaCppInferenceUsage,
    LlamaCppOptions,
    LlamaCppProvider,
    LocalModel,
    ModelCache,
    ModelManager,
    ProgressCallback,
    Quantization,
)


def provider(models, name="tiny-plain.gguf", context=256):
    return LlamaCppProvider(options=LlamaCppOptions(model_path=str(models / name), context_length=context))


# ---- options and enumerations -------------------------------------------------------------------


def test_llama_cpp_options_store_and_show_their_fields():
    empty = LlamaCppOptions()
    assert (empty.model_path, empty.device, empty.quantization, empty.context_length, empty.n_gpu_layers,
            empty.cache_dir) == (None,) * 6
    assert repr(empty) == "LlamaCppOptions(model_path=None, device=None)"
    o = LlamaCppOptions(model_path='a"\nb', device="", context_length=18446744073709551615, n_gpu_layers=4294967295)
    assert repr(o) == 'LlamaCppOptions(model_path=Some("a\\"\\nb"), device=Some(""))'
    assert o.context_length == 18446744073709551615 and o.n_gpu_layers == 4294967295
    o.cache_dir = "/tmp/c"
    assert o.cache_dir == "/tmp/c"
    o.context_length = True
    assert o.context_length == 1
    for field, bad in [("n_gpu_layers", -1), ("n_gpu_layers", 4294967296), ("context_length", -1)]:
        with pytest.raises(OverflowError):
            LlamaCppOptions(**{field: bad})
    with pytest.raises(TypeError, match="model_path"):
        LlamaCppOptions(model_path=5)
    with pytest.raises(TypeError):
        LlamaCppOptions("m.gguf")
    with pytest.raises(TypeError):
        o.device = Device.Cuda
    with pytest.raises(AttributeError):
        del o.model_path


def test_device_and_quantization_members():
    assert repr(Quantization.Q8_0) == "Quantization.Q8_0" and int(Quantization.Awq4Bit) == 12
    assert int(Device.Rocm) == 4 and str(Device.Rocm) == "Device.Rocm"
    assert Device.Cuda == 1 and Device.Cpu == False and Quantization.Q4KM == 7 and 7 == Quantization.Q4KM
    assert Device.Cpu is Device.Cpu
    assert not (Device.Metal != 2)
    assert Device.Cpu != "Cpu" and Quantization.F16 != Device.Cuda and Device.Cpu != 0.0
    for bad in (lambda: Device.Metal < Device.Vulkan, lambda: hash(Device.Cpu), lambda: {Device.Cpu: 1}, Device):
        with pytest.raises(TypeError):
            bad()


def test_llama_cpp_value_classes():
    usage = LlamaCppInferenceUsage(total_time_sec=0.1)
    assert usage.total_time_sec == 0.10000000149011612
    assert repr(usage) == "LlamaCppInferenceUsage(prompt=0, completion=0, total=0, time_sec=0.1)"
    assert LlamaCppInferenceUsage(prompt_tokens=3, completion_tokens=4).total_tokens == 0
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError):
            LlamaCppInferenceUsage(prompt_tokens=bad)
    with pytest.raises(TypeError, match="prompt_tokens"):
        LlamaCppInferenceUsage(prompt_tokens="1")
    message = LlamaCppChatMessageInput(role=LlamaCppChatRole.User, text="héllo")
    assert repr(message) == "LlamaCppChatMessageInput(role=User, text_len=6)"
    assert message.role is LlamaCppChatRole.User and LlamaCppChatRole.User == 1
    made = LlamaCppChatMessageInput.create(LlamaCppChatRole.Tool, "x")
    assert (made.role, made.text) == (LlamaCppChatRole.Tool, "x")
    with pytest.raises(TypeError, match="role"):
        LlamaCppChatMessageInput(role=1, text="x")
    result = LlamaCppInferenceResult(finish_reason="stop", model="m", usage=usage)
    assert result.content is None and result.usage is not result.usage
    assert result.usage.total_time_sec == usage.total_time_sec
    assert repr(result) == 'LlamaCppInferenceResult(model="m", finish_reason="stop")'
    assert repr(LlamaCppInferenceChunk(delta='a"')) == 'LlamaCppInferenceChunk(delta=Some("a\\""), finish_reason=None)'
    with pytest.raises(TypeError):
        vornex.LlamaCppInferenceChunkStream()


# ---- LlamaCppProvider ---------------------------------------------------------------------------


def test_provider_construction_checks_only_empty_texts():
    p = LlamaCppProvider()
    assert p.model_id == "llamacpp" and repr(p) == "LlamaCppProvider(model_id='llamacpp')"
    opts = LlamaCppOptions(model_path="/m/a.gguf")
    p = LlamaCppProvider(options=opts)
    opts.model_path = "/other.gguf"
    assert p.model_id == "/m/a.gguf"
    cases = [
        (dict(model_path="", device=""), "llama.cpp invalid options: model_path must not be empty when specified"),
        (dict(model_path="m.gguf", device=""), "llama.cpp invalid options: device must not be empty when specified"),
        (dict(context_length=2**31), "llama.cpp invalid options: context_length must not exceed 2147483647"),
    ]
    for kwargs, text in cases:
        with pytest.raises(LlamaCppError) as caught:
            LlamaCppProvider(options=LlamaCppOptions(**kwargs))
        assert str(caught.value) == text
    LlamaCppProvider(options=LlamaCppOptions(quantization="", cache_dir="", context_length=0))
    with pytest.raises(TypeError):
        LlamaCppProvider(options=ProgressCallback())
    with pytest.raises(TypeError):
        LlamaCppProvider(LlamaCppOptions())


async def test_provider_completes_and_streams(tiny_models):
    p = provider(tiny_models)
    assert await p.is_loaded() is False
    messages = [ChatMessage.system("be brief"), ChatMessage.user("hello there")]
    first = await p.complete(messages)
    assert await p.is_loaded() is True
    assert first.model == "tiny-plain.gguf" and first.finish_reason in ("stop", "length")
    assert first.usage.total_tokens == first.usage.prompt_tokens + first.usage.completion_tokens
    assert first.timing.execution_ms == first.timing.total_ms
    assert (await p.complete(messages)).content == first.content  # fixed seed

    chunks = []
    assert await p.stream(messages, chunks.append) is None
    assert all(set(c) == {"delta", "finish_reason", "tool_calls"} for c in chunks)
    assert chunks[-1] == {"delta": None, "finish_reason": first.finish_reason, "tool_calls": []}
    assert "".join(c["delta"] for c in chunks[:-1]) == (first.content or "")

    seen = []

    async def slow(chunk):
        await asyncio.sleep(0)
        seen.append(chunk)

    await p.stream(messages, slow, CompletionOptions(max_tokens=3))  # awaited on this loop
    assert len(seen) >= 4 and seen[-1]["finish_reason"] == "length"  # 3 tokens, maybe a flushed tail

    capped = await p.complete(messages, CompletionOptions(max_tokens=2))
    assert (capped.usage.completion_tokens, capped.finish_reason) == (2, "length")
    await p.unload()
    await p.unload()
    assert await p.is_loaded() is False
    assert (await p.complete(messages)).content == first.content  # loads again


async def test_provider_errors_are_llama_cpp_errors(tiny_models):
    with pytest.raises(TypeError, match="messages"):
        LlamaCppProvider().complete("hello")
    with pytest.raises(TypeError, match="messages"):
        LlamaCppProvider().complete([{"role": "user"}])
    missing = "llamacpp error: llama.cpp invalid options: model_path is required for llama.cpp inference"
    with pytest.raises(LlamaCppError) as caught:
        await LlamaCppProvider().load()
    assert str(caught.value) == missing
    with pytest.raises(LlamaCppError) as caught:
        await LlamaCppProvider().stream([ChatMessage.user("x")], print)
    assert str(caught.value) == "completion error: stream error: " + missing.removeprefix("llamacpp error: ")
    with pytest.raises(LlamaCppError, match="model file not found: nowhere.gguf"):
        await LlamaCppProvider(options=LlamaCppOptions(model_path="nowhere.gguf")).complete([ChatMessage.user("x")])
    with pytest.raises(TypeError):
        await provider(tiny_models).stream([ChatMessage.user("x")], 42)
    with pytest.raises(LlamaCppError, match="Insufficient Space of 8"):
        await provider(tiny_models, context=8).complete([ChatMessage.user("a longer prompt than eight tokens")])

    def broken(chunk):
        raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        await provider(tiny_models).stream([ChatMessage.user("x")], broken)


def test_awaitable_methods_need_a_running_loop():
    with pytest.raises(RuntimeError):
        LlamaCppProvider().load()


# ---- ModelManager -------------------------------------------------------------------------------


class Recording(LocalModel):
    def __init__(self, log, name):
        super().__init__()
        self.log, self.name = log, name

    def load(self):
        self.log.append("load " + self.name)

    def unload(self):
        self.log.append("unload " + self.name)


class AsyncRecording(LocalModel):
    def __init__(self, log, name):
        super().__init__()
        self.log, self.name = log, name

    async def load(self):
        await asyncio.sleep(0.01)
        self.log.append("load " + self.name)

    async def unload(self):
        self.log.append("unload " + self.name)


async def test_manager_budget_forms():
    for kwargs, budget in [({}, 2**64 - 1), (dict(budget_gb=24), 25769803776), (dict(budget_gb=0.5), 536870912),
                           (dict(budget_gb=-1), 0), (dict(budget_gb=float("nan")), 0),
                           (dict(budget_gb=float("inf")), 2**64 - 1), (dict(budget_gb=1, budget_bytes=5), 1073741824),
                           (dict(budget_gb=None, budget_bytes=5), 5)]:
        assert await ModelManager(**kwargs).available_bytes() == budget, kwargs
    with pytest.raises(TypeError):
        ModelManager(10)
    with pytest.raises(TypeError, match="budget_gb"):
        ModelManager(budget_gb="big")
    with pytest.raises(OverflowError):
        ModelManager(budget_gb=1, budget_bytes=-1)
    assert await ModelManager().status() == []


async def test_manager_evicts_python_models_least_recently_used():
    log = []
    manager = ModelManager(budget_bytes=10)
    await manager.register("A", Recording(log, "A"), vram_estimate_bytes=4)
    await manager.register("B", AsyncRecording(log, "B"), vram_estimate_bytes=4)
    await manager.register("C", Recording(log, "C"), vram_estimate_bytes=4)
    await manager.load("A")
    await manager.load("B")
    await manager.ensure_loaded("A")  # a touch: B is now the oldest
    await manager.load("C")
    assert log == ["load A", "load B", "unload B", "load C"]
    status = {s.id: s for s in await manager.status()}
    assert (status["A"].loaded, status["B"].loaded, status["C"].loaded) == (True, False, True)
    assert repr(status["B"]) == 'ModelStatus(id="B", loaded=false, vram_estimate=4)'
    assert await manager.used_bytes() == 8 and await manager.available_bytes() == 2
    assert await manager.is_loaded("nobody") is False
    await manager.unload("B")  # not loaded: the model is not called
    assert log[-1] == "load C"


async def test_manager_errors():
    manager = ModelManager(budget_bytes=0)
    log = []
    await manager.register("free", Recording(log, "free"))
    await manager.load("free")
    await manager.register("one", Recording(log, "one"), vram_estimate_bytes=1)
    with pytest.raises(ValueError) as caught:
        await manager.load("one")
    assert str(caught.value) == "invalid input: model 'one' requires 1 bytes but total budget is only 0 bytes"
    with pytest.raises(ValueError, match="^invalid input: model 'x' is not registered$"):
        await manager.unload("x")

    class Bare:
        pass

    class NotCallable:
        load = 5
        unload = print

    class NoUnload:
        def load(self):
            pass

    for model, text in [(Bare(), "model object must have a callable `load` method (or be a CompletionModel with "
                                 "local model support)"),
                        (NotCallable(), "model.load must be callable"),
                        (NoUnload(), "model object must have a callable `unload` method")]:
        with pytest.raises(TypeError) as caught:
            manager.register("bad", model)
        assert str(caught.value) == text
    with pytest.raises(RuntimeError) as caught:
        manager2 = ModelManager()
        await manager2.register("base", LocalModel())
        await manager2.load("base")
    assert str(caught.value) == ("LLM error: python_local_model error: NotImplementedError: "
                                 "subclass must override load()")
    with pytest.raises(NotImplementedError, match=r"subclass must override vram_bytes\(\)"):
        LocalModel().vram_bytes()
    with pytest.raises(TypeError):
        LocalModel(1)


async def test_manager_reregistering_a_loaded_model_unloads_it():
    log = []
    manager = ModelManager()
    await manager.register("m", Recording(log, "first"), vram_estimate_bytes=3)
    await manager.load("m")
    await manager.register("m", Recording(log, "second"), vram_estimate_bytes=5)
    assert log == ["load first", "unload first"]
    assert await manager.is_loaded("m") is False and await manager.used_bytes() == 0


async def test_manager_drives_a_llama_cpp_provider(tiny_models):
    manager = ModelManager(budget_bytes=100)
    a, b = provider(tiny_models), provider(tiny_models, "tiny-inst.gguf")
    await manager.register("a", a, vram_estimate_bytes=60)
    await manager.register("b", b, vram_estimate_bytes=60)
    await manager.load("a")
    assert await a.is_loaded() is True
    await manager.load("b")  # evicts a
    assert (await a.is_loaded(), await b.is_loaded()) == (False, True)
    await manager.unload("b")
    assert await b.is_loaded() is False


async def test_two_concurrent_loads_over_budget_do_not_both_stay_loaded():
    log = []
    manager = ModelManager(budget_bytes=10)
    await manager.register("A", AsyncRecording(log, "A"), vram_estimate_bytes=6)
    await manager.register("B", AsyncRecording(log, "B"), vram_estimate_bytes=6)
    await asyncio.gather(manager.load("A"), manager.load("B"))
    assert sum(s.loaded for s in await manager.status()) == 1
    assert await manager.used_bytes() == 6


# ---- ModelCache ---------------------------------------------------------------------------------


def test_cache_roots(tmp_path, monkeypatch):
    cache = ModelCache.with_dir(tmp_path / "not-yet")
    assert cache.cache_dir() == str(tmp_path / "not-yet") and not (tmp_path / "not-yet").exists()
    assert repr(cache) == f'ModelCache(cache_dir="{tmp_path / "not-yet"}")'
    monkeypatch.setenv("VORNEX_CACHE_DIR", "/data/c")
    assert ModelCache().cache_dir() == "/data/c/models"
    monkeypatch.delenv("VORNEX_CACHE_DIR")
    monkeypatch.setenv("XDG_CACHE_HOME", "/x")
    assert ModelCache().cache_dir() == "/x/vornex/models"
    (tmp_path / "org" / "name" / "dir.json").mkdir(parents=True)
    assert ModelCache.with_dir(str(tmp_path)).is_cached("org/name", "dir.json") is False
    (tmp_path / "org" / "name" / "config.json").write_text("{}")
    assert ModelCache.with_dir(str(tmp_path)).is_cached("org/name", "config.json") is True
    with pytest.raises(TypeError):
        ModelCache.with_dir(5)


async def test_cache_downloads_with_progress(tmp_path, http_server, monkeypatch):
    body = os.urandom(200_000)
    http_server.route("GET", "/org/name/resolve/main/model.bin", Reply(body=body))
    http_server.route("GET", "/org/name/resolve/main/chunked.bin", Reply(chunks=[b"ab", b"cd"]))
    monkeypatch.setenv("HF_ENDPOINT", http_server.url(""))
    cache = ModelCache.with_dir(tmp_path)

    class Recorder(ProgressCallback):
        calls = []

        def on_progress(self, downloaded, total=None):
            self.calls.append((downloaded, total))

    recorder = Recorder()
    path = await cache.download("org/name", "model.bin", recorder)
    assert path == str(tmp_path / "org" / "name" / "model.bin")
    assert open(path, "rb").read() == body
    await asyncio.sleep(0.05)  # reports arrive through the loop
    assert recorder.calls[0] == (0, 200_000) and recorder.calls[-1] == (200_000, 200_000)

    seen = []

    async def reporter(downloaded, total):
        seen.append((downloaded, total))

    await cache.download("org/name", "chunked.bin", reporter)
    await asyncio.sleep(0.05)
    assert seen and all(total is None for _, total in seen) and seen[-1][0] == 4

    def failing(downloaded, total):
        raise RuntimeError("ignored")

    assert await cache.download("org/name", "model.bin", failing) == path  # present: no request
    os.remove(path)
    assert await cache.download("org/name", "model.bin", failing) == path  # the failing callback is dropped
    with pytest.raises(vornex.CacheError, match="^failed to download model: HTTP status 404"):
        await cache.download("org/name", "absent.bin")
    with pytest.raises(vornex.CacheError, match="failed to download model: repository id"):
        await cache.download("..", "escape.bin")
    assert sorted(p.name for p in (tmp_path / "org" / "name").iterdir()) == ["chunked.bin", "model.bin"]


async def test_hub_errors_show_the_url_without_credentials(tmp_path, http_server, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", http_server.url("").replace("://", "://hub-user:pw-secret@"))
    with pytest.raises(vornex.CacheError) as e:
        await ModelCache.with_dir(tmp_path).download("org/name", "absent.bin")
    assert str(e.value) == (
        "failed to download model: HTTP status 404 for org/name/absent.bin from "
        + http_server.url("/org/name/resolve/main/absent.bin"))


@pytest.mark.parametrize("value", ["abc", "0", "-2", "nan", "inf", "86401", "5s", " 1"])
async def test_a_bad_hub_timeout_is_refused_before_any_request(tmp_path, http_server, monkeypatch, value):
    http_server.route("GET", "/org/name/resolve/main/model.bin", Reply(body=b"weights"))
    monkeypatch.setenv("HF_ENDPOINT", http_server.url(""))
    monkeypatch.setenv("VORNEX_HUB_TIMEOUT", value)
    with pytest.raises(vornex.CacheError) as e:
        await ModelCache.with_dir(tmp_path).download("org/name", "model.bin")
    assert str(e.value) == (
        "failed to download model: VORNEX_HUB_TIMEOUT must be a positive number of seconds up to 86400, "
        f'not "{value}"')
    assert http_server.requests == []
    monkeypatch.setenv("VORNEX_HUB_TIMEOUT", "2.5")
    assert open(await ModelCache.with_dir(tmp_path).download("org/name", "model.bin"), "rb").read() == b"weights"


# ---- engines this build does not carry ----------------------------------------------------------


async def test_mistralrs_checks_then_reports_not_available():
    not_available = "mistralrs error: mistral.rs engine not available: compile with the `engine` feature"
    options = vornex.MistralRsOptions("org/model", quantization=Quantization.Gptq4Bit, device=Device.Cuda)
    assert (options.quantization, options.device) == ("gptq-4bit", "cuda:0")
    with pytest.raises(TypeError, match="quantization"):
        vornex.MistralRsOptions("m", quantization="q4_k_m")
    provider = vornex.MistralRsProvider(options=options)
    options.model_id = "changed"
    assert provider.model_id == "org/model" and repr(provider) == "MistralRsProvider(model_id='org/model')"
    with pytest.raises(vornex.MistralRsError, match="model_id must not be empty$"):
        vornex.MistralRsProvider(options=vornex.MistralRsOptions(""))
    with pytest.raises(RuntimeError, match="model_id must not be empty$"):
        vornex.CompletionModel.mistralrs(options=vornex.MistralRsOptions(""))
    assert await provider.unload() is None and await provider.is_loaded() is False
    for call in (provider.load(), provider.complete([ChatMessage.user("x")]), provider.stream([ChatMessage.user("x")], 42)):
        with pytest.raises(vornex.MistralRsError) as caught:
            await call
        assert str(caught.value) == not_available
    url_image = ChatMessage.user_image_url(text="what is this?", url="https://example.com/a.png")
    with pytest.raises(vornex.MistralRsError, match="^unsupported: mistral.rs backend does not fetch image URLs"):
        await provider.complete([ChatMessage.user("first"), url_image])
    model = vornex.CompletionModel.mistralrs(options=options)
    with pytest.raises(vornex.ProviderError) as caught:
        await model.with_retry().load()
    assert str(caught.value) == not_available
    assert (await model.unload(), await model.is_loaded(), await model.vram_bytes()) == (None, False, None)


async def test_whisper_piper_and_diffusion_check_their_options():
    assert repr(vornex.WhisperOptions()) == "WhisperOptions(model=small, device=None, language=None)"
    assert vornex.WhisperModel.Small == 2 and int(vornex.WhisperModel.LargeV3) == 4
    with pytest.raises(TypeError, match="model"):
        vornex.WhisperOptions(model=2)
    for kwargs, tail in [(dict(language=""), "language must not be empty when specified"),
                         (dict(device="", language=""), "device must not be empty when specified")]:
        with pytest.raises(vornex.WhisperError) as caught:
            vornex.WhisperCppProvider(options=vornex.WhisperOptions(**kwargs))
        assert str(caught.value) == "whisper.cpp invalid options: " + tail
    whisper = vornex.WhisperCppProvider()
    assert (whisper.provider_id, whisper.model_id) == ("whispercpp", "whispercpp")
    assert await whisper.unload() is None and await whisper.is_loaded() is False
    with pytest.raises(vornex.WhisperError, match="^whispercpp error: whisper.cpp engine not available -- build with"):
        await whisper.load()

    piper = vornex.PiperProvider()
    assert piper.model_id is None and piper.engine_available is False
    with pytest.raises(vornex.PiperError, match="^piper invalid options: model_id must not be empty when specified$"):
        vornex.PiperProvider(options=vornex.PiperOptions(model_id=""))
    with pytest.raises(OverflowError):
        vornex.PiperOptions(speaker_id=-1)

    diffusion = vornex.DiffusionProvider()
    assert (diffusion.width, diffusion.height, diffusion.num_inference_steps, diffusion.guidance_scale,
            diffusion.scheduler) == (512, 512, 20, 7.5, vornex.DiffusionScheduler.EulerA)
    assert vornex.DiffusionOptions(guidance_scale=7.3).guidance_scale == 7.300000190734863
    for kwargs, tail in [(dict(width=0, device=""), "device must not be empty when specified"),
                         (dict(guidance_scale=0), "guidance_scale must be positive"),
                         (dict(guidance_scale=-1), "guidance_scale must be positive"),
                         (dict(num_inference_steps=0), "num_inference_steps must be greater than zero")]:
        with pytest.raises(vornex.DiffusionError) as caught:
            vornex.DiffusionProvider(options=vornex.DiffusionOptions(**kwargs))
        assert str(caught.value).endswith(tail)
    vornex.DiffusionProvider(options=vornex.DiffusionOptions(guidance_scale=float("nan")))


WHISPER_NOT_AVAILABLE = "whispercpp error: whisper.cpp engine not available -- build with the `engine` feature"
WHISPER_REMOTE = ("unsupported: whisper.cpp does not support remote URLs -- download the audio first and pass a "
                  "local path via `TranscriptionRequest::from_file`")


@pytest.mark.parametrize("request_, text", [
    (vornex.TranscriptionRequest.from_file("clip.wav", language="en"), WHISPER_NOT_AVAILABLE),
    (vornex.TranscriptionRequest.from_file("", diarize=True),
     "unsupported: speaker diarization is not yet supported by the whisper.cpp backend"),
    (vornex.TranscriptionRequest(audio_url=""),
     "whispercpp error: transcription request has neither `audio_source` nor `audio_url`"),
    (vornex.TranscriptionRequest(audio_url="http://"), WHISPER_REMOTE),
    (vornex.TranscriptionRequest(audio_url="https://example.com/a.wav", diarize=True),
     "unsupported: speaker diarization is not yet supported by the whisper.cpp backend"),
    (vornex.TranscriptionRequest(audio_url="https:"), WHISPER_NOT_AVAILABLE),
    (vornex.TranscriptionRequest(audio_url="HTTP://example.com/a.wav"), WHISPER_NOT_AVAILABLE),
])
async def test_whisper_transcribe_checks_the_request_before_answering_not_available(request_, text):
    with pytest.raises(vornex.WhisperError) as caught:
        await vornex.WhisperCppProvider().transcribe(request_)
    assert caught.value.args == (text,)
    # The Transcription factory reaches the same provider; its errors take the shared mapping.
    transcription = vornex.Transcription.whispercpp(options=vornex.WhisperOptions(model=vornex.WhisperModel.Tiny))
    assert transcription.provider_id == "whispercpp"
    unsupported = text.startswith("unsupported: ")
    with pytest.raises(vornex.UnsupportedError if unsupported else vornex.ProviderError) as through_factory:
        await transcription.transcribe(request=request_)
    assert str(through_factory.value) == text.removeprefix("unsupported: ")


async def test_whisper_factory_and_argument_checks():
    # The factory raises a plain RuntimeError, not one of the module's exception classes; the
    # device is checked first.
    for kwargs, tail in [(dict(language=""), "language must not be empty when specified"),
                         (dict(device="", language=""), "device must not be empty when specified")]:
        with pytest.raises(RuntimeError) as caught:
            vornex.Transcription.whispercpp(options=vornex.WhisperOptions(**kwargs))
        assert type(caught.value) is RuntimeError
        assert str(caught.value) == "whisper.cpp invalid options: " + tail
    with pytest.raises(TypeError, match="options"):
        vornex.Transcription.whispercpp(options=vornex.PiperOptions())
    whisper = vornex.WhisperCppProvider()
    with pytest.raises(TypeError, match="request"):
        whisper.transcribe("clip.wav")


async def test_piper_and_diffusion_answer_that_their_engine_is_missing():
    piper = vornex.PiperProvider(options=vornex.PiperOptions(model_id="en_US-amy-medium"))
    with pytest.raises(TypeError, match="keyword argument 'request'"):
        piper.text_to_speech(request=vornex.SpeechRequest(text="hi"))
    with pytest.raises(TypeError, match="_request"):
        piper.text_to_speech(vornex.ImageRequest(prompt="p"))
    with pytest.raises(vornex.PiperError) as caught:
        await piper.text_to_speech(_request=vornex.SpeechRequest(text="hi"))
    assert caught.value.args == ("piper engine not available: build with the `piper/engine` feature",)

    suffix = "image generation is not yet wired to the engine pipeline (would have rendered {})"
    for options, settings in [
            (None, "512x512 with 20 steps, scheduler=euler_a"),
            (vornex.DiffusionOptions(width=768, height=512, num_inference_steps=4,
                                     scheduler=vornex.DiffusionScheduler.Ddim), "768x512 with 4 steps, scheduler=ddim")]:
        diffusion = vornex.DiffusionProvider(options=options)
        with pytest.raises(TypeError, match="keyword argument 'request'"):
            diffusion.generate_image(request=vornex.ImageRequest(prompt="p"))
        with pytest.raises(vornex.DiffusionError) as caught:
            await diffusion.generate_image(vornex.ImageRequest(prompt="p", width=64, height=32))
        assert len(caught.value.args) == 1
        assert caught.value.args[0].endswith(" " + suffix.format(settings))


def test_multimodal_value_classes():
    message = vornex.ChatMessageInput(role=vornex.ChatRole.User, text="héllo")
    assert repr(message) == "ChatMessageInput(role=User, text_len=6, images=0)"
    assert message.has_images() is False and message.images == [] and message.role is vornex.ChatRole.User
    assert vornex.ChatRole.User == 1 and vornex.ChatRole.User != LlamaCppChatRole.User
    with pytest.raises(TypeError, match="images"):
        vornex.ChatMessageInput(role=vornex.ChatRole.User, text="x", images="abc")
    with pytest.raises(TypeError, match="role"):
        vornex.ChatMessageInput(role=LlamaCppChatRole.User, text="x")
    empty = vornex.InferenceImageSource.bytes(b"")
    assert (empty.kind, empty.data, empty.path_value) == ("bytes", b"", None)
    by_path = vornex.InferenceImage.from_path(__import__("pathlib").Path("a.png"))
    assert (by_path.source.kind, str(by_path.source.path_value)) == ("path", "a.png")
    assert vornex.ChatMessageInput.with_images(vornex.ChatRole.System, "x", [by_path]).has_images()
    assert repr(vornex.InferenceUsage()) == "InferenceUsage(prompt=0, completion=0, total=0, time_sec=0)"
    result = vornex.InferenceResult(finish_reason="stop", model="m", usage=vornex.InferenceUsage())
    assert result.tool_calls == [] and result.usage is not result.usage
    assert repr(vornex.InferenceToolCall(id="1", name="f", arguments="{}")) == 'InferenceToolCall(id="1", name="f")'
    with pytest.raises(TypeError):
        vornex.InferenceChunkStream()
