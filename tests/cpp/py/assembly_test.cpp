// Module assembly: registered additions are added in the order list's order, and a registration
// that does not fit the list stops the import before anything is added.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded.h"
#include "py/additions.h"

namespace vornex::py {
namespace {

namespace nb = nanobind;

// Small getters, each returning a new reference to a different sort of Python object or failing,
// are registered under names and passed with an order list to add_in_order, which fills a
// throwaway module. assemble reduces the outcome to a pair: an error text, or the names in the
// module's `__all__`. The first two tests use hand-made lists to check ordering and refusals; the
// last one feeds in the real module's own list and registrations.
PyObject* a_class() {
  return Py_NewRef(reinterpret_cast<PyObject*>(&PyDict_Type));
}
PyObject* an_exception() {
  return Py_NewRef(PyExc_KeyError);
}
PyObject* a_function() {
  // PyImport_AddModule returns a borrowed reference, so only the new reference from the attribute
  // lookup is handed on.
  return PyObject_GetAttrString(PyImport_AddModule("builtins"), "len");
}
PyObject* a_constant() {
  return PyUnicode_FromString("value");
}
PyObject* a_failure() {
  // A null return with the exception set is the C API's way to report failure; the test expects
  // this very exception to come out of the assembly.
  PyErr_SetString(PyExc_RuntimeError, "getter failed");
  return nullptr;
}

// "Missing" has no registration in any test, and "Anything" is an Alias entry, which the ordering
// test fills with a plain str.
const std::vector<OrderEntry> kOrder = {
    {Kind::Constant, "FIRST"}, {Kind::Class, "Missing"},  {Kind::Class, "Klass"},
    {Kind::Function, "func"},  {Kind::Exception, "Oops"}, {Kind::Alias, "Anything"},
};

/// Assembles a fresh module; returns "" and the module's __all__, or the error raised.
std::pair<std::string, std::vector<std::string>> assemble(const std::vector<OrderEntry>& order,
                                                          const std::vector<Addition>& registered) {
  // PyModule_New returns a new reference, which steal takes over. A fresh module per call means
  // `__all__` starts out absent.
  nb::object module = nb::steal(PyModule_New("assembly_probe"));
  if (!add_in_order(module.ptr(), order, registered)) {
    // python_error takes over the exception that add_in_order left set, so the hasattr check below
    // runs with no error pending.
    std::string error = test::describe(nb::python_error());
    EXPECT_FALSE(nb::hasattr(module, "__all__")) << "a failed assembly added something";
    return {error, {}};
  }
  std::vector<std::string> all;
  if (nb::hasattr(module, "__all__")) {
    for (nb::handle name : nb::list(module.attr("__all__"))) {
      std::string text = PyUnicode_AsUTF8(name.ptr());
      // A name in `__all__` must also exist as an attribute, or `from module import *` would fail
      // on it.
      EXPECT_TRUE(nb::hasattr(module, text.c_str())) << text;
      all.push_back(text);
    }
  }
  return {"", all};
}

TEST(Assembly, AddsWhatIsRegisteredInTheListsOrderAndSkipsTheRest) {
  // Registered out of order, and "Missing" is not registered at all.
  auto [error, all] = assemble(kOrder, {{"Anything", &a_constant},
                                        {"func", &a_function},
                                        {"Oops", &an_exception},
                                        {"Klass", &a_class},
                                        {"FIRST", &a_constant}});
  EXPECT_EQ(error, "");
  EXPECT_EQ(all, (std::vector<std::string>{"FIRST", "Klass", "func", "Oops", "Anything"}));
}

TEST(Assembly, RefusesARegistrationThatDoesNotFitTheList) {
  struct Case {
    const char* what;
    std::vector<OrderEntry> order;
    std::vector<Addition> registered;
    const char* error;
  };
  // The object's own type is what the messages name, so a class and an exception class both read
  // as "type". In the func and failing-getter cases "FIRST" is valid and comes earlier in the
  // list, so adding entries while still checking would leave an `__all__` behind and trip the
  // expectation in assemble.
  const std::vector<Case> cases = {
      {"registered but not listed",
       kOrder,
       {{"Klass", &a_class}, {"Unlisted", &a_class}},
       "ImportError: vornex: 'Unlisted' is registered but missing from the module's order list"},
      {"listed twice",
       {{Kind::Class, "Klass"}, {Kind::Class, "Klass"}},
       {{"Klass", &a_class}},
       "ImportError: vornex: 'Klass' is listed twice in the module's order list"},
      {"registered twice",
       kOrder,
       {{"Klass", &a_class}, {"Klass", &a_class}},
       "ImportError: vornex: 'Klass' is registered twice"},
      {"a class listed as a function",
       kOrder,
       {{"FIRST", &a_constant}, {"func", &a_class}},
       "ImportError: vornex: 'func' is listed as a function but its object is type"},
      {"an exception listed as a class",
       kOrder,
       {{"Klass", &an_exception}},
       "ImportError: vornex: 'Klass' is listed as a class but its object is type"},
      {"a constant listed as an exception",
       kOrder,
       {{"Oops", &a_constant}},
       "ImportError: vornex: 'Oops' is listed as an exception but its object is str"},
      {"a function listed as a constant",
       kOrder,
       {{"FIRST", &a_function}},
       "ImportError: vornex: 'FIRST' is listed as a constant but its object is "
       "builtin_function_or_method"},
      {"a getter that fails",
       kOrder,
       {{"FIRST", &a_constant}, {"Klass", &a_failure}},
       "RuntimeError: getter failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assemble(c.order, c.registered).first, c.error) << c.what;
  }
}

TEST(Assembly, EveryRegisteredAdditionOfTheModuleIsListed) {
  auto [error, all] = assemble({module_order().begin(), module_order().end()},
                               {registered_additions().begin(), registered_additions().end()});
  EXPECT_EQ(error, "");
  // Equal counts show that no registration was dropped on the way into `__all__`.
  EXPECT_EQ(all.size(), registered_additions().size());
  EXPECT_EQ(all.front(), "__version__");
}

}  // namespace
}  // namespace vornex::py
