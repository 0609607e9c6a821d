"""Stream, progress and modality classes."""
import pytest

from vornex import Modality, ProgressEvent, ProgressKind, StreamChunkEvent, StreamCompleteEvent


def test_stream_chunk_and_complete_events():
    chunk = StreamChunkEvent(delta="a\nb", model="m")
    assert chunk.finish_reason is None
    assert repr(chunk) == 'StreamChunkEvent(model="m", delta="a\\nb")'
    with pytest.raises(TypeError):
        StreamChunkEvent("a", "m")
    done = StreamCompleteEvent(full_text="caf\u00e9s", model="m")
    assert done.usage is None and repr(done) == 'StreamCompleteEvent(model="m", full_text_len=6)'


def test_progress_event():
    ev = ProgressEvent(kind=ProgressKind.Stage, current=2, total=5, label="x")
    assert ev.kind is ProgressKind.Stage and ev.percent is None and len(ev.run_id) == 36
    assert ev.run_id != ProgressEvent(kind=ProgressKind.Stage, current=2, label="x").run_id
    assert repr(ev) == 'ProgressEvent(kind=Stage, current=2, total=Some(5), label="x")'
    upper = ProgressEvent(kind=ProgressKind.Pipeline, current=0, label="", run_id="6F9619FF8B86D011B42D00C04FC964FF",
                          percent=0.1)
    assert upper.run_id == "6f9619ff-8b86-d011-b42d-00c04fc964ff"
    assert upper.percent == pytest.approx(0.10000000149011612)
    with pytest.raises(ValueError, match="^invalid run_id: "):
        ProgressEvent(kind=ProgressKind.Stage, current=0, label="", run_id="nope")
    with pytest.raises(OverflowError):
        ProgressEvent(kind=ProgressKind.Stage, current=-1, label="")
    with pytest.raises(TypeError, match="kind"):
        ProgressEvent(kind=0, current=0, label="")
    assert ProgressKind.Stage == 3 and ProgressKind.Workflow == True  # noqa: E712
    assert ProgressKind.Stage != "Stage" and int(ProgressKind.SubWorkflow) == 2


def test_modality():
    assert Modality().kind == "Llm" and Modality.video().custom_label is None
    custom = Modality.custom("Llm")
    assert custom != Modality.llm() and custom == Modality.custom("Llm") and custom.is_custom()
    assert Modality.custom("").custom_label == ""
    assert repr(Modality.custom('a"b')) == 'Modality.Custom("a\\"b")'
    assert repr(Modality.image_gen()) == "Modality.ImageGen"
    with pytest.raises(TypeError):
        {Modality.llm()}
