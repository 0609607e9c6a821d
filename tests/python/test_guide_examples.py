"""The user's guide (docs/guide.md) and its example scripts: every script under examples/ runs here as
a reader would run it, in its own interpreter, against real local servers (llama-server with a tiny
model, redis-server, the native peer node, an OTLP collector), and what it prints is checked. The
guide's code excerpts must still be found in the scripts they quote."""

import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vornex
from servers import peer as wire
from servers.llama import LlamaServer
from servers.otlp import OtlpCollector, attributes
from servers.redis import command as redis_command

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
GUIDE = ROOT / "docs" / "guide.md"

# The scripts this module runs; a new example must be added here, with a test.
RUN_HERE = {"hello.py", "model_call.py", "approval.py", "snapshot_state.py", "memory_search.py", "pipeline_peer.py",
            "agent.py", "telemetry.py"}


def run_example(script, *args, env=None, cwd=None, check=True, timeout=120):
    full_env = dict(os.environ)
    for key in ("VORNEX_LOG", "NO_COLOR", "VORNEX_PEER_TOKEN", "OTEL_EXPORTER_OTLP_ENDPOINT"):
        full_env.pop(key, None)
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, str(EXAMPLES / script), *map(str, args)], capture_output=True, text=True,
                          env=full_env, cwd=cwd, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"{script} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def line_after(output, prefix):
    [line] = [line for line in output.splitlines() if line.startswith(prefix)]
    return line[len(prefix):]


@pytest.fixture(scope="module")
def llama(tiny_models):
    # One slot of 1024 tokens: the tiny model's whole context, enough for two agent rounds.
    with LlamaServer(tiny_models / "tiny-chat.gguf", "--jinja", "-c", "1024", "-np", "1", alias="tiny-chat") as s:
        yield s


# --- the guide itself ----------------------------------------------------------------------------------


def test_every_example_is_run_here_and_named_in_the_guide():
    scripts = {p.name for p in EXAMPLES.glob("*.py")}
    assert scripts == RUN_HERE
    guide = GUIDE.read_text()
    for name in sorted(scripts | {"prompts.yaml"}):
        assert f"examples/{name}" in guide, name


def guide_excerpts():
    """(script, code) for each code block of the guide marked <!-- from examples/NAME -->."""
    text = GUIDE.read_text()
    pattern = re.compile(r"<!-- from (examples/[\w.]+) -->\n```\w*\n(.*?)```", re.S)
    return [(m.group(1), m.group(2)) for m in pattern.finditer(text)]


def test_guide_excerpts_are_the_scripts_own_lines():
    excerpts = guide_excerpts()
    assert len(excerpts) >= 6
    for script, code in excerpts:
        source = (ROOT / script).read_text().splitlines()
        lines = [line for line in code.splitlines() if line.strip() not in ("", "...")]
        # Each excerpt is a run of the script's lines in order, where "..." may leave some out.
        at = 0
        for line in lines:
            found = [i for i in range(at, len(source)) if source[i].strip() == line.strip()]
            assert found, f"{script}: not found in order: {line!r}"
            at = found[0] + 1


def test_the_handlers_example_reads_what_a_result_has():
    # The example once printed result.to_dict(), which a WorkflowResult does not have.
    example = vornex.WorkflowHandler.__doc__.split("::", 1)[1]
    for name in re.findall(r"\bresult\.(\w+)", example):
        assert hasattr(vornex.WorkflowResult, name), name


def test_readme_points_to_the_guide():
    assert "docs/guide.md" in (ROOT / "README.md").read_text()


def test_every_python_folder_is_described():
    text = (ROOT / "docs" / "python-folders.md").read_text()
    folders = sorted(p.name for p in (ROOT / "src" / "py").iterdir() if p.is_dir())
    assert [f for f in folders if f"## `src/py/{f}/`" not in text] == []


# --- the recipes ---------------------------------------------------------------------------------------


def test_hello():
    out = run_example("hello.py").stdout.splitlines()
    assert out == [f"vornex {vornex.__version__}", "streamed: greeting world", "result: {'text': 'HELLO, WORLD'}"]


def test_model_call_with_retry_fallback_cache_and_cost(llama, tmp_path):
    proc = run_example("model_call.py", env={"LLM_BASE_URL": llama.base_url}, cwd=tmp_path)
    out = proc.stdout
    assert line_after(out, "served as: ") == "tiny-chat"  # the --alias, not the model asked for
    assert line_after(out, "cost without pricing: ") == "None"
    prompt, completion = map(int, re.fullmatch(r"(\d+) in, (\d+) out", line_after(out, "tokens: ")).groups())
    cost = float(line_after(out, "cost: "))
    assert cost == pytest.approx((prompt * 0.5 + completion * 1.5) / 1e6, abs=1e-10) and cost > 0
    assert line_after(out, "cached answer is the same: ") == "True"
    calls, tokens, total = re.fullmatch(r"(\d+), tokens (\d+), cost ([\d.]+)",
                                        line_after(out, "calls that reached a server: ")).groups()
    assert int(calls) == 2 and float(total) == pytest.approx(cost, abs=1e-10)
    # Each of the two calls retried the primary twice before falling back.
    assert len(re.findall(r"retrying after \d+ms, attempt 2/2", proc.stderr)) == 2
    # The step's call counts once in the run's totals, priced, and publishes one usage event.
    step_tokens = int(re.fullmatch(r"(\d+) tokens", line_after(out, "the step's call: ")).group(1))
    prompt, completion, run_cost = re.fullmatch(r"(\d+) in, (\d+) out, cost ([\d.]+)",
                                                line_after(out, "run totals: ")).groups()
    assert int(prompt) + int(completion) == step_tokens > 0
    assert float(run_cost) == pytest.approx((int(prompt) * 0.5 + int(completion) * 1.5) / 1e6, abs=1e-10)
    assert line_after(out, "usage events on the stream: ") == f"[{step_tokens}]"


def test_model_call_fails_clearly_when_every_server_is_down(tmp_path):
    proc = run_example("model_call.py", env={"LLM_BASE_URL": "http://127.0.0.1:9/v1"}, cwd=tmp_path, check=False)
    assert proc.returncode == 1
    assert proc.stderr.rstrip().splitlines()[-1].startswith("RuntimeError: LLM error: ")


@pytest.fixture(params=["lmdb", "valkey"])
def checkpoint_store(request, tmp_path):
    if request.param == "lmdb":
        yield str(tmp_path / "approvals.db")
    else:
        server = request.getfixturevalue("redis_db")
        yield server.url()


def checkpoints_left(store):
    if store.startswith("redis://"):
        port = int(store.split(":")[2].split("/")[0])
        return redis_command(port, "KEYS", "vornex:checkpoint:*") != b"*0\r\n"

    async def count():
        return len(await vornex.RedbCheckpointStore(store).list())

    return asyncio.run(count()) > 0


@pytest.mark.parametrize("how", ["answer", "recover"])
def test_approval_pauses_and_goes_on_in_another_process(checkpoint_store, how, tmp_path):
    started = run_example("approval.py", "start", "--store", checkpoint_store, cwd=tmp_path).stdout
    run_id, asks = re.fullmatch(r"run (\S+) asks \(approve-refund\): (.*)\n", started).groups()
    assert asks == "Refund 40 EUR to Ada?"
    assert (tmp_path / "refund.json").exists()
    assert checkpoints_left(checkpoint_store)  # the run is not over: its checkpoint waits

    if how == "answer":
        out = run_example("approval.py", "answer", "--store", checkpoint_store, "yes", cwd=tmp_path).stdout
        approved = True
    else:
        out = run_example("approval.py", "recover", run_id, "no", "--store", checkpoint_store, cwd=tmp_path).stdout
        assert line_after(out, "checkpoint holds ") == (
            '{"draft": {"amount": 40, "customer": "Ada"}} and [\'vornex::InputRequestEvent\']')
        approved = False
    assert json.loads(line_after(out, "result ")) == {
        "customer": "Ada", "amount": 40, "approved": approved, "answered": "approve-refund"}
    assert not checkpoints_left(checkpoint_store)


def test_snapshots_keep_plain_data_and_the_events_of_a_waiting_run(tmp_path):
    proc = run_example("snapshot_state.py", cwd=tmp_path)
    assert proc.stdout.splitlines() == [
        # The list of ChatMessage objects is in neither, and nothing says so.
        "snapshot keeps: ['history']",
        "checkpoint keeps: ['history']",
        "resumed run: {'history': ['Is it raining?', 'No, it is sunny.'], 'messages': None}",
        "first run: done",
        "pending events in the snapshot: 0",
        "resumed run: nothing to do, timed out",
    ]
    assert proc.stderr == ""
    # None of the value objects the guide names pickles. Tried in a child: an attempt leaves a cache
    # on the class.
    code = """if True:
        import pickle, vornex as v
        for value in [v.ChatMessage.user("q"), v.TokenUsage(prompt_tokens=1), v.CompletionOptions(),
                      v.ModelPricing(input_per_million=1.0, output_per_million=2.0)]:
            try:
                pickle.dumps(value)
            except TypeError as e:
                print(e)
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [f"cannot pickle '{name}' object"
                                for name in ("ChatMessage", "TokenUsage", "CompletionOptions", "ModelPricing")]


def test_memory_search_with_a_local_embedding_model(tmp_path):
    pytest.importorskip("onnx")
    sys.path.insert(0, str(ROOT / "tests" / "models"))
    import encoders

    made = tmp_path / "made"
    encoders.write_all(str(made))
    # The cache layout the guide gives: $VORNEX_CACHE_DIR/models/<repository>/<file>.
    repo = tmp_path / "cache" / "models" / "Qdrant" / "all-MiniLM-L6-v2-onnx"
    repo.mkdir(parents=True)
    for name in ("model.onnx", "tokenizer.json"):
        shutil.copy(made / "onnx" / name, repo / name)
    env = {"VORNEX_CACHE_DIR": str(tmp_path / "cache"), "HF_ENDPOINT": "http://127.0.0.1:9"}
    for _ in range(2):  # the second run reopens the memory file and replaces the same four entries
        out = run_example("memory_search.py", tmp_path / "notes.jsonl", env=env, cwd=tmp_path).stdout
        assert line_after(out, "model ") == "Qdrant/all-MiniLM-L6-v2-onnx, 384 dimensions"
        assert line_after(out, "entries: ") == "4"
        assert line_after(out, "'the cat sat on a mat': ").startswith("cat (")
        assert line_after(out, "'local vector search engine': ").startswith("search (")
        assert line_after(out, "'quick brown dog' among tech: ") in ("search", "tokens")
        assert line_after(out, "stored: ") == "a cat sat on the mat {'topic': 'animals'}"
    assert len((tmp_path / "notes.jsonl").read_text().splitlines()) == 4


def test_memory_search_names_what_is_missing_from_the_cache(tmp_path):
    env = {"VORNEX_CACHE_DIR": str(tmp_path / "cache"), "HF_ENDPOINT": "http://127.0.0.1:9"}
    proc = run_example("memory_search.py", tmp_path / "notes.jsonl", env=env, cwd=tmp_path, check=False)
    assert proc.returncode == 1
    assert "failed to download model.onnx" in proc.stderr
    # What the guide tells the reader to look for: the folder of the repository in the cache.
    assert (tmp_path / "cache" / "models" / "Qdrant" / "all-MiniLM-L6-v2-onnx").is_dir()


def guide_catalogue():
    """(name, repository, graph file, extra files, dimensions) of each row of the guide's table."""
    section = GUIDE.read_text().split("## Local embedding catalogue", 1)[1]
    rows = re.findall(r"^\| (\w+)( \(default\))? \| (\S+) \| (\S+) \| ([^|]*)\| (\d+) \|$", section, re.M)
    return [(name, bool(default), repo, graph, [f.strip() for f in extra.split(",") if f.strip()], int(dims))
            for name, default, repo, graph, extra, dims in rows]


def test_the_guides_catalogue_is_what_the_module_loads(http_server, tmp_path, monkeypatch):
    """Every name of the table, loaded through a hub on 127.0.0.1 that serves the tiny encoder under
    every file name: the files land where the table says and the model has its dimensions."""
    pytest.importorskip("onnx")
    sys.path.insert(0, str(ROOT / "tests" / "models"))
    import encoders
    from servers import Reply

    encoders.write_all(str(tmp_path / "made"))
    graph_bytes = (tmp_path / "made" / "onnx" / "model.onnx").read_bytes()
    tokenizer = (tmp_path / "made" / "onnx" / "tokenizer.json").read_bytes()
    monkeypatch.setenv("HF_ENDPOINT", http_server.url("").rstrip("/"))
    rows = guide_catalogue()
    assert len(rows) == 44 and [r[0] for r in rows if r[1]] == ["BGESmallENV15"]
    cache = tmp_path / "cache"
    for name, default, repo, graph, extra, dims in rows:
        for file, body in [(graph, graph_bytes), ("tokenizer.json", tokenizer)] + [(f, b"x") for f in extra]:
            http_server.route("GET", f"/{repo}/resolve/main/{file}", Reply(body=body))
        options = vornex.TractOptions(cache_dir=str(cache)) if default else vornex.TractOptions(
            model_name=name.lower(), cache_dir=str(cache))
        model = vornex.TractEmbedModel(options=options)
        assert (model.model_id, model.dimensions) == (repo, dims), name
        for file in [graph, "tokenizer.json", *extra]:
            assert (cache / repo / file).is_file(), (name, file)
    assert all(r.path.startswith("/") and "/resolve/main/" in r.path for r in http_server.requests)


@pytest.fixture(scope="module")
def peer_node():
    with wire.PeerNode("guide-peer") as node:
        yield node


def test_pipeline_with_a_branch_on_a_peer_node(peer_node, tmp_path):
    out = run_example("pipeline_peer.py", env={"PEER_ENDPOINT": peer_node.endpoint}, cwd=tmp_path).stdout
    assert [line for line in out.splitlines() if line.startswith("stage ")] == [
        "stage clean: skipped=False", "stage enrich: skipped=False", "stage summary: skipped=False"]
    assert json.loads(line_after(out, "result ")) == {"words": ["apple", "fig", "pear"], "count": 3,
                                                     "longest": "apple"}


def test_pipeline_reports_the_peer_steps_failure(peer_node, tmp_path):
    proc = run_example("pipeline_peer.py", env={"PEER_ENDPOINT": peer_node.endpoint, "PEER_STEP": "test.store_fail"},
                       cwd=tmp_path, check=False)
    assert proc.returncode == 1
    last = proc.stderr.rstrip().splitlines()[-1]
    # PipelineError is the name the module gives the class PipelineException.
    assert last.startswith("vornex.PipelineException: stage 'enrich::remote' failed: ") and "peer failed: " in last


def test_agent_with_prompts_from_a_file_and_a_tool(llama, tmp_path):
    out = run_example("agent.py", env={"LLM_BASE_URL": llama.base_url}, cwd=tmp_path).stdout.splitlines()
    assert out[:2] == ["prompts: weather-assistant 2, weather-question 1.0",
                       "user: What is the weather in Oslo today?"]
    # tiny-chat always asks for the tool, so the loop runs its two rounds and then asks once more without tools.
    assert out[2:7] == [
        "round 0: model calls get_weather({'city': 'Oslo'})",
        "round 0: get_weather gave {'celsius': 21, 'city': 'Oslo', 'sky': 'clear'}",
        "round 1: model calls get_weather({'city': 'Oslo'})",
        "round 1: get_weather gave {'celsius': 21, 'city': 'Oslo', 'sky': 'clear'}",
        "rounds: 2",
    ]
    assert out[7] == "messages: system user assistant tool assistant tool"


@pytest.fixture
def collector():
    with OtlpCollector() as c:
        yield c


@pytest.mark.parametrize("log, info_lines, exported", [(None, False, True), ("info", True, True), ("warn", False, False)])
def test_telemetry_logs_and_traces(llama, collector, tmp_path, log, info_lines, exported):
    env = {"LLM_BASE_URL": llama.base_url, "OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint, "NO_COLOR": "1"}
    if log is not None:
        env["VORNEX_LOG"] = log
    proc = run_example("telemetry.py", env=env, cwd=tmp_path)
    assert line_after(proc.stdout, "run finished: ").startswith("{'tokens': ")
    assert ("INFO workflow.run{workflow_name=traced" in proc.stderr) is info_lines
    assert "\x1b[" not in proc.stderr
    # VORNEX_LOG filters the exported spans too: unset, the export takes "info"; "warn" exports nothing.
    assert collector.wait_for_spans(4, timeout=10 if exported else 1) is exported
    if not exported:
        return
    spans = [(s.name, attributes(s.attributes)) for _, _, s in collector.spans()]
    [run] = [a for n, a in spans if n == "workflow.run"]
    assert run["workflow_name"] == "traced"
    assert sorted(a["step_name"] for n, a in spans if n == "workflow.step") == ["answer", "receive"]
    [call] = [a for n, a in spans if n == "llm.complete"]
    assert call["provider"] == "llama-server" and call["total_tokens"] > 0
