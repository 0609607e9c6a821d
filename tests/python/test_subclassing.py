"""Which classes of the module Python code may derive from: the bases made to be implemented in
Python, and no other. Every other class refuses a subclass when the class statement runs."""

import ctypes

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

