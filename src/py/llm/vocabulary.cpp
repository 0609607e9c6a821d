// FinishReason, ProviderId and ResponseFormat: values made by their factories, never constructed.
#include "py/llm/vocabulary.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"

namespace vornex::py {

// Lets Python see three model-call values as classes: small functions grouped by class read or
// build the wrapped engine value, and the declare functions hang them on the class. Finish reasons
// and response formats are made afresh by their factories, while provider ids are shared member
// objects that declare stores as attributes on the ProviderId type. This lookup and from_str hand
// those same objects back, so the variant names used to store and to fetch them have to agree. The
// registration at the end publishes the classes by name.
nb::object provider_id_member(llm::ProviderId id) {
  PyObject* type = lazy_type_object<PyProviderId>();
  if (type == nullptr) throw nb::python_error();
  return nb::borrow(type).attr(llm::provider_id_variant_name(id).data());
}

namespace {

/// The instance of class T behind `other`, or null when it is not one.
template <typename T>
const T* instance_of(nb::handle other) {
  PyObject* type = lazy_type_object<T>();
  if (type == nullptr) throw nb::python_error();
  // The check has to come first, because inst_ptr does no type check of its own. Subclass
  // instances pass too. The pointer refers into the Python object, so it is valid only while
  // `other` is alive.
  if (!PyObject_TypeCheck(other.ptr(), reinterpret_cast<PyTypeObject*>(type))) return nullptr;
  return nb::inst_ptr<T>(other);
}

// --- FinishReason --------------------------------------------------------------------------------

namespace finish {

PyFinishReason from_provider_string(std::string s) {
  return {llm::finish_reason_from_provider_string(s)};
}
// The result is an owned copy, so it does not depend on how long `self` lives.
std::string kind(const PyFinishReason& self) {
  return std::string(self.value.kind_str());
}
std::string value(const PyFinishReason& self) {
  return std::string(self.value.value());
}
std::string repr(const PyFinishReason& self) {
  return "FinishReason(kind=" + quoted_form(self.value.kind_str()) +
         ", value=" + quoted_form(self.value.value()) + ")";
}
nb::object eq(const PyFinishReason& self, nb::handle other) {
  const PyFinishReason* o = instance_of<PyFinishReason>(other);
  // NotImplemented lets Python try the other operand and then fall back to identity, so comparing
  // with a plain string ends as False instead of an error.
  if (o == nullptr) return nb::borrow(Py_NotImplemented);
  return nb::bool_(self.value == o->value);
}

}  // namespace finish

// --- ProviderId ----------------------------------------------------------------------------------

namespace provider {

nb::object from_str(std::string value) {
  std::optional<llm::ProviderId> id = llm::provider_id_from_name(value);
  // An unmatched name leaves the optional empty, and raise() has to leave the function here
  // because the next statement dereferences it.
  if (!id)
    error_to_py_err(BindingError::invalid_argument("unknown provider id: '" + value + "'")).raise();
  return provider_id_member(*id);
}
std::string name_str(const PyProviderId& self) {
  return std::string(llm::provider_id_name(self.value));
}

/// Equal to another member or to an integer of the member's value; anything else is left to
/// Python's fallback.
nb::object compare(const PyProviderId& self, nb::handle other, bool equal) {
  long long value = 0;
  if (const PyProviderId* o = instance_of<PyProviderId>(other)) {
    value = static_cast<long long>(o->value);
  } else {
    // Plain floats have no __index__, so the float test matters for float subclasses that define
    // one. Strings and None fail the index test. A bool is an integer in Python and passes, so
    // True equals the member whose value is 1.
    if (PyFloat_Check(other.ptr()) || !PyIndex_Check(other.ptr()))
      return nb::borrow(Py_NotImplemented);
    value = PyLong_AsLongLong(other.ptr());
    // -1 is both a legal result and the error marker, so only a pending exception tells them
    // apart. An integer too large for long long, such as 2**63, lands here: its OverflowError is
    // cleared and the comparison is left to Python, which ends up treating the two as unequal.
    if (value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return nb::borrow(Py_NotImplemented);
    }
  }
  // One expression serves both operators. With matching values the inner test is true, giving True
  // for equal=true and False for equal=false; with differing values both results flip.
  return nb::bool_((value == static_cast<long long>(self.value)) == equal);
}

}  // namespace provider

// --- ResponseFormat ------------------------------------------------------------------------------

namespace format {

PyResponseFormat text() {
  return {llm::ResponseFormat::text()};
}
PyResponseFormat json_object() {
  return {llm::ResponseFormat::json_object()};
}
// The schema converts in the body; its conversion errors start with the argument name.
PyResponseFormat json_schema(std::string name, nb::object schema, bool strict) {
  return {llm::ResponseFormat::json_schema(std::move(name), llm_json(schema, "schema"), strict)};
}
PlainJsonResult to_dict(const PyResponseFormat& self) {
  return {self.value.to_value()};
}
std::string kind(const PyResponseFormat& self) {
  return std::string(self.value.kind());
}
std::optional<std::string> schema_name(const PyResponseFormat& self) {
  return self.value.schema_name();
}
std::optional<PlainJsonResult> schema(const PyResponseFormat& self) {
  // A format without a schema gives None, which a caller can tell apart from an empty schema dict.
  if (!self.value.schema()) return std::nullopt;
  return PlainJsonResult{*self.value.schema()};
}
bool strict(const PyResponseFormat& self) {
  return self.value.strict();
}
std::string repr(const PyResponseFormat& self) {
  return self.value.repr();
}

}  // namespace format
}  // namespace

void PyClass<PyFinishReason>::declare(nb::class_<PyFinishReason>& cls) {
  bind::static_method<&finish::from_provider_string>(
      cls, "from_provider_string", nb::arg("s"),
      "Build a [`FinishReason`] from a raw provider string.");
  bind::getter<&finish::kind>(
      cls, "kind",
      "Canonical category.\n\nOne of \"stop\", \"length\", \"tool_calls\", \"content_filter\", "
      "\"safety\",\n\"end_turn\", \"stop_sequence\", \"max_tokens\", \"error\", \"other\".");
  bind::getter<&finish::value>(
      cls, "value",
      "The raw provider string.\n\nThe same as `kind` for the canonical kinds; for \"other\" "
      "the provider's\nstring, lower-cased.");
  cls.def("__repr__", &finish::repr);
  cls.def("__eq__", &finish::eq, nb::arg("other").none());
  cls.def(
      "__ne__",
      [](nb::handle self, nb::handle other) -> nb::object {
        // Runs the full == protocol, reflected operand and identity fallback included, so this
        // operator gives a bool and not NotImplemented. The same object on both sides counts as
        // equal without __eq__ being called. A result of -1 means a comparison raised, and
        // python_error picks that exception up.
        int equal = PyObject_RichCompareBool(self.ptr(), other.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        return nb::bool_(equal == 0);
      },
      nb::arg("other").none());
  // Adding __eq__ to a finished type does not remove the inherited identity hash. Without this
  // line two equal reasons would hash differently and break sets and dicts; with it, hashing
  // raises TypeError.
  cls.attr("__hash__") = nb::none();
}

void PyClass<PyProviderId>::declare(nb::class_<PyProviderId>& cls) {
  // The loop index is cast straight to the enum, so the enumerators must be numbered from 0
  // without gaps, in step with the name table. A new provider needs an entry in both.
  for (std::size_t i = 0; i < std::size(llm::kProviderIdNames); ++i) {
    auto id = static_cast<llm::ProviderId>(i);
    // The attribute name is passed as a C string through data(), so the variant names must be
    // NUL-terminated.
    cls.attr(llm::provider_id_variant_name(id).data()) = new_class_object(PyProviderId{id}, cls);
  }
  bind::static_method<&provider::from_str>(cls, "from_str", nb::arg("value"),
                                           "Parse a provider id from its canonical wire name.");
  bind::getter<&provider::name_str>(cls, "name_str", "The canonical wire name (lowercase).");
  cls.def("__repr__",
          [](const PyProviderId& self) { return "ProviderId." + provider::name_str(self); });
  cls.def("__int__", [](const PyProviderId& self) { return static_cast<int>(self.value); });
  cls.def(
      "__eq__", [](const PyProviderId& s, nb::handle o) { return provider::compare(s, o, true); },
      nb::arg("other").none());
  cls.def(
      "__ne__", [](const PyProviderId& s, nb::handle o) { return provider::compare(s, o, false); },
      nb::arg("other").none());
  // Members equal plain integers, so an identity hash would put a member and its equal integer
  // under different keys. The members are therefore unhashable and cannot serve as dict keys.
  cls.attr("__hash__") = nb::none();
}

void PyClass<PyResponseFormat>::declare(nb::class_<PyResponseFormat>& cls) {
  bind::static_method<&format::text>(cls, "text", "Build a free-text response format.");
  bind::static_method<&format::json_object>(
      cls, "json_object", "Build a JSON-object response format (any valid JSON object).");
  // `strict` is true when Python leaves it out, so a lenient schema has to be asked for with
  // strict=False.
  bind::static_method<&format::json_schema>(cls, "json_schema", nb::arg("name"), nb::arg("schema"),
                                            nb::arg("strict") = true,
                                            "Build a JSON-Schema response format.");
  bind::method<&format::to_dict>(
      cls, "to_dict",
      "Serialize this response format to a JSON-compatible dict suitable for\n"
      "`CompletionOptions.response_format`.");
  bind::getter<&format::kind>(
      cls, "kind", "Discriminator.\n\nOne of \"text\", \"json_object\", \"json_schema\".");
  bind::getter<&format::schema_name>(cls, "schema_name",
                                     "Schema name for ``json_schema`` variants.");
  bind::getter<&format::schema>(
      cls, "schema", "Schema body for ``json_schema`` variants, returned as a Python dict.");
  bind::getter<&format::strict>(cls, "strict",
                                "Whether the schema is strict (``json_schema`` variants only).");
  cls.def("__repr__", &format::repr);
}

namespace {

// The bool exists for its initializer, which registers the classes while static objects are set
// up. The table holds getter functions instead of class objects, so this line itself needs no
// finished Python type.
const bool registered = register_additions({
    {"FinishReason", &class_getter<PyFinishReason>},
    {"ProviderId", &class_getter<PyProviderId>},
    {"ResponseFormat", &class_getter<PyResponseFormat>},
});

}  // namespace

}  // namespace vornex::py
