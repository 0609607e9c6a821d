"""The GGUF checks against every architecture the pinned llama.cpp runs: the models its own writer of
test models writes (scripts/make-arch-models, once per set-up), dense and mixture-of-experts, saved by
llama.cpp's saver with every hyper-parameter (unset ones at their unset values), and real vocabularies
of the llama.cpp sources put on the weights of their architecture.

For every file: a short prompt answers; a prompt of about 1,000 tokens with a context past the trained
length answers or is refused naming both lengths. And from every generated file, edge variants:
- every integer key the architecture's loader reads (its own and the common loader's) at 0 and 1:
  such values reach ggml's kernels as loop bounds and sizes;
- every key they read without requiring it, left out;
- each key that a loader or graph assertion reads (found in the sources by scripts/llama_rules.py) at
  one past its value too, and each count the architecture's code divides by at 0, added where the file
  lacks it;
- one weight of each operation the file's weights feed in a type that operation cannot compute (and,
  for matrix products, in one it can).
Each variant answers or is refused with an error; none ends the process, and none runs past LOAD_LIMIT
seconds (a kernel that never ends). The report tells the refusals that name the key or tensor varied
(or a key an assertion reads with it) from those refused for another reason, such as llama.cpp's
loader finding a tensor of another shape than the changed count gives.

The variants of a file run in children that name each load before it starts and write each variant
just before loading it, over one scratch file per child, so a crash or a hang names the variant, the
rest go on in a new child, and a run leaves no variants on disk.

The README's test command runs one variant in VORNEX_SWEEP_SHARE (8 unless set) of every file, a
different share of each; `scripts/sweep-gguf` runs them all and prints the counts."""
import collections
import json
import os
import queue
import re
import subprocess
import sys
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "models"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import gguf_file  # noqa: E402
import llama_rules  # noqa: E402

pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("VORNEX_SANITIZER")),
                       reason="the sweep checks llama.cpp's assertions, which no sanitizer watches; it would "
                              "only be slower"),
    # Every load has a limit of its own (LOAD_LIMIT), so a file's many variants need none as a whole.
    pytest.mark.timeout(0),
]


MODELS = gguf_file.arch_models()
GENERATED = sorted(os.listdir(os.path.join(MODELS, "gen")))
VOCABULARIES = sorted(os.listdir(os.path.join(MODELS, "vocab")))
_, COMMON_READS, ARCHS, TENSOR_USES, _, SITES, DIVISORS = llama_rules.derive()
ARCH_FILES = {a[0]: set(a[4]) for a in ARCHS}
ARCH_READS = {a[0]: [k for k, _ in a[2]] for a in ARCHS}
# The keys each architecture's loaders read without requiring them (a file may leave them out).
OPTIONAL_READS = {a[0]: [k for k, required in a[2] + COMMON_READS if not required] for a in ARCHS}

# Loads run in this many children at once, each on CPUs of its own (two, or all there are): ggml's
# threads spin while they wait for each other, so children sharing cores would mostly wait.
CPUS = sorted(os.sched_getaffinity(0))
WORKERS = max(1, min(8, len(CPUS) // 2))
# Seconds one load and its first decode may take: far beyond what a tiny model needs on a busy
# machine, so that only a kernel that never ends runs into it.
LOAD_LIMIT = float(os.environ.get("VORNEX_SWEEP_LOAD_LIMIT", "120"))
# One variant in SHARE runs (1: all of them).
SHARE = max(1, int(os.environ.get("VORNEX_SWEEP_SHARE", "8")))

CHILD = r"""
import asyncio, gc, json, os, sys, time
os.sched_setaffinity(0, [int(c) for c in sys.argv[4].split(",")])
sys.path.insert(0, sys.argv[3])
import gguf_file
import vornex as v

bases = {}

def variant(job, scratch):
    # The base file's parse is kept for the next variant of the same file.
    if job["base"] not in bases:
        bases.clear()
        bases[job["base"]] = gguf_file.Gguf(job["base"])
    base = bases[job["base"]]
    g = gguf_file.Gguf.__new__(gguf_file.Gguf)
    g.version, g.kv, g.tensors = base.version, dict(base.kv), [list(t) for t in base.tensors]
    for edit in job["edits"]:
        if edit[0] == "key":
            _, key, kind, value = edit
            g.kv[key] = (kind, (value[0], value[1]) if kind == gguf_file.ARRAY else value)
        elif edit[0] == "remove":
            g.remove(edit[1])
        else:
            _, name, type_id = edit
            g.retype(name, type_id)
    g.write(scratch)
    return scratch

async def one(job, scratch):
    path = variant(job, scratch) if job.get("edits") else job["base"]
    options = dict(model_path=path)
    if job.get("context_length"):
        options["context_length"] = job["context_length"]
    p = None
    try:
        p = v.LlamaCppProvider(options=v.LlamaCppOptions(**options))
        r = await p.complete([v.ChatMessage.user("Hello " * job["repeat"])], v.CompletionOptions(max_tokens=3))
        return "ANSWERED " + json.dumps(r.content)
    except Exception as e:
        return "REFUSED " + str(e)
    finally:
        del p
        gc.collect()
        if path == scratch:
            os.remove(scratch)

async def main(jobs, scratch):
    for k, job in enumerate(jobs):
        print("BEGIN", k, flush=True)
        started = time.monotonic()
        outcome = (await one(job, scratch)).replace("\n", " ")
        print("END", k, f"{time.monotonic() - started:.3f}", outcome, flush=True)

asyncio.run(main(json.load(open(sys.argv[1])), sys.argv[2]))
"""


# What one load gave ("ANSWERED <text>", "REFUSED <error>", "ENDED <how>" or "HUNG: ..."), and the
# seconds it took (None for a load that did not end).
Outcome = collections.namedtuple("Outcome", "text took")


def run_child(jobs, scratch, err_path, limit, code, cpus):
    """Runs `jobs` in one child (running `code`) until it ends or a load outlives `limit` seconds: (the
    outcome of each job that ended, by index; the index of the job begun and not ended, or None; how
    the child ended, None when it finished). The child runs on `cpus`."""
    listing = scratch + ".jobs.json"
    with open(listing, "w") as f:
        json.dump(jobs, f)
    lines = queue.Queue()
    with open(err_path, "w+") as err:
        child = subprocess.Popen([sys.executable, "-c", code, listing, scratch, os.path.join(ROOT, "tests", "models"),
                                  ",".join(map(str, cpus))], stdout=subprocess.PIPE, stderr=err, text=True)

        def read():
            for line in child.stdout:
                lines.put(line)
            lines.put(None)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        outcomes, begun, ended = {}, None, None
        # The interpreter's start and the import count as the first load's.
        deadline = time.monotonic() + limit
        while True:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                child.kill()
                ended = f"HUNG: no end within {limit:g} s"
                break
            if line is None:
                break
            kind, k, *rest = line.rstrip("\n").split(" ", 3) + ["", ""]
            if kind == "BEGIN":
                begun = int(k)
                deadline = time.monotonic() + limit
            elif kind == "END":
                outcomes[int(k)] = Outcome(rest[1], float(rest[0]))
                begun = None
        try:
            status = child.wait(timeout=limit)
        except subprocess.TimeoutExpired:  # its output closed, the process did not end
            child.kill()
            status = child.wait()
            ended = ended or f"HUNG: no exit within {limit:g} s"
        reader.join(timeout=10)
        if ended is None and (status != 0 or begun is not None):
            err.seek(0)
            ended = f"ENDED {status}: {err.read()[-500:]}"
    os.remove(listing)
    if os.path.exists(scratch):
        os.remove(scratch)
    return outcomes, begun, ended


def run_jobs(jobs, tmp_path, workers=WORKERS, limit=LOAD_LIMIT, code=CHILD, cpus=CPUS):
    """Each job's Outcome, in order; the jobs split between `workers` children at a time, each on its
    share of `cpus`, each load stopped after `limit` s."""
    if workers > 1 and len(jobs) > 1:
        chunks = [list(range(k, len(jobs), workers)) for k in range(workers)]
        outcomes = [None] * len(jobs)
        per = max(1, len(cpus) // workers)

        def run(k):
            part = run_jobs([jobs[i] for i in chunks[k]], tmp_path / f"w{k}", 1, limit, code,
                            cpus[k * per:(k + 1) * per] or cpus)
            for i, outcome in zip(chunks[k], part):
                outcomes[i] = outcome

        threads = [threading.Thread(target=run, args=(k,)) for k in range(workers) if chunks[k]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert None not in outcomes, "a worker failed"
        return outcomes
    tmp_path.mkdir(exist_ok=True)
    outcomes = [None] * len(jobs)
    start = 0
    while start < len(jobs):
        done, begun, ended = run_child(jobs[start:], str(tmp_path / "variant.gguf"), str(tmp_path / "stderr"),
                                       limit, code, cpus)
        for k, outcome in done.items():
            outcomes[start + k] = outcome
        if ended is None:
            break
        # The child ended (or was stopped) in the job it had begun: that job is the fault, the rest go on.
        missing = [i for i in range(start, len(jobs)) if outcomes[i] is None]
        assert begun is not None or missing, f"a child ended badly after its last load: {ended}"
        crashed = start + begun if begun is not None else missing[0]
        outcomes[crashed] = Outcome(ended, None)
        start = crashed + 1
    return outcomes


INTEGER_KINDS = (0, 1, 2, 3, 4, 5, 10, 11)


def int_value(entry):
    kind, value = entry
    if kind in INTEGER_KINDS:
        return value
    if kind == gguf_file.ARRAY and value[0] in INTEGER_KINDS and value[1]:
        return value[1][0]
    return None


def with_value(entry, new, every=False):
    """The entry with its value (an array's first item, or every item) replaced by `new`."""
    kind, old = entry
    if kind == gguf_file.ARRAY:
        return [kind, [old[0], [new] * len(old[1]) if every else [new] + old[1][1:]]]
    return [kind, new]


# The names llama.cpp loads ("blk.%d.attn_q"), as patterns of a weight (with or without ".weight") and
# of its bias, with the operation the weight feeds.
USE_PATTERNS = [(re.compile(re.escape(fmt).replace("%d", r"\d+") + r"(\.weight)?"),
                 re.compile(re.escape(fmt).replace("%d", r"\d+") + r"\.bias"), op) for fmt, op in TENSOR_USES]

Variant = collections.namedtuple("Variant", "kind what named edits")


def edge_variants(path, common=True):
    """The variants of the file: (kind, what, the keys or tensor a refusal may name, the edits). A refusal
    names the key changed, or one that an assertion reads together with it."""
    g = gguf_file.Gguf(path)
    arch = g.arch()

    def own(keys):
        return [k.replace("%s.", arch + ".", 1) for k in keys]

    # What every architecture shares (the common loader's assertions, the embeddings, the output
    # layer) is varied on some files only: the same code meets it in each.
    files = ARCH_FILES.get(arch, set()) | ({"src/llama-model.cpp"} if common else set())
    asserted, together = [], {}
    for rel, line, site_keys in SITES:
        if rel in files:
            named = own(site_keys)
            asserted += named
            for k in named:
                together.setdefault(k, set()).update(named)
    divisors = own(DIVISORS.get(arch, []))
    # Every key the loaders read goes into the architecture's own graph: varied on every file.
    read = own(ARCH_READS.get(arch, []) + [k for k, _ in COMMON_READS])
    out = []
    for key in divisors:
        if key not in g.kv:  # a count the loader reads when present, added as 0
            out.append(Variant("divisor", f"{key} = 0, added", {key}, [["key", key, gguf_file.KIND["u32"], 0]]))
    values = {}
    for key in dict.fromkeys(asserted + divisors + read):
        if key not in g.kv or int_value(g.kv[key]) is None:
            continue
        value = int_value(g.kv[key])
        if key in together:
            kind, new = "asserted key", {0, 1, value + 1}
        elif key in divisors:
            kind, new = "divisor", {0, 1}
        else:
            kind, new = "key read", {0, 1}
        named = together.get(key, set()) | {key}
        for n in sorted(new - {value}):
            out.append(Variant(kind, f"{key} = {n}", named, [["key", key, *with_value(g.kv[key], n)]]))
        # A per-block array at 0 or 1 in every block too (no block of a kind, every block of it).
        if g.kv[key][0] == gguf_file.ARRAY and len(g.kv[key][1][1]) > 1:
            for n in (0, 1):
                if any(x != n for x in g.kv[key][1][1][1:]):
                    out.append(Variant(kind, f"{key} = {n} in every block", named,
                                       [["key", key, *with_value(g.kv[key], n, every=True)]]))
    # Every key the loaders read without requiring it, left out: the loader's unset value.
    for key in dict.fromkeys(own(OPTIONAL_READS.get(arch, []))):
        if key in g.kv:
            out.append(Variant("key left out", f"{key} left out", {key}, [["remove", key]]))
    # One weight of each operation in a type the CPU backend cannot compute for it, and (for the
    # matrix products) in one it can.
    uses = {}
    for name, dims, t, raw in g.tensors:
        for weight, bias, op in USE_PATTERNS:
            if weight.fullmatch(name):
                uses.setdefault(op, (name, dims))
            elif bias.fullmatch(name):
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
            out.append(Variant("weight type", f"{name} as {type_name}", {name},
                               [["retype", name, gguf_file.GGML_TYPES[type_name]]]))
    return out


# kind -> outcome -> count over the run, and each load's outcome and seconds; written to
# VORNEX_SWEEP_REPORT (JSON) when it is set.
COUNTS = collections.defaultdict(collections.Counter)
OUTCOMES = []


@pytest.fixture(scope="module", autouse=True)
def report():
    yield
    if os.environ.get("VORNEX_SWEEP_REPORT"):
        with open(os.environ["VORNEX_SWEEP_REPORT"], "w") as f:
            json.dump({"counts": {kind: dict(c) for kind, c in COUNTS.items()}, "outcomes": OUTCOMES}, f, indent=1,
                      sort_keys=True)


def outcome_kind(text, named=()):
    if text.startswith("ANSWERED"):
        return "answered"
    if text.startswith("REFUSED"):
        return "refused naming it" if any(n in text for n in named) or not named else "refused, another reason"
    return "hung" if text.startswith("HUNG") else "ended the process"


def counted(file, kind, what, outcome, named=()):
    """The outcome's kind, counted and kept for the report."""
    got = outcome_kind(outcome.text, named)
    COUNTS[kind][got] += 1
    OUTCOMES.append([file, what, outcome.text, outcome.took])
    return got


def check_base(path, tmp_path):
    short, long = run_jobs([dict(base=path, repeat=2), dict(base=path, repeat=1000, context_length=4096)], tmp_path)
    counted(os.path.basename(path), "short prompt", "short prompt", short)
    counted(os.path.basename(path), "long prompt", "long prompt", long)
    assert short.text.startswith("ANSWERED"), f"a short prompt: {short.text}"
    if not long.text.startswith("ANSWERED"):
        assert long.text.startswith("REFUSED") and "4096" in long.text and "256" in long.text, \
            f"a long prompt in a context of 4096: {long.text}"


@pytest.mark.parametrize("index,name", list(enumerate(GENERATED)), ids=GENERATED)
def test_every_generated_model_answers_and_its_edges_are_refused_or_answer(index, name, tmp_path):
    path = os.path.join(MODELS, "gen", name)
    check_base(path, tmp_path)
    variants = edge_variants(path, common=index % 8 == 0)
    # A different share of each file's variants, so that every kind is met across the files.
    variants = [x for j, x in enumerate(variants) if (index + j) % SHARE == 0]
    outcomes = run_jobs([dict(base=path, edits=x.edits, repeat=2) for x in variants], tmp_path)
    wrong = [f"{x.what}: {outcome.text}" for x, outcome in zip(variants, outcomes)
             if counted(name, x.kind, x.what, outcome, x.named) in ("hung", "ended the process")]
    assert not wrong, "\n".join(wrong)
    assert not list(tmp_path.rglob("*.gguf")), "variants left on disk"


@pytest.mark.parametrize("name", VOCABULARIES)
def test_real_vocabularies_on_generated_weights_answer(name, tmp_path):
    check_base(os.path.join(MODELS, "vocab", name), tmp_path)


def test_a_load_that_never_ends_is_stopped_and_named(tmp_path):
    """The limit per load: a child stuck in its second job is stopped, the job named, the rest go on."""
    stuck = CHILD.replace("async def one(job, scratch):\n",
                          "async def one(job, scratch):\n    if job.get('stuck'): import time; time.sleep(3600)\n")
    assert stuck != CHILD
    path = os.path.join(MODELS, "gen", GENERATED[0])
    outcomes = run_jobs([dict(base=path, repeat=1), dict(base=path, repeat=1, stuck=True), dict(base=path, repeat=1)],
                        tmp_path, workers=1, limit=20, code=stuck)
    assert [o.text.split(" ")[0] for o in outcomes] == ["ANSWERED", "HUNG:", "ANSWERED"]
    assert outcomes[1] == ("HUNG: no end within 20 s", None)
