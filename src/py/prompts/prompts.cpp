// TemplateRole, PromptTemplate, PromptRegistry and PromptFile: prompt templates from Python.
// Every method is synchronous and never touches the runtime; values are copied at the boundary.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "prompts/file.h"
#include "prompts/registry.h"
#include "prompts/template.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/context/class_util.h"
#include "py/exceptions.h"
#include "py/keywords_method.h"
#include "py/llm/message.h"
#include "py/pyerr.h"
#include "py/workflow/enums.h"

namespace vornex::py {

// Lets Python create, store, render and save prompt templates through thin wrappers around the
// engine's template and registry types. The free functions in the tmpl, registry and file
// namespaces do the work, and the PyClass specialisations bind them as constructors, properties
// and methods. Rendering from a template or a registry takes one path: keyword arguments become a
// string map, the engine renders, and message_object returns a chat message or raises. Engine
// failures are converted to Python exceptions by the ErrorToPy specialisation, whether they come
// from rendering or from file access.
template <>
struct ErrorToPy<prompts::PromptError> {
  static PendingError convert(prompts::PromptError e) {
    return feature_error_to_py_err(Exc::PromptException, e.text());
  }
};

// The roles cross the boundary as plain numbers, so the order of the members must agree with
// prompts::TemplateRole. Reordering one side alone would silently swap roles.
struct TemplateRoleNames {
  static constexpr const char* name = "TemplateRole";
  static constexpr std::array<const char*, 3> members{"System", "User", "Assistant"};
};
using PyTemplateRole = PyEnumMember<TemplateRoleNames>;

template <>
struct PyClass<PyTemplateRole> {
  static constexpr const char* name = "TemplateRole";
  static constexpr const char* doc =
      "The role for a prompt template.\n\n"
      "Maps to the chat ``Role`` produced when the template is rendered.";
  static void declare(nb::class_<PyTemplateRole>& cls) {
    declare_enum(cls);
    // Python code is meant to use the ready members, such as TemplateRole.User, and not to
    // construct further ones.
    make_uninstantiable(cls);
  }
};

// No bound method changes a template after construction. The registry and file wrappers, which
// derive from Borrowable, each have a method that takes a mutable reference: register and init.
struct PyPromptTemplate {
  prompts::PromptTemplate value;
};
struct PyPromptRegistry : Borrowable {
  prompts::PromptRegistry value;
};
// Holds a plain vector, so order and duplicate names are kept as given; grouping by name happens
// only once the templates are put into a registry.
struct PyPromptFile : Borrowable {
  std::vector<prompts::PromptTemplate> prompts;
};

namespace {

/// The keyword arguments of a render call as the variable map; every value must be a str.
std::map<std::string, std::string> template_variables_from(nb::handle kwargs) {
  std::map<std::string, std::string> values;
  // A call without variables is valid and gives an empty map; whether the template needed any is
  // decided when it is rendered.
  if (!kwargs.is_valid() || kwargs.is_none()) return values;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends its key and value, so neither may be released here, and the dict must not be
  // changed during the loop. The position has to start at 0 and belongs to the iteration.
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
    std::string name = extract_str(key);
    // Values are not converted with str(): render(n=3) raises TypeError with "variable 'n' must be
    // a string, got int". The caller decides how a number is to be formatted.
    if (!PyUnicode_Check(value)) {
      std::string type_name = "unknown";
      // PyType_GetName returns a new reference, or null on failure, so each branch has to release
      // it.
      if (PyObject* n = PyType_GetName(Py_TYPE(value)); n != nullptr && PyUnicode_Check(n)) {
        // The UTF-8 buffer belongs to the name object, so it is copied into type_name before the
        // reference is dropped.
        type_name = PyUnicode_AsUTF8(n) != nullptr ? PyUnicode_AsUTF8(n) : "unknown";
        Py_DECREF(n);
      } else {
        // The reference may be null in this branch, which Py_XDECREF accepts and Py_DECREF does
        // not.
        Py_XDECREF(n);
      }
      // Looking up the type name may itself have left a Python exception set. It is cleared so
      // that the TypeError below is the one the caller sees.
      PyErr_Clear();
      raise_py(PyExc_TypeError, "variable '" + name + "' must be a string, got " + type_name);
    }
    // The name is moved only now, because the error message above still needed it.
    values[std::move(name)] = extract_str(value);
  }
  return values;
}

nb::object message_object(prompts::PromptResult<llm::ChatMessage> rendered) {
  // raise() leaves the function, so the dereference on the next line is reached only with a
  // rendered message. Both render methods rely on this for their error handling.
  if (!rendered) ErrorToPy<prompts::PromptError>::convert(std::move(rendered.error())).raise();
  return to_py(PyChatMessage{std::move(*rendered)});
}

// ---- PromptTemplate ---------------------------------------------------------------------

namespace tmpl {
PyPromptTemplate make(std::string text, std::optional<PyTemplateRole> role,
                      std::optional<std::string> name, std::optional<std::string> description,
                      std::optional<std::string> version) {
  std::optional<prompts::TemplateRole> r;
  // Carries the role over by number. Without a role the optional stays empty, and the choice of a
  // default is left to make_template.
  if (role) r = static_cast<prompts::TemplateRole>(role->value);
  return {prompts::make_template(std::move(text), std::move(name), r, std::move(description),
                                 std::move(version))};
}
nb::object role(const PyPromptTemplate& self) {
  // The reverse of the cast in make: the engine role's number selects the matching Python member.
  return enum_member<TemplateRoleNames>(static_cast<std::uint8_t>(self.value.role));
}
std::string repr(const PyPromptTemplate& self) {
  return "PromptTemplate(name='" + self.value.name + "', role='" +
         std::string(prompts::template_role_name(self.value.role)) + "', version='" +
         self.value.version + "')";
}
}  // namespace tmpl

// ---- PromptRegistry -----------------------------------------------------------------------

namespace registry {
PyPromptRegistry make() {
  return {};
}
void register_template(PyPromptRegistry& self, std::string name, const PyPromptTemplate& tmpl) {
  // Works on a copy because the name is about to be replaced. Registering a template named "a"
  // under "greet" stores it as "greet", while the caller's object still says "a" and can be
  // registered again under another name.
  prompts::PromptTemplate copy = tmpl.value;
  copy.name = std::move(name);
  self.value.register_template(std::move(copy));
}
// Has no version argument: it returns what the engine holds as the latest version. The result is a
// separate wrapper, so it does not point into the registry.
std::optional<PyPromptTemplate> get(const PyPromptRegistry& self, std::string name) {
  std::optional<prompts::PromptTemplate> t = self.value.latest(name);
  if (!t) return std::nullopt;
  return PyPromptTemplate{std::move(*t)};
}
std::vector<std::string> list(const PyPromptRegistry& self) {
  return self.value.names();
}
// Builds a new registry instead of adding to an existing one. On failure the engine error is
// returned and no partly filled registry reaches Python.
std::expected<PyPromptRegistry, prompts::PromptError> from_file(FsPathArg path) {
  auto loaded = prompts::load_prompt_file(path.path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  PyPromptRegistry out;
  out.value = std::move(*loaded);
  return out;
}
std::expected<PyPromptRegistry, prompts::PromptError> from_dir(FsPathArg path) {
  auto loaded = prompts::load_prompt_dir(path.path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  PyPromptRegistry out;
  out.value = std::move(*loaded);
  return out;
}
// Success carries no value, so Python gets None; a failed save comes back as a PromptError value
// for the bind layer to raise.
std::expected<void, prompts::PromptError> to_file(const PyPromptRegistry& self, FsPathArg path) {
  return prompts::save_prompt_file(self.value, path.path);
}
std::string repr(const PyPromptRegistry& self) {
  // The figure is the registry's name_count(), printed under the label "templates".
  return "PromptRegistry(templates=" + std::to_string(self.value.name_count()) + ")";
}
}  // namespace registry

// ---- PromptFile ---------------------------------------------------------------------------

namespace file {
PyPromptFile make(std::optional<std::vector<PyPromptTemplate>> templates) {
  PyPromptFile out;
  if (templates) {
    out.prompts.reserve(templates->size());
    // The vector is this function's own parameter, so its templates can be moved out instead of
    // copied. None and an empty list both give an empty file.
    for (PyPromptTemplate& t : *templates) out.prompts.push_back(std::move(t.value));
  }
  return out;
}
// Returns a copied list at each read, so pf.prompts.append(t) changes that list and not the file.
// To add a template, build a new PromptFile.
std::vector<PyPromptTemplate> prompts(const PyPromptFile& self) {
  std::vector<PyPromptTemplate> out;
  out.reserve(self.prompts.size());
  for (const prompts::PromptTemplate& t : self.prompts) out.push_back({t});
  return out;
}
void init(PyPromptFile& self) {
  // Works in place on the stored templates. Lists obtained earlier from the prompts property are
  // copies and do not see the change.
  prompts::refresh_variables(self.prompts);
}
std::string repr(const PyPromptFile& self) {
  return "PromptFile(prompts=" + std::to_string(self.prompts.size()) + ")";
}
}  // namespace file

}  // namespace

template <>
struct PyClass<PyPromptTemplate> {
  static constexpr const char* name = "PromptTemplate";
  static constexpr const char* doc =
      "PromptTemplate(template, *, role=None, name=None, description=None, version=None)\n--\n\n"
      "A reusable prompt template with ``{{variable}}`` placeholders.\n\n"
      "Templates are rendered by replacing ``{{var}}`` placeholders with the\n"
      "provided keyword arguments.\n\n"
      "# Example\n\n"
      "```python\n"
      "t = PromptTemplate(\"Hello {{name}}!\", role=TemplateRole.User)\n"
      "msg = t.render(name=\"world\")\n"
      "print(msg.content)\n"
      "```";
  static void declare(nb::class_<PyPromptTemplate>& cls) {
    // Only the template text may be given by position; everything after kw_only must be named, so
    // the later arguments can be reordered without breaking callers.
    bind::constructor<&tmpl::make>(
        cls, nb::arg("template").none(), nb::kw_only(), nb::arg("role").none() = nb::none(),
        nb::arg("name").none() = nb::none(), nb::arg("description").none() = nb::none(),
        nb::arg("version").none() = nb::none());
    bind::field<&PyPromptTemplate::value, &prompts::PromptTemplate::text>(
        cls, "template", "The raw template string.");
    bind::getter<&tmpl::role>(cls, "role", "The chat role.");
    bind::field<&PyPromptTemplate::value, &prompts::PromptTemplate::name>(cls, "name",
                                                                          "The template name.");
    bind::field<&PyPromptTemplate::value, &prompts::PromptTemplate::description>(
        cls, "description", "The optional description.");
    bind::field<&PyPromptTemplate::value, &prompts::PromptTemplate::version>(cls, "version",
                                                                             "The version string.");
    bind::field<&PyPromptTemplate::value, &prompts::PromptTemplate::variables>(
        cls, "variables", "The sorted list of variable names in this template.");
    // Bound through keywords_method rather than bind::method because the keyword names are not
    // fixed: they are whatever the template uses as placeholders.
    keywords_method(
        cls, "render",
        [](nb::handle self, nb::kwargs kwargs) {
          // Variables are converted before the template is borrowed, so a wrong value type raises
          // while no reference is held.
          std::map<std::string, std::string> values = template_variables_from(kwargs);
          SharedRef<PyPromptTemplate> t = extract_pyref<PyPromptTemplate>(self);
          return message_object(prompts::render(t.get().value, values));
        },
        nb::arg(), nb::arg("variables"),
        nb::sig("def render(self, /, **variables: str) -> ChatMessage"),
        "render($self, /, **variables)\n--\n\n"
        "Render the template with the given keyword arguments.\n\n"
        "Returns a ``ChatMessage`` with the rendered content and the template's role.\n"
        "Raises ``PromptError`` if a required variable is missing.");
    bind::method<&tmpl::repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyPromptRegistry> {
  static constexpr const char* name = "PromptRegistry";
  static constexpr const char* doc =
      "PromptRegistry()\n--\n\n"
      "A versioned registry for prompt templates.\n\n"
      "Organises templates by name and version, with convenient lookup,\n"
      "rendering, and file I/O.\n\n"
      "# Example\n\n"
      "```python\n"
      "reg = PromptRegistry()\n"
      "reg.register(\"greet\", PromptTemplate(\"Hello {{name}}!\"))\n"
      "msg = reg.render(\"greet\", name=\"world\")\n"
      "print(msg.content)\n"
      "```";
  static void declare(nb::class_<PyPromptRegistry>& cls) {
    bind::constructor<&registry::make>(cls);
    bind::method<&registry::register_template>(
        cls, "register", nb::arg("name").none(), nb::arg("template").none(),
        "Register a template under the given name.\n\n"
        "The template's internal name is updated to match ``name``. A template with the same\n"
        "name and version replaces the earlier one.");
    bind::method<&registry::get>(cls, "get", nb::arg("name").none(),
                                 "Get the latest version of a template by name.\n\n"
                                 "Returns ``None`` when no template has that name.");
    // The wrapper receives self and name as raw handles, which is why both are converted by hand
    // in the body.
    keywords_method(
        cls, "render",
        [](nb::handle self, nb::handle name, nb::kwargs kwargs) {
          // This order decides which error appears first: a variable that is not a string is
          // reported before a bad name, and both before the registry is borrowed.
          std::map<std::string, std::string> values = template_variables_from(kwargs);
          // The second argument is the parameter name handed to the loader, as this value does not
          // pass through the usual argument conversion.
          std::string key = bind::detail::load_param<std::string>(name, "name");
          SharedRef<PyPromptRegistry> reg = extract_pyref<PyPromptRegistry>(self);
          return message_object(reg.get().value.render(key, values));
        },
        // `name` is positional-only, so that a template variable called `name` can be filled.
        nb::arg(), nb::arg().none(), nb::arg("variables"),
        nb::sig("def render(self, name: str, /, **variables: str) -> ChatMessage"),
        "render($self, name, /, **variables)\n--\n\n"
        "Render the latest version of the named template.\n\n"
        "Raises ``PromptError`` when the name is unknown or a required variable is missing.");
    bind::method<&registry::list>(cls, "list", "List all registered template names (sorted).");
    bind::static_method<&registry::from_file>(
        cls, "from_file", nb::arg("path").none(),
        "Load a registry from a YAML or JSON file.\n\n"
        "The format is chosen by the extension: .yaml, .yml or .json.");
    bind::static_method<&registry::from_dir>(
        cls, "from_dir", nb::arg("path").none(),
        "Load all prompt files from a directory.\n\n"
        "Reads every .yaml, .yml and .json file directly inside it, in\n"
        "sorted name order; a later file's equal name and version wins.");
    bind::method<&registry::to_file>(
        cls, "to_file", nb::arg("path").none(),
        "Save all registered prompts to a YAML or JSON file.\n\n"
        "The format is chosen by the extension: .yaml, .yml or .json.");
    bind::method<&registry::repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyPromptFile> {
  static constexpr const char* name = "PromptFile";
  static constexpr const char* doc =
      "PromptFile(prompts=None)\n--\n\n"
      "A serializable collection of prompt templates.\n\n"
      "Mirrors the YAML/JSON file layout used by ``PromptRegistry.from_file``\n"
      "and ``PromptRegistry.to_file``.\n\n"
      "# Example\n\n"
      "```python\n"
      "pf = PromptFile([PromptTemplate(\"Hi {{n}}\", name=\"a\"), PromptTemplate(\"Bye\", "
      "name=\"b\")])\n"
      "reg = PromptRegistry()\n"
      "for t in pf.prompts:\n"
      "    reg.register(t.name, t)\n"
      "```";
  static void declare(nb::class_<PyPromptFile>& cls) {
    bind::constructor<&file::make>(cls, nb::arg("prompts").none() = nb::none());
    bind::getter<&file::prompts>(cls, "prompts", "The prompt templates contained in this file.");
    bind::method<&file::init>(cls, "init",
                              "Re-extract cached variable lists on every contained template.");
    bind::method<&file::repr>(cls, "__repr__");
  }
};

namespace {
// Runs during static initialisation and hands over the getters by name. The names are what Python
// code uses, so each should stay equal to the name in its PyClass specialisation.
const bool registered = register_additions({
    {"TemplateRole", &class_getter<PyTemplateRole>},
    {"PromptTemplate", &class_getter<PyPromptTemplate>},
    {"PromptRegistry", &class_getter<PyPromptRegistry>},
    {"PromptFile", &class_getter<PyPromptFile>},
});
}  // namespace

}  // namespace vornex::py
