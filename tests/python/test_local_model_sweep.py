"""The GGUF checks against every architecture the pinned llama.cpp runs: the models its own writer of
test models writes (scripts/make-arch-models, once per set-up), dense and mixture-of-experts, saved by
llama.cpp's saver with every hyper-parameter (unset ones at their unset values), and real vocabularies
of the llama.cpp sources put on the weights of their architecture.

For every file: a short prompt answers; a prompt of about 1,000 tokens with a context past the trained
length answers or is refused naming both lengths. And from every generated file, edge variants: each
integer key that the architecture's loader or graph asserts on (found in the sources by
scripts/llama_rules.py) at 0 and one past its value, and one weight of each operation the file's
weights feed in a type that operation cannot compute (and, for matrix products, in one it can). Each
variant is refused naming its key or tensor, or answers; none ends the process.

The loads of one file run one after another in a child process that names each before it starts, so a
crash names the variant and the rest go on in a new child."""
import concurrent.futures
import json
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "models"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import gguf_file  # noqa: E402
import llama_rules  # noqa: E402

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("VORNEX_SANITIZER")),
    reason="the sweep checks llama.cpp's assertions, which no sanitizer watches; it would only be slower")


MODELS = gguf_file.arch_models()
GENERATED = sorted(os.listdir(os.path.join(MODELS, "gen")))
VOCABULARIES = sorted(os.listdir(os.path.join(MODELS, "vocab")))
_, COMMON_READS, ARCHS, TENSOR_USES, _, SITES, DIVISORS = llama_rules.derive()
ARCH_FILES = {a[0]: set(a[4]) for a in ARCHS}

# Loads run in this many children at once: llama.cpp computes a tiny model on one thread or two.
WORKERS = max(1, min(4, os.cpu_count() or 1))

CHILD = r"""
import asyncio, gc, json, sys
import vornex as v

async def one(job):
    options = dict(model_path=job["path"])
    if job.get("context_length"):
        options["context_length"] = job["context_length"]
    p = v.LlamaCppProvider(options=v.LlamaCppOptions(**options))
    try:
        r = await p.complete([v.ChatMessage.user("Hello " * job["repeat"])], v.CompletionOptions(max_tokens=3))
        return "ANSWERED " + json.dumps(r.content)
    except Exception as e:
        return "REFUSED " + str(e)
    finally:
        del p
        gc.collect()

async def main(jobs):
    for k, job in enumerate(jobs):
        print("BEGIN", k, flush=True)
        print("END", k, (await one(job)).replace("\n", " "), flush=True)

asyncio.run(main(json.load(open(sys.argv[1]))))
"""


def run_jobs(jobs, tmp_path, workers=WORKERS):
    """Each job's outcome ("ANSWERED <text>", "REFUSED <error>" or "ENDED <how>"), in order; the jobs
    split between `workers` children at a time."""
    if workers > 1 and len(jobs) > 1:
        chunks = [list(range(k, len(jobs), workers)) for k in range(workers)]
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            parts = list(pool.map(lambda c: run_jobs([jobs[i] for i in c[1]], tmp_path / f"w{c[0]}", 1),
                                  enumerate(chunks)))
        outcomes = [None] * len(jobs)
        for chunk, part in zip(chunks, parts):
            for i, outcome in zip(chunk, part):
                outcomes[i] = outcome
        return outcomes
    tmp_path.mkdir(exist_ok=True)
    outcomes = [None] * len(jobs)
    start = 0
    while start < len(jobs):
        listing = tmp_path / f"jobs-{start}.json"
        listing.write_text(json.dumps(jobs[start:]))
        try:
            done = subprocess.run([sys.executable, "-c", CHILD, str(listing)], capture_output=True, text=True,
                                  timeout=120 + 10 * (len(jobs) - start))
            stdout, code = done.stdout, done.returncode
        except subprocess.TimeoutExpired as e:
            stdout, code = (e.stdout or b"").decode() if isinstance(e.stdout, bytes) else (e.stdout or ""), "timeout"
        begun = None
        for line in stdout.splitlines():
            kind, k, *rest = line.split(" ", 2) + [""]
            if kind == "BEGIN":
                begun = start + int(k)
            elif kind == "END":
                outcomes[start + int(k)] = rest[0]
                begun = None
        if code == 0 and begun is None:
            break
        # The child ended on the job it had begun: that job ended the process, the rest go on.
        crashed = begun if begun is not None else next(i for i in range(start, len(jobs)) if outcomes[i] is None)
        outcomes[crashed] = f"ENDED {code}: {(done.stderr if code != 'timeout' else '')[-500:]}"
        start = crashed + 1
    return outcomes


def int_value(entry):
    kind, value = entry
    if kind in (4, 5, 10, 11):
        return value
    if kind == gguf_file.ARRAY and value[0] in (4, 5) and value[1]:
        return value[1][0]
    return None


def edge_variants(path, tmp_path, common=True):
    """(what, the keys or tensor a refusal may name, variant path) for the file: a refusal names the
    key changed, or one that an assertion reads together with it."""
    g = gguf_file.Gguf(path)
    arch = g.arch()
    # What every architecture shares (the common loader's assertions, the embeddings, the output
    # layer) is varied on some files only: the same code meets it in each.
    files = ARCH_FILES.get(arch, set()) | ({"src/llama-model.cpp"} if common else set())
    keys, together = [], {}
    for rel, line, site_keys in SITES:
        if rel in files:
            named = [k.replace("%s.", arch + ".", 1) for k in site_keys]
            keys += named
            for k in named:
                together.setdefault(k, set()).update(named)
    divisors = [k.replace("%s.", arch + ".", 1) for k in DIVISORS.get(arch, [])]
    keys = [k for k in dict.fromkeys(keys + divisors) if k in g.kv and int_value(g.kv[k]) is not None]
    out = []
    for key in divisors:
        if key not in g.kv:  # a count the loader reads when present, added as 0
            h = gguf_file.Gguf(path)
            h.set(key, "u32", 0)
            target = tmp_path / f"{key}=added-0.gguf"
            h.write(str(target))
            out.append((f"{key} = 0, added", {key}, str(target)))
    for key in keys:
        value = int_value(g.kv[key])
        for new in sorted({0, value + 1} - {value}):
            h = gguf_file.Gguf(path)
            kind, old = h.kv[key]
            if kind == gguf_file.ARRAY:
                h.kv[key] = (kind, (old[0], [new] + old[1][1:]))
            else:
                h.kv[key] = (kind, new)
            target = tmp_path / f"{key}={new}.gguf"
            h.write(str(target))
            out.append((f"{key} = {new}", together.get(key, set()) | {key}, str(target)))
    # One weight of each operation in a type the CPU backend cannot compute for it, and (for the
    # matrix products) in one it can.
    uses = {}
    for name, dims, t, raw in g.tensors:
        for fmt, op in TENSOR_USES:
            pattern = re.escape(fmt).replace("%d", r"\d+")
            if re.fullmatch(pattern, name) or re.fullmatch(pattern + r"\.weight", name):
                uses.setdefault(op, (name, dims))
            elif re.fullmatch(pattern + r"\.bias", name):
                uses.setdefault("ADD", (name, dims))
    bad = {"MUL_MAT": ["i8", "f64", "q8_1"], "MUL_MAT_ID": ["i16", "q8_1"], "GET_ROWS": ["i64", "q8_K"]}
    good = {"MUL_MAT": ["q8_0", "bf16"], "MUL_MAT_ID": ["q4_0"], "GET_ROWS": ["q4_K", "f16"]}
    shared = {"token_embd.weight", "output.weight", "output_norm.weight", "output_norm.bias"}
    for op, (name, dims) in sorted(uses.items()):
        if name in shared and not common:
            continue
        for type_name in bad.get(op, ["f16", "i32"]) + good.get(op, []):
            try:
                gguf_file.nbytes(gguf_file.GGML_TYPES[type_name], dims)
            except ValueError:
                continue
            h = gguf_file.Gguf(path)
            h.retype(name, gguf_file.GGML_TYPES[type_name])
            target = tmp_path / f"{name}={type_name}.gguf"
            h.write(str(target))
            out.append((f"{name} as {type_name}", {name}, str(target)))
    return out


def check_base(path, tmp_path):
    outcomes = run_jobs([dict(path=path, repeat=2), dict(path=path, repeat=1000, context_length=4096)], tmp_path)
    assert outcomes[0].startswith("ANSWERED"), f"a short prompt: {outcomes[0]}"
    if not outcomes[1].startswith("ANSWERED"):
        assert outcomes[1].startswith("REFUSED") and "4096" in outcomes[1] and "256" in outcomes[1], \
            f"a long prompt in a context of 4096: {outcomes[1]}"


@pytest.mark.parametrize("index,name", list(enumerate(GENERATED)), ids=GENERATED)
def test_every_generated_model_answers_and_its_edges_are_refused_or_answer(index, name, tmp_path):
    path = os.path.join(MODELS, "gen", name)
    check_base(path, tmp_path)
    variants = edge_variants(path, tmp_path, common=index % 8 == 0)
    outcomes = run_jobs([dict(path=p, repeat=2) for _, _, p in variants], tmp_path)
    wrong = []
    for (what, named, _), outcome in zip(variants, outcomes):
        if outcome.startswith("ANSWERED"):
            continue
        if outcome.startswith("REFUSED") and any(n in outcome for n in named):
            continue
        wrong.append(f"{what}: {outcome}")
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("name", VOCABULARIES)
def test_real_vocabularies_on_generated_weights_answer(name, tmp_path):
    check_base(os.path.join(MODELS, "vocab", name), tmp_path)
