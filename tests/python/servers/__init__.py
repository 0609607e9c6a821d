"""Local servers that the Python tests start on 127.0.0.1.

`HttpServer` is a scripted HTTP/1.1 server: it records every request it receives and answers from a
route table. A provider's tests add routes for their wire format instead of starting a server of
their own:

    def test_chat(http_server):
        http_server.route("POST", "/v1/chat/completions", Reply.json({"id": "x", ...}))
        http_server.add_routes(OPENAI_ROUTES)           # or a whole table at once
        ... point the client at http_server.url("/v1") ...
        assert http_server.requests[0].json()["model"] == "m"

`RezQueue` (servers/rez.py) scripts rez queue jobs on such a server.

The C++ suites have the same kind of server in tests/cpp/support/http_server.h.
"""

from .http import HttpServer, RecordedRequest, Reply
from .rez import RezQueue

__all__ = ["HttpServer", "RecordedRequest", "Reply", "RezQueue"]
