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
