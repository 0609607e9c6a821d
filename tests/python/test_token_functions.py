"""Token estimate and context-window functions."""
import pytest

import vornex


@pytest.mark.parametrize("text, tokens", [("", 0), ("Hello, world!", 4), ("a" * 7, 2), ("a" * 8, 3), ("éééé", 3)])
def test_estimate_tokens(text, tokens):
    assert vornex.estimate_tokens(text) == tokens
    assert vornex.estimate_tokens(text, context_size=5) == tokens


@pytest.mark.parametrize(
    "model, size",
    [
        ("gpt-4o-mini", 128000),
        ("gpt-4.1-nano", 1048576),
        ("o3-mini", 200000),
        ("claude-3-5-sonnet", 200000),
        ("gemini-1.5-pro", 128000),
        ("gemini-2.0-flash", 1048576),
        ("foo3", 200000),
        ("GPT-4.1", 128000),
        ("", 128000),
    ],
)
def test_get_context_window(model, size):
    assert vornex.get_context_window(model) == size


def test_argument_errors():
    with pytest.raises(TypeError, match="argument 'text'"):
        vornex.estimate_tokens(3)
    with pytest.raises(OverflowError):
        vornex.estimate_tokens("x", context_size=-1)
    with pytest.raises(TypeError, match="argument 'model'"):
        vornex.get_context_window(None)
