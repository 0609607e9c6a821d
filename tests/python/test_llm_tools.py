"""ToolCall, ToolDefinition, ToolOutput and LlmPayload."""

import pytest

from vornex import LlmPayload, ToolCall, ToolDefinition, ToolOutput

PICKLED = {"__vornex_pickled__": "gASVIQAAAAAAAACMAm9zlIwGc3lzdGVtlJOUjAVlY2hvIJSFlFKULg=="}


def test_tool_call_values_are_copies_in_key_order():
    tc = ToolCall(id="c1", name="add", arguments={"b": 2, "a": 1})
    assert (tc.id, tc.name, list(tc.arguments)) == ("c1", "add", ["a", "b"])
    args = tc.arguments
    args["c"] = 3
    assert tc.arguments == {"a": 1, "b": 2}
    assert ToolCall(id="c", name="n", arguments='{"a": 1}').arguments == '{"a": 1}'  # a string is kept, not parsed
    assert repr(ToolCall(id='x"y', name="n\n", arguments=None)) == 'ToolCall(id="x\\"y", name="n\\n")'


def test_values_for_models_are_plain_json():
    # Tuples become arrays: nothing is pickled into a document a provider reads.
    d = ToolDefinition(name="t", description="", parameters={"required": ("a", "b"), "n": 1.5})
    assert d.parameters == {"n": 1.5, "required": ["a", "b"]}
    # NaN and the infinities have no JSON form: JSON's null stands for them.
    nan = ToolDefinition(name="t", description="", parameters={"n": float("nan"), "i": [float("-inf")]})
    assert nan.parameters == {"i": [None], "n": None}
    with pytest.raises(TypeError, match="^parameters: not JSON-serializable: set$"):
        ToolDefinition(name="t", description="", parameters={"n": {1}})
    assert ToolCall(id="c", name="n", arguments=(1, (2,))).arguments == [1, [2]]
    # A dict shaped like a marker is refused, so every marker in a value is the module's own.
    for build in (lambda: ToolCall(id="c", name="n", arguments={"payload": PICKLED}),
                  lambda: ToolOutput(PICKLED), lambda: LlmPayload.json([PICKLED])):
        with pytest.raises(ValueError, match="__vornex_pickled__"):
            build()


def test_tool_definition():
    d = ToolDefinition(name="search", description="Search the web",
                       parameters={"type": "object", "properties": {"query": {"type": "string"}}})
    assert list(d.parameters) == ["properties", "type"]
    assert repr(d) == 'ToolDefinition(name="search", description="Search the web")'
    assert ToolDefinition(name="s", description="", parameters="free").parameters == "free"


def test_tool_output_and_override_copies():
    plain = ToolOutput({"a": 1})
    assert (plain.data, plain.llm_override, repr(plain)) == ({"a": 1}, None, "ToolOutput(data=...)")
    assert ToolOutput(None).data is None
    with_text = ToolOutput(data={"items": [], "total": 1234}, llm_override=LlmPayload.text("Found 1234 items."))
    assert repr(with_text) == "ToolOutput(data=..., llm_override=...)"
    first, second = with_text.llm_override, with_text.llm_override
    assert first is not second and (first.kind, first.text_value) == (second.kind, second.text_value) == (
        "text", "Found 1234 items.")


def test_payload_kinds_and_reprs():
    text = LlmPayload.text("x" * 100)
    assert repr(text) == 'LlmPayload.text("' + "x" * 40 + '")'
    assert repr(LlmPayload.text('say "hi"')) == 'LlmPayload.text("say \\"hi\\"")'
    assert repr(LlmPayload.text("é" * 50)) == 'LlmPayload.text("' + "é" * 40 + '")'
    j = LlmPayload.json([1, 2])
    assert (j.kind, j.value, j.text_value, j.provider, repr(j)) == ("json", [1, 2], None, None, "LlmPayload.json(...)")
    raw = LlmPayload.provider_raw(provider="rez", value={"x": 1})
    assert (raw.kind, raw.provider, raw.value, repr(raw)) == (
        "provider_raw", "rez", {"x": 1}, "LlmPayload.provider_raw(provider='rez', ...)")
    assert LlmPayload.text("t").value is None and LlmPayload.text(text="t").text_value == "t"


@pytest.mark.parametrize("call,exc,text", [
    (lambda: LlmPayload.provider_raw(provider="Anthropic", value=1), ValueError,
     "unknown provider: 'Anthropic' (expected one of: openai, openai_compat, azure, anthropic, gemini, responses, rez)"),
    # The provider is checked before the value is converted.
    (lambda: LlmPayload.provider_raw(provider="open_ai", value=object()), ValueError, "unknown provider: 'open_ai'"),
    (lambda: ToolOutput({}, llm_override={}), TypeError,
     "argument 'llm_override': 'dict' object is not an instance of 'LlmPayload'"),
    (lambda: ToolCall("c", "n", {}), TypeError, "ToolCall.__new__() takes 0 positional arguments but 3 were given"),
    (lambda: ToolCall(id=1, name="n", arguments={}), TypeError, "argument 'id': 'int' object is not an instance of 'str'"),
    # JSON conversion errors start with the argument name.
    (lambda: ToolCall(id="c", name="n", arguments=object()), TypeError, "arguments: not JSON-serializable: object"),
    (lambda: LlmPayload(), TypeError, ""),
])
def test_tool_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text)
