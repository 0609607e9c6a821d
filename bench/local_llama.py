"""llama.cpp generation from Python: prompt-processing and generation tokens per second of
`LlamaCppProvider` on a generated ~100M-parameter Q8_0 LLaMA model (scripts/make-tiny-gguf --bench),
beside llama.cpp's own `llama-bench` built from the same sources, on the same file, threads and
lengths, in one run.

Prompt processing is timed around a whole `complete` call that generates one token (so it also pays
for the context the provider makes per call); generation is the provider's own timing of 128 tokens
after the prompt, sampling included. Target: at least 0.97x llama-bench on both.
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
THREADS = 4  # llama.cpp's default context thread count, which the provider keeps
REPEATS = int(os.environ.get("LLAMA_BENCH_REPEATS", "3"))


def ensure_model():
    if os.path.exists(MODEL):
        return
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.path.join(LLAMA, "src", "gguf-py"))
    subprocess.run([sys.executable, os.path.join(root, "scripts", "make-tiny-gguf"), "--bench", MODEL],
                   check=True, env=env)


def llama_bench():
    out = subprocess.run([os.path.join(LLAMA, "bin", "llama-bench"), "-m", MODEL, "-p", str(N_PROMPT), "-n",
                          str(N_GEN), "-t", str(THREADS), "-r", str(REPEATS), "-o", "json"],
                         check=True, capture_output=True, text=True).stdout
    results = {}
    for row in json.loads(out):
        kind = "pp" if row["n_prompt"] else "tg"
        results[kind] = row["avg_ts"]
    return results


async def provider_figures():
    provider = vornex.LlamaCppProvider(options=vornex.LlamaCppOptions(
        model_path=MODEL, context_length=N_PROMPT + N_GEN + 8))
    await provider.load()
    # A user text that makes the prompt, template included, exactly N_PROMPT tokens (one byte each
    # in this vocabulary).
    probe = await provider.complete([vornex.ChatMessage.user("x")], vornex.CompletionOptions(max_tokens=1))
    text = "x" * (N_PROMPT - probe.usage.prompt_tokens + 1)
    messages = [vornex.ChatMessage.user(text)]
    one = vornex.CompletionOptions(max_tokens=1)
    gen = vornex.CompletionOptions(max_tokens=N_GEN)
    await provider.complete(messages, one)  # warm-up

    pp, tg = [], []
    for _ in range(REPEATS):
        start = time.perf_counter()
        r = await provider.complete(messages, one)
        wall = time.perf_counter() - start
        assert r.usage.prompt_tokens == N_PROMPT, r.usage.prompt_tokens
        pp.append(N_PROMPT / wall)
        r = await provider.complete(messages, gen)
        # The provider's own timing: from after the prompt decode to the last token.
        tg.append(r.usage.completion_tokens / (r.timing.execution_ms / 1000.0))
    await provider.unload()
    return {"pp": statistics.median(pp), "tg": statistics.median(tg)}


def main():
    ensure_model()
    ours = asyncio.run(provider_figures())
    print(f"LlamaCppProvider: pp {ours['pp']:,.1f} tok/s, tg {ours['tg']:,.1f} tok/s", flush=True)
    theirs = llama_bench()
    print(f"model: {os.path.basename(MODEL)} ({os.path.getsize(MODEL) / 1e6:.0f} MB), threads {THREADS}, "
          f"prompt {N_PROMPT}, generation {N_GEN}")
    for kind, label in (("pp", f"prompt processing (pp{N_PROMPT})"), ("tg", f"generation (tg{N_GEN})")):
        ratio = ours[kind] / theirs[kind]
        verdict = "ok" if ratio >= 0.97 else "BELOW TARGET"
        print(f"{label}: LlamaCppProvider {ours[kind]:,.1f} tok/s, llama-bench {theirs[kind]:,.1f} tok/s, "
              f"ratio {ratio:.3f} (target >= 0.97: {verdict})")


if __name__ == "__main__":
    main()
