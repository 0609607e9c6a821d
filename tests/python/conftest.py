import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python():
    """Runs a Python snippet in a fresh interpreter that imports the module under test."""

    def run(code, env=None, check=True):
        full_env = dict(os.environ)
        full_env.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=60
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run


@pytest.fixture
def http_server():
    """A scripted HTTP server on 127.0.0.1 (tests/python/servers): add routes, read `requests`."""
    from servers import HttpServer

    with HttpServer() as server:
        yield server


@pytest.fixture(scope="session")
def tiny_models(tmp_path_factory):
    """The tiny GGUF models of scripts/make-tiny-gguf, written once per session: tiny-plain.gguf
    (no chat template), tiny-inst.gguf, tiny-chat.gguf and tiny-embed.gguf."""
    llama = os.environ.get("VORNEX_LLAMA_DIR") or os.path.expanduser("~/.cache/vornex-deps/llama.cpp-0.3.36")
    out = tmp_path_factory.mktemp("tiny-models")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, PYTHONPATH=os.path.join(llama, "src", "gguf-py"))
    subprocess.run([sys.executable, os.path.join(root, "scripts", "make-tiny-gguf"), str(out)], check=True, env=env)
    return out


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """One real redis-server for the session (plain and TLS ports; tests/python/servers/redis.py)."""
    from servers.redis import RedisServer

    with RedisServer(tmp_path_factory.mktemp("redis")) as server:
        yield server


@pytest.fixture
def redis_db(redis_server):
    """The session's server, emptied for this test."""
    redis_server.flush()
    return redis_server
