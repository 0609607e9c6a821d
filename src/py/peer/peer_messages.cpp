// The Python value classes of the peer messages: the request and answer of a remote run as a
// `PeerClient` takes and gives them, the four session-reference messages, and `PeerClient`, the
// base class of transports written in Python; then `SubWorkflowRequest`, `SubWorkflowResponse` and
// `PeerRemoteRefDescriptor`, value classes over the peer records whose JSON payloads are decoded
// anew on every call.
#include "py/peer/peer_messages.h"

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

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
struct OptionalDictArg {
  // Borrowed: it is good only while the caller's argument is alive, so the functions taking it
  // convert the dict before they return and keep no handle.
  nb::handle object;
};

}  // namespace

template <>
struct Extract<OptionalDictArg> {
  // None is let through as it is, and each function that takes the argument decides what it stands
  // for: an empty object for an input, no entries for remote_refs.
  static OptionalDictArg load(nb::handle h) {
    if (!h.is_none() && !PyDict_Check(h.ptr())) raise_type_error(h, "dict");
    return {h};
  }
  static OptionalDictArg pass(OptionalDictArg d) { return d; }
  static std::string stub() { return "dict[str, Any] | None"; }
};

// Shared by the request constructors and the gRPC client's calls, so malformed text gives the same
// PeerException in both. Keys of remote_refs are parsed separately and raise ValueError instead.
serde::Uuid parse_peer_uuid(const std::string& text) {
  auto key = serde::Uuid::parse(text);
  if (!key)
    feature_error_to_py_err(Exc::PeerException, "invalid UUID: " + key.error().message()).raise();
  return *key;
}

namespace {

// --- RemoteWorkflowRequest ----------------------------------------------------------------------

namespace remote_request {

// Left-out values are normalised: step_ids of None and an empty list both give an empty vector,
// and input of None and an empty dict both give an empty JSON object. Code reading the request
// cannot tell them apart.
PyRemoteWorkflowRequest make(std::string workflow_name,
                             std::optional<std::vector<std::string>> step_ids,
                             OptionalDictArg input, std::optional<std::uint64_t> timeout_secs) {
  PyRemoteWorkflowRequest r;
  r.workflow_name = std::move(workflow_name);
  r.step_ids = std::move(step_ids).value_or(std::vector<std::string>{});
  // Converted once, here, so later changes to the caller's dict do not reach the request.
  // input_value reads this back with Markers::Trusted, so the two conversions have to be changed
  // together.
  r.input = input.object.is_none() ? json::Value::object() : py_dict_to_json_map(input.object);
  r.timeout_secs = timeout_secs;
  return r;
}

// The program built this input itself.
nb::object input_value(const PyRemoteWorkflowRequest& self) {
  return json_to_py(self.input, Markers::Trusted);
}

// Shows the number of steps instead of their names and leaves the input out. With two steps and a
// timeout of 30 the text ends in "steps=2, timeout_secs=Some(30))"; without a timeout it ends in
// "timeout_secs=None)".
std::string repr(const PyRemoteWorkflowRequest& self) {
  std::string out = "RemoteWorkflowRequest(workflow_name=";
  append_debug_quoted(out, self.workflow_name);
  out += fmt::format(", steps={}, timeout_secs=", self.step_ids.size());
  out += self.timeout_secs ? fmt::format("Some({})", *self.timeout_secs) : std::string("None");
  return out + ")";
}

}  // namespace remote_request

// --- RemoteWorkflowResponse ---------------------------------------------------------------------

namespace remote_response {

// Result and error are independent: nothing stops a transport from setting both or neither, so
// readers should check error themselves.
PyRemoteWorkflowResponse make(nb::handle result, OptionalDictArg remote_refs,
                              std::optional<std::string> error) {
  PyRemoteWorkflowResponse r;
  r.error = std::move(error);
  // An answer is read back as outside data, so it holds plain JSON only: a pickled or registry
  // marker made here would come back as a dict instead of the value.
  if (!result.is_none()) r.result = py_to_json_plain(result);
  // The map is already empty at this point, so None and an empty dict give the same response.
  if (remote_refs.object.is_none()) return r;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // Keeps the dict alive during the loop. PyDict_Next only lends key and value and needs the dict
  // to keep its size until the loop ends, so nothing in the body may add or remove entries.
  nb::object refs = nb::borrow(remote_refs.object);
  while (PyDict_Next(refs.ptr(), &pos, &key, &value)) {
    // Has to come before the borrow as nb::str, which does not check the type itself.
    if (!PyUnicode_Check(key)) raise_type_error(key, "str");
    auto uuid = serde::Uuid::parse(nb::borrow<nb::str>(key).c_str());
    if (!uuid)
      raise_py(PyExc_ValueError, "invalid remote_refs key (not a UUID): " + uuid.error().message());
    // Goes through the core descriptor and is then moved field by field into the peer record,
    // which is a separate type. remote_refs makes the same step in reverse, so a new field has to
    // be added in both places.
    core::RemoteRefDescriptor d = remote_ref_descriptor_of(value);
    // Keys are compared as UUIDs and not as text. If two strings in the dict parse to the same
    // UUID, the later one in dict order replaces the earlier.
    r.remote_refs.insert_or_assign(
        *uuid, peer::RemoteRefDescriptor{std::move(d.origin_node_id), std::move(d.type_tag),
                                         d.created_at_epoch_ms});
  }
  return r;
}

// What a transport returns describes a run elsewhere: pickled values in it stay plain dicts.
nb::object result_value(const PyRemoteWorkflowResponse& self) {
  // An unset result and a result given as None look the same to Python, since make does not store
  // None.
  if (!self.result) return nb::none();
  return json_to_py(*self.result, Markers::Plain);
}

// Builds a new dict on each call, so changing it does not alter the response. Keys are written out
// from the parsed UUIDs and may be spelled differently from the strings first given.
nb::object remote_refs(const PyRemoteWorkflowResponse& self) {
  nb::dict out;
  for (const auto& [key, d] : self.remote_refs)
    out[nb::str(key.to_string().c_str())] = new_remote_ref_descriptor(
        core::RemoteRefDescriptor{d.origin_node_id, d.type_tag, d.created_at_epoch_ms});
  return out;
}

// With no references and the error "boom" this gives "RemoteWorkflowResponse(refs=0, error=Some("
// followed by the quoted text and two brackets, one for Some and one for the class. The result is
// not shown.
std::string repr(const PyRemoteWorkflowResponse& self) {
  std::string out = fmt::format("RemoteWorkflowResponse(refs={}, error=", self.remote_refs.size());
  if (!self.error) return out + "None)";
  out += "Some(";
  append_debug_quoted(out, *self.error);
  return out + "))";
}

}  // namespace remote_response

// --- the session-reference messages -------------------------------------------------------------

namespace ref_messages {

// Works for DerefRequest and ReleaseRequest alike, as both wrap a record with a ref_uuid. The
// envelope version is left at its default, and a malformed UUID raises before an object exists.
template <typename M>
M make_keyed(std::string ref_uuid) {
  M m;
  m.value.ref_uuid = parse_peer_uuid(ref_uuid);
  return m;
}
template <typename M>
std::uint32_t envelope_version(const M& self) {
  return self.value.envelope_version;
}
// Returns the text form of the parsed UUID, not the string the caller passed in.
template <typename M>
std::string ref_uuid(const M& self) {
  return self.value.ref_uuid.to_string();
}

// Lets Python code build an answer itself; the HTTP client fills the same field when it wraps what
// a peer sent.
PyDerefResponse make_deref_response(std::vector<std::uint8_t> payload) {
  PyDerefResponse r;
  r.value.payload = std::move(payload);
  return r;
}
PeerBytes payload(const PyDerefResponse& self) {
  return {self.value.payload};
}

PyReleaseResponse make_release_response(bool released) {
  PyReleaseResponse r;
  r.value.released = released;
  return r;
}

std::string deref_request_repr(const PyDerefRequest& self) {
  return "DerefRequest(ref_uuid=" + self.value.ref_uuid.to_string() + ")";
}
std::string release_request_repr(const PyReleaseRequest& self) {
  return "ReleaseRequest(ref_uuid=" + self.value.ref_uuid.to_string() + ")";
}
// Gives the length and not the bytes, which keeps the text short however large the payload is.
std::string deref_response_repr(const PyDerefResponse& self) {
  return fmt::format("DerefResponse(payload_len={})", self.value.payload.size());
}
// fmt writes a bool in lower case, so this reads "released=true" and not Python's "True".
std::string release_response_repr(const PyReleaseResponse& self) {
  return fmt::format("ReleaseResponse(released={})", self.value.released);
}

}  // namespace ref_messages

// --- PeerClient
// -----------------------------------------------------------------------------------

PyPeerClient make_peer_client() {
  // The base class has no state of its own, but it needs a constructor so that Python subclasses
  // can be instantiated.
  return {};
}

// Reached only when a subclass has not overridden the method or PeerClient itself is used. It
// raises in the call, without returning an awaitable.
nb::object peer_client_invoke(const PyPeerClient&, const PyRemoteWorkflowRequest&) {
  raise_py(PyExc_NotImplementedError,
           "PeerClient.invoke_sub_workflow must be overridden by a subclass");
}

}  // namespace

// The input is not bound as a field, because it is held as a JSON value; Python reads it through
// input_value.
void PyClass<PyRemoteWorkflowRequest>::declare(nb::class_<PyRemoteWorkflowRequest>& cls) {
  bind::constructor<&remote_request::make>(
      cls, nb::arg("workflow_name").none(), nb::arg("step_ids").none() = nb::none(),
      nb::arg("input").none() = nb::none(), nb::arg("timeout_secs").none() = nb::none());
  bind::field<&PyRemoteWorkflowRequest::workflow_name>(cls, "workflow_name");
  bind::field<&PyRemoteWorkflowRequest::step_ids>(cls, "step_ids");
  bind::field<&PyRemoteWorkflowRequest::timeout_secs>(cls, "timeout_secs");
  bind::method<&remote_request::input_value>(
      cls, "input_value",
      "input_value($self)\n--\n\nDecode the JSON-encoded input back to a "
      "Python value.");
  cls.def("__repr__", &remote_request::repr);
}

// As with the request's input, the stored result is reachable only through result_value, which
// applies the marker rule for outside data.
void PyClass<PyRemoteWorkflowResponse>::declare(nb::class_<PyRemoteWorkflowResponse>& cls) {
  bind::constructor<&remote_response::make>(cls, nb::arg("result").none() = nb::none(),
                                            nb::arg("remote_refs").none() = nb::none(),
                                            nb::arg("error").none() = nb::none());
  bind::field<&PyRemoteWorkflowResponse::error>(cls, "error");
  bind::method<&remote_response::result_value>(
      cls, "result_value",
      "result_value($self)\n--\n\nDecode the optional result value back "
      "to a Python object.");
  bind::method<&remote_response::remote_refs>(
      cls, "remote_refs",
      "remote_refs($self)\n--\n\nMap of session-ref UUID strings to "
      "descriptors.");
  cls.def("__repr__", &remote_response::repr);
}

// A bad UUID already fails in this constructor, so methods that take a DerefRequest can use its
// key without parsing.
void PyClass<PyDerefRequest>::declare(nb::class_<PyDerefRequest>& cls) {
  bind::constructor<&ref_messages::make_keyed<PyDerefRequest>>(cls, nb::arg("ref_uuid").none());
  bind::getter<&ref_messages::envelope_version<PyDerefRequest>>(
      cls, "envelope_version", "Envelope version of this payload.");
  bind::getter<&ref_messages::ref_uuid<PyDerefRequest>>(
      cls, "ref_uuid", "UUID of the registry entry on the origin node, as a string.");
  cls.def("__repr__", &ref_messages::deref_request_repr);
}

// Uses the same templates as DerefRequest, instantiated for this class; a change to them affects
// both messages.
void PyClass<PyReleaseRequest>::declare(nb::class_<PyReleaseRequest>& cls) {
  bind::constructor<&ref_messages::make_keyed<PyReleaseRequest>>(cls, nb::arg("ref_uuid").none());
  bind::getter<&ref_messages::envelope_version<PyReleaseRequest>>(
      cls, "envelope_version", "Envelope version of this payload.");
  bind::getter<&ref_messages::ref_uuid<PyReleaseRequest>>(
      cls, "ref_uuid", "UUID of the registry entry to drop on the origin node, as a string.");
  cls.def("__repr__", &ref_messages::release_request_repr);
}

// The payload goes through a getter and not a field binding because it is handed out as PeerBytes.
void PyClass<PyDerefResponse>::declare(nb::class_<PyDerefResponse>& cls) {
  bind::constructor<&ref_messages::make_deref_response>(cls, nb::arg("payload").none());
  bind::getter<&ref_messages::envelope_version<PyDerefResponse>>(
      cls, "envelope_version", "Envelope version of this payload.");
  bind::getter<&ref_messages::payload>(cls, "payload",
                                       "Raw payload bytes returned by the origin node.");
  cls.def("__repr__", &ref_messages::deref_response_repr);
}

void PyClass<PyReleaseResponse>::declare(nb::class_<PyReleaseResponse>& cls) {
  bind::constructor<&ref_messages::make_release_response>(cls, nb::arg("released").none());
  bind::getter<&ref_messages::envelope_version<PyReleaseResponse>>(
      cls, "envelope_version", "Envelope version of this payload.");
  // The two member pointers form a path: first from the Python class to the wrapped record, then
  // to the field inside it. No getter function is needed, as the value goes out without
  // conversion.
  bind::field<&PyReleaseResponse::value, &peer::ReleaseResponse::released>(
      cls, "released", "`True` if the registry entry was found and dropped, `False` otherwise.");
  cls.def("__repr__", &ref_messages::release_response_repr);
}

// Left constructible, unlike the built-in client classes, because it is there to be subclassed.
void PyClass<PyPeerClient>::declare(nb::class_<PyPeerClient>& cls) {
  bind::constructor<&make_peer_client>(cls);
  bind::method<&peer_client_invoke>(
      cls, "invoke_sub_workflow", nb::arg("request").none(),
      "invoke_sub_workflow($self, request)\n--\n\nInvoke a sub-workflow on a remote "
      "peer. The default implementation raises ``NotImplementedError``; override it "
      "in a subclass.");
}

namespace {

// A view, not a copy: it is valid only while the vector lives and is not changed. An empty vector
// gives an empty view.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// For data received from a peer that cannot be decoded. A request's own input raises ValueError
// instead, so the exception type tells the two apart.
[[noreturn]] void raise_peer(std::string text) {
  feature_error_to_py_err(Exc::PeerException, std::move(text)).raise();
}

// --- SubWorkflowRequest -----------------------------------------------------------------------

namespace request {

// Unlike RemoteWorkflowRequest, this keeps the input as encoded JSON bytes, ready to send. A value
// that cannot be converted therefore fails here in the constructor and not later during the call.
PySubWorkflowRequest make(std::string workflow_name,
                          std::optional<std::vector<std::string>> step_ids, OptionalDictArg input,
                          std::optional<std::uint64_t> timeout_secs) {
  peer::SubWorkflowRequest r;
  r.workflow_name = std::move(workflow_name);
  r.step_ids = std::move(step_ids).value_or(std::vector<std::string>{});
  // Sent to another node, which reads it as outside data: plain JSON only.
  std::string text =
      input.object.is_none() ? "{}" : py_dict_to_json_map_outbound(input.object, "input").dump();
  // Without an input the two bytes of "{}" are stored and not an empty buffer, which would not
  // parse as JSON when input_value reads it back.
  r.input_json.assign(text.begin(), text.end());
  r.timeout_secs = timeout_secs;
  return {std::move(r)};
}

// Parses the stored bytes on every call, so each caller gets an object of its own and may change
// it freely.
nb::object input_value(const PySubWorkflowRequest& self) {
  serde::Result<json::Value> value = serde::parse_json_text(text_of(self.value.input_json));
  if (!value) raise_py(PyExc_ValueError, "invalid input JSON: " + value.error().text());
  // Plain JSON by construction: there is no marker to honour.
  return json_to_py(*value, Markers::Plain);
}

// Written to read like the repr of RemoteWorkflowRequest apart from the class name; the input is
// left out here too.
std::string repr(const PySubWorkflowRequest& self) {
  std::string out = "SubWorkflowRequest(workflow_name=";
  append_debug_quoted(out, self.value.workflow_name);
  out += ", steps=" + std::to_string(self.value.step_ids.size()) + ", timeout_secs=";
  out += self.value.timeout_secs ? "Some(" + std::to_string(*self.value.timeout_secs) + ")"
                                 : std::string("None");
  return out + ")";
}

}  // namespace request

// --- SubWorkflowResponse ----------------------------------------------------------------------

namespace response {

// A response comes from another node: pickled values in it stay plain dicts.
constexpr Markers kPeerMarkers = Markers::Plain;

// There are three outcomes: undecodable bytes raise PeerException, an absent result gives None,
// and anything else is converted. The decoding is repeated on each call.
nb::object result_value(const PySubWorkflowResponse& self) {
  serde::Result<std::optional<json::Value>> value = peer::result_value(self.value);
  if (!value) raise_peer("invalid result JSON: " + value.error().text());
  if (!*value) return nb::none();
  // The first star opens the decoding result and the second the optional inside it; both were
  // checked above, and this order of checks has to stay.
  return json_to_py(**value, kPeerMarkers);
}

// One decoding result covers the whole map, so on an error this raises before any dict is built
// and Python never sees a partial state.
nb::object state_values(const PySubWorkflowResponse& self) {
  serde::Result<std::map<std::string, json::Value>> values = peer::state_values(self.value);
  if (!values) raise_peer("invalid state JSON: " + values.error().text());
  nb::dict out;
  // The key is built from pointer and length, so a zero byte inside it does not cut it short.
  // Entries are added in the sorted order of the std::map, which is the order Python then iterates
  // in.
  for (const auto& [key, value] : *values)
    out[nb::str(key.data(), key.size())] = json_to_py(value, kPeerMarkers);
  return out;
}

// Gives PeerRemoteRefDescriptor objects, each wrapping a copy of the record, where
// RemoteWorkflowResponse.remote_refs converts to the core descriptor. Both use the UUID as text
// for the key.
nb::object remote_refs(const PySubWorkflowResponse& self) {
  nb::dict out;
  for (const auto& [key, descriptor] : self.value.remote_refs) {
    out[nb::str(key.to_string().c_str())] = new_class_object(PyPeerRemoteRefDescriptor{descriptor});
  }
  return out;
}

// Shows the error and the number of references only; result and state would have to be decoded
// first, and that can fail.
std::string repr(const PySubWorkflowResponse& self) {
  std::string out =
      "SubWorkflowResponse(refs=" + std::to_string(self.value.remote_refs.size()) + ", error=";
  if (!self.value.error) return out + "None)";
  out += "Some(";
  append_debug_quoted(out, *self.value.error);
  return out + "))";
}

}  // namespace response

// --- PeerRemoteRefDescriptor ---------------------------------------------------------------------

namespace descriptor {

// The outer braces build the Python class and the inner ones the record, filled by position. The
// first two fields are both strings, so swapping them would compile without complaint.
PyPeerRemoteRefDescriptor make(std::string origin_node_id, std::string type_tag,
                               std::uint64_t created_at_epoch_ms) {
  return {{std::move(origin_node_id), std::move(type_tag), created_at_epoch_ms}};
}
// The two strings are quoted and escaped, while the time is a bare number of milliseconds.
std::string repr(const PyPeerRemoteRefDescriptor& self) {
  std::string out = "PeerRemoteRefDescriptor(origin_node_id=";
  append_debug_quoted(out, self.value.origin_node_id);
  out += ", type_tag=";
  append_debug_quoted(out, self.value.type_tag);
  return out + fmt::format(", created_at_epoch_ms={})", self.value.created_at_epoch_ms);
}

}  // namespace descriptor
}  // namespace

// The input's raw bytes are not exposed; Python sees only the decoded form through input_value.
void PyClass<PySubWorkflowRequest>::declare(nb::class_<PySubWorkflowRequest>& cls) {
  bind::constructor<&request::make>(
      cls, nb::arg("workflow_name").none(), nb::arg("step_ids").none() = nb::none(),
      nb::arg("input").none() = nb::none(), nb::arg("timeout_secs").none() = nb::none());
  bind::field<&PySubWorkflowRequest::value, &peer::SubWorkflowRequest::envelope_version>(
      cls, "envelope_version", "Envelope version of this payload.");
  bind::field<&PySubWorkflowRequest::value, &peer::SubWorkflowRequest::workflow_name>(
      cls, "workflow_name", "Symbolic name of the workflow to invoke.");
  bind::field<&PySubWorkflowRequest::value, &peer::SubWorkflowRequest::step_ids>(
      cls, "step_ids", "Step IDs to execute as part of this sub-workflow.");
  bind::field<&PySubWorkflowRequest::value, &peer::SubWorkflowRequest::timeout_secs>(
      cls, "timeout_secs", "Optional wall-clock timeout in seconds.");
  // Can raise ValueError, unlike the plain fields above, because it decodes when called.
  bind::method<&request::input_value>(
      cls, "input_value", "Decode the JSON-encoded `input_json` payload back into a Python value.");
  cls.def("__repr__", &request::repr);
}

// Python cannot build one: instances come from an awaited invoke_sub_workflow or from
// subworkflow_response_to_py.
void PyClass<PySubWorkflowResponse>::declare(nb::class_<PySubWorkflowResponse>& cls) {
  make_uninstantiable(cls);
  bind::field<&PySubWorkflowResponse::value, &peer::SubWorkflowResponse::envelope_version>(
      cls, "envelope_version", "Envelope version of this payload.");
  bind::field<&PySubWorkflowResponse::value, &peer::SubWorkflowResponse::error>(
      cls, "error", "Error message if the sub-workflow failed; otherwise `None`.");
  bind::method<&response::result_value>(cls, "result_value",
                                        "Decode the JSON-encoded `result_json` payload, if any.");
  // A method and not a property, since each call decodes the whole map again; callers that read
  // several keys should keep the returned dict.
  bind::method<&response::state_values>(
      cls, "state_values", "Decode the entire `state_json` map back into a Python dict.");
  bind::method<&response::remote_refs>(
      cls, "remote_refs", "Map from session-ref UUID (as string) to peer remote-ref descriptor.");
  cls.def("__repr__", &response::repr);
}

// Constructible from Python, unlike the response that hands these out, and all three arguments are
// required.
void PyClass<PyPeerRemoteRefDescriptor>::declare(nb::class_<PyPeerRemoteRefDescriptor>& cls) {
  bind::constructor<&descriptor::make>(cls, nb::arg("origin_node_id").none(),
                                       nb::arg("type_tag").none(),
                                       nb::arg("created_at_epoch_ms").none());
  bind::field<&PyPeerRemoteRefDescriptor::value, &peer::RemoteRefDescriptor::origin_node_id>(
      cls, "origin_node_id", "Stable identifier of the node that owns the underlying value.");
  bind::field<&PyPeerRemoteRefDescriptor::value, &peer::RemoteRefDescriptor::type_tag>(
      cls, "type_tag", "Type tag mirroring `SessionRefSerializable::vornex_type_tag`.");
  bind::field<&PyPeerRemoteRefDescriptor::value, &peer::RemoteRefDescriptor::created_at_epoch_ms>(
      cls, "created_at_epoch_ms",
      "Wall-clock creation time on the origin node, in ms since the Unix epoch.");
  cls.def("__repr__", &descriptor::repr);
}

// Takes the record by value and moves it into the new object, so a caller that is done with its
// response can move it in and avoid a copy.
nb::object subworkflow_response_to_py(peer::SubWorkflowResponse response) {
  return new_class_object(PySubWorkflowResponse{std::move(response)});
}

namespace {

// Runs during static initialisation, like every table of this kind. SubWorkflowResponse is listed
// although Python cannot construct it, so that code can still name the class, for example in
// isinstance checks.
const bool registered = register_additions({
    {"RemoteWorkflowRequest", &class_getter<PyRemoteWorkflowRequest>},
    {"RemoteWorkflowResponse", &class_getter<PyRemoteWorkflowResponse>},
    {"PeerClient", &class_getter<PyPeerClient>},
    {"DerefRequest", &class_getter<PyDerefRequest>},
    {"DerefResponse", &class_getter<PyDerefResponse>},
    {"ReleaseRequest", &class_getter<PyReleaseRequest>},
    {"ReleaseResponse", &class_getter<PyReleaseResponse>},
    {"SubWorkflowRequest", &class_getter<PySubWorkflowRequest>},
    {"SubWorkflowResponse", &class_getter<PySubWorkflowResponse>},
    {"PeerRemoteRefDescriptor", &class_getter<PyPeerRemoteRefDescriptor>},
});

}  // namespace
}  // namespace vornex::py
