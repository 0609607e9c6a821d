"""The value classes of the context and session references, used without a running workflow."""

import dataclasses
import pickle

import pytest

import vornex
from vornex import (
    BytesWrapper,
    CallbackFieldStore,
    RefLifetime,
    RegistryKey,
    RemoteRefDescriptor,
    SessionRefRegistry,
    StateValue,
    VornexState,
)

UUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"


@pytest.mark.parametrize(
    "text", [UUID.upper(), "{" + UUID + "}", "urn:uuid:" + UUID, UUID.replace("-", "")]
)
def test_registry_key_accepts_every_uuid_form(text):
    key = RegistryKey(text)
    assert key == RegistryKey(UUID) and hash(key) == hash(RegistryKey(UUID))
    assert str(key) == UUID and repr(key) == f"RegistryKey({UUID})"
    assert {RegistryKey(UUID): 1}[key] == 1


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "invalid UUID: invalid length: expected length 32 for simple format, found 0"),
        ("a" * 35, "invalid UUID: "),
        ("URN:UUID:" + UUID, "invalid UUID: "),
    ],
)
def test_registry_key_refuses_other_text(text, message):
    with pytest.raises(ValueError) as info:
        RegistryKey(text)
    assert str(info.value).startswith(message)


def test_registry_key_comparisons_and_random_keys():
    key = RegistryKey(UUID)
    assert key != UUID
    with pytest.raises(TypeError):
        key < key  # noqa: B015
    with pytest.raises(TypeError, match="argument 'uuid_str'"):
        RegistryKey(5)
    a, b = RegistryKey.new_random(), key.new_random()
    assert a != b and type(a) is RegistryKey
    assert str(a)[14] == "4" and str(a)[19] in "89ab"
    # The hash is fixed across processes: SipHash-1-3 with zero keys over the 16 bytes.
    assert hash(RegistryKey("00000000-0000-0000-0000-000000000000")) == hash(
        RegistryKey("00000000000000000000000000000000")
    )


def test_remote_descriptor():
    d = RemoteRefDescriptor("node-1", "doc", 0)
    assert (d.origin_node_id, d.type_tag, d.created_at_epoch_ms) == ("node-1", "doc", 0)
    assert repr(d) == 'RemoteRefDescriptor(origin_node_id="node-1", type_tag="doc", created_at_epoch_ms=0)'
    assert repr(RemoteRefDescriptor('a"\n', "t", 2**64 - 1)).startswith(
        'RemoteRefDescriptor(origin_node_id="a\\"\\n"'
    )
    assert d != RemoteRefDescriptor("node-1", "doc", 0)
    with pytest.raises(OverflowError):
        RemoteRefDescriptor("n", "t", -1)
    with pytest.raises(TypeError, match="argument 'type_tag'"):
        RemoteRefDescriptor("n", 1, 0)
    with pytest.raises(AttributeError):
        d.type_tag = "x"


def test_ref_lifetime_members():
    L = RefLifetime
    assert [int(m) for m in (L.UntilContextDrop, L.UntilExplicitDrop, L.UntilSnapshot, L.UntilParentFinish)] == [
        0, 1, 2, 3]
    assert L.UntilSnapshot == 2 and L.UntilSnapshot != L.UntilExplicitDrop
    assert L.UntilSnapshot != "UntilSnapshot" and L.UntilSnapshot is L.UntilSnapshot
    assert repr(L.UntilExplicitDrop) == "RefLifetime.UntilExplicitDrop" and bool(L.UntilContextDrop)
    for bad in (lambda: L.UntilSnapshot < L.UntilParentFinish, lambda: hash(L.UntilSnapshot), L):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError):
        type("Sub", (RefLifetime,), {})


def test_empty_registry():
    reg = SessionRefRegistry()
    key = RegistryKey.new_random()
    assert (reg.len(), reg.is_empty(), reg.keys(), reg.remote_entries()) == (0, True, [], [])
    assert reg.get_remote(key) is None and reg.is_remote(key) is False and reg.lifetime_of(key) is None
    assert reg.remove(key) is False and reg.drain() == 0 and reg.clear_on_context_drop(owns_registry=True) == 0
    assert repr(reg) == str(reg) == "SessionRefRegistry(len=0)"
    with pytest.raises(TypeError, match="argument 'key': 'str' object is not an instance of 'RegistryKey'"):
        reg.get_remote(UUID)
    with pytest.raises(TypeError, match="argument 'key': 'None' is not an instance of 'RegistryKey'"):
        reg.is_remote(None)
    with pytest.raises(TypeError, match="argument 'owns_registry'"):
        reg.clear_on_context_drop(1)
    with pytest.raises(TypeError):
        len(reg)
    with pytest.raises(TypeError):
        SessionRefRegistry(1)


def test_state_value_variants():
    j = StateValue.json({"a": [1, None]})
    assert (j.kind, j.is_json(), j.is_bytes(), j.is_native()) == ("json", True, False, False)
    assert j.as_json() == {"a": [1, None]} and j.to_dict() == {"Json": {"a": [1, None]}}
    assert repr(j) == "StateValue.Json(...)"
    b = StateValue.bytes(b"")
    assert (b.kind, b.as_bytes(), b.to_dict(), repr(b)) == ("bytes", b"", {"Bytes": []}, "StateValue.Bytes(len=0)")
    n = StateValue.native([1, 2, 3])
    assert repr(n) == "StateValue.Native(len=3)" and n.as_native() == b"\x01\x02\x03"
    for variant, reader in (("Bytes", n.as_bytes), ("Json", n.as_json), ("Native", b.as_native)):
        with pytest.raises(ValueError, match=f"StateValue is not a {variant} variant"):
            reader()
    for value in (j, b, n, StateValue.bytes(bytearray(b"xy"))):
        back = StateValue.from_dict(value.to_dict())
        assert (back.kind, back.to_dict()) == (value.kind, value.to_dict())
    assert StateValue.from_dict({"Bytes": "hi"}).as_bytes() == b"hi"
    assert StateValue.json(None) != StateValue.json(None)
    hash(j)


@pytest.mark.parametrize("bad", [{"Bytes": [1, 256]}, {}, {"Json": 1, "Bytes": [1]}, {"json": 1}, {"Native": 5}])
def test_state_value_from_dict_refuses(bad):
    with pytest.raises(ValueError, match="^invalid StateValue dict: "):
        StateValue.from_dict(bad)


def test_state_value_argument_errors():
    with pytest.raises(TypeError, match="argument 'value'"):
        StateValue.from_dict([("Json", 1)])
    with pytest.raises(TypeError, match="argument 'data'"):
        StateValue.bytes("ab")
    with pytest.raises(TypeError):
        StateValue()


def test_state_value_from_untrusted_data_keeps_pickle_markers_as_dicts():
    marker = {"__vornex_pickled__": "gASVBQAAAAAAAACMAXiULg=="}
    assert StateValue.json(marker).as_json() == marker
    assert StateValue.from_dict({"Json": marker}).to_dict() == {"Json": marker}


def test_bytes_wrapper():
    w = BytesWrapper(bytearray(b"abc"))
    assert (w.data, bytes(w), len(w), repr(w)) == (b"abc", b"abc", 3, "BytesWrapper(len=3)")
    assert repr(BytesWrapper(b"")) == "BytesWrapper(len=0)"
    with pytest.raises(TypeError, match="argument 'data'"):
        BytesWrapper("abc")
    with pytest.raises(OverflowError):
        BytesWrapper([256])


def test_callback_field_store():
    calls = []
    store = CallbackFieldStore(lambda *a: calls.append(a) or 42, lambda key: None)
    assert store.save("k", [1], object()) is None and calls == [("k", [1])]
    assert store.load(key="k", _ctx=None) is None
    sentinel = object()
    assert CallbackFieldStore(None, lambda key: sentinel).load("k", None) is sentinel
    assert repr(store) == "CallbackFieldStore(save_fn=..., load_fn=...)"
    with pytest.raises(TypeError):
        store.save("k", 1)
    with pytest.raises(TypeError, match="argument 'key'"):
        store.load(1, None)
    with pytest.raises(TypeError):
        CallbackFieldStore(1, 2).save("k", 1, None)
    with pytest.raises(TypeError):
        type("Sub", (CallbackFieldStore,), {})


@dataclasses.dataclass
class Plan(VornexState):
    path: str = ""
    count: int = 0


def test_vornex_state_base():
    assert Plan() == Plan(path="", count=0) and Plan(path="x").path == "x"
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        Plan("x")
    assert VornexState(unknown=1).__dict__ == {}
    assert isinstance(Plan(), VornexState) and VornexState.__module__ == "vornex"
    assert pickle.loads(pickle.dumps(Plan(path="p"))) == Plan(path="p")
    # the docstring's text signature, as for the module's other classes
    assert vornex.VornexState.__text_signature__ == "(**_kwargs)"
    assert vornex.VornexState.__doc__.startswith("Base class for typed workflow state objects.")
