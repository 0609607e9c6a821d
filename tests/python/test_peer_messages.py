"""SubWorkflowRequest and PeerRemoteRefDescriptor as Python builds them (the response class,
which only peer clients create, is tested in the embedded-interpreter suite)."""

import pytest

from vornex import ENVELOPE_VERSION, PeerRemoteRefDescriptor, RemoteRefDescriptor, SubWorkflowRequest


def test_request_defaults_and_repr():
    r = SubWorkflowRequest("wf")
    assert (r.envelope_version, r.workflow_name, r.step_ids, r.timeout_secs) == (ENVELOPE_VERSION, "wf", [], None)
    assert r.input_value() == {}
    assert repr(r) == 'SubWorkflowRequest(workflow_name="wf", steps=0, timeout_secs=None)'
    full = SubWorkflowRequest("w\"x", step_ids=("a", "b"), input={"b": 1, "a": [None]}, timeout_secs=30)
    assert repr(full) == 'SubWorkflowRequest(workflow_name="w\\"x", steps=2, timeout_secs=Some(30))'
    value = full.input_value()
    assert value == {"a": [None], "b": 1} and list(value) == ["a", "b"]
    assert full.input_value() is not value and full.step_ids is not full.step_ids


@pytest.mark.parametrize("call,exc,message", [
    (lambda: SubWorkflowRequest(1), TypeError, "argument 'workflow_name': 'int' object is not an instance of 'str'"),
    (lambda: SubWorkflowRequest("w", step_ids="ab"), TypeError, "argument 'step_ids': "),
    (lambda: SubWorkflowRequest("w", input=[1]), TypeError, "argument 'input': 'list' object is not an instance of 'dict'"),
    (lambda: SubWorkflowRequest("w", timeout_secs=-1), OverflowError, ""),
    (lambda: PeerRemoteRefDescriptor("n", 1, 2), TypeError, "argument 'type_tag': "),
    (lambda: PeerRemoteRefDescriptor("n", "t", -1), OverflowError, ""),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(message), str(info.value)


def test_peer_descriptor():
    d = PeerRemoteRefDescriptor("a", "t", 5)
    assert repr(d) == 'PeerRemoteRefDescriptor(origin_node_id="a", type_tag="t", created_at_epoch_ms=5)'
    assert (d.origin_node_id, d.type_tag, d.created_at_epoch_ms) == ("a", "t", 5)
    assert not isinstance(d, RemoteRefDescriptor)
    assert PeerRemoteRefDescriptor.__text_signature__ == "(origin_node_id, type_tag, created_at_epoch_ms)"
    assert "Named `PeerRemoteRefDescriptor` to avoid colliding with the" in PeerRemoteRefDescriptor.__doc__
