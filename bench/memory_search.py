"""Long-term memory search on embeddings of real text, beside the exact answer of numpy.

The text: the lines of the copyright and licence files every Debian system carries. The vectors:
the module's own local embedding model (`EmbeddingModel.local`, the `AllMiniLML6V2` entry of the
catalogue, 384 wide), loaded offline from a model cache laid out here with the encoder of
tests/models/encoders.py: a WordPiece vocabulary trained on the same text, and random weights,
since the trained ones are not on this machine and are not fetched. The module's own tokenizer
and encoder make every vector; texts that share words share inputs, but nearness is not a trained
model's meaning, and the vectors of random weights may crowd together more than trained ones.
Entries are the lines; queries are other lines held out of the store.

Both sides get the same vectors: the memory through an embedder that hands back the prepared
vector of each text, so that the model's time counts on neither side. The memory answers every
query (all awaited together, as an application with many queries would), numpy answers all of
them in one product with a top-10 per query. Rounds alternate the sides; wall and process CPU are
medians. recall@10 is the share of numpy's exact top 10 that the memory's top 10 holds.
Also: add throughput, and the same search on the Valkey backend against a local redis-server.
"""
import asyncio
import glob
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import vornex

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "models"))
import encoders  # noqa: E402

N = int(os.environ.get("MEMORY_BENCH_N", "50000"))
QUERIES = 200
ROUNDS = int(os.environ.get("MEMORY_BENCH_ROUNDS", "5"))
BATCH = 1000


def corpus():
    """Distinct lines of text (at least three words), in a fixed order."""
    seen, lines = set(), []
    paths = sorted(glob.glob("/usr/share/common-licenses/*")) + sorted(glob.glob("/usr/share/doc/*/copyright"))
    for path in paths:
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = " ".join(line.split())
                if len(line.split()) >= 3 and line not in seen:
                    seen.add(line)
                    lines.append(line)
    return lines


def local_model(cache, lines):
    """The catalogue's AllMiniLML6V2 entry, from files put in a model cache at `cache`."""
    from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, processors, trainers

    tok = Tokenizer(models.WordPiece(unk_token="[UNK]"))
    tok.normalizer = normalizers.BertNormalizer(lowercase=True)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.train_from_iterator(lines, trainers.WordPieceTrainer(vocab_size=8000, special_tokens=encoders.SPECIALS))
    tok.post_processor = processors.BertProcessing(("[SEP]", 3), ("[CLS]", 2))
    import onnx

    repo = Path(cache) / "Qdrant" / "all-MiniLM-L6-v2-onnx"
    repo.mkdir(parents=True)
    tok.save(str(repo / "tokenizer.json"))
    cfg = dict(encoders.ONNX, vocab_size=tok.get_vocab_size())
    onnx.save(encoders.onnx_graph(encoders.make_weights(cfg, seed=11), cfg), str(repo / "model.onnx"))
    return vornex.EmbeddingModel.local(options=vornex.EmbedOptions(model_name="AllMiniLML6V2", cache_dir=str(cache)))


class Prepared(vornex.EmbeddingModel):
    """Hands back the prepared vector of each text ("d{i}" or "q{i}")."""

    def __init__(self, data, queries):
        super().__init__()
        self.data = data
        self.queries = queries

    async def embed(self, texts):
        out = []
        for t in texts:
            table = self.data if t[0] == "d" else self.queries
            out.append(table[int(t[1:])].tolist())
        return {"embeddings": out, "model": "prepared", "metadata": None}


def median(xs):
    return sorted(xs)[len(xs) // 2]


async def timed(body):
    wall, cpu = time.perf_counter(), time.process_time()
    out = await body()
    return time.perf_counter() - wall, time.process_time() - cpu, out


async def embed_all(model, texts):
    out, name = [], None
    for lo in range(0, len(texts), BATCH):
        response = await model.embed(texts[lo:lo + BATCH])
        out += response.embeddings
        name = response.model
    return np.array(out, dtype=np.float32), name


async def main():
    lines = corpus()
    queries_text = lines[::max(1, len(lines) // QUERIES)][:QUERIES]
    held = set(queries_text)
    data_text = [line for line in lines if line not in held][:N]
    with tempfile.TemporaryDirectory() as cache:
        model = local_model(cache, lines)
        start = time.perf_counter()
        data, model_name = await embed_all(model, data_text)
        queries, _ = await embed_all(model, queries_text)
    print(f"{len(data_text)} entries, {QUERIES} queries: lines of real text, {data.shape[1]}-wide vectors of "
          f"{model_name} (embedded in {time.perf_counter() - start:.1f} s); load {os.getloadavg()[0]:.1f}")

    mem = vornex.Memory(Prepared(data, queries), vornex.InMemoryBackend())
    start = time.perf_counter()
    for lo in range(0, len(data), BATCH):
        await mem.add_many([{"id": f"d{i}", "text": f"d{i}"} for i in range(lo, min(len(data), lo + BATCH))])
    add_s = time.perf_counter() - start
    print(f"add: {len(data)} entries in {add_s:.1f} s, {len(data) / add_s:,.0f} entries/s")

    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    qunit = queries / np.linalg.norm(queries, axis=1, keepdims=True)

    async def ours():
        hits = await asyncio.gather(*(mem.search(f"q{q}", 10) for q in range(QUERIES)))
        return [[int(h.id[1:]) for h in found] for found in hits]

    async def exact():
        scores = qunit @ unit.T  # every query in one product
        top = np.argpartition(-scores, 10, axis=1)[:, :10]
        return [row.tolist() for row in top]

    sides = {"vornex": ours, "numpy": exact}
    runs = {side: ([], []) for side in sides}
    answers = {}
    await ours()  # warm-up
    for _ in range(ROUNDS):
        for side, body in sides.items():
            wall, cpu, out = await timed(body)
            assert answers.setdefault(side, out) == out, f"{side} answered differently in another round"
            runs[side][0].append(wall)
            runs[side][1].append(cpu)
    # numpy's answer is the exact one: no score outside its ten beats the least inside.
    for q in (0, QUERIES // 2, QUERIES - 1):
        scores = unit @ qunit[q]
        assert scores[answers["numpy"][q]].min() >= np.sort(scores)[-10] - 1e-5, "numpy top-10 is not the exact one"
    found = [len(set(a) & set(b)) for a, b in zip(answers["vornex"], answers["numpy"])]
    recall = sum(found) / (10 * QUERIES)
    (our_wall, our_cpu), (np_wall, np_cpu) = ([median(x) for x in runs[s]] for s in ("vornex", "numpy"))

    start = time.perf_counter()
    for q in range(QUERIES):
        await mem.search(f"q{q}", 10)
    one_by_one = QUERIES / (time.perf_counter() - start)

    print(f"search, {ROUNDS} interleaved rounds, medians: vornex {QUERIES / our_wall:,.0f} q/s (wall {our_wall * 1e3:.1f} ms, "
          f"cpu {our_cpu * 1e3:.1f} ms; one query at a time {one_by_one:,.0f} q/s), numpy exact, all queries in one "
          f"product {QUERIES / np_wall:,.0f} q/s (wall {np_wall * 1e3:.1f} ms, cpu {np_cpu * 1e3:.1f} ms); "
          f"ratio {np_wall / our_wall:.2f}x, cpu ratio {np_cpu / our_cpu:.2f}x, recall@10 {recall:.3f}")
    await valkey(data, queries)


async def valkey(data, queries):
    """The same search against the Valkey backend on a local redis-server (the test harness's)."""
    if not shutil.which("redis-server"):
        print("valkey: redis-server not installed, skipped")
        return
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
    from servers.redis import RedisServer

    n = min(len(data), int(os.environ.get("MEMORY_BENCH_VALKEY_N", "20000")))
    with tempfile.TemporaryDirectory() as d, RedisServer(Path(d), tls=False) as server:
        mem = vornex.Memory(Prepared(data, queries), vornex.ValkeyBackend(server.url()))
        start = time.perf_counter()
        for lo in range(0, n, BATCH):
            await mem.add_many([{"id": f"d{i}", "text": f"d{i}"} for i in range(lo, min(n, lo + BATCH))])
        add_s = time.perf_counter() - start
        start = time.perf_counter()
        for q in range(QUERIES):
            await mem.search(f"q{q}", 10)
        search_s = time.perf_counter() - start
        print(f"valkey ({n} entries): add {n / add_s:,.0f} entries/s, search {QUERIES / search_s:,.0f} q/s")


asyncio.run(main())
