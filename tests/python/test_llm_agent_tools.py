"""ToolDef, TypedTool, typed_tool_simple and finish_workflow_tool, with a duck-typed model class."""

import asyncio
import inspect

import pytest

from vornex import FINISH_WORKFLOW_TOOL_NAME, ToolDef, TypedTool, finish_workflow_tool, typed_tool_simple


class AddArgs:
    """Stands in for a schema class: a class method `model_json_schema` and keyword construction."""

    def __init__(self, a, b):
        self.a, self.b = a, b

    @classmethod
    def model_json_schema(cls):
        return {"type": "object", "title": "AddArgs", "required": ["a", "b"],
                "properties": {"b": {"type": "integer"}, "a": {"type": "integer"}}}


class Dumped:
    def __init__(self, value):
        self.value = value

    def model_dump(self):
        return {"dumped": self.value}


def add(args):
    return {"sum": args.a + args.b}


async def add_async(args):
    await asyncio.sleep(0)
    return Dumped(args.a + args.b)


def test_tool_def_fields():
    t = ToolDef(name="it's", description="d", parameters={"b": 1, "a": 2}, handler=42)
    assert t.handler == 42 and t.handler is t.handler and t.is_exit is False
    assert list(t.parameters) == ["a", "b"]
    assert repr(t) == "ToolDef(name='it's', is_exit=false)"
    assert repr(ToolDef(name="x", description="", parameters=None, handler=None, is_exit=True)) == (
        "ToolDef(name='x', is_exit=true)")
    with pytest.raises(TypeError, match="^argument 'is_exit': "):
        ToolDef(name="x", description="", parameters={}, handler=None, is_exit=1)


def test_typed_tool_schema_and_wrapper():
    tool = TypedTool(name="add", description="Add", args_model=AddArgs, handler=add)
    assert tool.parameters == AddArgs.model_json_schema()  # used as given, title included
    assert list(tool.parameters["properties"]) == ["a", "b"]
    assert repr(tool) == 'TypedTool(name="add")' and tool.is_exit is False
    wrapper = tool.handler
    assert wrapper is not add and not inspect.iscoroutinefunction(wrapper)
    assert wrapper({"a": 1, "b": 2}) == {"sum": 3}
    with pytest.raises(TypeError):
        wrapper(None)  # builds the model from no fields: the model's own error, at call time
    as_def = tool.as_tool_def()
    assert isinstance(as_def, ToolDef) and as_def.handler is wrapper
    assert (as_def.name, as_def.description, as_def.parameters, as_def.is_exit) == (
        "add", "Add", tool.parameters, False)

    exit_tool = tool.exit_tool(True)
    assert exit_tool.is_exit is True and tool.is_exit is False and exit_tool.handler is wrapper
    assert exit_tool.exit_tool(exit=False).is_exit is False


def test_async_handler_stays_async_and_dumps_models():
    wrapper = TypedTool(name="add", description="", args_model=AddArgs, handler=add_async).handler
    assert inspect.iscoroutinefunction(wrapper)
    assert asyncio.run(wrapper({"a": 2, "b": 3})) == {"dumped": 5}
    simple = typed_tool_simple(name="add", description="", args_model=AddArgs, handler=add_async, is_exit=True)
    assert isinstance(simple, ToolDef) and simple.is_exit and inspect.iscoroutinefunction(simple.handler)


class NoFields:
    @classmethod
    def model_json_schema(cls):
        return {"type": "object"}


def test_wrapper_passes_empty_arguments_and_plain_results():
    seen = []
    wrapper = TypedTool(name="n", description="", args_model=NoFields,
                        handler=lambda m: seen.append(m) or {"ok": 1}).handler
    assert wrapper(None) == {"ok": 1} and wrapper({}) == {"ok": 1}
    assert all(isinstance(m, NoFields) for m in seen)


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"args_model": AddArgs(1, 2)}, TypeError, "argument 'args_model': 'AddArgs' object is not an instance of 'type'"),
    ({"args_model": int}, AttributeError, ""),
    ({"args_model": AddArgs, "is_exit": 1}, TypeError, "argument 'is_exit': "),
    ({"args_model": AddArgs, "name": None}, TypeError, "argument 'name': "),
])
def test_typed_tool_errors(kwargs, exc, text):
    args = {"name": "n", "description": "d", "handler": add, **kwargs}
    for build in (TypedTool, typed_tool_simple):
        with pytest.raises(exc) as info:
            build(**args)
        assert str(info.value).startswith(text)


def test_finish_workflow_tool():
    tool = finish_workflow_tool()
    assert (tool.name, tool.is_exit) == (FINISH_WORKFLOW_TOOL_NAME, True) == ("finish_workflow", True)
    assert tool.description == "Signal that the workflow is finished and return a final answer to the user."
    assert tool.parameters == {
        "additionalProperties": True,
        "properties": {"result": {"description": "Final answer for the human. Free-form text.", "type": "string"}},
        "required": ["result"],
        "type": "object",
    }
    assert list(tool.parameters) == ["additionalProperties", "properties", "required", "type"]
    payload = {"result": "done"}
    assert tool.handler(payload) is payload
    other = finish_workflow_tool()
    assert other is not tool and other.handler is not tool.handler
