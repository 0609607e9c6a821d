"""HttpClientConfig, the HttpClient base and HttpClientHandle."""

import asyncio
import math

import pytest

import vornex as vx


def test_config_defaults_and_repr():
    c = vx.HttpClientConfig()
    assert (c.request_timeout, c.connect_timeout, c.user_agent) == (60.0, 10.0, None)
    assert repr(c) == "HttpClientConfig(request_timeout=Some(60.0), connect_timeout=Some(10.0), user_agent=None)"


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"request_timeout": None}, (None, 10.0, None)),
        ({"request_timeout": 0.25}, (0.25, 10.0, None)),
        ({"connect_timeout": 5}, (60.0, 5.0, None)),
        ({"request_timeout": 1.5, "connect_timeout": None, "user_agent": "vx/1"}, (1.5, None, "vx/1")),
        ({"request_timeout": 0}, (0.0, 10.0, None)),
    ],
)
def test_config_values_read_back(kwargs, expected):
    c = vx.HttpClientConfig(**kwargs)
    assert (c.request_timeout, c.connect_timeout, c.user_agent) == expected
    assert isinstance(c.connect_timeout or 0.0, float)


def test_config_repr_forms():
    c = vx.HttpClientConfig(request_timeout=0.5, connect_timeout=None, user_agent='a "b"\n')
    assert repr(c) == 'HttpClientConfig(request_timeout=Some(0.5), connect_timeout=None, user_agent=Some("a \\"b\\"\\n"))'


def test_unlimited():
    c = vx.HttpClientConfig.unlimited()
    assert (c.request_timeout, c.connect_timeout, c.user_agent) == (None, None, None)
    assert "indefinitely" in vx.HttpClientConfig.unlimited.__doc__


@pytest.mark.parametrize(
    "value, message",
    [
        (-1.0, "cannot convert float seconds to Duration: value is negative"),
        (math.nan, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (math.inf, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (1e30, "cannot convert float seconds to Duration: value is either too big or NaN"),
    ],
)
def test_config_refuses_bad_durations(value, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        vx.HttpClientConfig(request_timeout=value)


@pytest.mark.parametrize("name", ["request_timeout", "connect_timeout", "user_agent"])
def test_config_wrong_types_name_the_argument(name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        vx.HttpClientConfig(**{name: [1]})


def test_config_is_keyword_only_immutable_and_final():
    with pytest.raises(TypeError):
        vx.HttpClientConfig(30.0)
    c = vx.HttpClientConfig()
    with pytest.raises(AttributeError):
        c.request_timeout = 1.0
    with pytest.raises(TypeError):
        type("Sub", (vx.HttpClientConfig,), {})


def test_handle_cannot_be_built_or_subclassed():
    with pytest.raises(TypeError):
        vx.HttpClientHandle()
    with pytest.raises(TypeError):
        type("Sub", (vx.HttpClientHandle,), {})
    assert vx.HttpClientHandle.__doc__.endswith(
        "This class cannot be constructed directly from Python — instances are\n"
        "produced by the `http_client()` accessor on each provider class."
    )


async def test_base_client_methods_raise_not_implemented():
    client = vx.HttpClient()
    with pytest.raises(NotImplementedError, match=r"^subclass must override send\(\)$"):
        await client.send({})
    with pytest.raises(NotImplementedError, match=r"^subclass must override send_streaming\(\)$"):
        await client.send_streaming({"method": "GET", "url": "http://127.0.0.1/", "headers": []})


async def test_subclass_overrides_are_plain_methods():
    class Echo(vx.HttpClient):
        async def send(self, request):
            return {"status": 200, "headers": [], "body": request.get("body", b"")}

    client = Echo()
    assert isinstance(client, vx.HttpClient)
    assert await client.send({"method": "POST", "url": "u", "headers": [], "body": b"x"}) == {
        "status": 200,
        "headers": [],
        "body": b"x",
    }
    with pytest.raises(NotImplementedError):
        await client.send_streaming({})


def test_base_methods_need_a_running_loop_and_an_instance():
    with pytest.raises(RuntimeError):
        vx.HttpClient().send({})
    with pytest.raises(TypeError):
        vx.HttpClient.send(object(), {})


def test_docstrings():
    assert vx.HttpClient.__doc__.startswith("Abstract base class for an HTTP transport.")
    assert vx.HttpClientConfig.__doc__.startswith("Configuration knobs applied when constructing an HTTP client.")
    assert "the underlying client will wait\nindefinitely" in vx.HttpClientConfig.__doc__
    assert vx.HttpClient.send.__doc__.startswith("Send a request and return a fully-buffered response.")
    assert vx.HttpClient.send_streaming.__doc__.startswith("Send a request and return a streaming response.")
    assert vx.HttpClientConfig.__text_signature__ == "(*, request_timeout=..., connect_timeout=..., user_agent=None)"
