"""Token counts of streamed answers: asked for where the wire format needs it, carried by the last chunk."""
import asyncio
import json

import pytest

import vornex as v
from servers import Reply
from vornex import ChatMessage


def openai_events():
    def chunk(delta, finish=None):
        return json.dumps({"id": "c", "model": "m", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})

    return [chunk({"content": "Hel"}), chunk({"content": "lo"}), chunk({}, "stop"),
            json.dumps({"id": "c", "model": "m", "choices": [],
                        "usage": {"prompt_tokens": 7, "completion_tokens": 2, "total_tokens": 9}}),
            "[DONE]"]


def anthropic_events():
    return [json.dumps(e) for e in [
        {"type": "message_start", "message": {"id": "m", "model": "claude-x", "usage": {"input_tokens": 7, "output_tokens": 1}}},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hello"}},
        {"type": "content_block_stop", "index": 0},
        {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}},
        {"type": "message_stop"},
    ]]


def gemini_events():
    return [json.dumps(e) for e in [
        {"candidates": [{"content": {"parts": [{"text": "Hello"}]}}],
         "usageMetadata": {"promptTokenCount": 7, "candidatesTokenCount": 1}},
        {"candidates": [{"content": {"parts": [{"text": ""}]}, "finishReason": "STOP"}],
         "usageMetadata": {"promptTokenCount": 7, "candidatesTokenCount": 2, "totalTokenCount": 9}},
    ]]


FORMATS = {
    "openai": ("/v1/chat/completions", openai_events, "stop"),
    "anthropic": ("/v1/messages", anthropic_events, "end_turn"),
    "gemini": ("/v1/models/gem:streamGenerateContent", gemini_events, "STOP"),
}


def model_for(name, server):
    options = v.ProviderOptions(api_key="k", model="gem" if name == "gemini" else "m", base_url=server.url("/v1"))
    return getattr(v.CompletionModel, name)(options=options)


@pytest.mark.parametrize("name", FORMATS)
async def test_the_last_chunk_carries_the_counts(name, http_server):
    path, events, finish = FORMATS[name]
    http_server.route("POST", path, Reply.sse(events()))
    stream = model_for(name, http_server).stream([ChatMessage.user("hi")])

    async def collect():
        return [chunk async for chunk in stream]

    chunks = await asyncio.wait_for(collect(), 10)
    assert "".join(c.get("delta", "") for c in chunks) == "Hello"
    last = chunks[-1]
    assert last["finish_reason"] == finish
    assert last["usage"]["prompt_tokens"] == 7 and last["usage"]["completion_tokens"] == 2
    assert last["usage"]["total_tokens"] == 9
    assert all("usage" not in c for c in chunks[:-1])


async def test_openai_format_asks_for_the_counts_only_when_streaming(http_server):
    http_server.route("POST", "/v1/chat/completions", Reply.sse(openai_events()))
    model = model_for("openai", http_server)
    seen = []
    await asyncio.wait_for(model.stream([ChatMessage.user("hi")], seen.append), 10)
    assert http_server.requests[0].json()["stream_options"] == {"include_usage": True}
    assert seen[-1]["usage"]["total_tokens"] == 9

    http_server.route("POST", "/v1/chat/completions", Reply.json({
        "model": "m", "choices": [{"index": 0, "message": {"content": "x"}, "finish_reason": "stop"}]}))
    await asyncio.wait_for(model.complete([ChatMessage.user("hi")]), 10)
    assert "stream_options" not in http_server.requests[1].json()


def test_stream_chunk_usage_attribute():
    assert v.StreamChunk(delta="x").usage is None
