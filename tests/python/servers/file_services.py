"""Route tables for the file services the content stores talk to: OpenAI files, Anthropic files,
Gemini files and rez storage. Each keeps uploaded payloads in memory and serves them back."""

from __future__ import annotations

from .http import Reply


def multipart_file(req) -> bytes:
    """The payload of the last part of a multipart request body."""
    ctype = req.header("content-type") or ""
    boundary = ctype.split("boundary=", 1)[1].encode()
    parts = req.body.split(b"--" + boundary)
    last = parts[-2]  # the part before the closing "--boundary--"
    return last.split(b"\r\n\r\n", 1)[1][: -len(b"\r\n")]


def openai_files(server, prefix="/v1", file_id="file-1"):
    store = {}

    def upload(req):
        store[file_id] = multipart_file(req)
        return Reply.json({"id": file_id, "bytes": len(store[file_id]), "object": "file"})

    server.add_routes({
        ("POST", f"{prefix}/files"): upload,
        ("GET", f"{prefix}/files/{file_id}/content"): lambda req: Reply(body=store.get(file_id, b"")),
        ("DELETE", f"{prefix}/files/{file_id}"): Reply.json({"deleted": True}),
    })
    return store


def anthropic_files(server, prefix="/v1", file_id="file_011"):
    store = {}

    def upload(req):
        store[file_id] = multipart_file(req)
        return Reply.json({"id": file_id, "size_bytes": len(store[file_id]), "type": "file"})

    server.add_routes({
        ("POST", f"{prefix}/files"): upload,
        ("GET", f"{prefix}/files/{file_id}/content"): lambda req: Reply(body=store.get(file_id, b"")),
        ("DELETE", f"{prefix}/files/{file_id}"): Reply.json({"id": file_id, "type": "file_deleted"}),
    })
    return store


def gemini_files(server, name="files/abc123"):
    def upload(req):
        data = multipart_file(req)
        return Reply.json({"file": {"name": name, "uri": server.url(f"/v1beta/{name}"),
                                    "sizeBytes": str(len(data)), "mimeType": "application/octet-stream"}})

    server.add_routes({
        ("POST", "/upload/v1beta/files"): upload,
        ("DELETE", f"/v1beta/{name}"): Reply.json({}),
    })


def rez_storage(server):
    store = {}

    def initiate(req):
        name = req.json()["file_name"]
        return Reply.json({"upload_url": server.url(f"/signed/{name}"), "file_url": server.url(f"/public/{name}")})

    def put(req):
        name = req.path.rsplit("/", 1)[1]
        store[name] = req.body
        server.route("GET", f"/public/{name}", Reply(body=req.body))
        return Reply(status=201)

    server.route("POST", "/storage/upload/initiate", initiate)
    for name in ("upload.bin", "a.png", "clip.wav"):
        server.route("PUT", f"/signed/{name}", put)
    return store
