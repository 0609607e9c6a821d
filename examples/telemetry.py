"""Logs and traces: a workflow whose step calls a model, traced to an OpenTelemetry collector.

    VORNEX_LOG=info NO_COLOR=1 OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:4317 python examples/telemetry.py

Log lines go to standard error, filtered by VORNEX_LOG (read once, when vornex is imported;
"warn" when unset). Spans of the run, its steps and the model call go to the collector over
OTLP/gRPC, sent in batches and at exit. LLM_BASE_URL is the model server's OpenAI root (default
http://127.0.0.1:8080/v1).
"""

import asyncio
import os

from vornex import (  # logging is set up here, from VORNEX_LOG and NO_COLOR as they are now
    ChatMessage,
    CompletionModel,
    Event,
    OpenAiCompatConfig,
    OtlpConfig,
    StartEvent,
    StopEvent,
    Workflow,
    init_otlp,
    step,
)

LLM_BASE_URL = os.environ.get("LLM_BASE_URL", "http://127.0.0.1:8080/v1")

# An empty endpoint takes OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, then OTEL_EXPORTER_OTLP_ENDPOINT,
# then http://localhost:4317. Call it once, before the work to be traced.
init_otlp(OtlpConfig(endpoint="", service_name="guide-telemetry"))

config = OpenAiCompatConfig(provider_name="llama-server", base_url=LLM_BASE_URL, api_key="", default_model="local")
# Built-in providers open an "llm.complete" span per call by themselves, with tokens and duration;
# wrap_with_tracing(model, label) is for models that do not, such as Python subclasses.
model = CompletionModel.openai_compat("llama-server", config)


class Question(Event):
    pass


@step
async def receive(ctx, ev: StartEvent):
    return Question(text=ev.text.strip())


@step
async def answer(ctx, ev: Question):
    response = await model.complete([ChatMessage.user(ev.text)])
    return StopEvent(result={"tokens": response.usage.total_tokens})


async def main():
    handler = await Workflow("traced", [receive, answer], timeout=60).run(text=" Hello? ")
    result = await handler.result()
    print("run finished:", result.result)


asyncio.run(main())
print("spans are sent to the collector as the interpreter exits")
