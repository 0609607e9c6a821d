"""The module's surface: constants, the order of additions and the exception hierarchy."""

import pathlib
import sys
import threading

import pytest

import vornex

ORDER_FILE = pathlib.Path(__file__).resolve().parents[2] / "src" / "py" / "module_order.tsv"


def canonical_order():
    rows = []
    for line in ORDER_FILE.read_text().splitlines():
        if line and not line.startswith("#"):
            kind, name = line.split("\t")
            rows.append((kind, name))
    return rows


KIND_TEST = {
    "class": lambda obj: isinstance(obj, type) and not issubclass(obj, BaseException),
    "exception": lambda obj: isinstance(obj, type) and issubclass(obj, BaseException),
    "function": lambda obj: callable(obj) and not isinstance(obj, type),
    "constant": lambda obj: not callable(obj),
    "alias": lambda obj: obj is not None,
}


def test_canonical_order_is_complete():
    rows = canonical_order()
    names = [n for _, n in rows]
    assert len(names) == len(set(names))
    assert {k for k, _ in rows} <= set(KIND_TEST)
    assert rows[0] == ("constant", "__version__")
    assert rows[-1][0] == "exception"
    # Every listed name is built, as an object of its listed kind.
    for kind, name in rows:
        assert hasattr(vornex, name), name
        assert KIND_TEST[kind](getattr(vornex, name)), (kind, name)


def test_all_follows_the_order_of_additions():
    names = [n for _, n in canonical_order()]
    all_ = vornex.__all__
    assert isinstance(all_, list)
    assert all_ == names
    for name in all_:
        assert hasattr(vornex, name), name


def test_constants():
    assert vornex.__version__ == "0.5.1" and type(vornex.__version__) is str
    assert vornex.FINISH_WORKFLOW_TOOL_NAME == "finish_workflow"
    assert vornex.PEER_TOKEN_ENV == "VORNEX_PEER_TOKEN"
    assert vornex.ENVELOPE_VERSION == 1 and type(vornex.ENVELOPE_VERSION) is int
    pairs = vornex.PROVIDER_ENV_VARS
    assert type(pairs) is list and len(pairs) == 15
    assert all(type(p) is tuple and len(p) == 2 for p in pairs)
    assert pairs[0] == ("openai", "OPENAI_API_KEY")
    assert pairs[4] == ("rez", "REZ_KEY")
    assert pairs[-1] == ("bedrock", "AWS_ACCESS_KEY_ID")
    assert vornex.DEFAULT_PRICING_URL.startswith("https://")
    assert vornex.DEFAULT_PRICING_URL.endswith("/api/pricing.json")
    base = vornex.DEFAULT_MODEL_PRICING_URL_BASE
    assert base.startswith("https://") and base.endswith("/api/pricing/model/")
    assert vornex.__doc__ == "The top-level Python module for `Vornex`."


# (module attribute, class __name__, base's __name__)
EXCEPTIONS = [
    ("VornexError", "VornexException", "Exception"),
    ("AuthError", "AuthError", "VornexException"),
    ("RateLimitError", "RateLimitError", "VornexException"),
    ("TimeoutError", "VornexTimeoutError", "VornexException"),
    ("ValidationError", "ValidationError", "VornexException"),
    ("ContentPolicyError", "ContentPolicyError", "VornexException"),
    ("ProviderError", "ProviderError", "VornexException"),
    ("UnsupportedError", "UnsupportedError", "VornexException"),
    ("ComputeError", "ComputeError", "VornexException"),
    ("MediaError", "MediaError", "VornexException"),
    ("LlamaCppError", "LlamaCppError", "ProviderError"),
    ("CandleLlmError", "CandleLlmError", "ProviderError"),
    ("CandleEmbedError", "CandleEmbedError", "ProviderError"),
    ("MistralRsError", "MistralRsError", "ProviderError"),
    ("WhisperError", "WhisperError", "ProviderError"),
    ("PiperError", "PiperError", "ProviderError"),
    ("DiffusionError", "DiffusionError", "ProviderError"),
    ("TractError", "TractError", "ProviderError"),
    ("PipelineError", "PipelineException", "VornexException"),
    ("PersistError", "PersistException", "VornexException"),
    ("PeerError", "PeerException", "VornexException"),
    ("CacheError", "CacheException", "VornexException"),
    ("MemoryError", "MemoryException", "VornexException"),
    ("PromptError", "PromptException", "VornexException"),
]


@pytest.mark.parametrize("attr,name,base", EXCEPTIONS)
def test_exception_hierarchy(attr, name, base):
    cls = getattr(vornex, attr)
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__module__ == "vornex"
    assert cls.__doc__ is None
    assert len(cls.__bases__) == 1 and cls.__bases__[0].__name__ == base
    assert issubclass(cls, vornex.VornexError)
    assert repr(cls) == f"<class 'vornex.{name}'>"


def test_exception_classes_are_the_modules_own():
    assert vornex.__all__.count("TimeoutError") == 1
    assert vornex.TimeoutError is not TimeoutError
    assert not issubclass(vornex.TimeoutError, (TimeoutError, OSError))
    assert vornex.MemoryError is not MemoryError and not issubclass(vornex.MemoryError, MemoryError)
    assert vornex.VornexError.__mro__ == (vornex.VornexError, Exception, BaseException, object)
    assert issubclass(vornex.TractError, vornex.ProviderError)
    assert not issubclass(vornex.PipelineError, vornex.ProviderError)
    err = vornex.AuthError("bad key")
    assert str(err) == "bad key" and err.args == ("bad key",)


def test_reimport_gives_identical_classes(run_python):
    run_python(
        "import sys, vornex\n"
        "first = vornex\n"
        "del sys.modules['vornex']\n"
        "import vornex as second\n"
        "assert second is not first\n"
        "for name in first.__all__:\n"
        "    a, b = getattr(first, name), getattr(second, name)\n"
        "    if isinstance(a, type): assert a is b, name\n"
        "    else: assert a == b, name\n"
        "assert second.__all__ is not first.__all__ and second.__all__ == first.__all__\n"
    )


def test_import_starts_no_thread(run_python):
    proc = run_python(
        "import os, threading\n"
        # ThreadSanitizer's runtime starts a helper thread of its own at the first thread made.
        "t = threading.Thread(target=lambda: None); t.start(); t.join()\n"
        # A joined thread leaves /proc a moment after join returns: count once the number holds still.
        "import time\n"
        "before, settled = None, len(os.listdir('/proc/self/task'))\n"
        "while before != settled:\n"
        "    before = settled; time.sleep(0.05); settled = len(os.listdir('/proc/self/task'))\n"
        "import vornex\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "print(before, after)\n"
    )
    before, after = proc.stdout.split()
    assert before == after


def test_star_import_binds_the_modules_exceptions():
    namespace = {}
    exec("from vornex import *", namespace)
    assert namespace["TimeoutError"] is vornex.TimeoutError
    assert namespace["MemoryError"] is vornex.MemoryError
    assert namespace["__version__"] == "0.5.1"


def test_import_writes_nothing_to_stderr(run_python):
    proc = run_python("import vornex", env={"VORNEX_LOG": "trace"})
    assert proc.stderr == ""
