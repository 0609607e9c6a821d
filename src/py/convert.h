// Python values <-> the engine's JSON values, with session-reference and pickled-value markers.
//
// Every caller picks a form explicitly:
// - `py_to_json` keeps as JSON only what reads back equal and of the same type; other values
//   with a JSON-like form (tuples, subclasses, huge ints, NaN, dicts with other keys) are
//   pickled behind a pickled-value marker, and values without one stay alive in the current
//   run's session-reference registry behind a marker. `py_to_json_plain` never touches a
//   registry and converts by the lossy JSON rules. `py_to_json_outbound` is the form for every
//   value that leaves the process (provider requests, tool definitions, peer requests, memory
//   entries): the plain conversion, a tuple an array, an int key a string and NaN or an
//   infinity null, but a value it would change otherwise or has no JSON form for (sets,
//   objects, integers beyond 64 bits, keys that merge through `str()`) is refused with a
//   TypeError naming the parameter, so nothing the run keeps for itself (markers, registry
//   keys) ever leaves it.
// - Neither passes a dict shaped like a marker through as JSON (the first pickles it, the
//   second refuses it), so every marker in a value is the module's own.
// - `json_to_py` with `Markers::Trusted` restores pickled-value markers and resolves
//   session references (only for data the program stored itself and a caller chose to
//   load: context state, snapshots, checkpoints, pipeline snapshots); `Markers::Live`
//   resolves session references only (a value the run converted itself and hands back
//   within the same process, where a pickled-value marker is not worth running code for);
//   `Markers::Plain` leaves both kinds as dicts (model and provider output, tool
//   arguments, HTTP bodies, memory entries, peer messages: outside data never reaches the
//   run's live objects); `Markers::None` knows no markers at all (record field writers).
// All of them run with the interpreter lock held and throw `nb::python_error`.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string_view>

#include "py/extract.h"
#include "py/to_py.h"
#include "serde/json_value.h"

namespace vornex::py {

/// Containers nested deeper than this (or containing themselves) are refused with a
/// ValueError rather than exhausting the stack; it matches the JSON text reader's limit,
/// so whatever converts can also be written and read back as text.
inline constexpr int kMaxJsonNesting = 127;

enum class Markers { Trusted, Live, Plain, None };

json::Value py_to_json(nb::handle obj);
json::Value py_to_json_plain(nb::handle obj);
/// `name` starts every error message ("response_format: not JSON-serializable: set").
json::Value py_to_json_outbound(nb::handle obj, std::string_view name);
/// A dict (or subclass) into a JSON object; keys through `str()`, values by `py_to_json`.
json::Value py_dict_to_json_map(nb::handle dict);
json::Value py_dict_to_json_map_plain(nb::handle dict);
json::Value py_dict_to_json_map_outbound(nb::handle dict, std::string_view name);

/// A new Python object for `value`.
nb::object json_to_py(const json::Value& value, Markers markers);

// --- argument and result forms ----------------------------------------------------

/// A parameter converted with `py_to_json` (registry markers allowed).
struct Json {
  json::Value value;
};
/// A parameter converted with `py_to_json_plain`.
struct PlainJson {
  json::Value value;
};
/// Results handed to Python, each naming its marker form.
struct TrustedJsonResult {
  json::Value value;
};
struct PlainJsonResult {
  json::Value value;
};

template <>
struct Extract<Json> {
  static Json load(nb::handle h) { return Json{py_to_json(h)}; }
  static Json pass(Json& j) { return std::move(j); }
  static std::string stub() { return "Any"; }
};
template <>
struct Extract<PlainJson> {
  static PlainJson load(nb::handle h) { return PlainJson{py_to_json_plain(h)}; }
  static PlainJson pass(PlainJson& j) { return std::move(j); }
  static std::string stub() { return "Any"; }
};
template <>
struct ToPy<TrustedJsonResult> {
  static nb::object convert(const TrustedJsonResult& r) { return json_to_py(r.value, Markers::Trusted); }
  static std::string stub() { return "Any"; }
};
template <>
struct ToPy<PlainJsonResult> {
  static nb::object convert(const PlainJsonResult& r) { return json_to_py(r.value, Markers::Plain); }
  static std::string stub() { return "Any"; }
};

}  // namespace vornex::py
