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


# --- the messages a PeerClient and the HTTP client take and give ----------------------------------


def test_remote_workflow_request():
    from vornex import RemoteWorkflowRequest

    r = RemoteWorkflowRequest("wf")
    assert (r.workflow_name, r.step_ids, r.timeout_secs, r.input_value()) == ("wf", [], None, {})
    assert repr(r) == 'RemoteWorkflowRequest(workflow_name="wf", steps=0, timeout_secs=None)'
    r = RemoteWorkflowRequest(workflow_name='a"b', step_ids=["x", "y"], input={"b": 1, "a": 2}, timeout_secs=30)
    assert repr(r) == 'RemoteWorkflowRequest(workflow_name="a\\"b", steps=2, timeout_secs=Some(30))'
    assert list(r.input_value()) == ["a", "b"]
    for call, exc in [(lambda: RemoteWorkflowRequest("w", "ab"), TypeError),
                      (lambda: RemoteWorkflowRequest("w", input=[1]), TypeError),
                      (lambda: RemoteWorkflowRequest("w", timeout_secs=-1), OverflowError)]:
        with pytest.raises(exc):
            call()


def test_remote_workflow_response():
    from vornex import RemoteWorkflowResponse

    empty = RemoteWorkflowResponse()
    assert (empty.result_value(), empty.remote_refs(), empty.error) == (None, {}, None)
    assert repr(empty) == "RemoteWorkflowResponse(refs=0, error=None)"
    assert repr(RemoteWorkflowResponse(error="failed")) == 'RemoteWorkflowResponse(refs=0, error=Some("failed"))'
    assert RemoteWorkflowResponse(result={"k": None}).result_value() == {"k": None}
    # The answer is plain JSON both ways: nothing is pickled or kept alive to come back as a marker dict.
    assert RemoteWorkflowResponse(result=(1, "a")).result_value() == [1, "a"]
    for bad, exc in [(object(), TypeError), ({"__vornex_pickled__": "gAJ9cQAu"}, ValueError)]:
        with pytest.raises(exc):
            RemoteWorkflowResponse(result=bad)
    key = "{0B7D7A8E-3C1F-4E2A-9D5B-6F7E8A9B0C1D}"
    r = RemoteWorkflowResponse(remote_refs={key: RemoteRefDescriptor("n", "t", 5),
                                            "0b7d7a8e3c1f4e2a9d5b6f7e8a9b0c1d": RemoteRefDescriptor("m", "u", 6)})
    [(k, d)] = r.remote_refs().items()
    assert k == "0b7d7a8e-3c1f-4e2a-9d5b-6f7e8a9b0c1d" and isinstance(d, RemoteRefDescriptor)
    assert (d.origin_node_id, d.type_tag, d.created_at_epoch_ms) == ("m", "u", 6)
    with pytest.raises(ValueError, match="^invalid remote_refs key \\(not a UUID\\): "):
        RemoteWorkflowResponse(remote_refs={"abc": RemoteRefDescriptor("n", "t", 5)})
    with pytest.raises(TypeError):
        RemoteWorkflowResponse(remote_refs={key: PeerRemoteRefDescriptor("n", "t", 5)})
    with pytest.raises(TypeError):
        RemoteWorkflowResponse(remote_refs=[])


def test_session_ref_messages():
    from vornex import DerefRequest, DerefResponse, PeerError, ReleaseRequest, ReleaseResponse

    upper = "0B7D7A8E-3C1F-4E2A-9D5B-6F7E8A9B0C1D"
    for cls in (DerefRequest, ReleaseRequest):
        r = cls(upper)
        assert (r.envelope_version, r.ref_uuid) == (1, upper.lower())
        assert repr(r) == f"{cls.__name__}(ref_uuid={upper.lower()})"
        with pytest.raises(PeerError, match="^invalid UUID: "):
            cls("not-a-uuid")
    assert PeerError.__name__ == "PeerException"
    assert repr(DerefResponse(b"abc")) == "DerefResponse(payload_len=3)"
    assert DerefResponse([1, 2, 3]).payload == b"\x01\x02\x03" == DerefResponse(bytearray(b"\x01\x02\x03")).payload
    with pytest.raises(TypeError):
        DerefResponse("abc")
    with pytest.raises(OverflowError):
        DerefResponse([300])
    assert repr(ReleaseResponse(True)) == "ReleaseResponse(released=true)"
    assert (ReleaseResponse(released=False).released, ReleaseResponse(False).envelope_version) == (False, 1)
    with pytest.raises(TypeError):
        ReleaseResponse(1)


def test_peer_client_is_a_base_for_python_transports():
    from vornex import PeerClient, RemoteWorkflowRequest

    class Bare(PeerClient):
        pass

    with pytest.raises(NotImplementedError, match="^PeerClient.invoke_sub_workflow must be overridden by a subclass$"):
        Bare().invoke_sub_workflow(RemoteWorkflowRequest("wf"))
    with pytest.raises(TypeError):
        Bare().invoke_sub_workflow("wf")
    with pytest.raises(TypeError):
        PeerClient(1)
