"""The media request classes, VoiceHandle, JobStatus and ComputeRequest: what Python code builds."""

import pytest

import vornex
from vornex import (BackgroundRemovalRequest, ComputeRequest, ImageRequest, JobStatus, MusicRequest, SpeechRequest,
                    ThreeDRequest, TranscriptionRequest, UpscaleRequest, VideoRequest, VoiceCloneRequest, VoiceHandle)


def test_image_request_defaults_and_repr():
    r = ImageRequest(prompt='say "hi"\\\nçà')
    assert (r.negative_prompt, r.width, r.height, r.num_images, r.model) == (None, None, None, None, None)
    assert not hasattr(r, "parameters")
    assert repr(r) == 'ImageRequest(prompt="say \\"hi\\"\\\\\\nçà")'
    assert ImageRequest.__text_signature__ == (
        "(*, prompt, negative_prompt=None, width=None, height=None, num_images=None, model=None, parameters=None)")
    full = ImageRequest(prompt="p", width=4294967295, height=None, num_images=2, model="m", parameters={"seed": 1})
    assert (full.width, full.height, full.num_images, full.model) == (4294967295, None, 2, "m")


@pytest.mark.parametrize("kwargs, error, text", [
    ({"prompt": "p", "width": 4294967296}, OverflowError, "out of range integral type conversion attempted"),
    ({"prompt": "p", "width": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"prompt": "p", "width": "wide"}, TypeError, "argument 'width'"),
    ({"prompt": None}, TypeError, "argument 'prompt'"),
    ({"prompt": "p", "parameters": object()}, TypeError, "^parameters: not JSON-serializable"),
])
def test_image_request_argument_errors(kwargs, error, text):
    with pytest.raises(error, match=text) as e:
        ImageRequest(**kwargs)
    if error is OverflowError:
        assert str(e.value) == "argument 'width': " + text


def test_requests_take_keywords_only():
    with pytest.raises(TypeError):
        ImageRequest("p")
    with pytest.raises(TypeError, match="scale"):
        UpscaleRequest(image_url="u")
    with pytest.raises(TypeError):
        type("Sub", (ImageRequest,), {})
    r = ImageRequest(prompt="p")
    with pytest.raises(AttributeError):
        r.prompt = "q"
    assert r.prompt == "p"


def test_float_fields_are_single_precision():
    assert SpeechRequest(text="t", speed=0.9).speed == 0.8999999761581421
    assert SpeechRequest(text="t", speed=1e40).speed == float("inf")
    up = UpscaleRequest(image_url="u", scale=1.1)
    assert up.scale == 1.100000023841858 and repr(up) == 'UpscaleRequest(image_url="u", scale=1.1)'
    assert repr(UpscaleRequest(image_url="u", scale=2)) == 'UpscaleRequest(image_url="u", scale=2)'
    v = VideoRequest(prompt="p", duration_seconds=5, image_url="i")
    assert (v.duration_seconds, v.image_url, v.width) == (5.0, "i", None)
    assert MusicRequest(prompt="m", duration_seconds=None).duration_seconds is None


def test_three_d_and_transcription_defaults():
    t = ThreeDRequest()
    assert t.prompt == "" and repr(t) == 'ThreeDRequest(prompt="")'
    with pytest.raises(TypeError, match="argument 'prompt'"):
        ThreeDRequest(prompt=None)
    r = TranscriptionRequest(audio_url="https://x/a.wav")
    assert (r.diarize, r.language, r.model) == (False, None, None)
    for bad in (None, 1):
        with pytest.raises(TypeError, match="argument 'diarize'"):
            TranscriptionRequest(audio_url="u", diarize=bad)
    f = TranscriptionRequest.from_file("a.wav")
    assert (f.audio_url, f.diarize, f.language, f.model) == ("", False, None, None)
    assert repr(f) == 'TranscriptionRequest(audio_url="")'
    g = TranscriptionRequest.from_file(path="b.wav", language="en", diarize=True)
    assert (g.language, g.diarize) == ("en", True)
    with pytest.raises(TypeError, match="argument 'path'"):
        TranscriptionRequest.from_file(5)
    assert TranscriptionRequest.from_file.__doc__.startswith("Create a transcription request from a local file path.")


def test_voice_clone_request_urls():
    r = VoiceCloneRequest(name="n", reference_urls=("a", "b"))
    assert r.reference_urls == ["a", "b"] and r.reference_urls is not r.reference_urls
    assert repr(r) == 'VoiceCloneRequest(name="n", reference_urls=["a", "b"])'
    assert repr(VoiceCloneRequest(name="n", reference_urls=[])) == 'VoiceCloneRequest(name="n", reference_urls=[])'
    with pytest.raises(TypeError, match="argument 'reference_urls': Can't extract `str` to `Vec`"):
        VoiceCloneRequest(name="n", reference_urls="ab")
    assert "No Vornex-shipped provider implements voice cloning natively" in VoiceCloneRequest.__doc__


def test_other_request_reprs():
    assert repr(SpeechRequest(text="hi")) == 'SpeechRequest(text="hi")'
    assert repr(MusicRequest(prompt="m")) == 'MusicRequest(prompt="m")'
    assert repr(VideoRequest(prompt="v")) == 'VideoRequest(prompt="v")'
    assert repr(BackgroundRemovalRequest(image_url="i")) == 'BackgroundRemovalRequest(image_url="i")'
    assert repr(ImageRequest(prompt="\x7f")) == 'ImageRequest(prompt="\\u{7f}")'


def test_voice_handle():
    v = VoiceHandle(id="v1", name='a "b"\n', provider="elevenlabs")
    assert (v.language, v.description, v.metadata) == (None, None, {})
    assert VoiceHandle(id="v", name="n", provider="p", metadata=None).metadata == {}
    assert VoiceHandle(id="v", name="n", provider="p", metadata=[1, 2]).metadata == [1, 2]
    assert repr(v) == 'VoiceHandle(id="v1", name="a \\"b\\"\\n", provider="elevenlabs")'
    with pytest.raises(TypeError):
        VoiceHandle("v", "n", "p")
    with pytest.raises(TypeError, match="argument 'id'"):
        VoiceHandle(id=1, name="n", provider="p")


def test_job_status():
    failed = JobStatus.failed("rate limited")
    assert (failed.kind, failed.error) == ("failed", "rate limited")
    assert repr(failed) == 'JobStatus.failed("rate limited")'
    assert repr(JobStatus.failed("a\nb")) == 'JobStatus.failed("a\\nb")'
    assert repr(JobStatus.completed()) == "JobStatus.completed"
    assert failed == JobStatus.failed(error="rate limited") and failed != JobStatus.failed("other")
    assert JobStatus.failed("") != JobStatus.queued()
    assert JobStatus.queued() != "queued" and JobStatus.queued() != JobStatus.QUEUED
    assert [s.error for s in (JobStatus.queued(), JobStatus.running(), JobStatus.completed(), JobStatus.cancelled())] == [None] * 4
    assert JobStatus.cancelled().kind == "cancelled" and JobStatus.queued().running().kind == "running"
    with pytest.raises(TypeError):
        JobStatus.queued() < JobStatus.running()
    with pytest.raises(TypeError):
        hash(JobStatus.queued())
    with pytest.raises(TypeError, match="argument 'error'"):
        JobStatus.failed(1)
    assert JobStatus.FAILED == "failed" and type(JobStatus.CANCELLED) is str


def test_compute_request():
    r = ComputeRequest(model="m", input={"prompt": "p"})
    assert (r.model, r.input, r.webhook) == ("m", {"prompt": "p"}, None)
    assert repr(r) == "ComputeRequest(model='m')"
    assert ComputeRequest(model="m", input=None, webhook=None).input is None
    assert ComputeRequest(model="m", input=1, webhook="https://hook").webhook == "https://hook"
    with pytest.raises(TypeError):
        ComputeRequest("m", {})
    with pytest.raises(TypeError, match="argument 'model'"):
        ComputeRequest(model=1, input={})
    with pytest.raises(TypeError, match="argument 'webhook'"):
        ComputeRequest(model="m", input={}, webhook=1)
    assert vornex.Compute.__doc__.startswith("Job-control front-end over any compute provider.")
