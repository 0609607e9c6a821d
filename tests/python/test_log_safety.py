"""What reaches log lines and error texts from outside: no user information of a URL, no raw control
characters, no unbounded fields."""

import http.server
import json
import threading

import pytest


@pytest.fixture
def answering():
    """A server on 127.0.0.1 that answers every POST with the (status, JSON body) it is given."""
    reply = {"status": 503, "body": {"error": {"message": "busy"}}}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            body = json.dumps(reply["body"]).encode()
            self.send_response(reply["status"])
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    server.reply = reply
    yield server
    server.shutdown()
    server.server_close()


def test_user_information_of_a_base_url_is_in_no_error_text_or_retry_warning(answering, run_python):
    base = f"http://user:pass@127.0.0.1:{answering.server_address[1]}"
    code = f"""
import asyncio, vornex as v
fast = v.RetryConfig(max_retries=1, initial_delay_ms=1, max_delay_ms=2, jitter=False)
async def main():
    # Providers do not retry on their own: the retry decorator does, and warns on each retry.
    for make, path in ((v.CompletionModel.mistral, "/v1"), (v.CompletionModel.anthropic, "/v1"),
                       (v.CompletionModel.gemini, "/v1beta")):
        model = make(options=v.ProviderOptions(api_key="k", base_url="{base}" + path)).with_retry(fast)
        try:
            await model.complete([v.ChatMessage.user("hi")])
        except Exception as e:
            print(make.__name__, type(e).__name__, e)
        try:
            async for _ in model.stream([v.ChatMessage.user("hi")]):
                pass
        except Exception as e:
            print(make.__name__, type(e).__name__, e)
asyncio.run(main())
"""
    proc = run_python(code, env={"VORNEX_LOG": "warn"})
    texts = proc.stdout.splitlines()
    assert len(texts) == 6, proc.stdout + proc.stderr
    for text in texts:
        assert "503" in text and f"127.0.0.1:{answering.server_address[1]}" in text, text
    warnings = [line for line in proc.stderr.splitlines() if "retrying" in line]
    assert len(warnings) == 6, proc.stderr
    assert "user:pass" not in proc.stdout + proc.stderr and "pass@" not in proc.stdout + proc.stderr


def test_tool_call_arguments_that_are_not_json_make_one_escaped_cut_log_line(answering, run_python):
    arguments = "not json\nFORGED 2026-01-01T00:00:00Z ERROR line \x1b[31mred\\" + "x" * 200_000
    answering.reply.update(status=200, body={
        "id": "c1", "object": "chat.completion", "model": "m",
        "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
            "role": "assistant", "content": None,
            "tool_calls": [{"id": "t1", "type": "function", "function": {"name": "f", "arguments": arguments}}]}}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}})
    code = f"""
import asyncio, vornex as v
p = v.MistralProvider(options=v.ProviderOptions(api_key="k", base_url="http://127.0.0.1:{answering.server_address[1]}/v1"))
async def main():
    return await p.complete([v.ChatMessage.user("hi")])
r = asyncio.run(main())
print(len(r.tool_calls[0].arguments))
"""
    proc = run_python(code, env={"VORNEX_LOG": "warn", "NO_COLOR": "1"})
    assert proc.stdout.strip() == str(len(arguments))  # the caller still gets all of it, as text
    lines = proc.stderr.splitlines()
    warned = [line for line in lines if "tool call arguments are not JSON" in line]
    assert len(warned) == 1, proc.stderr[:2000]
    assert not any(line.startswith("FORGED") for line in lines)
    assert "\x1b" not in proc.stderr
    line = warned[0]
    assert "\\nFORGED" in line and "\\x1b[31mred\\\\x" in line
    assert len(line.encode()) < 1000 and f"({len(arguments)} bytes)" in line
