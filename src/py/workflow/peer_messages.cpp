// SubWorkflowRequest, SubWorkflowResponse and PeerRemoteRefDescriptor: value classes over the
// peer records; their JSON payloads are decoded anew on every call.
#include "py/workflow/peer_messages.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <fmt/format.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/context/class_util.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/exceptions.h"
#include "py/extract.h"

namespace vornex::py {
namespace {

/// `None` or a `dict` (subclasses included), the type error naming `dict` otherwise.
struct OptionalDict {
  // Exposes the peer protocol's request, response and remote reference records to Python. A
  // request encodes its input dict to JSON bytes on construction and decodes them again in
  // input_value. Responses cannot be constructed from Python and enter through
  // subworkflow_response_to_py. Bad JSON raises ValueError for a request but PeerException for a
  // response, and response values are converted with plain markers. The declare functions bind the
  // free functions of each namespace as getters and methods.
  nb::handle object;
};

}  // namespace

template <>
struct Extract<OptionalDict> {
  // Checks only the type and copies nothing. The returned handle is borrowed, so an OptionalDict
  // must not be kept beyond the call whose argument it wraps.
  static OptionalDict load(nb::handle h) {
    if (!h.is_none() && !PyDict_Check(h.ptr())) raise_type_error(h, "dict");
    return {h};
  }
  static OptionalDict pass(OptionalDict d) { return d; }
  static std::string stub() { return "dict[str, Any] | None"; }
};

namespace {

// The view points into the vector and is valid only while that vector lives unchanged. The length
// is passed along, so the bytes need no terminating null.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Being noreturn, it lets callers dereference the decoded value right after the failure check.
[[noreturn]] void raise_peer(std::string text) { feature_error_to_py_err(Exc::PeerException, std::move(text)).raise(); }

// --- SubWorkflowRequest -----------------------------------------------------------------------

namespace request {

// Builds the record from the Python arguments. It does not set envelope_version, which keeps the
// value the record type gives it.
PySubWorkflowRequest make(std::string workflow_name, std::optional<std::vector<std::string>> step_ids,
                          OptionalDict input, std::optional<std::uint64_t> timeout_secs) {
  peer::SubWorkflowRequest r;
  r.workflow_name = std::move(workflow_name);
  // None and an empty list end up the same, so the step_ids getter returns an empty list for both.
  r.step_ids = std::move(step_ids).value_or(std::vector<std::string>{});
  // A missing input is stored as an empty JSON object, so input_value then returns an empty dict
  // and not None.
  std::string text = input.object.is_none() ? "{}" : py_dict_to_json_map(input.object).dump();
  r.input_json.assign(text.begin(), text.end());
  // The optional is kept as given, so a timeout of 0 remains distinct from no timeout.
  r.timeout_secs = timeout_secs;
  return {std::move(r)};
}

std::uint32_t envelope_version(const PySubWorkflowRequest& self) { return self.value.envelope_version; }
std::string workflow_name(const PySubWorkflowRequest& self) { return self.value.workflow_name; }
std::vector<std::string> step_ids(const PySubWorkflowRequest& self) { return self.value.step_ids; }
std::optional<std::uint64_t> timeout_secs(const PySubWorkflowRequest& self) { return self.value.timeout_secs; }

// Parses the stored bytes on each call. Changing the returned object therefore does not change the
// request, and repeated calls repeat the parsing cost.
nb::object input_value(const PySubWorkflowRequest& self) {
  serde::Result<json::Value> value = serde::parse_json_text(text_of(self.value.input_json));
  if (!value) raise_py(PyExc_ValueError, "invalid input JSON: " + value.error().text());
  // The program built this input itself.
  return json_to_py(*value, Markers::Trusted);
}

// Shows the number of steps instead of their ids and leaves the input out. Two steps and a timeout
// of 30 print as steps=2, timeout_secs=Some(30).
std::string repr(const PySubWorkflowRequest& self) {
  std::string out = "SubWorkflowRequest(workflow_name=";
  append_debug_quoted(out, self.value.workflow_name);
  out += ", steps=" + std::to_string(self.value.step_ids.size()) + ", timeout_secs=";
  out += self.value.timeout_secs ? "Some(" + std::to_string(*self.value.timeout_secs) + ")" : std::string("None");
  return out + ")";
}

}  // namespace request

// --- SubWorkflowResponse ----------------------------------------------------------------------

namespace response {

// A response comes from another node: pickled values in it stay plain dicts.
constexpr Markers kPeerMarkers = Markers::Plain;

std::uint32_t envelope_version(const PySubWorkflowResponse& self) { return self.value.envelope_version; }
std::optional<std::string> error(const PySubWorkflowResponse& self) { return self.value.error; }

// Has three outcomes: undecodable JSON raises, an absent result gives None, and a present one is
// converted to a Python value.
nb::object result_value(const PySubWorkflowResponse& self) {
  serde::Result<std::optional<json::Value>> value = peer::result_value(self.value);
  if (!value) raise_peer("invalid result JSON: " + value.error().text());
  if (!*value) return nb::none();
  return json_to_py(**value, kPeerMarkers);
}

// Decodes the whole map before building the dict, so a decoding failure raises and the caller
// never gets a partly filled dict.
nb::object state_values(const PySubWorkflowResponse& self) {
  serde::Result<std::map<std::string, json::Value>> values = peer::state_values(self.value);
  if (!values) raise_peer("invalid state JSON: " + values.error().text());
  nb::dict out;
  // The key is passed with its length, so one containing a null character is not cut short.
  for (const auto& [key, value] : *values) out[nb::str(key.data(), key.size())] = json_to_py(value, kPeerMarkers);
  return out;
}

// Builds a new dict on each call, with session ref ids as string keys and a copy of each
// descriptor as values. Editing it leaves the response untouched.
nb::object remote_refs(const PySubWorkflowResponse& self) {
  nb::dict out;
  for (const auto& [key, descriptor] : self.value.remote_refs) {
    // The temporary string behind c_str() lives until the end of the full expression, by which
    // time the Python key has its own copy.
    out[nb::str(key.to_string().c_str())] = new_class_object(PyPeerRemoteRefDescriptor{descriptor});
  }
  return out;
}

// Prints the number of refs and the error, if any, but neither result nor state. Without an error
// and with two refs it reads SubWorkflowResponse(refs=2, error=None).
std::string repr(const PySubWorkflowResponse& self) {
  std::string out = "SubWorkflowResponse(refs=" + std::to_string(self.value.remote_refs.size()) + ", error=";
  if (!self.value.error) return out + "None)";
  out += "Some(";
  append_debug_quoted(out, *self.value.error);
  // The first parenthesis closes Some, the second the class name.
  return out + "))";
}

}  // namespace response

// --- PeerRemoteRefDescriptor ---------------------------------------------------------------------

namespace descriptor {

// The inner braces fill the record by position. The first two members are both strings, so
// swapping them would still compile and silently mix up node id and type tag.
PyPeerRemoteRefDescriptor make(std::string origin_node_id, std::string type_tag, std::uint64_t created_at_epoch_ms) {
  return {{std::move(origin_node_id), std::move(type_tag), created_at_epoch_ms}};
}
std::string origin_node_id(const PyPeerRemoteRefDescriptor& self) { return self.value.origin_node_id; }
std::string type_tag(const PyPeerRemoteRefDescriptor& self) { return self.value.type_tag; }
std::uint64_t created_at_epoch_ms(const PyPeerRemoteRefDescriptor& self) { return self.value.created_at_epoch_ms; }
std::string repr(const PyPeerRemoteRefDescriptor& self) {
  std::string out = "PeerRemoteRefDescriptor(origin_node_id=";
  append_debug_quoted(out, self.value.origin_node_id);
  out += ", type_tag=";
  append_debug_quoted(out, self.value.type_tag);
  return out + fmt::format(", created_at_epoch_ms={})", self.value.created_at_epoch_ms);
}

}  // namespace descriptor
}  // namespace

void PyClass<PySubWorkflowRequest>::declare(nb::class_<PySubWorkflowRequest>& cls) {
  make_final(cls);
  // Only workflow_name lacks a default. The .none() marks let None get past nanobind's own
  // argument check to the conversion of each parameter.
  bind::constructor<&request::make>(cls, nb::arg("workflow_name").none(), nb::arg("step_ids").none() = nb::none(),
                                    nb::arg("input").none() = nb::none(), nb::arg("timeout_secs").none() = nb::none());
  bind::getter<&request::envelope_version>(cls, "envelope_version", "Envelope version of this payload.");
  bind::getter<&request::workflow_name>(cls, "workflow_name", "Symbolic name of the workflow to invoke.");
  bind::getter<&request::step_ids>(cls, "step_ids", "Step IDs to execute as part of this sub-workflow.");
  bind::getter<&request::timeout_secs>(cls, "timeout_secs", "Optional wall-clock timeout in seconds.");
  // A method rather than a property, since it does parsing work and can raise.
  bind::method<&request::input_value>(cls, "input_value",
                                      "Decode the JSON-encoded `input_json` payload back into a Python value.");
  cls.def("__repr__", &request::repr);
}

void PyClass<PySubWorkflowResponse>::declare(nb::class_<PySubWorkflowResponse>& cls) {
  make_final(cls);
  // Python code cannot call this class; its instances come from subworkflow_response_to_py.
  make_uninstantiable(cls);
  bind::getter<&response::envelope_version>(cls, "envelope_version", "Envelope version of this payload.");
  bind::getter<&response::error>(cls, "error", "Error message if the sub-workflow failed; otherwise `None`.");
  bind::method<&response::result_value>(cls, "result_value", "Decode the JSON-encoded `result_json` payload, if any.");
  bind::method<&response::state_values>(cls, "state_values",
                                        "Decode the entire `state_json` map back into a Python dict.");
  bind::method<&response::remote_refs>(cls, "remote_refs",
                                       "Map from session-ref UUID (as string) to peer remote-ref descriptor.");
  cls.def("__repr__", &response::repr);
}

void PyClass<PyPeerRemoteRefDescriptor>::declare(nb::class_<PyPeerRemoteRefDescriptor>& cls) {
  make_final(cls);
  // None of the three arguments has a default, so a descriptor always needs all of them.
  bind::constructor<&descriptor::make>(cls, nb::arg("origin_node_id").none(), nb::arg("type_tag").none(),
                                       nb::arg("created_at_epoch_ms").none());
  bind::getter<&descriptor::origin_node_id>(cls, "origin_node_id",
                                            "Stable identifier of the node that owns the underlying value.");
  bind::getter<&descriptor::type_tag>(cls, "type_tag", "Type tag mirroring `SessionRefSerializable::vornex_type_tag`.");
  bind::getter<&descriptor::created_at_epoch_ms>(
      cls, "created_at_epoch_ms", "Wall-clock creation time on the origin node, in ms since the Unix epoch.");
  cls.def("__repr__", &descriptor::repr);
}

// Takes the record by value and moves it into the Python object, so a caller that no longer needs
// its copy should pass it with std::move.
nb::object subworkflow_response_to_py(peer::SubWorkflowResponse response) {
  return new_class_object(PySubWorkflowResponse{std::move(response)});
}

namespace {

// Runs during static initialization and adds the three classes to the module's additions. Each
// name here must stay in step with the name constant of its PyClass specialization.
const bool registered = register_additions({
    {"SubWorkflowRequest", &class_getter<PySubWorkflowRequest>},
    {"SubWorkflowResponse", &class_getter<PySubWorkflowResponse>},
    {"PeerRemoteRefDescriptor", &class_getter<PyPeerRemoteRefDescriptor>},
});

}  // namespace

}  // namespace vornex::py
