"""llama.cpp generation from Python: prompt-processing and generation tokens per second of
`LlamaCppProvider` on a generated ~100M-parameter Q8_0 LLaMA model (scripts/make-tiny-gguf --bench),
beside llama.cpp's own `llama-bench` built from the same sources, on the same file, threads and
lengths, in one run.

The machine may be shared, so the two sides take turns: each round runs llama-bench (REPEATS
repetitions, its mean) and then the provider (the median of REPEATS calls), and the figures reported
are the medians over the rounds, with the load average before and after.

- Prompt processing: ours is timed around a whole `complete` call that generates one token (so it
  also pays for the context the provider makes per call, tokenizing and the Python round trip);
  llama-bench's is pp{N_PROMPT}.
- Generation: ours is the provider's own timing of N_GEN tokens after the N_PROMPT-token prompt,
  sampling included (the provider's fixed sampler chain over the whole vocabulary); llama-bench's
  is tg{N_GEN} at depth N_PROMPT (the same positions), which decodes without sampling.

Target: at least 0.97x llama-bench on both.

Environment: LLAMA_BENCH_PROMPT (256), LLAMA_BENCH_GEN (128), LLAMA_BENCH_ROUNDS (5),
LLAMA_BENCH_REPEATS (3),
VORNEX_LLAMA_DIR (the llama.cpp build that scripts/build-llama made).
"""
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

import vornex

LLAMA = os.environ.get("VORNEX_LLAMA_DIR") or os.path.expanduser("~/.cache/vornex-deps/llama.cpp-0.3.36")
MODEL = os.path.expanduser("~/.cache/vornex-deps/bench-models/bench-100m-q8_0-v1.gguf")
N_PROMPT = int(os.environ.get("LLAMA_BENCH_PROMPT", "256"))
N_GEN = int(os.environ.get("LLAMA_BENCH_GEN", "128"))
ROUNDS = int(os.environ.get("LLAMA_BENCH_ROUNDS", "5"))
REPEATS = int(os.environ.get("LLAMA_BENCH_REPEATS", "3"))
# llama.cpp's default context thread count, cut to the CPUs this process may run on, as the provider does.
THREADS = min(4, len(os.sched_getaffinity(0)))


def ensure_model():
    if os.path.exists(MODEL):
        return
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.path.join(LLAMA, "src", "gguf-py"))
    subprocess.run([sys.executable, os.path.join(root, "scripts", "make-tiny-gguf"), "--bench", MODEL],
                   check=True, env=env)


def llama_bench(*args):
    """The tokens per second of the one test that `args` select, as llama-bench reports it."""
    out = subprocess.run([os.path.join(LLAMA, "bin", "llama-bench"), "-m", MODEL, "-t", str(THREADS), "-r", str(REPEATS),
                          "-o", "json", *args], check=True, capture_output=True, text=True).stdout
    (row,) = json.loads(out)
    return row["avg_ts"]


class Provider:
    """One loaded provider and the prompt that makes exactly N_PROMPT tokens, template included."""

    async def start(self):
        self.provider = vornex.LlamaCppProvider(options=vornex.LlamaCppOptions(
            model_path=MODEL, context_length=N_PROMPT + N_GEN + 8))
        await self.provider.load()
        one = vornex.CompletionOptions(max_tokens=1)
        probe = await self.provider.complete([vornex.ChatMessage.user("x")], one)
        # One byte is one token in this vocabulary.
        self.messages = [vornex.ChatMessage.user("x" * (N_PROMPT - probe.usage.prompt_tokens + 1))]
        await self.provider.complete(self.messages, one)  # warm-up

    async def pp(self):
        start = time.perf_counter()
        r = await self.provider.complete(self.messages, vornex.CompletionOptions(max_tokens=1))
        wall = time.perf_counter() - start
        assert r.usage.prompt_tokens == N_PROMPT, r.usage.prompt_tokens
        return N_PROMPT / wall

    async def tg(self):
        r = await self.provider.complete(self.messages, vornex.CompletionOptions(max_tokens=N_GEN))
        assert r.usage.completion_tokens == N_GEN, r.usage.completion_tokens
        # The provider's own timing: from after the prompt decode to the last token.
        return r.usage.completion_tokens / (r.timing.execution_ms / 1000.0)


async def rounds():
    ours = Provider()
    await ours.start()
    figures = {key: [] for key in ("pp_ours", "pp_theirs", "tg_ours", "tg_theirs")}
    for i in range(ROUNDS):
        figures["pp_theirs"].append(llama_bench("-p", str(N_PROMPT), "-n", "0"))
        figures["tg_theirs"].append(llama_bench("-p", "0", "-n", str(N_GEN), "-d", str(N_PROMPT)))
        figures["pp_ours"].append(statistics.median([await ours.pp() for _ in range(REPEATS)]))
        figures["tg_ours"].append(statistics.median([await ours.tg() for _ in range(REPEATS)]))
        print(f"round {i + 1}/{ROUNDS}: " + ", ".join(f"{k} {v[-1]:,.1f}" for k, v in figures.items()), flush=True)
    await ours.provider.unload()
    return {key: statistics.median(values) for key, values in figures.items()}


def main():
    ensure_model()
    load_before = os.getloadavg()
    medians = asyncio.run(rounds())
    load_after = os.getloadavg()
    print(f"model: {os.path.basename(MODEL)} ({os.path.getsize(MODEL) / 1e6:.0f} MB), threads {THREADS}, "
          f"prompt {N_PROMPT}, generation {N_GEN}, {ROUNDS} interleaved rounds, medians; {os.cpu_count()} CPUs, "
          f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after")
    for kind, label in (("pp", f"prompt processing (pp{N_PROMPT})"),
                        ("tg", f"generation (tg{N_GEN} after {N_PROMPT} prompt tokens)")):
        ours, theirs = medians[f"{kind}_ours"], medians[f"{kind}_theirs"]
        ratio = ours / theirs
        verdict = "ok" if ratio >= 0.97 else "BELOW TARGET"
        print(f"{label}: LlamaCppProvider {ours:,.1f} tok/s, llama-bench {theirs:,.1f} tok/s, "
              f"ratio {ratio:.3f} (target >= 0.97: {verdict})")


if __name__ == "__main__":
    main()
