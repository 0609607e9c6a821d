// ContentKind and the content-reference schema functions.
#include "py/content/kind.h"

#include <nanobind/stl/string.h>

#include "content/kind.h"
#include "content/tool_input.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/convert.h"
#include "py/llm/class_util.h"
#include "py/pyerr.h"

namespace vornex::py {

namespace {

// Exposes content kinds to Python as shared member objects and builds the JSON schemas of tool
// inputs that refer to content. This table is indexed by the engine enum's numeric value, so its
// order must follow the enum: 0 is Image, 4 is ThreeDModel, 10 is Other. `declare` creates one
// object per entry as a class attribute, and `content_kind_member` later fetches it by the same
// index, which is how the conversions from names, MIME types and extensions all give identical
// objects. The schema functions take a kind and leave the schema's layout to the engine.
constexpr const char* kMemberNames[] = {"Image",       "Audio", "Video",   "Document",
                                        "ThreeDModel", "Cad",   "Archive", "Font",
                                        "Code",        "Data",  "Other"};

}  // namespace

// Reads the existing attribute and does not build a new object, which keeps `is` comparison
// working. The value 4, for example, selects "ThreeDModel" and returns that class attribute. The
// index is not range-checked, so `kind` must be a real enumerator.
nb::object content_kind_member(llm::ContentKind kind) {
  PyObject* type = lazy_type_object<PyContentKind>();
  // A failed lookup leaves a Python error set, and nb::python_error takes it over and carries it
  // to the caller.
  if (type == nullptr) throw nb::python_error();
  return nb::borrow(type).attr(kMemberNames[static_cast<int>(kind)]);
}

namespace {

namespace kind {

// Scans the wire names for an exact, case-sensitive match and uses the position found as the enum
// value, so `kContentKindNames` has to be in enum order too.
nb::object from_str(std::string value) {
  for (int i = 0; i < static_cast<int>(std::size(llm::kContentKindNames)); ++i)
    if (llm::kContentKindNames[i] == value)
      return content_kind_member(static_cast<llm::ContentKind>(i));
  error_to_py_err(BindingError::invalid_argument("unknown content kind: '" + value + "'")).raise();
  return nb::none();
}
nb::object from_mime(std::string mime) {
  return content_kind_member(content::content_kind_from_mime(mime));
}
nb::object from_extension(std::string ext) {
  return content_kind_member(content::content_kind_from_extension(ext));
}
std::string name_str(const PyContentKind& self) {
  return std::string(llm::content_kind_name(self.value));
}

/// Equal to another member or to an integer of the member's value; anything else is left to
/// Python's fallback.
nb::object compare(const PyContentKind& self, nb::handle other, bool equal) {
  long long value = 0;
  PyObject* type = lazy_type_object<PyContentKind>();
  if (type == nullptr) throw nb::python_error();
  if (PyObject_TypeCheck(other.ptr(), reinterpret_cast<PyTypeObject*>(type))) {
    value = static_cast<long long>(nb::inst_ptr<PyContentKind>(other)->value);
  } else {
    // Python's bool is a subclass of int, so the integer check alone would take True as 1. With
    // this test Audio equals 1 but not True.
    if (PyFloat_Check(other.ptr()) || PyBool_Check(other.ptr()) || !PyLong_Check(other.ptr()))
      return nb::borrow(Py_NotImplemented);
    value = PyLong_AsLongLong(other.ptr());
    // -1 is both a legal result and the error marker, so the error state decides. An integer too
    // large for long long, such as 10**30, has its overflow error cleared and is left to Python's
    // fallback.
    if (value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return nb::borrow(Py_NotImplemented);
    }
  }
  // One expression serves both operators. For Audio (1) against 2 the inner comparison is false:
  // `==` yields false == true, so False, and `!=` yields false == false, so True.
  return nb::bool_((value == static_cast<long long>(self.value)) == equal);
}

}  // namespace kind

// --- content-reference schemas ---------------------------------------------------------------

PlainJsonResult schema_for(llm::ContentKind k, std::string name, std::string description) {
  // The empty object means no companion properties beside the content reference.
  return {content::content_ref_tool_input(name, k, description, json::Value::object())};
}

// `bind::function` takes its target as a template argument, so the kind is fixed at compile time
// and each instantiation is a separate function to bind.
template <llm::ContentKind K>
PlainJsonResult named_input(std::string name, std::string description) {
  return schema_for(K, std::move(name), std::move(description));
}

// Gives only the property fragment; `content_ref_required_object` gives the whole object schema.
PlainJsonResult content_ref_property(const PyContentKind& kind, std::string description) {
  return {content::content_ref_schema(kind.value, description)};
}

PlainJsonResult content_ref_required_object(std::string name, const PyContentKind& kind,
                                            std::string description,
                                            std::optional<DictArg> extra_properties) {
  // Omitted and None both leave this empty object in place, the same value `schema_for` passes.
  json::Value extra = json::Value::object();
  if (extra_properties) {
    extra = py_to_json_outbound(extra_properties->object, "extra_properties");
    // The conversion returns a general JSON value, so its shape is checked before it goes into the
    // schema.
    if (!extra.is_object()) raise_py(PyExc_ValueError, "extra_properties must be a dict");
  }
  return {content::content_ref_tool_input(name, kind.value, description, std::move(extra))};
}

// This and the `make_` functions below each build one Python function object and take no
// arguments, the form `bind::function_getter` is given in the registration table.
nb::object make_image_input() {
  return bind::function<&named_input<llm::ContentKind::Image>>(
      "image_input", nb::arg("name"), nb::arg("description"),
      "Schema declaring a single required image input. Sugar over\n"
      "[`content_ref_required_object`] with `kind=ContentKind.Image`.");
}
nb::object make_audio_input() {
  return bind::function<&named_input<llm::ContentKind::Audio>>(
      "audio_input", nb::arg("name"), nb::arg("description"),
      "Schema declaring a single required audio input.");
}
nb::object make_video_input() {
  return bind::function<&named_input<llm::ContentKind::Video>>(
      "video_input", nb::arg("name"), nb::arg("description"),
      "Schema declaring a single required video input.");
}
// "file" is only the Python-facing name; the schema declares the Document kind.
nb::object make_file_input() {
  return bind::function<&named_input<llm::ContentKind::Document>>(
      "file_input", nb::arg("name"), nb::arg("description"),
      "Schema declaring a single required generic-file / document input.");
}
nb::object make_three_d_input() {
  return bind::function<&named_input<llm::ContentKind::ThreeDModel>>(
      "three_d_input", nb::arg("name"), nb::arg("description"),
      "Schema declaring a single required 3D-model input.");
}
nb::object make_cad_input() {
  return bind::function<&named_input<llm::ContentKind::Cad>>(
      "cad_input", nb::arg("name"), nb::arg("description"),
      "Schema declaring a single required CAD-file input.");
}
nb::object make_content_ref_property() {
  return bind::function<&content_ref_property>(
      "content_ref_property", nb::arg("kind"), nb::arg("description"),
      "Build a JSON Schema property fragment for a content-reference input.\n\n"
      "Returns a dict of the form ``{\"type\": \"string\", \"description\": ..., "
      "\"x-vornex-content-ref\": {\"kind\": ...}}``\n"
      "ready to be embedded inside an object-typed schema's `properties` map.");
}
nb::object make_content_ref_required_object() {
  return bind::function<&content_ref_required_object>(
      "content_ref_required_object", nb::arg("name"), nb::arg("kind"), nb::arg("description"),
      nb::kw_only(), nb::arg("extra_properties") = nb::none(),
      "Build a complete object-typed JSON Schema declaring a single required\n"
      "content-reference input plus optional companion fields.\n\n"
      "`extra_properties` is an optional dict of additional schema properties\n"
      "(already JSON-Schema-shaped) to merge alongside the content reference.");
}

}  // namespace

void PyClass<PyContentKind>::declare(nb::class_<PyContentKind>& cls) {
  // The loop index serves as both table position and enum value. A kind added to the engine enum
  // needs an entry at the same position in `kMemberNames`, or it has no member object for
  // `content_kind_member` to find.
  for (int i = 0; i < static_cast<int>(std::size(kMemberNames)); ++i)
    cls.attr(kMemberNames[i]) =
        new_class_object(PyContentKind{static_cast<llm::ContentKind>(i)}, cls);
  bind::getter<&kind::name_str>(cls, "name_str",
                                "The canonical short name (matches the JSON / serde tag).");
  bind::static_method<&kind::from_str>(
      cls, "from_str", nb::arg("value"),
      "Parse a content kind from its canonical wire name (e.g. `\"image\"`,\n"
      "`\"three_d_model\"`, `\"cad\"`). Unknown names raise `ValueError`.");
  bind::static_method<&kind::from_mime>(
      cls, "from_mime", nb::arg("mime"),
      "Map a MIME type to a content kind. Unknown MIME types resolve to\n`ContentKind.Other`.");
  bind::static_method<&kind::from_extension>(
      cls, "from_extension", nb::arg("ext"),
      "Map a filename extension (without leading dot) to a content kind.\n"
      "Matching is case-insensitive. Unknown extensions resolve to\n`ContentKind.Other`.");
  // Uses the wire name and not the attribute name, so ThreeDModel prints as
  // "ContentKind.three_d_model".
  cls.def("__repr__",
          [](const PyContentKind& self) { return "ContentKind." + kind::name_str(self); });
  cls.def("__str__", &kind::name_str);
  // The same number that `compare` tests against, so `int(kind) == kind` holds.
  cls.def("__int__", [](const PyContentKind& self) { return static_cast<int>(self.value); });
  // Allowing None lets it reach `compare`, which answers NotImplemented; `kind == None` is then
  // False by Python's fallback instead of an argument error.
  cls.def(
      "__eq__", [](const PyContentKind& s, nb::handle o) { return kind::compare(s, o, true); },
      nb::arg("other").none());
  cls.def(
      "__ne__", [](const PyContentKind& s, nb::handle o) { return kind::compare(s, o, false); },
      nb::arg("other").none());
  // Makes members unhashable, so they cannot be dict keys or set elements. It is set explicitly
  // because `__eq__` is attached after the type exists, too late for Python to disable hashing by
  // itself.
  cls.attr("__hash__") = nb::none();
}

namespace {

// Each string repeats the name given to `bind::function`, so a rename has to change both places to
// keep the exported name and the function's own name alike.
const bool registered = register_additions({
    {"ContentKind", &class_getter<PyContentKind>},
    {"content_ref_property", &bind::function_getter<&make_content_ref_property>},
    {"content_ref_required_object", &bind::function_getter<&make_content_ref_required_object>},
    {"image_input", &bind::function_getter<&make_image_input>},
    {"audio_input", &bind::function_getter<&make_audio_input>},
    {"video_input", &bind::function_getter<&make_video_input>},
    {"file_input", &bind::function_getter<&make_file_input>},
    {"three_d_input", &bind::function_getter<&make_three_d_input>},
    {"cad_input", &bind::function_getter<&make_cad_input>},
});

}  // namespace

}  // namespace vornex::py
