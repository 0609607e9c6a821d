"""The scripted HTTP/1.1 server: an asyncio loop on a thread of its own, so that it serves
synchronous and asynchronous tests alike."""

from __future__ import annotations

import asyncio
import dataclasses
import json as _json
import threading
from typing import Callable, Iterable, Optional, Union


@dataclasses.dataclass
class RecordedRequest:
    method: str
    target: str  # path and query as sent
    path: str
    query: str  # without the "?"
    headers: list  # (lower-case name, value) pairs in arrival order, every occurrence
    body: bytes

    def header(self, name: str) -> Optional[str]:
        """The first value of `name` (any case), or None."""
        name = name.lower()
        return next((v for n, v in self.headers if n == name), None)

    def header_values(self, name: str) -> list:
        name = name.lower()
        return [v for n, v in self.headers if n == name]

    def json(self):
        return _json.loads(self.body)


@dataclasses.dataclass
class Reply:
    status: int = 200
    headers: list = dataclasses.field(default_factory=list)
    body: bytes = b""
    delay: float = 0.0  # seconds before the head
    never_answer: bool = False  # read the request, then hold the connection silently
    chunks: Optional[list] = None  # the body in pieces, chunked transfer coding
    chunk_delay: float = 0.0  # seconds before each piece
    endless: bool = False  # send `chunks` round after round until the client leaves
    close: bool = False  # close the connection after the answer
    stall_after: Optional[int] = None  # send the head and this many bytes of `body`, then hold

    @staticmethod
    def text(body: str, status: int = 200, content_type: str = "text/plain") -> "Reply":
        return Reply(status=status, headers=[("Content-Type", content_type)], body=body.encode())

    @staticmethod
    def json(value, status: int = 200) -> "Reply":
        return Reply(status=status, headers=[("Content-Type", "application/json")], body=_json.dumps(value).encode())

    @staticmethod
    def sse(events: Iterable[str], chunk_delay: float = 0.0) -> "Reply":
        """Server-sent events, one `data:` line per event, each in its own piece."""
        return Reply(
            headers=[("Content-Type", "text/event-stream")],
            chunks=[f"data: {e}\n\n".encode() for e in events],
            chunk_delay=chunk_delay,
        )


Handler = Callable[[RecordedRequest], Reply]  # or a coroutine function giving a Reply
_REASONS = {200: "OK", 201: "Created", 204: "No Content", 302: "Found", 400: "Bad Request", 401: "Unauthorized",
            404: "Not Found", 429: "Too Many Requests", 500: "Internal Server Error", 503: "Service Unavailable"}


class HttpServer:
    """Listens on 127.0.0.1 on a free port once started; `stop` drops every open connection. With an
    `ssl.SSLContext` it speaks HTTPS."""

    def __init__(self, tls=None):
        self._tls = tls
        self.requests: list[RecordedRequest] = []
        self._routes: dict[tuple[str, str], Handler] = {}
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._loop = asyncio.new_event_loop()
        self._thread: Optional[threading.Thread] = None
        self._server = None
        self._writers: set = set()
        self.port = 0
        self.connections = 0

    # --- the route table ---------------------------------------------------------------

    def route(self, method: str, path: str, reply: Union[Reply, Handler]) -> None:
        """Answers `method` ("*" for any) on the exact `path` (query ignored); replaces an earlier route."""
        handler = reply if callable(reply) else (lambda _req, r=reply: r)
        with self._lock:
            self._routes[(method, path)] = handler

    def add_routes(self, table: dict) -> None:
        """Adds a table of {(method, path): Reply or handler}."""
        for (method, path), reply in table.items():
            self.route(method, path, reply)

    def url(self, path: str = "/") -> str:
        return f"{'https' if self._tls else 'http'}://127.0.0.1:{self.port}{path}"

    def wait_for_requests(self, n: int, timeout: float = 5.0) -> bool:
        with self._arrived:
            return self._arrived.wait_for(lambda: len(self.requests) >= n, timeout=timeout)

    # --- life cycle --------------------------------------------------------------------

    def start(self) -> "HttpServer":
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self._loop)
            self._server = self._loop.run_until_complete(
                asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=self._tls)
            )
            self.port = self._server.sockets[0].getsockname()[1]
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="test-http-server", daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("the test HTTP server did not start")
        return self

    def stop(self) -> None:
        async def shutdown():
            self._server.close()
            for w in list(self._writers):
                w.close()
            for task in [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]:
                task.cancel()

        if self._thread is None:
            return
        asyncio.run_coroutine_threadsafe(shutdown(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- serving -----------------------------------------------------------------------

    def _find(self, method: str, path: str) -> Optional[Handler]:
        with self._lock:
            return self._routes.get((method, path)) or self._routes.get(("*", path))

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._writers.add(writer)
        self.connections += 1
        try:
            while True:
                req = await _read_request(reader)
                if req is None:
                    return
                with self._arrived:
                    self.requests.append(req)
                    self._arrived.notify_all()
                handler = self._find(req.method, req.path)
                reply = handler(req) if handler else Reply.text("no route", status=404)
                if asyncio.iscoroutine(reply):  # an async handler
                    reply = await reply
                if reply.never_answer:
                    await reader.read()  # until the client leaves
                    return
                keep = not reply.close and (req.header("connection") or "").lower() != "close"
                if not await _answer(writer, reply, keep):
                    return
        except (ConnectionError, asyncio.IncompleteReadError):
            return
        finally:
            self._writers.discard(writer)
            writer.close()


async def _read_request(reader: asyncio.StreamReader) -> Optional[RecordedRequest]:
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError:
        return None
    lines = head.decode("latin-1").split("\r\n")
    method, target, _version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    fields = dict(headers)
    if fields.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    else:
        body = await reader.readexactly(int(fields.get("content-length", "0")))
    path, _, query = target.partition("?")
    return RecordedRequest(method, target, path, query, headers, body)


async def _answer(writer: asyncio.StreamWriter, reply: Reply, keep: bool) -> bool:
    if reply.delay:
        await asyncio.sleep(reply.delay)
    head = [f"HTTP/1.1 {reply.status} {_REASONS.get(reply.status, 'Status')}"]
    head += [f"{n}: {v}" for n, v in reply.headers]
    head.append("Connection: " + ("keep-alive" if keep else "close"))
    pieces = reply.chunks is not None or reply.endless
    head.append("Transfer-Encoding: chunked" if pieces else f"Content-Length: {len(reply.body)}")
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
    if reply.stall_after is not None:
        writer.write(reply.body[: reply.stall_after])
        await writer.drain()
        await asyncio.Event().wait()  # until the server stops
    if not pieces:
        writer.write(reply.body)
        await writer.drain()
        return keep
    while True:
        for chunk in reply.chunks or []:
            if reply.chunk_delay:
                await asyncio.sleep(reply.chunk_delay)
            writer.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            await writer.drain()
        if not reply.endless:
            break
        if not reply.chunks:
            await asyncio.sleep(reply.chunk_delay or 0.01)
    writer.write(b"0\r\n\r\n")
    await writer.drain()
    return keep
