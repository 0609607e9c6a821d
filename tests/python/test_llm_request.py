"""CompletionRequest."""

import pytest

from vornex import ChatMessage, CompletionRequest, ResponseFormat, ToolDefinition


def test_empty_request():
    r = CompletionRequest(messages=[])
    assert (r.messages, r.tools) == ([], [])
    assert (r.temperature, r.max_tokens, r.top_p, r.model, r.modalities, r.response_format) == (None,) * 6
    assert repr(r) == "CompletionRequest(messages=0, tools=0, temperature=None, max_tokens=None)"


@pytest.mark.parametrize("given,read,shown", [
    (0.7, 0.699999988079071, "Some(0.7)"),
    (0.5, 0.5, "Some(0.5)"),
    (1, 1.0, "Some(1.0)"),
    (True, 1.0, "Some(1.0)"),
    (1e-5, 9.999999747378752e-06, "Some(1e-5)"),
    (float("inf"), float("inf"), "Some(inf)"),
])
def test_temperature_is_single_precision(given, read, shown):
    r = CompletionRequest(messages=(ChatMessage.user("hi"),), temperature=given, top_p=given)
    assert r.temperature == read and r.top_p == read
    assert repr(r) == f"CompletionRequest(messages=1, tools=0, temperature={shown}, max_tokens=None)"


def test_settings_read_back():
    tool = ToolDefinition(name="t", description="d", parameters={})
    r = CompletionRequest(messages=[ChatMessage.system("s"), ChatMessage.user("u")], tools=[tool], max_tokens=4294967295,
                          model="", modalities=[], response_format=ResponseFormat.json_schema("P", {"z": 1, "a": 2}).to_dict())
    assert [m.role for m in r.messages] == ["system", "user"] and [t.name for t in r.tools] == ["t"]
    assert (r.max_tokens, r.model, r.modalities) == (4294967295, "", [])
    assert list(r.response_format) == ["name", "schema", "strict", "type"]
    assert r.response_format is not r.response_format
    assert repr(r) == "CompletionRequest(messages=2, tools=1, temperature=None, max_tokens=Some(4294967295))"
    assert CompletionRequest(messages=[], max_tokens=0, tools=None).max_tokens == 0
    assert CompletionRequest(messages=[], modalities=["image", "text"]).modalities == ["image", "text"]


def test_messages_are_copied_both_ways():
    sent = ChatMessage.user("original")
    r = CompletionRequest(messages=[sent])
    first, second = r.messages, r.messages
    assert first[0] is not second[0] and first[0] is not sent
    first.append(ChatMessage())
    assert len(r.messages) == 1 and r.messages[0].content == "original"


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"messages": [], "max_tokens": 4294967296}, OverflowError,
     "argument 'max_tokens': out of range integral type conversion attempted"),
    ({"messages": [], "max_tokens": -1}, OverflowError,
     "argument 'max_tokens': out of range integral type conversion attempted"),
    ({"messages": [], "max_tokens": 1.5}, TypeError, "argument 'max_tokens': "),
    ({"messages": "hi"}, TypeError, "argument 'messages': Can't extract `str` to `Vec`"),
    ({"messages": [], "modalities": "text"}, TypeError, "argument 'modalities': Can't extract `str` to `Vec`"),
    ({"messages": [{}]}, TypeError, "argument 'messages': 'dict' object is not an instance of 'ChatMessage'"),
    ({"messages": [], "tools": [1]}, TypeError, "argument 'tools': 'int' object is not an instance of 'ToolDefinition'"),
    ({"messages": [], "temperature": "hot"}, TypeError, "argument 'temperature': "),
    # Conversion order: a bad `messages` is reported before a bad `model`.
    ({"messages": 1, "model": 2}, TypeError, "argument 'messages': 'int' object is not an instance of 'Sequence'"),
    ({"messages": [], "response_format": object()}, TypeError, "response_format: not JSON-serializable: object"),
    ({}, TypeError, "CompletionRequest.__new__() missing 1 required keyword argument: 'messages'"),
])
def test_argument_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        CompletionRequest(**kwargs)
    assert str(info.value).startswith(text)
