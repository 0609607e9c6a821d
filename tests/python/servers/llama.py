"""llama.cpp's own llama-server as a real OpenAI-compatible peer for the Python tests: started on a
free 127.0.0.1 port with a model file (the tiny models of scripts/make-tiny-gguf), stopped when the
context ends.

    with LlamaServer(models / "tiny-chat.gguf", "--jinja", alias="tiny-chat") as server:
        ... point a client at server.base_url ("http://127.0.0.1:PORT/v1") ...

The binary is the one scripts/build-llama builds (VORNEX_LLAMA_DIR, else its default directory).
"""

from __future__ import annotations

import os
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

from .redis import free_port


def llama_dir() -> Path:
    return Path(os.environ.get("VORNEX_LLAMA_DIR") or os.path.expanduser("~/.cache/vornex-deps/llama.cpp-0.3.36"))


class LlamaServer:
    def __init__(self, model, *args, alias=None, start_timeout=60.0):
        binary = llama_dir() / "bin" / "llama-server"
        if not binary.exists():
            raise RuntimeError(f"no llama-server at {binary} (run scripts/build-llama)")
        self.port = free_port()
        self.base_url = f"http://127.0.0.1:{self.port}/v1"
        command = [str(binary), "-m", str(model), "--host", "127.0.0.1", "--port", str(self.port), "-t", "2",
                   "--log-disable", *args]
        if alias:
            command += ["--alias", alias]
        # Its log goes to a file: a pipe nobody reads could fill up and stop the server.
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + start_timeout
        while not self._healthy():
            if self.proc.poll() is not None:
                self.log.seek(0)
                err = self.log.read().decode(errors="replace")[-2000:]
                self.log.close()
                raise RuntimeError(f"llama-server exited at start ({self.proc.returncode}): {err}")
            if time.monotonic() > deadline:
                self.close()
                raise RuntimeError(f"llama-server did not become healthy within {start_timeout} s")
            time.sleep(0.1)

    def _healthy(self) -> bool:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
