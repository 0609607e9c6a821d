"""Pricing functions: media costs from the registry and catalogue refreshes from a local server."""
import asyncio
import http.server
import threading

import pytest

import vornex


@pytest.fixture
def catalogue_server():
    """A local HTTP server on 127.0.0.1 answering scripted (status, body) replies by path."""
    routes = {}
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.path)
            status, body = routes.get(self.path, (404, b"not found"))
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    yield base, routes, seen
    server.shutdown()
    server.server_close()


def run(coro_factory):
    async def main():
        return await asyncio.wait_for(coro_factory(), 20)

    return asyncio.run(main())


def test_default_urls():
    assert vornex.DEFAULT_PRICING_URL.startswith("https://")
    assert vornex.DEFAULT_PRICING_URL.endswith("/api/pricing.json")
    assert vornex.DEFAULT_MODEL_PRICING_URL_BASE.endswith("/api/pricing/model/")


def test_refresh_and_media_costs(catalogue_server):
    base, routes, seen = catalogue_server
    routes["/api/pricing.json"] = (200, b'{"models": {"Acme/Img-1": {"input_per_million": 0, "output_per_million": 0,'
                                        b' "per_image": 0.04}, "acme-video-20250101": [1, 2, null, 0.5]}}')
    assert run(lambda: vornex.refresh_pricing(f"{base}/api/pricing.json")) == 2
    assert run(lambda: vornex.refresh_default_with_url(url=f"{base}/api/pricing.json")) == 2
    assert seen == ["/api/pricing.json", "/api/pricing.json"]
    assert vornex.compute_image_cost("img-1", 3) == 0.04 * 3.0
    assert vornex.compute_image_cost("IMG-1", 0) == 0.0
    assert vornex.compute_image_cost("acme-video", 3) is None
    assert vornex.compute_video_cost("acme-video", 10) == 5.0
    assert vornex.compute_audio_cost("acme-video", 2.5) == 1.25
    assert vornex.compute_video_cost("img-1", 10) is None
    assert vornex.compute_video_cost("no-such-model", 10) is None
    assert vornex.compute_video_cost("acme-video", -2) == -1.0
    with pytest.raises(OverflowError):
        vornex.compute_image_cost("img-1", -1)
    with pytest.raises(OverflowError):
        vornex.compute_image_cost("img-1", 2**32)
    with pytest.raises(TypeError, match="argument 'seconds'"):
        vornex.compute_audio_cost("img-1", "ten")


@pytest.mark.parametrize(
    "status, body, message",
    [
        (500, b'{"models": {}}', "completion error: invalid response: pricing fetch from {url} returned HTTP 500"),
        (404, b"", "completion error: invalid response: pricing fetch from {url} returned HTTP 404"),
        (200, b'{"prices": {}}', "serialization error: missing field `models` at line 1 column 14"),
        (200, b'{"models": {"m": {"input_per_million": 1}}}',
         "serialization error: missing field `output_per_million` at line 1 column 41"),
        (200, b'{"models": {}} trailing', "serialization error: trailing characters at line 1 column 16"),
    ],
)
def test_refresh_failures(catalogue_server, status, body, message):
    base, routes, _ = catalogue_server
    url = f"{base}/bad"
    routes["/bad"] = (status, body)
    before = vornex.compute_image_cost("img-keep", 1)
    with pytest.raises(RuntimeError) as info:
        run(lambda: vornex.refresh_pricing(url))
    assert str(info.value) == message.format(url=url)
    assert vornex.compute_image_cost("img-keep", 1) == before


def test_refresh_empty_catalogue_and_transport_failure(catalogue_server):
    base, routes, _ = catalogue_server
    routes["/empty"] = (200, b'{"models": {}}')
    assert run(lambda: vornex.refresh_default_with_url(f"{base}/empty")) == 0
    with pytest.raises(RuntimeError, match="^request failed: "):
        run(lambda: vornex.refresh_default_with_url("http://127.0.0.1:1/api/pricing.json"))


def test_awaitables_need_a_running_loop():
    with pytest.raises(RuntimeError):
        vornex.refresh_default()
    with pytest.raises(TypeError, match="argument 'url'"):
        vornex.refresh_pricing(5)


def test_register_and_lookup():
    vornex.register_pricing("my-model", vornex.ModelPricing(input_per_million=1.0, output_per_million=2.0))
    for model_id in ("MY-MODEL", "acme/my-model", "my-model-20250101"):
        found = vornex.lookup_pricing(model_id)
        assert (found.input_per_million, found.output_per_million, found.per_image, found.per_second) == (
            1.0, 2.0, None, None)
    assert vornex.lookup_pricing("no-such-model-at-all") is None
    gpt = vornex.lookup_pricing(model_id="openai/gpt-4o-2024-08-06")
    assert (gpt.input_per_million, gpt.output_per_million) == (2.5, 10.0)
    with pytest.raises(ValueError, match="output_per_million"):
        vornex.register_pricing("half-priced", vornex.ModelPricing(input_per_million=1.0))
    assert vornex.lookup_pricing("half-priced") is None
    with pytest.raises(TypeError, match="argument 'pricing'"):
        vornex.register_pricing("x", vornex.PricingEntry(input_per_million=1, output_per_million=2))


def test_register_from_model_info():
    info = vornex.ModelInfo(id="vendor/image-only", provider="p", pricing=vornex.ModelPricing(per_image=0.04))
    vornex.register_from_model_info(info)
    found = vornex.lookup_pricing("image-only")
    assert (found.input_per_million, found.output_per_million, found.per_image) == (0.0, 0.0, 0.04)
    assert vornex.compute_image_cost("image-only", 3) == 0.04 * 3.0
    vornex.register_from_model_info(vornex.ModelInfo(id="no-prices", provider="p"))
    vornex.register_from_model_info(vornex.ModelInfo(id="no-prices", provider="p", pricing=vornex.ModelPricing()))
    assert vornex.lookup_pricing("no-prices") is None
    with pytest.raises(TypeError, match="argument 'info'"):
        vornex.register_from_model_info({"id": "x"})


def test_fetch_one(catalogue_server):
    base, routes, seen = catalogue_server
    routes["/p/acme/one"] = (200, b'{"input_per_million": 0.5, "output_per_million": 1.5, "per_second": 0.01}')
    routes["/p/acme/one%3Fx%3D1"] = (200, b'{"input_per_million": 1, "output_per_million": 2}')
    routes["/p/broken"] = (500, b"oops")
    got = run(lambda: vornex.fetch_one_default_with_url_base(f"{base}/p/", "acme/one"))
    assert (got.input_per_million, got.output_per_million, got.per_image, got.per_second) == (0.5, 1.5, None, 0.01)
    assert vornex.lookup_pricing("one").per_second == 0.01
    # The slash separates; "?" and the other reserved characters stay escaped.
    assert run(lambda: vornex.fetch_one_default_with_url_base(f"{base}/p/", "acme/one?x=1")) is not None
    assert seen == ["/p/acme/one", "/p/acme/one%3Fx%3D1"]
    assert run(lambda: vornex.fetch_one_default_with_url_base(f"{base}/p/", "missing")) is None
    assert vornex.lookup_pricing("missing") is None
    with pytest.raises(RuntimeError) as info:
        run(lambda: vornex.fetch_one_default_with_url_base(f"{base}/p/", "broken"))
    assert str(info.value) == f"completion error: invalid response: pricing fetch from {base}/p/broken returned HTTP 500"
    for bad in ("..", "a/../b", "a//b", ""):
        with pytest.raises(RuntimeError, match="^invalid input: "):
            run(lambda: vornex.fetch_one_default_with_url_base(f"{base}/p/", bad))
    assert len(seen) == 4  # nothing was requested for them
    with pytest.raises(RuntimeError):
        vornex.fetch_one_default("gpt-4o")  # no running loop
