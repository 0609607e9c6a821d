"""FinishReason, ProviderId, ResponseFormat, StreamChunk, StructuredResponse and RequestTiming."""

import pytest

from vornex import (
    CompletionStream,
    FinishReason,
    ProviderId,
    RequestTiming,
    ResponseFormat,
    StreamChunk,
    StructuredResponse,
    TokenUsage,
    ToolCall,
)


@pytest.mark.parametrize("raw,kind,value", [
    ("STOP", "stop", "stop"),
    ("length", "length", "length"),
    ("MAX_TOKENS", "max_tokens", "max_tokens"),
    ("Tool_Use", "tool_calls", "tool_calls"),
    ("function_call", "tool_calls", "tool_calls"),
    ("content_filter", "content_filter", "content_filter"),
    ("RECITATION", "safety", "safety"),
    ("end_turn", "end_turn", "end_turn"),
    ("stop_sequence", "stop_sequence", "stop_sequence"),
    ("error", "error", "error"),
    ("Weird", "other", "weird"),
    (" stop", "other", " stop"),
    ("", "other", ""),
    ("ÉTOP", "other", "Étop"),  # only ASCII letters are folded
])
def test_finish_reason_normaliser(raw, kind, value):
    reason = FinishReason.from_provider_string(raw)
    assert (reason.kind, reason.value) == (kind, value)


def test_finish_reason_equality_and_repr():
    fr = FinishReason.from_provider_string
    assert fr("STOP") == fr("stop") and not (fr("STOP") != fr("stop"))
    assert fr("weird") == fr("WEIRD") and fr("weird") != fr("odd")
    assert fr("stop") != "stop" and not (fr("stop") == "stop")
    assert repr(fr("weird")) == 'FinishReason(kind="other", value="weird")'
    with pytest.raises(TypeError):
        hash(fr("stop"))
    with pytest.raises(TypeError):
        fr("stop") < fr("length")
    with pytest.raises(TypeError, match="^argument 's': "):
        fr(1)


def test_provider_ids():
    members = [ProviderId.OpenAi, ProviderId.OpenAiCompat, ProviderId.Azure, ProviderId.Anthropic,
               ProviderId.Gemini, ProviderId.Responses, ProviderId.Rez]
    names = ["openai", "openai_compat", "azure", "anthropic", "gemini", "responses", "rez"]
    for i, (member, name) in enumerate(zip(members, names)):
        assert ProviderId.from_str(name) is member
        assert (member.name_str, int(member), repr(member)) == (name, i, "ProviderId." + name)
        assert member == i
    assert ProviderId.OpenAiCompat == True and ProviderId.Azure != 3  # noqa: E712
    assert ProviderId.Azure != "azure" and not (ProviderId.Azure == 2.0)
    with pytest.raises(ValueError) as info:
        ProviderId.from_str("OpenAI")
    assert str(info.value) == "unknown provider id: 'OpenAI'"
    with pytest.raises(TypeError):
        hash(ProviderId.Rez)


def test_response_formats():
    rf = ResponseFormat.json_schema("Person", {"type": "object", "properties": {"name": {"type": "string"}}})
    d = rf.to_dict()
    assert list(d) == ["name", "schema", "strict", "type"] and list(d["schema"]) == ["properties", "type"]
    assert (d["name"], d["strict"], d["type"]) == ("Person", True, "json_schema")
    assert (rf.kind, rf.schema_name, rf.strict, repr(rf)) == ("json_schema", "Person", True,
                                                               'ResponseFormat(kind="json_schema")')
    assert rf.schema is not rf.schema and rf.schema == d["schema"]
    assert ResponseFormat.json_schema("n", {}, strict=False).strict is False
    for made, kind in [(ResponseFormat.text(), "text"), (ResponseFormat.json_object(), "json_object")]:
        assert (made.kind, made.strict, made.schema, made.schema_name, made.to_dict()) == (kind, False, None, None,
                                                                                            {"type": kind})
    with pytest.raises(TypeError, match="^argument 'strict': "):
        ResponseFormat.json_schema("n", {}, strict=1)


def test_stream_chunk():
    empty = StreamChunk()
    assert (empty.delta, empty.finish_reason, empty.reasoning_delta) == (None, None, None)
    assert (empty.tool_calls, empty.citations, empty.artifacts) == ([], [], [])
    assert repr(empty) == "StreamChunk(delta=None, finish_reason=None)"
    c = StreamChunk(delta='say "hi"', finish_reason="stop", tool_calls=[ToolCall(id="1", name="f", arguments={})])
    assert repr(c) == 'StreamChunk(delta=Some("say \\"hi\\""), finish_reason=Some("stop"))'
    assert [t.name for t in c.tool_calls] == ["f"] and c.tool_calls[0] is not c.tool_calls[0]
    with pytest.raises(TypeError, match="^argument 'tool_calls': Can't extract `str` to `Vec`$"):
        StreamChunk(tool_calls="abc")
    with pytest.raises(TypeError, match="^argument 'tool_calls': 'dict' object is not an instance of 'ToolCall'"):
        StreamChunk(tool_calls=[{}])


def test_structured_response():
    r = StructuredResponse(data=None, model="m")
    assert (r.data, r.metadata, r.usage, r.cost, r.timing, r.reasoning, r.citations, r.artifacts) == (
        None, None, None, None, None, None, [], [])
    assert repr(r) == 'StructuredResponse(model="m")'
    usage = TokenUsage(prompt_tokens=3)
    r = StructuredResponse(data={"b": 1, "a": 2}, model="m", usage=usage, cost=1, metadata={"k": "v"})
    assert r.usage is not usage and r.usage.prompt_tokens == 3
    assert (list(r.data), r.cost, r.metadata) == (["a", "b"], 1.0, {"k": "v"})
    with pytest.raises(TypeError) as info:
        StructuredResponse(data=1, model="m", usage={})
    assert str(info.value) == "argument 'usage': 'dict' object is not an instance of 'TokenUsage'"
    with pytest.raises(TypeError, match="^argument 'timing': "):
        StructuredResponse(data=1, model="m", timing=1)
    with pytest.raises(TypeError, match="^data: not JSON-serializable: object"):  # JSON errors name the argument
        StructuredResponse(data=object(), model="m")


@pytest.mark.parametrize("cls", [RequestTiming, CompletionStream, FinishReason, ProviderId, ResponseFormat])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()
