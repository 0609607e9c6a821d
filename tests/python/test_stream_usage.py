"""Token counts of streamed answers: never asked for, taken from what the server sends, carried by the last chunk."""
import asyncio
import json

import pytest

import vornex as v
from servers import Reply
from vornex import ChatMessage


def with_counts(value, counts, key="usage"):
    """`value` with its token counts under `key`, or without them."""
    return {**value, key: counts} if counts is not None else value


def openai_events(counts=True):
    def chunk(delta, finish=None):
        return json.dumps({"id": "c", "model": "m", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})

    events = [chunk({"content": "Hel"}), chunk({"content": "lo"}), chunk({}, "stop")]
    if counts:
        events.append(json.dumps({"id": "c", "model": "m", "choices": [],
                                  "usage": {"prompt_tokens": 7, "completion_tokens": 2, "total_tokens": 9}}))
    return events + ["[DONE]"]


def anthropic_events(counts=True):
    return [json.dumps(e) for e in [
        {"type": "message_start", "message": with_counts({"id": "m", "model": "claude-x"},
                                                         {"input_tokens": 7, "output_tokens": 1} if counts else None)},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hello"}},
        {"type": "content_block_stop", "index": 0},
        with_counts({"type": "message_delta", "delta": {"stop_reason": "end_turn"}},
                    {"output_tokens": 2} if counts else None),
        {"type": "message_stop"},
    ]]


def gemini_events(counts=True):
    return [json.dumps(e) for e in [
        with_counts({"candidates": [{"content": {"parts": [{"text": "Hello"}]}}]},
                    {"promptTokenCount": 7, "candidatesTokenCount": 1} if counts else None, "usageMetadata"),
        with_counts({"candidates": [{"content": {"parts": [{"text": ""}]}, "finishReason": "STOP"}]},
                    {"promptTokenCount": 7, "candidatesTokenCount": 2, "totalTokenCount": 9} if counts else None,
                    "usageMetadata"),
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


# What a strict compatible server accepts: it refuses every member it does not know.
KNOWN_MEMBERS = {"model", "messages", "stream", "temperature", "max_tokens", "max_completion_tokens", "top_p",
                 "tools", "response_format"}


def strict_server(events):
    def answer(request):
        unknown = sorted(set(request.json()) - KNOWN_MEMBERS)
        if unknown:
            return Reply.json({"error": {"message": f"Unrecognized request argument supplied: {unknown[0]}"}},
                              status=400)
        return Reply.sse(events)

    return answer


def compat_config(server):
    return v.OpenAiCompatConfig(provider_name="gw", base_url=server.url("/v1"), api_key="k", default_model="m")


# every OpenAI-format route: how the model is made, and the path it posts to
OPENAI_FORMAT = {
    "openai": (lambda s: model_for("openai", s), "/v1/chat/completions"),
    "compatible": (lambda s: v.OpenAiCompatProvider(config=compat_config(s)), "/v1/chat/completions"),
    "hosted": (lambda s: v.CompletionModel.groq(options=v.ProviderOptions(api_key="k", model="m",
                                                                          base_url=s.url("/v1"))),
               "/v1/chat/completions"),
    "azure": (lambda s: v.AzureOpenAiProvider(options=v.AzureOptions("res", "dep", api_key="k", base_url=s.url(""))),
              "/openai/deployments/dep/chat/completions"),
    "custom": (lambda s: v.CustomProvider.openai_compat("gw", compat_config(s)).inner, "/v1/chat/completions"),
}


@pytest.mark.parametrize("route", OPENAI_FORMAT)
async def test_no_streaming_body_asks_for_stream_options(route, http_server):
    make, path = OPENAI_FORMAT[route]
    http_server.route("POST", path, strict_server(openai_events()))
    seen = await asyncio.wait_for(collect(make(http_server).stream([ChatMessage.user("hi")])), 10)
    body = http_server.requests[0].json()
    assert body["stream"] is True and "stream_options" not in body
    # The counts are what the server sends unasked, on the last chunk.
    assert "".join(c.get("delta") or "" for c in seen) == "Hello"
    assert seen[-1]["finish_reason"] == "stop" and seen[-1]["usage"]["total_tokens"] == 9


@pytest.mark.parametrize("name", FORMATS)
async def test_a_stream_the_server_does_not_count_ends_normally_without_usage(name, http_server):
    path, events, finish = FORMATS[name]
    http_server.route("POST", path, Reply.sse(events(counts=False)))
    stream = model_for(name, http_server).stream([ChatMessage.user("hi")])
    chunks = await asyncio.wait_for(collect(stream), 10)
    assert "".join(c.get("delta") or "" for c in chunks) == "Hello"
    assert chunks[-1]["finish_reason"] == finish
    assert all(c.get("usage") is None for c in chunks)


async def collect(stream):
    return [chunk async for chunk in stream]


def test_stream_chunk_usage_attribute():
    assert v.StreamChunk(delta="x").usage is None
