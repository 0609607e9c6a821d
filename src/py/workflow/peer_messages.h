// The peer protocol's sub-workflow messages as Python sees them: `SubWorkflowRequest`,
// `SubWorkflowResponse` and `PeerRemoteRefDescriptor`, each holding its peer record.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "peer/messages.h"
#include "py/class_glue.h"

namespace vornex::py {

// Wraps each peer protocol record in a struct of its own, so that the record can be exposed as a
// Python class without changing the protocol type. The PyClass specializations give each wrapper
// its Python name, its docstring and a declare function that binds its members. Each wrapper holds
// its record by value, so a Python object owns its data.
struct PySubWorkflowRequest {
  peer::SubWorkflowRequest value;
};

// Its JSON fields stay encoded in the record and are decoded only when a method asks for them.
struct PySubWorkflowResponse {
  peer::SubWorkflowResponse value;
};

// Also created by the response's remote_refs, which copies each descriptor into a separate object.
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
  // Has no signature line, unlike the other two docstrings, because Python cannot construct this
  // class.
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
