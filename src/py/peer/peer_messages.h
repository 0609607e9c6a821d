// The Python peer message classes (a sub-workflow's request and response as the peer records and as
// a `PeerClient` takes and gives them, the remote-reference descriptor, the session-reference
// messages) and `PeerClient`, shared with the peer client classes.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/session_ref.h"
#include "peer/messages.h"
#include "peer/wire.h"
#include "py/class_glue.h"
#include "py/to_py.h"
#include "serde/json_value.h"

namespace vornex::py {

// Plain C++ value types behind the Python peer message classes, each paired with a `PyClass`
// specialization that supplies its Python name, docstring and `declare` hook. The remote workflow
// request and response spell out their own fields, while the other messages wrap one `peer` record
// in `value`, so a record passes between peer code and a Python object whole. Raw payloads take a
// different route: `ToPy<PeerBytes>` turns them straight into a Python `bytes` object without a
// class of their own. The hooks are only declared here, so including this header does not pull in
// the binding code.
struct PyRemoteWorkflowRequest {
  std::string workflow_name;
  std::vector<std::string> step_ids;
  json::Value input;
  // No value means that no timeout was given, which stays distinct from an explicit 0.
  std::optional<std::uint64_t> timeout_secs;
};

// Nothing in the type ties `result` to `error`: both, one or neither may be set, so a reader has
// to test each. An absent `result` also differs from one that holds JSON null.
struct PyRemoteWorkflowResponse {
  std::optional<json::Value> result;
  // Keyed by the ref's UUID, so a ref has at most one descriptor and iteration follows key order,
  // not the order of insertion.
  std::map<serde::Uuid, peer::RemoteRefDescriptor> remote_refs;
  std::optional<std::string> error;
};

// A distinct type around the record lets `PyClass` be specialized for Python without changing the
// `peer` type. The three wrappers after it follow the same pattern.
struct PyDerefRequest {
  peer::DerefRequest value;
};
struct PyDerefResponse {
  peer::DerefResponse value;
};
struct PyReleaseRequest {
  peer::ReleaseRequest value;
};
struct PyReleaseResponse {
  peer::ReleaseResponse value;
};

/// The base class of peer transports written in Python.
struct PyPeerClient {};

/// Bytes a peer sent, turned into `bytes` under the interpreter lock.
struct PeerBytes {
  std::vector<std::uint8_t> bytes;
};

// This specialization has to be visible before the first conversion of a `PeerBytes`; C++ does not
// allow one to be declared after the primary template was already instantiated for that type.
template <>
struct ToPy<PeerBytes> {
  static nb::object convert(PeerBytes&& p) {
    // CPython copies the buffer, so `p` may be destroyed right after. The call returns a new
    // reference, which `steal` takes over; borrowing it instead would leak one object per
    // conversion. The length is passed explicitly, so zero bytes inside a payload survive and an
    // empty vector gives an empty `bytes`.
    return nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.bytes.data()),
                                               static_cast<Py_ssize_t>(p.bytes.size())));
  }
  static std::string stub() { return "bytes"; }
};

/// A new `RemoteRefDescriptor` object holding `descriptor` (defined beside that class).
nb::object new_remote_ref_descriptor(core::RemoteRefDescriptor descriptor);
/// The fields of a `RemoteRefDescriptor` object (subclasses accepted), else the type error.
core::RemoteRefDescriptor remote_ref_descriptor_of(nb::handle obj);

/// The UUID in `text`, or `PeerException` "invalid UUID: {}".
serde::Uuid parse_peer_uuid(const std::string& text);

template <>
struct PyClass<PyRemoteWorkflowRequest> {
  static constexpr const char* name = "RemoteWorkflowRequest";
  // The head `Name(args)`, then `--` and a blank line, is the form CPython parses as a text
  // signature. Keep the name in it equal to `name` and its arguments in step with the constructor
  // when either changes.
  static constexpr const char* doc =
      "RemoteWorkflowRequest(workflow_name, step_ids=None, input=None, timeout_secs=None)\n--\n\n"
      "Python wrapper around [`RemoteWorkflowRequest`].\n\n"
      "Held by callers that build sub-workflow invocations directly rather\n"
      "than going through the higher-level `VornexPeerClient` -- e.g. tests\n"
      "that mock out a [`PyPeerClient`].";
  static void declare(nb::class_<PyRemoteWorkflowRequest>& cls);
};

template <>
struct PyClass<PyRemoteWorkflowResponse> {
  static constexpr const char* name = "RemoteWorkflowResponse";
  static constexpr const char* doc =
      "RemoteWorkflowResponse(result=None, remote_refs=None, error=None)\n--\n\n"
      "Python wrapper around [`RemoteWorkflowResponse`].";
  static void declare(nb::class_<PyRemoteWorkflowResponse>& cls);
};

template <>
struct PyClass<PyDerefRequest> {
  static constexpr const char* name = "DerefRequest";
  static constexpr const char* doc =
      "DerefRequest(ref_uuid)\n--\n\nRequest to dereference a remote session ref.";
  static void declare(nb::class_<PyDerefRequest>& cls);
};

template <>
struct PyClass<PyDerefResponse> {
  static constexpr const char* name = "DerefResponse";
  static constexpr const char* doc =
      "DerefResponse(payload)\n--\n\nResponse containing the dereferenced bytes for a session ref.";
  static void declare(nb::class_<PyDerefResponse>& cls);
};

template <>
struct PyClass<PyReleaseRequest> {
  static constexpr const char* name = "ReleaseRequest";
  static constexpr const char* doc =
      "ReleaseRequest(ref_uuid)\n--\n\nRequest to release (drop) a remote session ref.";
  static void declare(nb::class_<PyReleaseRequest>& cls);
};

template <>
struct PyClass<PyReleaseResponse> {
  static constexpr const char* name = "ReleaseResponse";
  static constexpr const char* doc =
      "ReleaseResponse(released)\n--\n\nAcknowledgement for a [`PyReleaseRequest`].";
  static void declare(nb::class_<PyReleaseResponse>& cls);
};

template <>
struct PyClass<PyPeerClient> {
  static constexpr const char* name = "PeerClient";
  // Python transports work by deriving from this class, so it has to opt in to subclassing; no
  // other specialization in this header does. `PyPeerClient` has no fields, so a transport's state
  // belongs to the Python subclass.
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "PeerClient()\n--\n\n"
      "Abstract base class of peer clients.\n\n"
      "A Python subclass overrides ``invoke_sub_workflow(request)`` to supply its own transport: "
      "it\n"
      "takes a ``RemoteWorkflowRequest`` and returns a ``RemoteWorkflowResponse``, or a coroutine\n"
      "that resolves to one. The built-in clients (``VornexPeerClient``, ``HttpPeerClient``) do "
      "not\n"
      "derive from it.";
  static void declare(nb::class_<PyPeerClient>& cls);
};

struct PySubWorkflowRequest {
  peer::SubWorkflowRequest value;
};

struct PySubWorkflowResponse {
  peer::SubWorkflowResponse value;
};

struct PyPeerRemoteRefDescriptor {
  peer::RemoteRefDescriptor value;
};

template <>
struct PyClass<PySubWorkflowRequest> {
  static constexpr const char* name = "SubWorkflowRequest";
  static constexpr const char* doc =
      "SubWorkflowRequest(workflow_name, step_ids=None, input=None, timeout_secs=None)\n--\n\n"
      "Request to invoke a sub-workflow on a remote peer.";
  static void declare(nb::class_<PySubWorkflowRequest>& cls);
};

template <>
struct PyClass<PySubWorkflowResponse> {
  static constexpr const char* name = "SubWorkflowResponse";
  // Unlike its neighbours, this text has no signature head, so it documents no constructor
  // arguments.
  static constexpr const char* doc = "Result of a remote sub-workflow invocation.";
  static void declare(nb::class_<PySubWorkflowResponse>& cls);
};

template <>
struct PyClass<PyPeerRemoteRefDescriptor> {
  static constexpr const char* name = "PeerRemoteRefDescriptor";
  static constexpr const char* doc =
      "PeerRemoteRefDescriptor(origin_node_id, type_tag, created_at_epoch_ms)\n--\n\n"
      "Metadata describing a remote session ref handed out by a peer.\n\n"
      "Named `PeerRemoteRefDescriptor` to avoid colliding with the\n"
      "`RemoteRefDescriptor` exposed by `vornex_core` for in-process refs.";
  static void declare(nb::class_<PyPeerRemoteRefDescriptor>& cls);
};

/// A new `SubWorkflowResponse` object around a received response record.
nb::object subworkflow_response_to_py(peer::SubWorkflowResponse response);

}  // namespace vornex::py
