// Class glue: type objects, argument extraction rules, borrows and the dispatcher.
#include <gtest/gtest.h>
#include <nanobind/stl/string.h>

#include "embedded.h"
#include "py/bind.h"

namespace vornex::py {

// A mutable class and an immutable one, used only by these tests.
struct Probe : Borrowable {
  // Read and written from Python through the `text` property.
  std::string text;
  // Replaced as a whole by set_items(); its size is what len() reports.
  std::vector<std::string> items;
};
// Not Borrowable, unlike Probe: it is bound with a getter only, so Python cannot change it once it
// is built.
struct Frozen {
  int value = 0;
};

namespace probe {
// The leading {} initializes the Borrowable base, which comes first in aggregate initialization;
// the text and an empty item list follow.
Probe make(std::string text) { return Probe{{}, std::move(text), {}}; }
// The receiver's constness picks the borrow: `const Probe&` takes a shared one and `Probe&` an
// exclusive one. Changing it in a signature changes what re-entrant calls run into.
std::string text(const Probe& self) { return self.text; }
void set_text(Probe& self, std::string text) { self.text = std::move(text); }
void set_items(Probe& self, std::vector<std::string> items) { self.items = std::move(items); }
// Returns a copy, so each call gives Python a new list and appending to that list leaves the Probe
// as it was.
std::vector<std::string> items(const Probe& self) { return self.items; }
// Calls back into Python while the receiver is borrowed exclusively / shared.
nb::object while_mutating(Probe&, nb::object fn) { return fn(); }
// The borrow lasts until fn returns, so anything fn does to the same object meets it.
nb::object while_reading(const Probe&, nb::object fn) { return fn(); }
// The element type makes extraction check the range: 300 or -1 is refused before this body runs.
// The sum is a size_t, so adding bytes does not wrap at 256.
std::size_t byte_sum(const Probe&, std::vector<std::uint8_t> data) {
  std::size_t sum = 0;
  for (auto b : data) sum += b;
  return sum;
}
// Hands its argument straight back, which tests the nested conversion in both directions, with
// None as the empty optional.
std::optional<std::vector<std::pair<std::string, std::string>>> pairs(
    const Probe&, std::optional<std::vector<std::pair<std::string, std::string>>> headers) {
  return headers;
}
// Taking `other` by value makes extraction copy the Probe out of its Python object. An instance of
// a Python subclass is accepted too.
std::string copy_text(const Probe&, Probe other) { return other.text; }
int frozen_value(const Frozen& self) { return self.value; }
std::string repr(const Probe& self) { return "Probe(" + self.text + ")"; }
std::size_t length(const Probe& self) { return self.items.size(); }
Frozen make_frozen(int value) { return Frozen{value}; }
// The narrow type is the point: 256 must be refused during extraction and not wrap to 0.
std::uint8_t small(std::uint8_t v) { return v; }
}  // namespace probe

template <>
struct PyClass<Probe> {
  static constexpr const char* name = "Probe";
  // Opts in to Python subclasses. Frozen leaves this out, and deriving from it raises TypeError.
  static constexpr bool subclassable = true;
  // The text before the "--" line has to begin with the class name and its parentheses for the
  // interpreter to treat it as a signature; otherwise it would stay in the docstring.
  static constexpr const char* doc = "Probe(text)\n--\n\nA test class.";
  static void declare(nb::class_<Probe>& cls) {
    bind::constructor<&probe::make>(cls, nb::arg("text"));
    // Binds a getter and a setter under one name. Extraction errors on assignment call the
    // parameter 'value', whatever the C++ parameter is called.
    bind::property<&probe::text, &probe::set_text>(cls, "text");
    bind::method<&probe::set_items>(cls, "set_items", nb::arg("items"));
    bind::method<&probe::items>(cls, "items");
    bind::method<&probe::while_mutating>(cls, "while_mutating", nb::arg("fn"));
    bind::method<&probe::while_reading>(cls, "while_reading", nb::arg("fn"));
    bind::method<&probe::byte_sum>(cls, "byte_sum", nb::arg("data"));
    // kw_only() makes `headers` keyword-only, which appears as `*` in the signature. The None
    // default arrives in C++ as an empty optional.
    bind::method<&probe::pairs>(cls, "pairs", nb::kw_only(), nb::arg("headers") = nb::none(),
                                "Filters header pairs.");
    bind::method<&probe::copy_text>(cls, "copy_text", nb::arg("other"));
    bind::static_method<&probe::small>(cls, "small", nb::arg("v"));
    bind::method<&probe::repr>(cls, "__repr__");
    bind::method<&probe::length>(cls, "__len__");
  }
};
template <>
struct PyClass<Frozen> {
  static constexpr const char* name = "Frozen";
  static constexpr const char* doc = "Frozen(value)\n--\n\n";
  static void declare(nb::class_<Frozen>& cls) {
    bind::constructor<&probe::make_frozen>(cls, nb::arg("value"));
    // With no setter bound, no Setter record exists for `value`, which a test below relies on.
    bind::getter<&probe::frozen_value>(cls, "value");
  }
};

// A class that only a result type names: its type object exists once a stub writer asks.
struct Hidden {};
// Exists only to have a method whose result type is Hidden.
struct Maker {};
namespace probe {
Hidden make_hidden(const Maker&) {
  return Hidden{};
}
}  // namespace probe
template <>
struct PyClass<Hidden> {
  static constexpr const char* name = "_Hidden";
  static constexpr const char* doc = "";
  // Declares no members, since the tests need only the class's name and type object.
  static void declare(nb::class_<Hidden>&) {}
};
template <>
struct PyClass<Maker> {
  static constexpr const char* name = "Maker";
  static constexpr const char* doc = "";
  // Recording this method's signature writes the name `_Hidden` without creating that class's type
  // object.
  static void declare(nb::class_<Maker>& cls) { bind::method<&probe::make_hidden>(cls, "hidden"); }
};

namespace {

using test::Snippet;

// The classes are handed in by name because the vornex module does not export them. Asking for
// their type objects also runs their declare() functions, which fill in the stub records.
Snippet probe_snippet() {
  Snippet s;
  s.with("Probe", lazy_type_object<Probe>()).with("Frozen", lazy_type_object<Frozen>());
  return s;
}

TEST(TypeObjects, CreatedOnceWithModuleAndName) {
  PyObject* first = lazy_type_object<Probe>();
  ASSERT_NE(first, nullptr);
  // A second request must return the same pointer. With two type objects for one class, instances
  // of one would fail type checks against the other.
  EXPECT_EQ(first, lazy_type_object<Probe>());
  Snippet s = probe_snippet();
  EXPECT_TRUE(nb::cast<bool>(s.eval("Probe.__module__ == 'vornex' and Probe.__name__ == 'Probe'")));
  EXPECT_TRUE(nb::cast<bool>(s.eval("Probe.__qualname__ == 'Probe'")));
  // The interpreter splits the internal doc into the text signature and the docstring.
  EXPECT_TRUE(nb::cast<bool>(s.eval("Probe.__text_signature__ == '(text)'")));
  EXPECT_TRUE(nb::cast<bool>(s.eval("Probe.__doc__ == 'A test class.'")));
  // Not an attribute of the real module.
  EXPECT_FALSE(nb::cast<bool>(s.eval("hasattr(vornex, 'Probe')")));
}

// Compares two views of one declaration: inspect sees parameter names and defaults, while the stub
// record also carries the types. On a bound method, inspect leaves out self, hence '(items)'.
TEST(TypeObjects, MethodSignatureCarriesStubTypes) {
  Snippet s = probe_snippet();
  s.run(R"PY(
import inspect
assert Probe.pairs.__doc__ == 'Filters header pairs.', repr(Probe.pairs.__doc__)
assert str(inspect.signature(Probe.pairs)) == '(self, /, *, headers=None)', str(inspect.signature(Probe.pairs))
assert str(inspect.signature(Probe('a').set_items)) == '(items)'
assert Probe.items.__doc__ is None or Probe.items.__doc__ == ''
)PY");
  // Without this flag the test would pass when the record is missing, because the check inside the
  // loop would not run.
  bool found = false;
  for (const bind::StubEntry& e : bind::stub_entries()) {
    if (e.owner == "Probe" && e.name == "pairs" && e.kind == bind::StubKind::Method) {
      found = true;
      EXPECT_EQ(e.signature,
                "def pairs(self, *, headers: Sequence[tuple[str, str]] | None = None) -> list[tuple[str, str]] | None");
    }
  }
  EXPECT_TRUE(found);
}

TEST(TypeObjects, StubRecordsDescribeEveryDeclarationKind) {
  // Creates the type objects, and with them the records, so the test also works when it is run
  // alone.
  Snippet s = probe_snippet();
  // Returns a marker text instead of failing when nothing matches, so the absence of a record can
  // be tested like any other result.
  auto text_of = [](const char* owner, const char* name, bind::StubKind kind) -> std::string {
    for (const bind::StubEntry& e : bind::stub_entries()) {
      if (e.owner == owner && e.name == name && e.kind == kind) return e.signature;
    }
    return "<none>";
  };
  EXPECT_EQ(text_of("Probe", "__init__", bind::StubKind::Constructor),
            "def __init__(self, text: str) -> None");
  EXPECT_EQ(text_of("Probe", "text", bind::StubKind::Getter), "str");
  EXPECT_EQ(text_of("Probe", "text", bind::StubKind::Setter), "str");
  EXPECT_EQ(text_of("Frozen", "value", bind::StubKind::Getter), "int");
  // A read-only property has a Getter record and no Setter record.
  EXPECT_EQ(text_of("Frozen", "value", bind::StubKind::Setter), "<none>");
  // A static method's signature has no self.
  EXPECT_EQ(text_of("Probe", "small", bind::StubKind::StaticMethod), "def small(v: int) -> int");
  EXPECT_EQ(text_of("Probe", "copy_text", bind::StubKind::Method),
            "def copy_text(self, other: Probe) -> str");
}

TEST(TypeObjects, StubRecordsCreateTheClassesTheyName) {
  // Creating Maker runs its declare(), which records the signature that names `_Hidden`.
  ASSERT_NE(lazy_type_object<Maker>(), nullptr);
  // Declaring Maker named _Hidden in a result type; nothing has made its type object yet.
  ASSERT_FALSE(detail::TypeSlot<Hidden>::once.done());
  // This call is what creates the missing type object, so the check above has to come before it.
  // The slot is static: an earlier request for Hidden in the same process would make that check
  // fail.
  nb::object records = bind::stub_records();
  nb::dict classes = nb::cast<nb::dict>(records["classes"]);
  ASSERT_TRUE(classes.contains("_Hidden"));
  // The class in the records must be the very object that later lookups return, not a second one.
  EXPECT_TRUE(classes["_Hidden"].is(lazy_type_object<Hidden>()));
  bool found = false;
  for (nb::handle entry : nb::cast<nb::list>(records["entries"])) {
    // An entry holds the owner, the name, the kind and the signature, in that order.
    nb::tuple t = nb::cast<nb::tuple>(entry);
    if (nb::cast<std::string>(t[0]) == "Maker" && nb::cast<std::string>(t[1]) == "hidden") {
      found = true;
      EXPECT_EQ(nb::cast<std::string>(t[2]), "method");
      EXPECT_EQ(nb::cast<std::string>(t[3]), "def hidden(self) -> _Hidden");
    }
  }
  EXPECT_TRUE(found);
}

// Each case gives a snippet and the exact error. TypeError and range errors get the "argument
// '...'" prefix, while the ValueError for a tuple of the wrong length does not. A wrong receiver,
// as in the last case, has no parameter name to report.
TEST(Extraction, ArgumentErrorsCarryTheParameterName) {
  Snippet s = probe_snippet();
  struct Case {
    const char* code;
    const char* error;
  };
  // A str is itself a sequence of strings, so 'ab' would turn into ['a', 'b'] without its own
  // refusal. A dict and a generator fail the Sequence check instead.
  const Case cases[] = {
      {"Probe(1)", "TypeError: argument 'text': 'int' object is not an instance of 'str'"},
      {"Probe(None)", "TypeError: argument 'text': 'None' is not an instance of 'str'"},
      {"Probe('a').set_items('ab')", "TypeError: argument 'items': Can't extract `str` to `Vec`"},
      {"Probe('a').set_items({'a': 1})",
       "TypeError: argument 'items': 'dict' object is not an instance of 'Sequence'"},
      {"Probe('a').set_items(x for x in 'ab')",
       "TypeError: argument 'items': 'generator' object is not an instance of 'Sequence'"},
      {"Probe('a').set_items(['a', 2])",
       "TypeError: argument 'items': 'int' object is not an instance of 'str'"},
      {"Probe('a').copy_text({})",
       "TypeError: argument 'other': 'dict' object is not an instance of 'Probe'"},
      {"class Local: pass\nProbe('a').copy_text(Local())",
       "TypeError: argument 'other': 'Local' object is not an instance of 'Probe'"},
      // An integer out of range keeps its class and is named like a wrong type.
      {"Probe('a').byte_sum([1, 2, 300])",
       "OverflowError: argument 'data': out of range integral type conversion attempted"},
      {"Probe('a').byte_sum([-1])",
       "OverflowError: argument 'data': out of range integral type conversion attempted"},
      {"Probe('a').pairs(headers=[('a', 'b', 'c')])",
       "ValueError: expected tuple of length 2, but got tuple of length 3"},
      {"Probe('a').pairs(headers=[['a', 'b']])",
       "TypeError: argument 'headers': 'list' object is not an instance of 'tuple'"},
      {"Probe.small(256)",
       "OverflowError: argument 'v': out of range integral type conversion attempted"},
      {"Probe('a').text = 5",
       "TypeError: argument 'value': 'int' object is not an instance of 'str'"},
      {"Probe.text.fget(Frozen(1))", "TypeError: 'Frozen' object is not an instance of 'Probe'"},
  };
  for (const Case& c : cases) {
    // The snippet is added to the failure message, since the expected text alone does not tell
    // which case failed.
    EXPECT_EQ(s.raises(c.code), c.error) << c.code;
  }
}

// Shows what extraction lets through: a tuple for a list, bytes and bytearray for byte vectors,
// and a subclass instance for its base. Shaky raises from `__len__` and is still read in full, so
// a failing length must not stop the conversion.
TEST(Extraction, AcceptedForms) {
  Snippet s = probe_snippet();
  s.run(R"(
p = Probe('x')
p.text = 'changed'
assert p.text == 'changed'
p.set_items(('b', 'a'))
assert p.items() == ['b', 'a']
class Shaky(list):
    def __len__(self):
        raise RuntimeError('no length')
p.set_items(Shaky(['q', 'r']))
assert p.items() == ['q', 'r']
assert p.byte_sum(bytearray(b'\x01\x02')) == 3
assert p.byte_sum(b'\xff') == 255
assert p.pairs() is None and p.pairs(headers=None) is None
assert p.pairs(headers=[('k', 'v')]) == [('k', 'v')]
class Sub(Probe):
    pass
sub = Sub('from sub')
assert type(sub) is Sub and sub.text == 'from sub'
assert p.copy_text(sub) == 'from sub'
assert Frozen(3).value == 3
try:
    class SubFrozen(Frozen):
        pass
except TypeError as e:
    assert str(e) == "type 'Frozen' is not an acceptable base type", e
else:
    raise AssertionError('a class without the opt-in was subclassed')
assert repr(Probe('r')) == 'Probe(r)' and len(p) == 2
)");
}

// `a.items() is not a.items()` shows that two calls give two lists, so no list is cached on the
// object.
TEST(Extraction, CopiesAreIndependent) {
  Snippet s = probe_snippet();
  s.run(R"(
a = Probe('a')
items = a.items()
items.append('z')
assert a.items() == [] and a.items() is not a.items()
)");
}

// A Probe allows several shared borrows or one exclusive borrow at a time; a conflicting call
// raises RuntimeError at once and does not wait.
TEST(Borrows, ReentrantCallsSeeTheBorrowState) {
  Snippet s = probe_snippet();
  // The outer call holds the exclusive borrow, so even the read-only items() is refused.
  EXPECT_EQ(s.raises("p = Probe('a')\np.while_mutating(lambda: p.items())"),
            "RuntimeError: Already mutably borrowed");
  // The reverse case: a shared borrow is held and set_items() needs an exclusive one. The shorter
  // message tells the two conflicts apart.
  EXPECT_EQ(s.raises("p = Probe('a')\np.while_reading(lambda: p.set_items([]))"),
            "RuntimeError: Already borrowed");
  // Shared borrows stack, and every borrow is given back after a failure.
  s.run(R"(
p = Probe('a')
assert p.while_reading(lambda: p.while_reading(lambda: p.text)) == 'a'
try:
    p.while_mutating(lambda: 1 / 0)
except ZeroDivisionError:
    pass
p.set_items(['ok'])
assert p.items() == ['ok']
)");
}

TEST(Extraction, ArgumentErrorKeepsOtherExceptionsAndTheCause) {
  nb::object cause = nb::steal(PyObject_CallOneArg(PyExc_KeyError, nb::str("k").ptr()));
  PyErr_SetString(PyExc_TypeError, "bad");
  nb::python_error error;
  // PyException_SetCause takes over the reference it is given, so inc_ref() provides one for it
  // and `cause` keeps its own.
  PyException_SetCause(error.value().ptr(), cause.inc_ref().ptr());
  // argument_error() takes over the exception and gives back one to raise, here with the
  // parameter's name put before the text.
  nb::python_error wrapped = argument_error(std::move(error), "x");
  EXPECT_EQ(test::describe(wrapped), "TypeError: argument 'x': bad");
  // The cause must be the same object, so adding the name does not cut the exception chain.
  EXPECT_EQ(PyException_GetCause(wrapped.value().ptr()), cause.ptr());
  Py_DECREF(cause.ptr());  // the reference GetCause returned

  // A ValueError comes back with its text unchanged, and the parameter's name is dropped.
  PyErr_SetString(PyExc_ValueError, "v");
  EXPECT_EQ(test::describe(argument_error(nb::python_error(), "x")), "ValueError: v");
  // A subclass of TypeError passes unchanged.
  Snippet s;
  s.run("class MyType(TypeError): pass");
  // PyErr_SetString takes its own reference to the class, so it does not matter that the object
  // from eval() ends with this statement.
  PyErr_SetString(s.eval("MyType").ptr(), "sub");
  EXPECT_EQ(test::describe(argument_error(nb::python_error(), "x")), "MyType: sub");
}

}  // namespace
}  // namespace vornex::py
