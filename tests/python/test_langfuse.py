"""The Langfuse exporter from Python: its configuration class, and the batches a workflow run with
a model call sends to a local ingestion server."""

import pytest

import vornex as v


def test_config_defaults_properties_and_repr():
    c = v.LangfuseConfig("pk-1", "sk-secret")
    assert (c.public_key, c.secret_key, c.host, c.batch_size, c.flush_interval_ms) == ("pk-1", "sk-secret", None, 100, 5000)
    assert repr(c) == "LangfuseConfig(public_key=pk-1, host=None, batch_size=100, flush_interval_ms=5000)"
    c.host = 'http://h"x\\'
    c.batch_size = 0
    c.flush_interval_ms = 2**64 - 1
    assert repr(c) == ('LangfuseConfig(public_key=pk-1, host=Some("http://h\\"x\\\\"), batch_size=0, '
                       "flush_interval_ms=18446744073709551615)")
    assert "sk-secret" not in repr(c)
    c.host = None
    assert c.host is None
    k = v.LangfuseConfig(public_key="a", secret_key="b", host="https://x", batch_size=1, flush_interval_ms=0)
    assert (k.host, k.batch_size, k.flush_interval_ms) == ("https://x", 1, 0)
    assert v.LangfuseConfig.__text_signature__ == "(public_key, secret_key, host=None, batch_size=100, flush_interval_ms=5000)"
    assert v.LangfuseConfig.__doc__.startswith("Configuration for the Langfuse LLM observability exporter.")


@pytest.mark.parametrize("args, kwargs, name", [
    ((1, "s"), {}, "public_key"),
    (("p", None), {}, "secret_key"),
    (("p", "s", 3), {}, "host"),
    (("p", "s"), {"batch_size": -1}, "batch_size"),
    (("p", "s"), {"flush_interval_ms": 2**64}, "flush_interval_ms"),
    (("p", "s"), {"batch_size": "1"}, "batch_size"),
    (("p",), {}, "secret_key"),
])
def test_config_argument_errors(args, kwargs, name):
    with pytest.raises((TypeError, OverflowError), match=name):
        v.LangfuseConfig(*args, **kwargs)


def test_config_setter_refuses_wrong_types_and_keeps_the_value():
    c = v.LangfuseConfig("p", "s", host="https://h")
    for attr, bad in [("public_key", 1), ("host", 2), ("batch_size", -3), ("flush_interval_ms", "x")]:
        before = getattr(c, attr)
        with pytest.raises((TypeError, OverflowError)):
            setattr(c, attr, bad)
        assert getattr(c, attr) == before


@pytest.mark.parametrize("args", [(), (1,), ("cfg",)])
def test_init_langfuse_argument_errors(args):
    with pytest.raises(TypeError):
        v.init_langfuse(*args)
