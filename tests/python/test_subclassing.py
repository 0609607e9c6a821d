"""Which classes of the module Python code may derive from: the bases made to be implemented in
Python, and no other. Every other class refuses a subclass when the class statement runs."""

import ctypes
import dataclasses
import inspect
import re

import pytest

import vornex as v

# The bases that Python code implements or extends; every other class is final.
SUBCLASSABLE = {
    "AudioMusicProviderDefaults", "AudioSpeechProviderDefaults", "BackgroundRemovalProvider",
    "BackgroundRemovalProviderDefaults", "BaseProvider", "BaseProviderDefaults", "CheckpointStore",
    "CompletionModel", "CompletionProviderDefaults", "ContentStore", "CustomProvider", "EmbeddingModel",
    "EmbeddingProviderDefaults", "Event", "HttpClient", "ImageGenerationProviderDefaults", "ImageModel",
    "ImageProvider", "ImageUpscaleProviderDefaults", "LocalModel", "MemoryBackend", "MemoryStore",
    "Middleware", "ModelRegistry", "MusicProvider", "PeerClient", "ProgressCallback", "ProviderInfo",
    "StructuredOutput", "TTSProvider", "ThreeDProvider", "ThreeDProviderDefaults", "TokenCounter", "Tool",
    "Transcription", "TranscriptionProviderDefaults", "UsageEmitter", "VideoProvider",
    "VideoProviderDefaults", "VoiceCloningProviderDefaults", "VoiceProvider", "VornexState",
}


def module_classes():
    """Every class of the module by name: its attributes, and the classes its methods name
    without exporting them (`_StepWrapper`, `_EventStream`, ...). Exceptions are left out: they
    are the interpreter's own kind of class."""
    fetch = ctypes.PyDLL(v.__file__).vornex_stub_records
    fetch.restype = ctypes.py_object
    classes = {cls.__name__: cls for cls in fetch()["classes"].values()}
    for name in dir(v):
        value = getattr(v, name)
        if isinstance(value, type):
            classes[value.__name__] = value
    return {name: cls for name, cls in classes.items() if not issubclass(cls, BaseException)}


CLASSES = sorted(module_classes().items())


def test_every_subclassable_base_is_a_class_of_the_module():
    assert SUBCLASSABLE <= {name for name, _ in CLASSES}
    assert len(CLASSES) > 200


@pytest.mark.parametrize("name, cls", CLASSES, ids=[name for name, _ in CLASSES])
def test_only_the_bases_made_for_it_can_be_subclassed(name, cls):
    if name in SUBCLASSABLE:
        sub = type("Sub", (cls,), {})
        assert issubclass(sub, cls)
    else:
        with pytest.raises(TypeError, match=rf"^type '{name}' is not an acceptable base type$"):
            type("Sub", (cls,), {})


def test_a_stop_event_subclass_is_refused_where_it_is_written():
    # Were it accepted, a step returning `Done(result=1)` would fail the run with "no handler for
    # event type: Done" instead of stopping it.
    with pytest.raises(TypeError, match=r"^type 'StopEvent' is not an acceptable base type$"):
        class Done(v.StopEvent):
            pass


# What a subclass that keeps the inherited constructor takes: the parameters of the base's
# `__init__` (for the classes whose `__new__` accepts anything, the keyword-only ones of their
# subclass-friendly `__init__`); an Event subclass gets its generated `__init__(self, **kwargs)`.
PROVIDER_INIT = "(*, provider_id=None, base_url=None, pricing=None, vram_estimate_bytes=None)"
ROLE_DEFAULTS = "(base=None, before=None)"
SUBCLASS_SIGNATURES = {
    "AudioMusicProviderDefaults": ROLE_DEFAULTS,
    "AudioSpeechProviderDefaults": ROLE_DEFAULTS,
    "BackgroundRemovalProvider": PROVIDER_INIT,
    "BackgroundRemovalProviderDefaults": ROLE_DEFAULTS,
    "BaseProvider": "(inner, defaults=None)",
    "BaseProviderDefaults": "(before_request=None)",
    "CheckpointStore": "()",
    "CompletionModel": "(*, model_id=None, context_length=None, base_url=None, pricing=None, "
                       "vram_estimate_bytes=None, max_output_tokens=None)",
    "CompletionProviderDefaults": "(base=None, system_prompt=None, tools=None, response_format=None, "
                                  "before_completion=None)",
    "ContentStore": "()",
    "CustomProvider": "(provider_id, protocol=None)",
    "EmbeddingModel": "(*, model_id=None, dimensions=None, base_url=None, pricing=None, vram_estimate_bytes=None)",
    "EmbeddingProviderDefaults": "(base=None)",
    "Event": "(**kwargs)",
    "HttpClient": "()",
    "ImageGenerationProviderDefaults": ROLE_DEFAULTS,
    "ImageModel": "()",
    "ImageProvider": PROVIDER_INIT,
    "ImageUpscaleProviderDefaults": ROLE_DEFAULTS,
    "LocalModel": "()",
    "MemoryBackend": "()",
    "MemoryStore": "()",
    "Middleware": "()",
    "ModelRegistry": "()",
    "MusicProvider": PROVIDER_INIT,
    "PeerClient": "()",
    "ProgressCallback": "()",
    "ProviderInfo": "()",
    "StructuredOutput": "()",
    "TTSProvider": PROVIDER_INIT,
    "ThreeDProvider": PROVIDER_INIT,
    "ThreeDProviderDefaults": ROLE_DEFAULTS,
    "TokenCounter": "()",
    "Tool": "()",
    "Transcription": PROVIDER_INIT,
    "TranscriptionProviderDefaults": ROLE_DEFAULTS,
    "UsageEmitter": "()",
    "VideoProvider": PROVIDER_INIT,
    "VideoProviderDefaults": ROLE_DEFAULTS,
    "VoiceCloningProviderDefaults": ROLE_DEFAULTS,
    "VoiceProvider": PROVIDER_INIT,
    "VornexState": "(**_kwargs)",
}


@pytest.mark.parametrize("name", sorted(SUBCLASSABLE))
def test_a_subclass_tells_the_signature_of_the_constructor_it_keeps(name):
    sub = type("Sub", (dict(CLASSES)[name],), {})
    assert str(inspect.signature(sub)) == SUBCLASS_SIGNATURES[name]


@pytest.mark.parametrize("name, args, kwargs, message", [
    ("MemoryBackend", (1,), {}, "MemoryBackend.__new__() takes 0 positional arguments but 1 was given"),
    ("UsageEmitter", (), {"limit": 1}, "UsageEmitter.__new__() got an unexpected keyword argument 'limit'"),
    ("BaseProviderDefaults", (1, 2), {},
     "BaseProviderDefaults.__new__() takes from 0 to 1 positional arguments but 2 were given"),
])
def test_a_subclass_call_that_does_not_fit_the_kept_constructor_says_so(name, args, kwargs, message):
    # As the base's own call says it: the subclass is built through the base's constructor.
    sub = type("Sub", (dict(CLASSES)[name],), {})
    with pytest.raises(TypeError, match=rf"^{re.escape(message)}$"):
        sub(*args, **kwargs)


async def test_a_dataclass_event_subclass_runs_in_a_workflow():
    # The decorator asks `inspect.signature` for the class's parameters where the class is written.
    @dataclasses.dataclass
    class Shout(v.Event):
        text: str = ""

    # The generated constructor takes keyword arguments only and names the events after the class.
    assert str(inspect.signature(Shout)) == "(**kwargs)"
    assert Shout.__doc__ == "Shout(**kwargs)"
    loud = Shout(text="hi")
    assert (loud.event_type, loud.to_dict()) == ("Shout", {"text": "hi"})
    # The dataclass default is a class attribute, found before the payload (as the guide says).
    assert loud.text == ""
    with pytest.raises(TypeError, match=r"^Shout\.__init__\(\) takes 0 positional arguments but 1 was given$"):
        Shout("hi")

    @v.step
    async def start(ctx, ev: v.StartEvent):
        return Shout(text=ev.word)

    @v.step
    async def answer(ctx, ev: Shout):
        return v.StopEvent(result=ev.text.upper())

    assert answer.accepts == ["Shout"]
    handler = await v.Workflow("shout", [start, answer], timeout=10).run(word="hey")
    assert (await handler.result()).result == "HEY"
