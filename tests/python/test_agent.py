"""run_agent and run_agent_with_callback against a scripted OpenAI-format server that calls tools."""
import asyncio
import base64
import json
import pickle
import threading

import pytest

import vornex as v
from servers import Reply
from vornex import ChatMessage


def call(name, args, id=None):
    return {"id": id or f"call_{name}", "type": "function",
            "function": {"name": name, "arguments": args if isinstance(args, str) else json.dumps(args)}}


def tool_calls(*calls, prompt=10):
    return {"model": "m", "choices": [{"index": 0, "message": {"role": "assistant", "content": None,
                                                               "tool_calls": list(calls)},
                                       "finish_reason": "tool_calls"}],
            "usage": {"prompt_tokens": prompt, "completion_tokens": 1, "total_tokens": prompt + 1}}


def answer(text="done"):
    return {"model": "m", "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                                       "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 20, "completion_tokens": 2, "total_tokens": 22}}


class Script:
    """The server's answers in order; the last one repeats."""

    def __init__(self, server, *replies):
        self.replies = list(replies)
        self.bodies = []
        server.route("POST", "/v1/chat/completions", self)

    def __call__(self, request):
        self.bodies.append(request.json())
        reply = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        return reply if isinstance(reply, Reply) else Reply.json(reply)


def model_of(server):
    return v.CompletionModel.openai(options=v.ProviderOptions(api_key="k", model="m", base_url=server.url("/v1")))


def tool(name, handler, is_exit=False, parameters=None):
    return v.ToolDef(name=name, description=f"the {name} tool", parameters=parameters or {"type": "object"},
                     handler=handler, is_exit=is_exit)


def ask(text="Weather in Oslo?"):
    return [ChatMessage.user(text)]


async def run(coro):
    return await asyncio.wait_for(coro, 20)


# --- tools -----------------------------------------------------------------------------------------

async def test_sync_and_async_handlers_run_and_their_results_feed_back(http_server):
    script = Script(http_server, tool_calls(call("weather", {"city": "Oslo"}), call("clock", {})), answer("Sunny"))
    loop_thread = threading.get_ident()
    seen = {}

    def weather(args):
        seen["weather"] = (args, threading.get_ident())
        return {"sky": "clear", "city": args["city"]}

    async def clock(args):
        seen["clock"] = (args, threading.get_ident())
        await asyncio.sleep(0.01)
        return v.ToolOutput("12:00")

    result = await run(v.run_agent(model_of(http_server), ask(), tools=[tool("weather", weather), tool("clock", clock)]))
    assert result.response.content == "Sunny" and result.iterations == 1
    assert seen["weather"][0] == {"city": "Oslo"} and seen["weather"][1] != loop_thread  # a worker thread
    assert seen["clock"] == ({}, loop_thread)  # awaited on the caller's loop
    # The conversation: question, the assistant's calls, one tool message per call in call order.
    roles = [m.role for m in result.messages]
    assert roles == [v.Role.USER, v.Role.ASSISTANT, v.Role.TOOL, v.Role.TOOL]
    assert [m.tool_call_id for m in result.messages[2:]] == ["call_weather", "call_clock"]
    sent = script.bodies[1]["messages"]
    assert sent[2] == {"role": "tool", "tool_call_id": "call_weather", "content": '{"city":"Oslo","sky":"clear"}'}
    assert sent[3]["tool_call_id"] == "call_clock" and sent[3]["content"] == "12:00"
    # Every request offered the tools and the synthetic ending tool.
    offered = [t["function"]["name"] for t in script.bodies[0]["tools"]]
    assert offered == ["weather", "clock", "finish_workflow"]
    assert result.total_cost is None and repr(result) == "AgentResult(iterations=1, cost=None)"


async def test_nan_and_infinities_in_a_tool_result_reach_the_model_as_null(http_server):
    script = Script(http_server, tool_calls(call("t", {})), answer())
    result = await run(v.run_agent(model_of(http_server), ask(), tools=[
        tool("t", lambda args: {"nan": float("nan"), "inf": [float("inf"), -float("inf")], "x": 1.5})]))
    assert result.response.content == "done"
    assert script.bodies[1]["messages"][2]["content"] == '{"inf":[null,null],"nan":null,"x":1.5}'


class CityArgs:
    """A model class in the shape a typed tool reads: keyword construction, a JSON schema."""

    def __init__(self, city="?", days=1):
        self.city, self.days = city, days

    @classmethod
    def model_json_schema(cls):
        return {"type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}}


class Forecast:
    def __init__(self, text):
        self.text = text

    def model_dump(self):
        return {"forecast": self.text}


async def test_typed_tools_parse_their_arguments_and_dump_their_results(http_server):
    script = Script(http_server, tool_calls(call("forecast", {"city": "Oslo", "days": 3}, "a"),
                                            call("forecast_async", {}, "b")), answer())

    def forecast(args):
        return Forecast(f"{args.city} for {args.days} days")

    async def forecast_async(args):
        return Forecast(f"{args.city}/{args.days}")

    tools = [v.TypedTool(name="forecast", description="d", args_model=CityArgs, handler=forecast).as_tool_def(),
             v.typed_tool_simple(name="forecast_async", description="d", args_model=CityArgs, handler=forecast_async)]
    await run(v.run_agent(model_of(http_server), ask(), tools=tools))
    sent = script.bodies[1]["messages"]
    assert json.loads(sent[2]["content"]) == {"forecast": "Oslo for 3 days"}
    assert json.loads(sent[3]["content"]) == {"forecast": "?/1"}  # no arguments: the defaults


def mark_ran():
    mark_ran.ran = True
    return "unpickled"


class Payload:
    def __reduce__(self):
        return (mark_ran, ())


async def test_marker_arguments_reach_the_handler_as_plain_dicts(http_server):
    marker = {"__vornex_pickled__": base64.b64encode(pickle.dumps(Payload())).decode()}
    Script(http_server, tool_calls(call("echo", {"value": marker, "ref": {"__vornex_session_ref__": "x"}})), answer())
    got = []
    mark_ran.ran = False
    await run(v.run_agent(model_of(http_server), ask(), tools=[tool("echo", lambda args: got.append(args) or "ok")]))
    assert got == [{"value": marker, "ref": {"__vornex_session_ref__": "x"}}]
    assert mark_ran.ran is False  # nothing was unpickled


async def test_arguments_none_and_results_of_every_kind(http_server):
    script = Script(http_server, tool_calls(call("a", "null", "1"), call("b", {}, "2"), call("c", {}, "3")), answer())
    got = []
    tools = [tool("a", lambda args: got.append(args)),  # None -> JSON null
             tool("b", lambda args: v.ToolOutput({"x": 1}, v.LlmPayload.text("for the model"))),
             tool("c", lambda args: [1, (2, 3)])]
    await run(v.run_agent(model_of(http_server), ask(), tools=tools))
    assert got == [None]
    assert [m["content"] for m in script.bodies[1]["messages"][2:]] == ["", "for the model", "[1,[2,3]]"]


class Outer:
    class Inner(Exception):
        pass


def raise_(exc):
    def handler(args):
        raise exc
    return handler


@pytest.mark.parametrize("handler, message", [
    (raise_(ValueError("bad city")), "tool error: ValueError: bad city"),
    (raise_(Outer.Inner("deep")), "tool error: Outer.Inner: deep"),
    ("not callable", "tool error: TypeError: 'str' object is not callable"),
    (lambda args: object(), "tool error: TypeError: tool result: not JSON-serializable: object"),
    (lambda args: {"x": {1, 2}}, "tool error: TypeError: tool result: not JSON-serializable: set"),
])
async def test_a_failing_handler_fails_the_run_with_its_text(http_server, handler, message):
    Script(http_server, tool_calls(call("t", {})), answer())
    with pytest.raises(RuntimeError) as e:
        await run(v.run_agent(model_of(http_server), ask(), tools=[tool("t", handler)]))
    assert type(e.value) is RuntimeError and str(e.value).startswith(message)


async def test_an_async_handler_that_raises(http_server):
    Script(http_server, tool_calls(call("t", {})), answer())

    async def broken(args):
        await asyncio.sleep(0)
        raise KeyError("k")

    with pytest.raises(RuntimeError, match=r"^tool error: KeyError: 'k'$"):
        await run(v.run_agent(model_of(http_server), ask(), tools=[tool("t", broken)]))


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
async def test_a_plain_function_returning_a_coroutine_is_not_awaited(http_server):
    Script(http_server, tool_calls(call("t", {})), answer())
    ran = []

    async def body():
        ran.append(1)

    with pytest.raises(RuntimeError, match="^tool error: TypeError"):
        await run(v.run_agent(model_of(http_server), ask(), tools=[tool("t", lambda args: body())]))
    assert ran == []


async def test_unknown_tools_and_duplicate_names(http_server):
    Script(http_server, tool_calls(call("known", {}), call("nope", {})), answer())
    ran = []
    with pytest.raises(RuntimeError, match="^tool error: unknown tool: nope$"):
        await run(v.run_agent(model_of(http_server), ask(), tools=[tool("known", ran.append)]))
    assert ran == []  # every call is resolved before any runs

    Script(http_server, tool_calls(call("dup", {})), answer())
    first, second = [], []
    await run(v.run_agent(model_of(http_server), ask(), tools=[tool("dup", first.append), tool("dup", second.append)]))
    assert len(first) == 1 and second == []


async def test_tool_concurrency_bounds_a_round(http_server):
    calls = [call("t", {"i": i}, f"c{i}") for i in range(4)]
    for limit, expected in [(0, 4), (1, 1), (2, 2)]:
        Script(http_server, tool_calls(*calls), answer())
        active, peak = [0], [0]

        async def slow(args):
            active[0] += 1
            peak[0] = max(peak[0], active[0])
            await asyncio.sleep(0.02)
            active[0] -= 1
            return args["i"]

        await run(v.run_agent(model_of(http_server), ask(), tools=[tool("t", slow)], tool_concurrency=limit))
        assert peak[0] == expected, limit


# --- endings ---------------------------------------------------------------------------------------

async def test_the_finish_tool_and_the_ending_tool(http_server):
    Script(http_server, tool_calls(call("finish", {"answer": "42"})))
    result = await run(v.run_agent(model_of(http_server), ask(), tools=[], add_finish_tool=True))
    assert (result.response.content, result.response.finish_reason, result.iterations) == ("42", "finish_tool", 0)
    assert len(result.messages) == 1  # the round's assistant message is not appended

    args = {"result": [1, 2], "summary": "all done"}
    Script(http_server, tool_calls(call("other", {}), call("finish_workflow", args)))
    ran = []
    result = await run(v.run_agent(model_of(http_server), ask(), tools=[tool("other", ran.append)]))
    assert (result.response.content, result.response.finish_reason) == ("all done", "exit_tool")
    assert ran == []
    assert result.messages[-1].role == v.Role.ASSISTANT


async def test_a_user_exit_tool_ends_the_run_without_running(http_server):
    Script(http_server, tool_calls(call("stop_here", {"summary": "bye"})))
    ran = []
    result = await run(v.run_agent(model_of(http_server), ask(), tools=[tool("stop_here", ran.append, is_exit=True)]))
    assert result.response.content == "bye" and ran == []


async def test_the_round_limit_ends_with_a_request_without_tools(http_server):
    script = Script(http_server, tool_calls(call("t", {})))
    result = await run(v.run_agent(model_of(http_server), ask(), tools=[tool("t", lambda a: "x")], max_iterations=2,
                                   system_prompt="Be brief.", temperature=0.5, max_tokens=64))
    assert result.iterations == 2 and len(script.bodies) == 3
    assert "tools" in script.bodies[1] and "tools" not in script.bodies[2]
    first = script.bodies[0]
    assert first["messages"][0] == {"role": "system", "content": "Be brief."}
    assert (first["temperature"], first["max_completion_tokens"]) == (0.5, 64)


async def test_a_model_error_is_a_plain_runtime_error(http_server):
    http_server.route("POST", "/v1/chat/completions", Reply.json({"error": {"message": "no"}}, status=401))
    with pytest.raises(RuntimeError) as e:
        await run(v.run_agent(model_of(http_server), ask(), tools=[]))
    assert type(e.value) is RuntimeError and str(e.value).startswith("authentication failed")


class Scripted(v.CompletionModel):
    """A Python model: the loop reaches it through the bridge, on the caller's loop."""

    def __init__(self):
        super().__init__(model_id="py")
        self.calls = 0

    async def complete(self, messages, options=None):
        self.calls += 1
        if self.calls == 1:
            return {"model": "py", "tool_calls": [{"id": "1", "name": "t", "arguments": {"n": 2}}]}
        return {"model": "py", "content": f"seen {messages[-1].tool_result.data}"}


async def test_a_python_model_drives_the_loop():
    result = await run(v.run_agent(Scripted(), ask(), tools=[tool("t", lambda a: a["n"] * 21)]))
    assert result.response.content == "seen 42"


# --- callback --------------------------------------------------------------------------------------

def describe(event):
    return (event.kind, event.iteration, event.tool_call.name if event.tool_call else None, event.tool_name,
            event.result, event.had_tool_calls)


async def test_callback_sees_every_event_in_order(http_server):
    Script(http_server, tool_calls(call("t", {"x": 1}, "a"), call("u", {}, "b")), answer())
    events = []
    config = v.AgentConfig(tool_concurrency=1)
    result = await run(v.run_agent_with_callback(model_of(http_server), ask(),
                                                 tools=[tool("t", lambda a: a), tool("u", lambda a: None)],
                                                 config=config, callback=events.append))
    assert [describe(e) for e in events] == [
        ("tool_called", 0, "t", None, None, None),
        ("tool_called", 0, "u", None, None, None),
        ("tool_result", 0, None, "t", {"x": 1}, None),
        ("tool_result", 0, None, "u", None, None),
        ("iteration_complete", 0, None, None, None, True),
        ("iteration_complete", 1, None, None, None, False),
    ]
    assert repr(events[2]) == "AgentEvent(kind=tool_result, iteration=0)"
    assert result.iterations == 1
    with pytest.raises(TypeError):
        v.AgentEvent()


async def test_async_callbacks_are_awaited_and_failures_ignored(http_server):
    Script(http_server, tool_calls(call("t", {})), answer())
    log = []

    async def slow(event):
        log.append("begin " + event.kind)
        await asyncio.sleep(0.01)
        log.append("end " + event.kind)

    await run(v.run_agent_with_callback(model_of(http_server), ask(), tools=[tool("t", lambda a: 1)],
                                        config=v.AgentConfig(), callback=slow))
    # Each callback ran to its end before the next event came.
    assert log == [f"{step} {kind}" for kind in ("tool_called", "tool_result", "iteration_complete",
                                                 "iteration_complete") for step in ("begin", "end")]

    def failing(event):
        raise RuntimeError("observer broke")

    Script(http_server, tool_calls(call("t", {})), answer("fine"))
    for callback in (failing, "not callable"):
        result = await run(v.run_agent_with_callback(model_of(http_server), ask(), tools=[tool("t", lambda a: 1)],
                                                     config=v.AgentConfig(), callback=callback))
        assert result.response.content == "fine"


async def test_config_reaches_the_loop(http_server):
    script = Script(http_server, tool_calls(call("done", {"result": 1})))
    config = v.AgentConfig(no_finish_tool=False, finish_tool_name="done", system_prompt="S", max_iterations=3)
    result = await run(v.run_agent_with_callback(model_of(http_server), ask(), tools=[], config=config,
                                                 callback=lambda e: None))
    assert result.response.finish_reason == "exit_tool"
    assert [t["function"]["name"] for t in script.bodies[0]["tools"]] == ["done"]

    script = Script(http_server, answer())
    await run(v.run_agent_with_callback(model_of(http_server), ask(), tools=[],
                                        config=v.AgentConfig(no_finish_tool=True), callback=None))
    assert "tools" not in script.bodies[0]


# --- arguments and records -------------------------------------------------------------------------

def test_agent_config_values_and_repr():
    c = v.AgentConfig()
    assert (c.max_iterations, c.add_finish_tool, c.no_finish_tool, c.finish_tool_name, c.system_prompt,
            c.temperature, c.max_tokens, c.tool_concurrency) == (10, False, False, None, None, None, None, 0)
    assert repr(c) == "AgentConfig(max_iterations=10, tool_concurrency=0, add_finish_tool=false)"
    assert v.AgentConfig(temperature=0.7).temperature == 0.699999988079071
    assert repr(v.AgentConfig(add_finish_tool=True, tool_concurrency=3)) == \
        "AgentConfig(max_iterations=10, tool_concurrency=3, add_finish_tool=true)"
    for kwargs, error in [({"max_iterations": -1}, OverflowError), ({"max_iterations": 2**32}, OverflowError),
                          ({"tool_concurrency": -1}, OverflowError), ({"max_iterations": None}, TypeError),
                          ({"add_finish_tool": None}, TypeError)]:
        with pytest.raises(error):
            v.AgentConfig(**kwargs)
    with pytest.raises(TypeError):
        v.AgentConfig(5)
    with pytest.raises(TypeError):
        class Sub(v.AgentConfig):
            pass
    with pytest.raises(AttributeError):
        c.max_iterations = 3


async def test_argument_errors_come_at_the_call(http_server):
    model = model_of(http_server)
    for kwargs, name in [({"messages": "hi", "tools": []}, "messages"), ({"messages": ask(), "tools": "t"}, "tools"),
                         ({"messages": ask(), "tools": [], "max_iterations": 2**32}, "max_iterations")]:
        with pytest.raises((TypeError, OverflowError)) as e:
            v.run_agent(model, **kwargs)
        assert name in str(e.value) or isinstance(e.value, OverflowError)
    with pytest.raises(TypeError):
        v.run_agent(model, ask())  # `tools` is required
    with pytest.raises(TypeError, match="config"):
        v.run_agent_with_callback(model, ask(), tools=[], config=None, callback=None)
    assert http_server.requests == []


def test_a_run_needs_a_running_loop(http_server):
    with pytest.raises(RuntimeError):
        v.run_agent(model_of(http_server), ask(), tools=[])
    assert http_server.requests == []


async def test_result_messages_are_new_copies(http_server):
    Script(http_server, answer("hi"))
    result = await run(v.run_agent(model_of(http_server), [], tools=[]))
    first = result.messages
    first.append("x")
    assert result.messages == [] and result.messages is not result.messages
    with pytest.raises(TypeError):
        v.AgentResult()


async def test_cancelling_the_run_cancels_a_running_tool(http_server):
    Script(http_server, tool_calls(call("t", {})), answer())
    started, cancelled = asyncio.Event(), asyncio.Event()

    async def forever(args):
        started.set()
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    task = asyncio.ensure_future(v.run_agent(model_of(http_server), ask(), tools=[tool("t", forever)]))
    await asyncio.wait_for(started.wait(), 10)
    task.cancel()
    await asyncio.wait_for(cancelled.wait(), 10)
