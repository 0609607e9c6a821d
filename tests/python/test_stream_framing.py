"""How streamed answers are framed on the wire: every "data: " line is one payload when its line ends,
whatever blank lines, event lines, comments and line ends surround it, for the OpenAI, Anthropic and
Gemini formats."""
import asyncio
import json

import pytest

import vornex as v
from servers import Reply
from vornex import ChatMessage


def openai_payloads():
    def chunk(delta, finish=None):
        return {"id": "c", "model": "m", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}

    return [chunk({"role": "assistant", "content": "Hel"}), chunk({"content": "lo"}), chunk({}, "stop"),
            {"id": "c", "model": "m", "choices": [],
             "usage": {"prompt_tokens": 7, "completion_tokens": 2, "total_tokens": 9}},
            "[DONE]"]


def anthropic_payloads():
    return [
        {"type": "message_start", "message": {"id": "m", "model": "claude-x",
                                               "usage": {"input_tokens": 7, "output_tokens": 1}}},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "ping"},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hel"}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "lo"}},
        {"type": "content_block_stop", "index": 0},
        {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}},
        {"type": "message_stop"},
    ]


def gemini_payloads():
    return [
        {"candidates": [{"content": {"parts": [{"text": "Hel"}], "role": "model"}}],
         "usageMetadata": {"promptTokenCount": 7, "candidatesTokenCount": 1}},
        {"candidates": [{"content": {"parts": [{"text": "lo"}], "role": "model"}}]},
        {"candidates": [{"content": {"parts": [{"text": ""}], "role": "model"}, "finishReason": "STOP"}],
         "usageMetadata": {"promptTokenCount": 7, "candidatesTokenCount": 2, "totalTokenCount": 9}},
    ]


# path, payloads, a payload the answer must never show, the chunks as (delta, finish reason)
FORMATS = {
    "openai": ("/v1/chat/completions", openai_payloads,
               {"id": "c", "model": "m", "choices": [{"index": 0, "delta": {"content": "LOST"}}]},
               [("Hel", None), ("lo", None), ("", "stop")]),
    "anthropic": ("/v1/messages", anthropic_payloads,
                  {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "LOST"}},
                  [("Hel", None), ("lo", None), ("", "end_turn")]),
    "gemini": ("/v1/models/gem:streamGenerateContent", gemini_payloads,
               {"candidates": [{"content": {"parts": [{"text": "LOST"}]}}]},
               [("Hel", None), ("lo", None), ("", "STOP")]),
}


def text(payload):
    return payload if isinstance(payload, str) else json.dumps(payload)


def event_name(payload):
    return payload.get("type", "message") if isinstance(payload, dict) else "message"


def pairs(payloads):
    """Two data lines, then one blank line."""
    return "".join(f"data: {text(p)}\n" + ("\n" if i % 2 else "") for i, p in enumerate(payloads)) + "\n"


# how a body frames its payloads; `extra` is a payload sent after the answer that must not be read
FRAMINGS = {
    "lf lines, no blank line": lambda ps, extra: "".join(f"data: {text(p)}\n" for p in ps),
    "crlf": lambda ps, extra: "".join(f"data: {text(p)}\r\n\r\n" for p in ps),
    "crlf lines, no blank line": lambda ps, extra: "".join(f"data: {text(p)}\r\n" for p in ps),
    "two data lines before one blank line": lambda ps, extra: pairs(ps),
    "blank-line-ended events": lambda ps, extra: "".join(f"data: {text(p)}\n\n" for p in ps),
    "event line then data line": lambda ps, extra: "".join(
        f"event: {event_name(p)}\ndata: {text(p)}\n\n" for p in ps),
    "comments and other fields": lambda ps, extra: ": stream opened\n" + "".join(
        f":\nid: {i}\ndata: {text(p)}\n: keep-alive\n" for i, p in enumerate(ps)),
    "white space around a line": lambda ps, extra: "".join(f"  data:   {text(p)} \t\n" for p in ps),
    # Text after the last line end is not a line: the unended last data line is never read.
    "a last data line without a line end": lambda ps, extra: "".join(
        f"data: {text(p)}\n" for p in ps) + f"data: {text(extra)}",
    # Only "data: " with its space begins a data line.
    "data without the space": lambda ps, extra: "".join(
        f"data: {text(p)}\n" for p in ps) + f"data:{text(extra)}\n",
}


def model_for(name, server):
    options = v.ProviderOptions(api_key="k", model="gem" if name == "gemini" else "m", base_url=server.url("/v1"))
    return getattr(v.CompletionModel, name)(options=options)


def sse_body(body, size=7):
    """The body in small pieces, so that lines and characters are split across them too."""
    raw = body.encode()
    return Reply(headers=[("Content-Type", "text/event-stream")],
                 chunks=[raw[i:i + size] for i in range(0, len(raw), size)])


def described(chunks):
    return [(c.get("delta") or "", c.get("finish_reason")) for c in chunks]


@pytest.mark.parametrize("framing", FRAMINGS)
@pytest.mark.parametrize("name", FORMATS)
async def test_each_data_line_is_one_payload(name, framing, http_server):
    path, payloads, extra, expected = FORMATS[name]
    http_server.route("POST", path, sse_body(FRAMINGS[framing](payloads(), extra)))

    async def collect():
        return [chunk async for chunk in model_for(name, http_server).stream([ChatMessage.user("hi")])]

    chunks = await asyncio.wait_for(collect(), 10)
    assert described(chunks) == expected
    assert "".join(c.get("delta") or "" for c in chunks) == "Hello"
    usage = chunks[-1]["usage"]
    assert (usage["prompt_tokens"], usage["completion_tokens"], usage["total_tokens"]) == (7, 2, 9)


# the error of an answer whose closing data line never ends
UNENDED_ENDS = {
    "anthropic": "stream ended before message_stop",
    "gemini": "stream ended before a finish reason",
}


@pytest.mark.parametrize("name", UNENDED_ENDS)
async def test_an_answer_whose_closing_line_never_ends_is_an_error(name, http_server):
    path, payloads, _extra, _expected = FORMATS[name]
    ps = payloads()
    body = "".join(f"data: {text(p)}\n" for p in ps[:-1]) + f"data: {text(ps[-1])}"
    http_server.route("POST", path, sse_body(body))
    deltas = []

    async def collect():
        async for chunk in model_for(name, http_server).stream([ChatMessage.user("hi")]):
            deltas.append(chunk.get("delta") or "")

    with pytest.raises(v.VornexError, match="^completion error: stream error: " + UNENDED_ENDS[name]):
        await asyncio.wait_for(collect(), 10)
    assert "".join(deltas) == "Hello"


@pytest.mark.parametrize("name", FORMATS)
async def test_one_json_value_over_two_data_lines_is_not_joined(name, http_server):
    path, payloads, _extra, _expected = FORMATS[name]
    first = text(payloads()[0])
    cut = first.index(", ") + 1  # joined with a line feed, the halves would be the whole value again
    http_server.route("POST", path, sse_body(f"data: {first[:cut]}\ndata: {first[cut:]}\n\n"))
    stream = model_for(name, http_server).stream([ChatMessage.user("hi")])
    with pytest.raises(v.VornexError, match="^completion error: stream error: failed to parse"):
        await asyncio.wait_for(stream.__anext__(), 10)
