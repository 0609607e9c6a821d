"""A real redis-server on 127.0.0.1 for the tests: one process with a plain port and a TLS port,
its certificates made here with the openssl command (a CA and a server certificate for 127.0.0.1
and localhost), and an ACL user with a password for the AUTH tests.

Used by the pytest fixtures (`RedisServer` as a context manager) and, from the command line, by the
C++ suites' ctest fixture:

    python3 redis.py start DIR    # starts a daemon, writes DIR/redis.json
    python3 redis.py stop DIR
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

USER = "vornex"
PASSWORD = "s3cret pass"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(directory: Path) -> dict:
    """A CA and a server certificate signed by it, for 127.0.0.1 and localhost."""
    d = directory
    ca_key, ca_crt = d / "ca.key", d / "ca.crt"
    key, csr, crt, ext = d / "server.key", d / "server.csr", d / "server.crt", d / "server.ext"
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt, "-days", "2",
        "-subj", "/CN=vornex test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt, "-days", "2",
        "-extfile", ext)
    return {"ca": str(ca_crt), "cert": str(crt), "key": str(key)}


def ping(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(b"PING\r\n")
            return s.recv(16).startswith(b"+PONG")
    except OSError:
        return False


def command(port: int, *args: str) -> bytes:
    """Sends one command and returns the raw reply (enough for the set-up commands here)."""
    out = f"*{len(args)}\r\n".encode()
    for a in args:
        b = a.encode()
        out += b"$%d\r\n%s\r\n" % (len(b), b)
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(out)
        return s.recv(65536)


def read_pid(pidfile: Path):
    try:
        return int(pidfile.read_text())
    except (OSError, ValueError):
        return None


def _die_with_parent():
    """In the child: SIGTERM when the test process dies, so a crashed run leaves no server behind."""
    import ctypes
    import signal

    ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGTERM))  # PR_SET_PDEATHSIG


class RedisError(Exception):
    pass


class Client:
    """A minimal blocking RESP client for the harness (the Upstash stand-in forwards through it)."""

    def __init__(self, port: int):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _line(self) -> bytes:
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n: int) -> bytes:
        while len(self.buf) < n + 2:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            return RedisError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self._exact(n).decode("utf-8", "replace")
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._reply() for _ in range(n)]
        raise ValueError(line)

    def call(self, *args):
        out = f"*{len(args)}\r\n".encode()
        for a in args:
            b = a.encode() if isinstance(a, str) else a
            out += b"$%d\r\n%s\r\n" % (len(b), b)
        self.sock.sendall(out)
        reply = self._reply()
        if isinstance(reply, RedisError):
            raise reply
        return reply


class RedisServer:
    """redis-server with a plain and a TLS port; `stop()` / `start()` again on the same ports."""

    def __init__(self, directory: Path, tls: bool = True):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.tls = tls
        self.certs = make_certificates(self.dir) if tls else None
        self.started = False
        self.proc = None
        self.pick_ports()

    def pick_ports(self):
        self.port = free_port()
        self.tls_port = free_port() if self.tls else None
        self.socket = self.dir / "redis.sock"
        if len(str(self.socket)) > 100:  # the system's limit on socket paths is 108 bytes
            self.socket = Path(tempfile.gettempdir()) / f"vornex-redis-{self.port}.sock"

    def args(self) -> list:
        a = [shutil.which("redis-server") or "redis-server", "--bind", "127.0.0.1", "--port", str(self.port),
             "--save", "", "--appendonly", "no", "--dir", str(self.dir), "--protected-mode", "no",
             "--unixsocket", str(self.socket), "--unixsocketperm", "700"]
        if self.tls_port:
            a += ["--tls-port", str(self.tls_port), "--tls-cert-file", self.certs["cert"], "--tls-key-file",
                  self.certs["key"], "--tls-ca-cert-file", self.certs["ca"], "--tls-auth-clients", "no"]
        return a

    def start(self, daemon: bool = False):
        # A port found free can be taken by another process (a test session beside this one) before
        # the server binds it: the server then exits, or another server answers there. The first start
        # tries fresh ports; later starts keep theirs, as the tests that restart a server expect.
        for attempt in range(5):
            if self.launch(daemon):
                break
            self.stop()
            if self.started or attempt == 4:
                raise RuntimeError("redis-server did not start")
            self.pick_ports()
        self.started = True
        reply = command(self.port, "ACL", "SETUSER", USER, "on", ">" + PASSWORD, "~*", "&*", "+@all")
        assert reply.startswith(b"+OK"), reply
        return self

    def launch(self, daemon: bool) -> bool:
        """Starts the server; true once this server, not another one, answers on the port."""
        args = self.args()
        pidfile = self.dir / "redis.pid"
        if daemon:
            pidfile.unlink(missing_ok=True)
            args += ["--daemonize", "yes", "--pidfile", str(pidfile), "--logfile", str(self.dir / "redis.log")]
            subprocess.run(args, check=True)
        else:
            self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         preexec_fn=_die_with_parent)
        for _ in range(200):
            if self.proc is not None and self.proc.poll() is not None:
                return False
            if ping(self.port):
                pid = self.proc.pid if self.proc is not None else read_pid(pidfile)
                try:
                    ours = pid is not None and f"process_id:{pid}\r\n".encode() in command(self.port, "INFO", "server")
                except OSError:
                    ours = False
                if ours:
                    return True
            time.sleep(0.025)
        return False

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None

    def flush(self):
        command(self.port, "FLUSHALL")

    def url(self, db: int = 0) -> str:
        return f"redis://127.0.0.1:{self.port}/{db}"

    def tls_url(self, host: str = "127.0.0.1") -> str:
        return f"rediss://{host}:{self.tls_port}"

    def info(self) -> dict:
        return {"port": self.port, "tls_port": self.tls_port, "socket": str(self.socket), "ca": self.certs["ca"] if self.certs else None,
                "user": USER, "password": PASSWORD}

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    action, directory = argv[1], Path(argv[2])
    if action == "start":
        if directory.exists():
            shutil.rmtree(directory)
        server = RedisServer(directory).start(daemon=True)
        (directory / "redis.json").write_text(json.dumps(server.info()))
    elif action == "stop":
        (directory / "redis.json").unlink(missing_ok=True)
        pidfile = directory / "redis.pid"
        if pidfile.exists():
            pid = int(pidfile.read_text())
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
            for _ in range(200):
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.025)
    else:
        raise SystemExit(f"unknown action {action}")


if __name__ == "__main__":
    main(sys.argv)
