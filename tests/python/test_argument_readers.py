"""The module reads booleans, lists and file-system paths the same way on every route: one reader
each. Each table lists the routes; where the module's type stubs name the parameters, a check makes
sure no route of that kind is missing from its table."""

import ast
import asyncio
import os
import pathlib
from pathlib import Path

import numpy as np
import pytest

import vornex
from vornex import *  # noqa: F401,F403  (the tables name the classes as a user would)

STUB = Path(vornex.__file__).resolve().parent / "vornex" / "__init__.pyi"
needs_stub = pytest.mark.skipif(not STUB.exists(), reason="this build writes no stubs")


def stub_parameters():
    """(function, parameter, annotation) of every parameter the stubs declare; a property setter
    is named "Class.prop (setter)"."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))

    def walk(body, prefix=""):
        for node in body:
            if isinstance(node, ast.ClassDef):
                yield from walk(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef):
                setter = any(ast.unparse(d).endswith(".setter") for d in node.decorator_list)
                name = prefix + node.name + (" (setter)" if setter else "")
                args = node.args
                for a in args.posonlyargs + args.args + args.kwonlyargs:
                    if a.annotation is not None:
                        yield name, a.arg, ast.unparse(a.annotation)

    return list(walk(tree.body))


def model():
    # Nothing listens there: a call that does start fails at once, on this machine.
    return CompletionModel.openai(options=ProviderOptions(api_key="k", base_url="http://127.0.0.1:9/v1"))


def close(result):
    """Drops what a call that only converts its arguments returned: a coroutine or a future."""
    if asyncio.iscoroutine(result):
        result.close()
    elif isinstance(result, asyncio.Future):
        result.cancel()


# --- booleans -------------------------------------------------------------------------------------

def setter(make, name):
    def assign(value):
        obj = make()
        setattr(obj, name, value)
        return obj
    return assign


def tool_args(**extra):
    return dict(name="t", description="d", parameters={"type": "object"}, handler=lambda **_: "x", **extra)


class Args:
    """An argument model for the typed tools."""

    @classmethod
    def model_json_schema(cls):
        return {"type": "object", "properties": {}}


# (stub function, parameter) -> (call with the value, read the value back or None)
BOOL_ROUTES = {
    ("Workflow.__init__", "auto_publish_events"): (lambda b: Workflow("w", [], auto_publish_events=b), None),
    ("WorkflowBuilder.auto_publish_events", "enabled"): (lambda b: WorkflowBuilder("w").auto_publish_events(b), None),
    ("WorkflowBuilder.checkpoint_after_step", "enabled"):
        (lambda b: WorkflowBuilder("w").checkpoint_after_step(b), None),
    ("SessionRefRegistry.clear_on_context_drop", "owns_registry"):
        (lambda b: SessionRefRegistry().clear_on_context_drop(b), None),
    ("ReleaseResponse.__init__", "released"): (lambda b: ReleaseResponse(b), lambda o: o.released),
    ("ReasoningTrace.__init__", "redacted"): (lambda b: ReasoningTrace(text="t", redacted=b), lambda o: o.redacted),
    ("ResponseFormat.json_schema", "strict"): (lambda b: ResponseFormat.json_schema("n", {}, strict=b), None),
    **{("ProviderCapabilities.__init__", flag): ((lambda f: lambda b: ProviderCapabilities(**{f: b}))(flag),
                                                 (lambda f: lambda o: getattr(o, f))(flag))
       for flag in ("streaming", "tool_calling", "structured_output", "vision", "model_listing", "embeddings")},
    **{("ModelCapabilities.__init__", flag): ((lambda f: lambda b: ModelCapabilities(**{f: b}))(flag),
                                              (lambda f: lambda o: getattr(o, f))(flag))
       for flag in ("chat", "streaming", "tool_use", "structured_output", "vision", "image_generation",
                    "embeddings", "video_generation", "text_to_speech", "speech_to_text", "audio_generation",
                    "three_d_generation")},
    ("RezOptions.__init__", "enterprise"): (lambda b: RezOptions(enterprise=b), lambda o: o.enterprise),
    ("RezOptions.__init__", "auto_route_modality"):
        (lambda b: RezOptions(auto_route_modality=b), lambda o: o.auto_route_modality),
    ("RezOptions.enterprise (setter)", "value"): (setter(RezOptions, "enterprise"), lambda o: o.enterprise),
    ("RezOptions.auto_route_modality (setter)", "value"):
        (setter(RezOptions, "auto_route_modality"), lambda o: o.auto_route_modality),
    ("EmbedOptions.__init__", "show_download_progress"):
        (lambda b: EmbedOptions(show_download_progress=b), lambda o: o.show_download_progress),
    ("EmbedOptions.show_download_progress (setter)", "value"):
        (setter(EmbedOptions, "show_download_progress"), lambda o: o.show_download_progress),
    ("WhisperOptions.__init__", "diarize"): (lambda b: WhisperOptions(diarize=b), lambda o: o.diarize),
    ("WhisperOptions.diarize (setter)", "value"): (setter(WhisperOptions, "diarize"), lambda o: o.diarize),
    ("TractOptions.__init__", "show_download_progress"):
        (lambda b: TractOptions(show_download_progress=b), lambda o: o.show_download_progress),
    ("TractOptions.show_download_progress (setter)", "value"):
        (setter(TractOptions, "show_download_progress"), lambda o: o.show_download_progress),
    ("RetryConfig.__init__", "honor_retry_after"):
        (lambda b: RetryConfig(honor_retry_after=b), lambda o: o.honor_retry_after),
    ("RetryConfig.__init__", "jitter"): (lambda b: RetryConfig(jitter=b), lambda o: o.jitter),
    ("RetryConfig.honor_retry_after (setter)", "value"):
        (setter(RetryConfig, "honor_retry_after"), lambda o: o.honor_retry_after),
    ("RetryConfig.jitter (setter)", "value"): (setter(RetryConfig, "jitter"), lambda o: o.jitter),
    ("ToolDef.__init__", "is_exit"): (lambda b: ToolDef(**tool_args(is_exit=b)), None),
    ("AgentConfig.__init__", "add_finish_tool"): (lambda b: AgentConfig(add_finish_tool=b), None),
    ("AgentConfig.__init__", "no_finish_tool"): (lambda b: AgentConfig(no_finish_tool=b), None),
    ("run_agent", "add_finish_tool"): (lambda b: close(run_agent(model(), [], tools=[], add_finish_tool=b)), None),
    ("TranscriptionRequest.__init__", "diarize"):
        (lambda b: TranscriptionRequest(audio_url="u", diarize=b), lambda o: o.diarize),
    ("TranscriptionRequest.from_file", "diarize"):
        (lambda b: TranscriptionRequest.from_file("a.wav", diarize=b), lambda o: o.diarize),
    ("OpenAiCompatConfig.__init__", "supports_model_listing"):
        (lambda b: OpenAiCompatConfig(provider_name="p", base_url="http://127.0.0.1:9", api_key="",
                                      default_model="m", supports_model_listing=b), None),
    ("TypedTool.__init__", "is_exit"):
        (lambda b: TypedTool(name="t", description="d", args_model=Args, handler=lambda a: "x", is_exit=b), None),
    ("TypedTool.exit_tool", "exit"):
        (lambda b: TypedTool(name="t", description="d", args_model=Args, handler=lambda a: "x").exit_tool(b), None),
    ("typed_tool_simple", "is_exit"):
        (lambda b: typed_tool_simple(name="t", description="d", args_model=Args, handler=lambda a: "x", is_exit=b),
         None),
}


@needs_stub
def test_every_boolean_parameter_of_the_module_is_in_the_table():
    declared = {(f, p) for f, p, t in stub_parameters() if t in ("bool", "bool | None")}
    assert declared - set(BOOL_ROUTES) == set()


@pytest.mark.parametrize("route", list(BOOL_ROUTES), ids=[f"{f}:{p}" for f, p in BOOL_ROUTES])
async def test_every_boolean_parameter_takes_numpy_booleans_and_refuses_other_objects(route):
    call, read = BOOL_ROUTES[route]
    for value in (np.bool_(True), np.bool_(False), True, False):
        made = call(value)
        if read is not None:
            assert read(made) is bool(value)
    # Nothing else is tested for its truth: an int, a str, a NumPy integer.
    for value in (1, 0, "yes", np.int64(1)):
        with pytest.raises(TypeError, match=f"'{type(value).__qualname__}' object is not an instance of 'bool'"):
            call(value)


# --- integers out of range ----------------------------------------------------------------------------

def compat_config():
    return OpenAiCompatConfig(provider_name="p", base_url="http://127.0.0.1:9", api_key="", default_model="m")


def outside(low, high):
    """The values just outside [low, high], each with the error it raises: OverflowError."""
    return [(low - 1, OverflowError), (high + 1, OverflowError)]


U64, U32 = outside(0, 2**64 - 1), outside(0, 2**32 - 1)
# (parameter, call with the value, values outside the range with their error)
INT_ROUTES = [
    ("batch_size", lambda n: LangfuseConfig("a", "b", batch_size=n), U64),
    ("flush_interval_ms", lambda n: LangfuseConfig("a", "b", None, 100, n), U64),
    ("value", setter(lambda: LangfuseConfig("a", "b"), "batch_size"), U64),
    ("budget_bytes", lambda n: ModelManager(budget_bytes=n), U64),
    ("dimensions", lambda n: OpenAiCompatEmbeddingModel(config=compat_config(), model="m", dimensions=n), U64),
    ("dimensions", lambda n: OpenAiCompatProvider(config=compat_config()).embedding_model(model="m", dimensions=n),
     U64),
    ("max_tokens", lambda n: CompletionRequest(messages=[], max_tokens=n), U32),
    ("width", lambda n: ImageRequest(prompt="p", width=n), U32),
    ("max_retries", lambda n: RetryConfig(max_retries=n), U32),
    ("value", setter(RetryConfig, "initial_delay_ms"), U64),
    ("timeout_secs", lambda n: SubWorkflowRequest("w", timeout_secs=n), U64),
    ("speaker_id", lambda n: PiperOptions(speaker_id=n), U32),
    ("limit", lambda n: close(Memory.local(InMemoryBackend()).search("q", limit=n)), U64),
    ("b", lambda n: compute_text_simhash_similarity(0, n), U64),
    ("port", lambda n: init_prometheus(n), outside(0, 65535)),
    ("data", lambda n: StateValue.bytes([1, n]), outside(0, 255)),
    # A negative 128-bit value has always been a ValueError; it keeps its class too.
    ("value", lambda n: simhash_to_hex(n), [(-1, ValueError), (2**128, OverflowError)]),
]


@pytest.mark.parametrize("name, call, value, error", [(n, c, *v) for n, c, values in INT_ROUTES for v in values],
                         ids=[f"{i}-{n}:{v[0]}" for i, (n, _, values) in enumerate(INT_ROUTES) for v in values])
async def test_an_integer_out_of_range_names_its_parameter_as_a_wrong_type_does(name, call, value, error):
    with pytest.raises(TypeError) as wrong_type:
        call("1")
    prefix = f"argument '{name}': "
    assert str(wrong_type.value).startswith(prefix)
    with pytest.raises(error) as out_of_range:
        call(value)
    assert type(out_of_range.value) is error  # the reader's own class, not a subclass or another
    text = str(out_of_range.value)
    assert text.startswith(prefix) and not text[len(prefix):].startswith("argument"), text


# --- a str where a list is expected ---------------------------------------------------------------

MESSAGE = "Can't extract `str` to `Vec`"

LIST_ROUTES = [
    ("messages", lambda: model().complete("abc")),
    ("messages", lambda: model().stream("abc", lambda chunk: None)),
    ("texts", lambda: EmbeddingModel.openai(options=ProviderOptions(api_key="k", base_url="http://127.0.0.1:9/v1"))
     .embed("abc")),
    ("messages", lambda: CompletionRequest(messages="abc")),
    ("modalities", lambda: CompletionRequest(messages=[], modalities="abc")),
    ("parts", lambda: ChatMessage.user_parts(parts="abc")),
    ("tool_calls", lambda: StreamChunk(tool_calls="abc")),
    ("steps", lambda: Workflow("w", "abc")),
    ("steps", lambda: Workflow.resume("{}", "abc")),
    ("accepts", lambda: step(accepts="abc")),
    ("events", lambda: StepOutput.multiple("abc")),
    ("data", lambda: WorkflowSnapshot.from_msgpack("abc")),
    ("pending_events", lambda: WorkflowCheckpoint("w", "00000000-0000-0000-0000-000000000000",
                                                  "2025-01-01T00:00:00Z", {}, "abc", {})),
    ("step_ids", lambda: RemoteWorkflowRequest("wf", step_ids="abc")),
    ("branches", lambda: ParallelStage("p", "abc")),
    ("tools", lambda: CompletionOptions(tools="abc")),
    ("tools", lambda: CompletionProviderDefaults(tools="abc")),
    ("tools", lambda: BaseProvider(model()).with_tools("abc")),
    ("models", lambda: CompletionModel.with_fallback("abc")),
    ("reference_urls", lambda: VoiceCloneRequest(name="n", reference_urls="abc")),
    ("entries", lambda: Memory.local(InMemoryBackend()).add_many("abc")),
    ("bands", lambda: StoredEntry(id="i", text="t", bands="abc")),
    ("requests", lambda: complete_batch(model(), "abc")),
    ("requests", lambda: complete_batch(model(), ["abc"])),
    ("messages", lambda: run_agent(model(), "abc", tools=[])),
    ("tools", lambda: run_agent(model(), [], tools="abc")),
    ("messages", lambda: count_message_tokens("abc")),
    ("messages", lambda: EstimateCounter().count_message_tokens("abc")),
    ("extra_headers", lambda: OpenAiCompatConfig(provider_name="p", base_url="http://127.0.0.1:9", api_key="",
                                                 default_model="m", extra_headers="abc")),
    ("prompts", lambda: PromptFile(prompts="abc")),
    ("images", lambda: ChatMessageInput(role=ChatRole.User, text="x", images="abc")),
]


@pytest.mark.parametrize("name, call", LIST_ROUTES, ids=[f"{i}-{n}" for i, (n, _) in enumerate(LIST_ROUTES)])
async def test_a_str_given_for_a_list_is_refused_with_one_text(name, call):
    with pytest.raises(TypeError) as info:
        close(call())
    assert str(info.value) == f"argument '{name}': {MESSAGE}"


# --- file-system paths ----------------------------------------------------------------------------

RAW = b"caf\xe9-\xff"  # not UTF-8: a name written by a program that uses another encoding


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, raw):
        self.raw = raw

    def __fspath__(self):
        return self.raw


def forms(raw):
    """The same name as each form a path argument takes."""
    text = os.fsdecode(raw)  # lone surrogates stand for the bytes that are not UTF-8
    return {"str": text, "bytes": raw, "pathlib": Path(text), "pathlike-bytes": BytesPath(raw)}


def shown(raw):
    """The quoted form of a name in a repr: bytes that are not UTF-8 written as \\xhh."""
    return '"' + "".join(chr(b) if b < 0x80 else f"\\x{b:02x}" for b in raw) + '"'


def registry():
    r = PromptRegistry()
    r.register("g", PromptTemplate(name="g", template="Hello {{name}}"))
    return r


def check_prompt_file(path, raw):
    registry().to_file(path)
    assert os.path.exists(raw)
    assert PromptRegistry.from_file(path).list() == ["g"]


def check_prompt_dir(path, raw):
    os.mkdir(raw)
    registry().to_file(os.path.join(raw, b"a.yaml"))
    assert PromptRegistry.from_dir(path).list() == ["g"]


def check_image_source(path, raw):
    source = ImageSource.file(path)
    assert source.path == Path(os.fsdecode(raw))
    assert repr(source) == f"ImageSource.file({shown(raw)})"


def check_inference_source(path, raw):
    assert InferenceImageSource.path(path).path_value == Path(os.fsdecode(raw))
    assert InferenceImage.from_path(path).source.path_value == Path(os.fsdecode(raw))


def check_model_cache(path, raw):
    cache = ModelCache.with_dir(path)
    assert cache.cache_dir() == os.fsdecode(raw)
    assert repr(cache) == f"ModelCache(cache_dir={shown(raw)})"


def check_local_store(path, raw):
    store = ContentStore.local_file(path)
    assert os.path.isdir(raw)
    assert repr(store).startswith(f"ContentStore(LocalFileContentStore {{ root: {shown(raw)}, ")


def check_tls(path, raw):
    with pytest.raises(PeerError, match="^TLS configuration error: failed to read "):
        load_server_tls(path, path, path)
    with pytest.raises(PeerError, match="^TLS configuration error: failed to read "):
        load_client_tls(path, path, path)


async def check_jsonl(path, raw):
    memory = Memory.local(await JsonlBackend.create(path))
    await memory.add("a", "kept")
    assert os.path.isfile(raw)


def check_checkpoint_store(path, raw):
    RedbCheckpointStore(path)
    assert os.path.exists(raw)


async def check_transcription(path, raw):
    # The request carries a file source: the local backend gets as far as its missing engine.
    with pytest.raises(WhisperError, match="^whispercpp error: whisper.cpp engine not available"):
        await WhisperCppProvider().transcribe(TranscriptionRequest.from_file(path))


# Options that keep a file or folder: (class, the path attribute, other arguments the class needs).
PATH_OPTIONS = [
    (LlamaCppOptions, "model_path", {}),
    (LlamaCppOptions, "cache_dir", {}),
    (CandleEmbedOptions, "cache_dir", {}),
    (CandleLlmOptions, "cache_dir", {}),
    (TractOptions, "cache_dir", {}),
    (EmbedOptions, "cache_dir", {}),
    (MistralRsOptions, "cache_dir", {"model_id": "m"}),
    (WhisperOptions, "cache_dir", {}),
    (PiperOptions, "cache_dir", {}),
    (DiffusionOptions, "cache_dir", {}),
]


def check_option(cls, name, extra, setter):
    def check(path, raw):
        if setter:
            options = cls(**extra)
            setattr(options, name, path)
        else:
            options = cls(**extra, **{name: path})
        # Kept as the same bytes, read back as the os functions give a name.
        assert getattr(options, name) == os.fsdecode(raw)
        setattr(options, name, None)
        assert getattr(options, name) is None
    return check


# Path routes: (name, check given the path argument in some form and the name's bytes).
PATH_ROUTES = {
    ("JsonlBackend.create", "path"): check_jsonl,
    ("RedbCheckpointStore.__init__", "path"): check_checkpoint_store,
    ("TranscriptionRequest.from_file", "path"): check_transcription,
    **{(f"{cls.__name__}.__init__", name): check_option(cls, name, extra, False) for cls, name, extra in PATH_OPTIONS},
    **{(f"{cls.__name__}.{name} (setter)", "value"): check_option(cls, name, extra, True)
       for cls, name, extra in PATH_OPTIONS},
    ("ImageSource.file", "path"): check_image_source,
    ("InferenceImageSource.path", "path"): check_inference_source,
    ("InferenceImage.from_path", "path"): check_inference_source,
    ("ModelCache.with_dir", "path"): check_model_cache,
    ("ContentStore.local_file", "path"): check_local_store,
    ("PromptRegistry.from_file", "path"): check_prompt_file,
    ("PromptRegistry.to_file", "path"): check_prompt_file,
    ("PromptRegistry.from_dir", "path"): check_prompt_dir,
    **{(f, p): check_tls for f in ("load_server_tls", "load_client_tls")
       for p in ("cert_pem_path", "key_pem_path", "ca_pem_path")},
}


@needs_stub
def test_every_path_parameter_of_the_module_is_in_the_table():
    declared = {(f, p) for f, p, t in stub_parameters() if "PathLike" in t}
    assert declared == set(PATH_ROUTES)


@pytest.mark.parametrize("form", list(forms(b"x")))
@pytest.mark.parametrize("route", list(PATH_ROUTES), ids=[f"{f}:{p}" for f, p in PATH_ROUTES])
async def test_every_path_parameter_reads_a_name_as_the_os_functions_do(route, form, tmp_path):
    raw = os.path.join(os.fsencode(tmp_path), RAW + b".yaml")
    checked = PATH_ROUTES[route](forms(raw)[form], raw)
    if asyncio.iscoroutine(checked):
        await checked


NOT_PATHS = [
    (None, TypeError, "expected str, bytes or os.PathLike object, not NoneType"),
    (5, TypeError, "expected str, bytes or os.PathLike object, not int"),
    (bytearray(b"a"), TypeError, "expected str, bytes or os.PathLike object, not bytearray"),
    ("a\0b", ValueError, "embedded null byte"),
    (b"a\0b", ValueError, "embedded null byte"),
]
PATH_CALLS = [ImageSource.file, InferenceImageSource.path, InferenceImage.from_path, ModelCache.with_dir,
              ContentStore.local_file, PromptRegistry.from_file, PromptRegistry.from_dir,
              lambda p: load_client_tls(p, "b", "c"), JsonlBackend.create, RedbCheckpointStore,
              TranscriptionRequest.from_file]
# Where None means "not set", it is no error.
OPTIONAL_PATH_CALLS = [lambda p: LlamaCppOptions(model_path=p), lambda p: TractOptions(cache_dir=p),
                       setter(WhisperOptions, "cache_dir")]


@pytest.mark.parametrize("call, value, error, text", [
    (call, *case) for call in PATH_CALLS + OPTIONAL_PATH_CALLS for case in NOT_PATHS
    if not (call in OPTIONAL_PATH_CALLS and case[0] is None)])
def test_a_value_that_names_no_path_is_refused_clearly(call, value, error, text):
    with pytest.raises(error) as info:
        close(call(value))
    assert str(info.value).endswith(text)
    if error is TypeError:
        assert str(info.value).startswith("argument '")


async def test_a_path_body_names_its_file_as_the_os_functions_do(tmp_path):
    raw = os.path.join(os.fsencode(tmp_path), RAW + b".bin")
    with open(raw, "wb") as f:
        f.write(b"payload")
    store = ContentStore.local_file(tmp_path / "store")
    for body in (Path(os.fsdecode(raw)), BytesPath(raw)):
        handle = await store.put(body)
        assert await store.fetch_bytes(handle) == b"payload"
