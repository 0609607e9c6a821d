"""Files named by the caller that are not regular files: a FIFO nobody writes, a link to /dev/zero
and a directory. Every reader refuses them at once with an error that says what the path is,
instead of waiting for ever or reading without end. Each case runs in a child with a memory
limit and a time limit, so that a reader that hangs or eats memory fails the case and nothing
else."""

import os
import resource
import subprocess
import sys

import pytest

# What each reader does with the path P (and ROOT, a folder beside it); run in an asyncio task.
READERS = {
    "prompt file": "vornex.PromptRegistry.from_file(P)",
    "prompt directory entry": "vornex.PromptRegistry.from_dir(os.path.dirname(P))",
    "JSONL memory": "await vornex.JsonlBackend.create(P)",
    "checkpoint store": "vornex.RedbCheckpointStore(P)",
    "local-file content bytes": (
        "s = vornex.ContentStore.local_file(ROOT)\n"
        "h = await s.put(pathlib.Path(P))\n"
        "await s.fetch_bytes(h)"
    ),
    "local-file content stream": (
        "s = vornex.ContentStore.local_file(ROOT)\n"
        "h = await s.put(pathlib.Path(P))\n"
        "await s.fetch_stream(h)"
    ),
    # The file is read before anything is sent: no server is needed.
    "file-service upload": (
        "s = vornex.ContentStore.anthropic_files('ak', base_url='http://127.0.0.1:9/v1')\n"
        "await s.put(pathlib.Path(P))"
    ),
    "peer TLS files": "vornex.load_server_tls(P, P, P)",
    "llama.cpp model file": (
        "p = vornex.LlamaCppProvider(options=vornex.LlamaCppOptions(model_path=P))\n"
        "await p.complete([vornex.ChatMessage.user('hi')])"
    ),
}

# How each kind of special file is made, and what the error says of it.
KINDS = {
    "fifo": (lambda p: os.mkfifo(p), "a FIFO, not a regular file"),
    "link to /dev/zero": (lambda p: os.symlink("/dev/zero", p), "a character device, not a regular file"),
    "directory": (lambda p: os.mkdir(p), "Is a directory"),
}

CHILD = """
import asyncio, os, pathlib, sys
import vornex
P, ROOT = sys.argv[1], sys.argv[2]
async def main():
{body}
try:
    asyncio.run(main())
    print("NO ERROR")
except Exception as e:
    print("ERROR", type(e).__name__, e)
"""


def limit_memory():
    # Reading /dev/zero without end would otherwise take the machine's memory before failing.
    resource.setrlimit(resource.RLIMIT_DATA, (2 << 30, 2 << 30))


def child_limits():
    """The child's memory limit: a data-size limit, or under a sanitizer (whose shadow memory takes
    more address space than any such limit allows) the sanitizer's own resident-size limit."""
    if not os.environ.get("VORNEX_SANITIZER"):
        return {"preexec_fn": limit_memory}
    env = dict(os.environ)
    for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
        env[name] = ":".join(filter(None, [env.get(name), "hard_rss_limit_mb=2048"]))
    return {"env": env}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("reader", READERS)
def test_a_special_file_is_refused_at_once(tmp_path, reader, kind):
    make, says = KINDS[kind]
    folder = tmp_path / "files"
    folder.mkdir()
    path = folder / "special.yaml"  # an extension the prompt readers take
    make(str(path))
    body = "\n".join("    " + line for line in READERS[reader].splitlines())
    try:
        child = subprocess.run(
            [sys.executable, "-c", CHILD.format(body=body), str(path), str(tmp_path / "root")],
            capture_output=True, text=True, timeout=60, **child_limits(),
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{reader} waited on {kind} instead of refusing it")
    out = child.stdout.strip()
    assert child.returncode == 0, child.stderr
    assert out.startswith("ERROR "), out
    assert says in out
    if kind != "directory":
        assert str(path) in out  # the error names the file it refused
