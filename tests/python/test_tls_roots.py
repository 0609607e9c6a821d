"""The system's CA roots where another distribution keeps them: HTTPS, rediss:// and OTLP over TLS
verify their peers against a bundle at Fedora's or Alpine's path, or named by SSL_CERT_FILE /
SSL_CERT_DIR, and fail with a certificate error when no root vouches for the peer.

Each case runs a fresh interpreter in a private mount namespace whose /etc and /usr/lib/ssl are
overlays: Debian's bundle reads as empty, OpenSSL's hashed folder is gone, and a bundle of the test
CAs is mounted where the case puts it."""

import os
import ssl
import subprocess
import sys
import textwrap

import pytest

from servers import HttpServer, Reply
from servers.otlp import OtlpCollector
from servers.peer import make_certs

CHILD = textwrap.dedent(
    """
    import asyncio, os
    import vornex as v

    v.init_otlp(v.OtlpConfig(endpoint=os.environ["COLLECTOR"], service_name="svc"))

    async def main():
        cfg = v.OpenAiCompatConfig(provider_name="gw", base_url=os.environ["LLM"], api_key="", default_model="m")
        model = v.OpenAiCompatProvider(config=cfg).with_retry_config(v.RetryConfig(max_retries=0))
        try:
            print("https", (await model.complete([v.ChatMessage.user("hi")])).content)
        except Exception as e:
            print("https", type(e).__name__, e)
        try:
            print("rediss", await v.Memory.local(v.ValkeyBackend(os.environ["VALKEY"])).count())
        except Exception as e:
            print("rediss", type(e).__name__, e)

    asyncio.run(main())
    """
)

# Debian's bundle empty (OpenSSL's default file links to it), OpenSSL's hashed folder gone, the
# test bundle ($F/bundle.pem) at $AT when set; mount points that do not exist are made inside the
# overlays, whose layers live in $W.
NAMESPACE = """set -e
overlay() {
  mkdir -p "$W/up$1" "$W/work$1"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$W/up$1,workdir=$W/work$1" "$1"
}
overlay /etc
overlay /usr/lib/ssl
mount --bind "$F/empty" /etc/ssl/certs/ca-certificates.crt
rm -rf /usr/lib/ssl/certs
if [ -n "$AT" ]; then
  mkdir -p "$(dirname "$AT")" && : > "$AT" && mount --bind "$F/bundle.pem" "$AT"
fi
exec "$0" -c "$1"
"""


def namespace_works(tmp):
    probe = "overlay /etc && overlay /usr/lib/ssl"
    script = NAMESPACE.split("overlay /etc")[0] + probe
    try:
        proc = subprocess.run(["unshare", "-m", "sh", "-c", script], env={"W": str(tmp), "PATH": "/usr/bin:/bin"},
                              capture_output=True, text=True)
    except FileNotFoundError:
        return "unshare is not installed"
    if proc.returncode != 0:
        return f"no private mount namespace with overlays here: {proc.stderr.strip()}"
    return None


@pytest.fixture(scope="module")
def peers(tmp_path_factory, redis_server):
    """An HTTPS server and an OTLP collector with certificates of a test CA, the session's redis TLS
    port, and the bundle, hashed folder and empty file the cases mount."""
    if not os.path.isfile("/etc/ssl/certs/ca-certificates.crt") or not os.path.isdir("/usr/lib/ssl"):
        pytest.skip("the Debian layout these cases reshape is not here")
    work = tmp_path_factory.mktemp("roots")
    why = namespace_works(tmp_path_factory.mktemp("probe"))
    if why:
        pytest.skip(why)
    certs = make_certs(work)
    (work / "empty").touch()
    cas = [certs["ca"].read_text(), open(redis_server.certs["ca"]).read()]
    (work / "bundle.pem").write_text("".join(cas))
    hashed = work / "hashed"
    hashed.mkdir()
    for i, pem in enumerate(cas):
        (hashed / f"ca{i}.pem").write_text(pem)
    subprocess.run(["openssl", "rehash", str(hashed)], check=True, capture_output=True)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certs["server"], certs["server_key"])
    tls = (certs["server_key"].read_bytes(), certs["server"].read_bytes())
    with HttpServer(tls=context) as http:
        http.route("POST", "/v1/chat/completions", Reply.json({
            "id": "c1", "object": "chat.completion", "model": "m",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": "pong"}, "finish_reason": "stop"}]}))
        yield {"work": work, "hashed": hashed, "http": http, "tls": tls, "valkey": redis_server.tls_url()}


CASES = [
    # where the bundle is mounted, environment, whether every peer is trusted
    pytest.param("/etc/pki/tls/certs/ca-bundle.crt", {}, True, id="fedora-bundle"),
    pytest.param("/etc/ssl/cert.pem", {}, True, id="alpine-bundle"),
    pytest.param(None, {"SSL_CERT_FILE": "{work}/bundle.pem"}, True, id="SSL_CERT_FILE"),
    pytest.param(None, {"SSL_CERT_DIR": "{hashed}"}, True, id="SSL_CERT_DIR"),
    pytest.param(None, {}, False, id="nowhere"),
]


@pytest.mark.parametrize("at, env, trusted", CASES)
def test_roots_at_other_distributions_paths(peers, tmp_path, at, env, trusted):
    with OtlpCollector(tls=peers["tls"]) as collector:
        child_env = {k: v for k, v in os.environ.items()
                     if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH")}
        child_env.update({k: v.format(**peers) for k, v in env.items()})
        child_env.update(W=str(tmp_path), F=str(peers["work"]), AT=at or "",
                         LLM=peers["http"].url("/v1"), VALKEY=peers["valkey"], COLLECTOR=collector.endpoint)
        proc = subprocess.run(["unshare", "-m", "sh", "-c", NAMESPACE, sys.executable, CHILD], env=child_env,
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
        if trusted:
            assert lines["https"] == "pong" and lines["rediss"].isdigit(), lines
            assert collector.wait_for_spans(1, timeout=10), "the span went over TLS to the collector"
        else:
            assert lines["https"].startswith("VornexException request failed: SSL certificate problem"), lines
            assert "certificate verify failed" in lines["rediss"], lines
            assert collector.spans() == [], "no span reaches a collector no root vouches for"
