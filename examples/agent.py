"""Prompts from a file and the agent loop with a tool, against a local OpenAI-compatible server.

    llama-server -m model.gguf --jinja --port 8080 &
    python examples/agent.py [PROMPTS_FILE]

LLM_BASE_URL is the server's OpenAI root (default http://127.0.0.1:8080/v1); the server must
understand tool calls (llama-server does with --jinja and a model whose chat template has tools).
PROMPTS_FILE defaults to prompts.yaml beside this script.
"""

import asyncio
import os
import sys

from vornex import (
    AgentConfig,
    CompletionModel,
    OpenAiCompatConfig,
    PromptRegistry,
    ToolDef,
    run_agent_with_callback,
)

LLM_BASE_URL = os.environ.get("LLM_BASE_URL", "http://127.0.0.1:8080/v1")
HERE = os.path.dirname(os.path.abspath(__file__))


def get_weather(args):
    """The tool: called with the arguments the model chose, as a dict; returns what the model reads."""
    return {"city": args["city"], "sky": "clear", "celsius": 21}


WEATHER = ToolDef(
    name="get_weather",
    description="Current weather of a city",
    parameters={"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]},
    handler=get_weather,
)


def on_event(event):
    if event.kind == "tool_called":
        print(f"round {event.iteration}: model calls {event.tool_call.name}({event.tool_call.arguments})")
    elif event.kind == "tool_result":
        print(f"round {event.iteration}: {event.tool_name} gave {event.result}")


async def main():
    prompts = PromptRegistry.from_file(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "prompts.yaml"))
    print("prompts:", ", ".join(f"{n} {prompts.get(n).version}" for n in prompts.list()))
    system = prompts.render("weather-assistant", style="two short")
    question = prompts.render("weather-question", city="Oslo")
    print(f"{question.role}: {question.content}")

    config = OpenAiCompatConfig(provider_name="llama-server", base_url=LLM_BASE_URL, api_key="", default_model="local")
    model = CompletionModel.openai_compat("llama-server", config)
    # The loop stops when the model answers without a tool call, or after max_iterations rounds.
    # no_finish_tool: offer only our tool, not the built-in "finish_workflow" one.
    agent = AgentConfig(max_iterations=2, system_prompt=system.content, no_finish_tool=True)
    result = await run_agent_with_callback(model, [question], tools=[WEATHER], config=agent, callback=on_event)
    print("rounds:", result.iterations)
    print("messages:", " ".join(m.role for m in result.messages))
    print("final answer:", result.response.content)


asyncio.run(main())
