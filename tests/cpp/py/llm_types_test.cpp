// The LLM classes Python code cannot build itself: responses made by model calls, and the
// completion stream over a scripted model.
#include <gtest/gtest.h>
#include <nanobind/stl/string.h>

#include <chrono>

#include "embedded.h"
#include "llm/scripted_model.h"
#include "py/class_glue.h"
#include "py/llm/agent_tool.h"
#include "py/llm/response.h"
#include "py/llm/stream.h"
#include "py/llm/transcription.h"

namespace vornex::py {
namespace {

using namespace std::chrono_literals;
using test::Snippet;

llm::StreamChunk delta(std::string text) {
  llm::StreamChunk c;
  c.delta = std::move(text);
  return c;
}

/// A pickled-value marker whose payload, if it were ever unpickled, would set `builtins.pwned`.
std::string hostile_pickle(Snippet& s) {
  // Pickling records the call from __reduce__ without making it; loading the payload is what would
  // run exec. The names hostile and builtins stay defined in the snippet, and the attribute test
  // uses both in its later script.
  s.run(R"PY(
import base64, builtins, pickle
class Evil:
    def __reduce__(self):
        return (exec, ("import builtins; builtins.pwned = True",))
hostile = base64.b64encode(pickle.dumps(Evil())).decode()
)PY");
  return nb::cast<std::string>(s.eval("hostile"));
}

llm::CompletionResponse full_response(const std::string& pickled) {
  llm::CompletionResponse r;
  r.content = "it's \"quoted\"\nline";
  r.model = "m-1";
  r.finish_reason = "STOP";
  json::Value arguments = json::Value::parse(R"({"b":2,"a":1})");
  arguments["p"] = json::Value{{"__vornex_pickled__", pickled}};
  r.tool_calls = {{"c1", "add", std::move(arguments)}};
  // The fields run prompt, completion, total, reasoning, cached input, audio input, audio output.
  // Item access to usage shows just the first three (10, 5 and 15), while the script reads the 3
  // and the 2 from the usage object.
  r.usage = llm::TokenUsage{10, 5, 15, 3, 2, 1, 1};
  r.cost = 0.5;
  r.timing = llm::RequestTiming{std::nullopt, std::nullopt, 1250};
  r.metadata = json::Value::parse(R"({"z":1,"a":null})");
  r.reasoning = llm::ReasoningTrace{"thinking", std::nullopt, false, "high"};
  r.citations = {llm::Citation{"https://a", "T", std::nullopt, 0, 4, std::nullopt, nullptr}};
  r.artifacts = {llm::artifact::Svg{"<svg/>", std::nullopt}};
  r.images = {llm::GeneratedImage{
      llm::MediaOutput{
          .url = "https://x/a.png", .media_type = llm::MediaFormat::Png, .metadata = nullptr},
      std::nullopt, std::nullopt}};
  return r;
}

TEST(CompletionResponseClass, AttributesAndItemAccess) {
  Snippet s;
  // This has to come first, on the same snippet, since the script below compares the arguments
  // with its hostile variable and looks for pwned on its builtins import.
  std::string pickled = hostile_pickle(s);
  s.with("r", new_class_object(PyCompletionResponse{full_response(pickled)}))
      .with("bare", new_class_object(PyCompletionResponse{llm::CompletionResponse{}}));
  // Reading usage, tool_calls or reasoning as an attribute gives a typed object, and as an item a
  // plain dict with sorted keys; timing is an object both ways. keys() and item access are enough
  // for dict(r), though len(), iteration and membership tests raise TypeError. A later read of
  // tool_calls builds a new list, so setting first[0] to None leaves the response unchanged. The
  // repr inserts the content unescaped, line break included.
  s.run(R"PY(
import vornex, pytest
keys = ["content", "model", "finish_reason", "tool_calls", "usage", "cost", "timing", "images", "audio",
        "videos", "metadata", "reasoning", "citations", "artifacts"]
assert r.keys() == keys and list(dict(r)) == keys
assert r["usage"] == {"completion_tokens": 5, "prompt_tokens": 10, "total_tokens": 15}
assert list(r["usage"]) == ["completion_tokens", "prompt_tokens", "total_tokens"]
u = r.usage
assert isinstance(u, vornex.TokenUsage) and (u.reasoning_tokens, u.cached_input_tokens) == (3, 2)
calls = r["tool_calls"]
# A pickled-value marker from the model stays a plain dict and runs nothing.
assert calls == [{"arguments": {"a": 1, "b": 2, "p": {"__vornex_pickled__": hostile}}, "id": "c1", "name": "add"}]
assert list(calls[0]) == ["arguments", "id", "name"]
assert isinstance(r.tool_calls[0], vornex.ToolCall) and r.tool_calls[0].arguments["p"] == {"__vornex_pickled__": hostile}
assert not hasattr(builtins, "pwned")
assert r["images"] == [{"media": {"media_type": {"type": "png"}, "metadata": None, "url": "https://x/a.png"}}]
assert r["audio"] == [] and r["videos"] == []
assert r["metadata"] == r.metadata_extra == {"a": None, "z": 1}
assert r["reasoning"] == {"effort": "high", "redacted": False, "text": "thinking"}
assert r.reasoning.effort == "high"
assert r["citations"] == [{"end": 4, "metadata": None, "start": 0, "title": "T", "url": "https://a"}]
assert r["artifacts"] == [{"content": "<svg/>", "kind": "svg", "title": None}]
assert r["timing"].total_ms == 1250 and r["cost"] == r.cost == 0.5
assert repr(r.timing) == "RequestTiming(queue_ms=None, execution_ms=None, total_ms=Some(1250))"
assert (r.timing.queue_ms, r.timing.execution_ms) == (None, None)
assert r.finish_reason == "STOP" and r.finish_reason_normalized().kind == "stop"
assert r.finish_reason_normalized() is not r.finish_reason_normalized()
assert repr(r) == "CompletionResponse(model='m-1', content='it's \"quoted\"\nline')"
with pytest.raises(KeyError) as info:
    r["Content"]
assert info.value.args == ("Content",)
with pytest.raises(TypeError, match="^argument 'key': 'int' object is not an instance of 'str'"):
    r[0]
for probe in (lambda: len(r), lambda: list(r), lambda: "content" in r):
    with pytest.raises(TypeError):
        probe()
with pytest.raises(AttributeError):
    r.metadata
first = r.tool_calls
first[0] = None
assert r.tool_calls[0] is not None
assert repr(bare) == "CompletionResponse(model='', content='')"
assert (bare.finish_reason, bare.finish_reason_normalized(), bare["usage"], bare["reasoning"]) == (None,) * 4
assert bare.metadata_extra is None and bare["tool_calls"] == [] and bare.citations == []
)PY");
}

TEST(EmbeddingResponseClass, Attributes) {
  llm::EmbeddingResponse e;
  // 0.1f is widened to 0.10000000149011612, and the empty second vector still counts towards
  // embeddings=2.
  e.embeddings = {{0.1f, 2.0f}, {}};
  e.model = "emb";
  // Here usage is a dict of seven counters in field order, not the three sorted keys of a
  // completion's item access. The 7 is in the last place and must come out as audio_output_tokens.
  e.usage = llm::TokenUsage{4, 0, 4, 0, 0, 0, 7};
  e.metadata = json::Value::parse(R"({"b":1,"a":2})");
  Snippet s;
  s.with("e", new_class_object(PyEmbeddingResponse{e}))
      .with("bare", new_class_object(PyEmbeddingResponse{llm::EmbeddingResponse{}}));
  s.run(R"PY(
assert e.embeddings == [[0.10000000149011612, 2.0], []]
assert repr(e) == "EmbeddingResponse(model='emb', embeddings=2)"
assert list(e.usage) == ["prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens",
                         "cached_input_tokens", "audio_input_tokens", "audio_output_tokens"]
assert e.usage["audio_output_tokens"] == 7 and list(e.metadata) == ["a", "b"]
assert (bare.usage, bare.cost, bare.timing, bare.metadata) == (None,) * 4
)PY");
}

TEST(TranscriptionSegmentClass, ReprAndFields) {
  Snippet s;
  // The fields are start, end, text and speaker. In the repr a whole number loses its fraction
  // (2.0 prints as 2), 1e-7 is written out as 0.0000001, and quotes and line breaks in the text
  // are escaped.
  s.with("plain",
         new_class_object(PyTranscriptionSegment{{2.0, 3.5, "so \"it\" goes\n", std::nullopt}}))
      .with("diarized", new_class_object(PyTranscriptionSegment{{0.0, 1e-7, "hi", "A"}}));
  s.run(R"PY(
import pytest, vornex
assert repr(plain) == 'TranscriptionSegment(text="so \\"it\\" goes\\n", start=2, end=3.5, speaker=None)'
assert repr(diarized) == 'TranscriptionSegment(text="hi", start=0, end=0.0000001, speaker=Some("A"))'
assert (diarized.text, diarized.start, diarized.end, diarized.speaker) == ("hi", 0.0, 1e-7, "A")
with pytest.raises(TypeError):
    vornex.TranscriptionSegment()
)PY");
}

TEST(ToolDefClass, FromAnEngineDefinition) {
  llm::ToolDefinition def{"search", "Search", json::Value::parse(R"({"type":"object"})")};
  Snippet s;
  // A definition from the engine brings no Python function with it, so handler is None. The
  // conversion must also lose nothing on the way back, which the comparison after the script
  // checks.
  s.with("t", new_class_object(py_tool_def(def)));
  s.run(R"PY(
assert (t.name, t.description, t.parameters, t.handler, t.is_exit) == ("search", "Search", {"type": "object"}, None, False)
)PY");
  EXPECT_EQ(tool_definition_of(py_tool_def(def).value), def);
}

// --- CompletionStream ----------------------------------------------------------------------------

struct StreamFixture {
  // One model serves the streams made from a fixture, so calls() counts their openings together
  // and scripts are handed out in the order in which the streams open.
  std::shared_ptr<llm::ScriptedCompletionModel> model =
      llm::ScriptedCompletionModel::create("scripted");
  llm::CompletionRequest request{std::vector<llm::ChatMessage>{llm::ChatMessage{}}};

  nb::object stream() { return new_class_object(PyCompletionStream::of_model(model, request)); }
};

Snippet stream_snippet(StreamFixture& f) {
  Snippet s;
  s.with("stream", f.stream()).with("again", f.stream());
  s.run("import asyncio, pytest, vornex");
  return s;
}

TEST(CompletionStreamClass, LazyOpenChunksAsDictsThenExhausted) {
  StreamFixture f;
  // The closing chunk has no delta, so that key must be missing from its dict, while an ordinary
  // chunk still shows its empty lists.
  llm::StreamChunk last;
  last.finish_reason = "stop";
  last.reasoning_delta = "hmm";
  last.citations = {
      llm::Citation{"https://a", std::nullopt, "s", 3, std::nullopt, std::nullopt, nullptr}};
  last.artifacts = {llm::artifact::CodeBlock{std::nullopt, "x", std::nullopt}};
  last.tool_calls = {{"c", "f", json::Value::parse(R"({"x":{"__vornex_pickled__":"AAAA"}})")}};
  f.model->push_stream({delta("Hel"), delta("lo"), last});
  Snippet s = stream_snippet(f);
  EXPECT_EQ(f.model->calls(), 0u);  // nothing is sent before the first __anext__
  // Keys follow field order here, unlike the sorted item access of a response. A citation drops
  // its unset title and end but keeps null metadata as None, and a code block keeps its unset
  // language and filename as None.
  s.run(R"PY(
assert repr(stream) == "CompletionStream(...)" and stream.__aiter__() is stream
async def main():
    got = [c async for c in stream]
    assert got[0] == {"delta": "Hel", "tool_calls": [], "citations": [], "artifacts": []}
    assert list(got[0]) == ["delta", "tool_calls", "citations", "artifacts"]
    assert "delta" not in got[2] and got[2]["finish_reason"] == "stop"
    assert list(got[2]) == ["tool_calls", "finish_reason", "reasoning_delta", "citations", "artifacts"]
    assert got[2]["citations"] == [{"url": "https://a", "snippet": "s", "start": 3, "metadata": None}]
    assert list(got[2]["citations"][0]) == ["url", "snippet", "start", "metadata"]
    assert got[2]["artifacts"] == [{"kind": "code_block", "language": None, "content": "x", "filename": None}]
    assert got[2]["tool_calls"] == [{"id": "c", "name": "f", "arguments": {"x": {"__vornex_pickled__": "AAAA"}}}]
    # A finished stream ends at once, for a second `async for` too.
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await stream.__anext__()
    assert [c async for c in stream] == []
asyncio.run(main())
)PY");
  // Still one call after the stream ran dry and was iterated again: exhaustion must not open it
  // anew.
  EXPECT_EQ(f.model->calls(), 1u);
  EXPECT_EQ(f.model->requests().at(0), f.request);
}

TEST(CompletionStreamClass, ConcurrentCallsOpenOnceAndTakeChunksInOrder) {
  StreamFixture f;
  // The delay keeps the first __anext__ waiting while the second is issued, so that the calls
  // overlap.
  f.model->push_stream({delta("a"), delta("b")}, 20ms);
  f.model->push_stream({delta("x"), delta("y"), delta("z")}, 20ms);
  Snippet s = stream_snippet(f);
  // The second stream has three calls in line and the middle one is cancelled: the first gets x,
  // the third gets y and z is left for a later call, so no chunk is lost with the cancelled one.
  // The ten-second limits turn a stuck line into a failure.
  s.run(R"PY(
async def main():
    first, second = await asyncio.wait_for(asyncio.gather(stream.__anext__(), stream.__anext__()), 10)
    assert (first["delta"], second["delta"]) == ("a", "b")
    # A call cancelled while it waits its turn keeps nothing and keeps the line in order.
    one, two, three = again.__anext__(), again.__anext__(), again.__anext__()
    two.cancel()
    got = await asyncio.wait_for(asyncio.gather(one, three), 10)
    assert [c["delta"] for c in got] == ["x", "y"]
    assert (await again.__anext__())["delta"] == "z"
asyncio.run(main())
)PY");
  EXPECT_EQ(f.model->calls(), 2u);
}

TEST(CompletionStreamClass, OpenFailureAndErrorItemsEndTheStream) {
  StreamFixture f;
  // The scripts go out in order: the first stream to open fails outright, and the second opens but
  // meets an error after one chunk. The trailing delta must not be delivered, as an error item
  // ends the stream.
  f.model->push_error(llm::VornexError::auth("bad key"));
  f.model->push_stream(
      {delta("a"), std::unexpected(llm::VornexError::rate_limit(1500)), delta("never")});
  Snippet s = stream_snippet(f);
  // After a failed opening the next call reports the end of the stream. If it tried to open again,
  // it would take the second script and give a chunk.
  s.run(R"PY(
async def main():
    with pytest.raises(vornex.AuthError, match="bad key"):
        await stream.__anext__()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert (await again.__anext__())["delta"] == "a"
    with pytest.raises(vornex.RateLimitError):
        await again.__anext__()
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await again.__anext__()
asyncio.run(main())
)PY");
}

TEST(CompletionStreamClass, CancelledOpeningNeverSendsTheRequestAgain) {
  StreamFixture f;
  // With an hour's delay the opening is still under way when it is cancelled. Should the request
  // then go out twice, the script pushed next would answer it and the expected RuntimeError would
  // not come.
  f.model->push_stream({delta("late")}, std::chrono::hours(1));
  f.model->push_stream({delta("a second request")});
  Snippet s = stream_snippet(f);
  s.with("calls", nb::cpp_function([model = f.model] { return model->calls(); }));
  // Waiting for calls() to leave zero makes sure that the cancel hits an opening that already
  // holds the request. The sleep gives the event loop room to get there. Both later calls must
  // fail in the same way instead of turning into a normal end of stream.
  s.run(R"PY(
async def main():
    pending = asyncio.ensure_future(stream.__anext__())
    while calls() == 0:  # until the opening has taken the request
        await asyncio.sleep(0.01)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^LLM error: stream request already consumed$"):
            await asyncio.wait_for(stream.__anext__(), 10)
asyncio.run(main())
)PY");
  EXPECT_EQ(f.model->calls(), 1u);
}

TEST(CompletionStreamClass, NoRunningLoopRaisesAtOnce) {
  StreamFixture f;
  Snippet s = stream_snippet(f);
  // The error comes from the call itself, before anything is awaited, and rfind with position 0
  // tests for the prefix. With no loop to run on, the request must stay unsent.
  EXPECT_EQ(s.raises("stream.__anext__()").rfind("RuntimeError: ", 0), 0u);
  EXPECT_EQ(f.model->calls(), 0u);
}

}  // namespace
}  // namespace vornex::py
