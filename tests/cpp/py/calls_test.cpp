// Calls into Python, record field writers, list building and paths.
#include <gtest/gtest.h>

#include <nanobind/stl/string.h>

#include <thread>

#include "embedded.h"
#include "py/call.h"
#include "py/convert.h"
#include "py/field_writers.h"
#include "py/to_py.h"

namespace vornex::py {
namespace {

using test::Snippet;

// The helpers that call Python, write dict fields and build Python values from C++ are run against
// objects defined in a Snippet, whose namespace then serves to inspect the outcome. Failures come
// back as values and do not throw, so a test checks has_value first and then looks at the error.
// Where that error is a PendingError, this function puts it back as the current Python exception
// and turns it into "Type: message" text. Two tests also use a plain std::thread, for work that
// starts without the interpreter lock.
std::string error_text(PendingError e) {
  std::move(e).restore();
  return test::describe(nb::python_error());
}

TEST(Calls, PositionalCallsReturnResultOrTheRaisedException) {
  Snippet s;
  s.run(R"PY(
calls = []
def record(*args):
    calls.append(args)
    return len(args)
def fail(x):
    raise ValueError(f'bad {x}')
class Holder:
    def method(self, a, b):
        return (self, a, b)
    def restore(self):
        self.restored = True
)PY");
  nb::object record = s.eval("record");
  // `record` returns its argument count, so 1 shows that the value was passed as a single
  // positional argument.
  auto one = py_call_one_arg(record, nb::int_(1));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(nb::cast<int>(*one), 1);
  auto text = py_call_one_arg(record, std::string_view("key"));
  ASSERT_TRUE(text.has_value());
  auto two = py_call_two_args(record, nb::str("ctx"), nb::str("ev"));
  ASSERT_TRUE(two.has_value());
  // The recorded tuples show what Python received: the string_view arrived as a str, and the
  // two-argument call was not packed into one tuple.
  EXPECT_TRUE(nb::cast<bool>(s.eval("calls == [(1,), ('key',), ('ctx', 'ev')]")));

  nb::object arg = s.eval("object()");
  Py_ssize_t before = Py_REFCNT(arg.ptr());
  auto failed = py_call_one_arg(s.eval("fail"), nb::str("x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error_text(std::move(failed).error()), "ValueError: bad x");
  EXPECT_EQ(Py_REFCNT(arg.ptr()), before);

  nb::object holder = s.eval("Holder()");
  auto method = py_call_method_tuple(holder, "method", pytuple_from_vec({nb::int_(1), nb::int_(2)}));
  ASSERT_TRUE(method.has_value());
  // `method` returns (self, a, b), so the slice drops the holder and leaves the two arguments.
  EXPECT_TRUE(nb::cast<bool>(s.with("m", *method).eval("m[1:] == (1, 2)")));
  // A failed attribute lookup is reported through the same error value as an exception raised
  // inside the call.
  auto missing = py_call_method_tuple(holder, "nope", pytuple_from_vec({}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_text(std::move(missing).error()), "AttributeError: 'Holder' object has no attribute 'nope'");
  ASSERT_TRUE(py_call_restore(holder).has_value());
  EXPECT_TRUE(nb::cast<bool>(nb::getattr(holder, "restored")));

  nb::object builtins = nb::module_::import_("builtins");
  // The helper is handed the builtins module and finds issubclass there; bool derives from int, so
  // the answer is true.
  auto sub = py_call_issubclass(builtins, s.eval("bool"), s.eval("int"));
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(nb::cast<bool>(*sub));

  // An empty optional sets the attribute to None; it does not leave it unset, or the getattr below
  // would raise.
  ASSERT_TRUE(py_setattr_optional_str(holder, "endpoint", std::nullopt).has_value());
  EXPECT_TRUE(nb::getattr(holder, "endpoint").is_none());
  ASSERT_TRUE(py_setattr_optional_str(holder, "endpoint", "/v1").has_value());
  EXPECT_EQ(nb::cast<std::string>(nb::getattr(holder, "endpoint")), "/v1");
}

TEST(Calls, ProgressReportsFromARuntimeThread) {
  Snippet s;
  s.run(R"PY(
seen = []
def plain(done, total):
    seen.append(('plain', done, total))
plain.on_progress = lambda *a: seen.append('wrong')
class Callback:
    def on_progress(self, done, total):
        seen.append(('object', done, total))
def failing(done, total):
    raise RuntimeError('ignored')
)PY");
  // The flag picks what gets called: false calls the object itself, true its `on_progress` method.
  // `plain` also has an `on_progress` attribute, so choosing by inspection would record 'wrong'.
  PyHostProgressCallback plain(PyRef(s.eval("plain")), false);
  PyHostProgressCallback object(PyRef(s.eval("Callback()")), true);
  PyHostProgressCallback failing(PyRef(s.eval("failing")), false);
  PyHostProgressCallback not_callable(PyRef(s.eval("42")), false);
  // The reporting thread needs the interpreter lock to call Python, so joining it while holding
  // the lock would never end.
  Py_BEGIN_ALLOW_THREADS
  std::thread([&] {
    plain.on_progress(5, 10);
    object.on_progress(7, std::nullopt);
    // Neither an exception raised by the callable nor an object that cannot be called may disturb
    // the reporting thread or leave a Python error set.
    failing.on_progress(1, 2);
    not_callable.on_progress(1, 2);
  }).join();
  Py_END_ALLOW_THREADS
  EXPECT_FALSE(PyErr_Occurred());
  // An unknown total reaches Python as None, and the two failing reporters add nothing to the
  // list.
  EXPECT_TRUE(nb::cast<bool>(s.eval("seen == [('plain', 5, 10), ('object', 7, None)]")));
}

TEST(DeferredRelease, ObjectsDroppedDuringAnEngineWaitAreReleasedAfterIt) {
  Snippet s;
  s.run(R"PY(
import weakref
class Tracked:
    pass
obj = Tracked()
alive = weakref.ref(obj)
)PY");
  // Held in an optional so that the reference can be dropped at a chosen point.
  std::optional<PyRef> ref(PyRef(s.eval("obj")));
  // With the name gone, the PyRef holds the last strong reference, and `alive()` turns None as
  // soon as that is released.
  s.run("del obj");
  {
    EngineWaitScope wait;
    ref.reset();  // an engine lock may be held here: nothing may run now
    // Dropping the PyRef only queued the object; the weak reference still finds it.
    EXPECT_EQ(deferred_object_count(), 1u);
    EXPECT_FALSE(s.eval("alive()").is_none());
  }
  // Leaving the scope released the queued object.
  EXPECT_TRUE(s.eval("alive()").is_none());

  // Dropped on a thread without the interpreter lock: released later on a thread with it.
  s.run("obj = Tracked()\nalive = weakref.ref(obj)");
  std::optional<PyRef> other(PyRef(s.eval("obj")));
  s.run("del obj");
  Py_BEGIN_ALLOW_THREADS
  std::thread([&] { other.reset(); }).join();
  Py_END_ALLOW_THREADS
  s.run("for _ in range(100): pass");  // the interpreter's pending-call check runs here
  // An explicit release makes the check below independent of whether the loop above already
  // triggered one.
  release_deferred_objects();
  EXPECT_TRUE(s.eval("alive()").is_none());
}

TEST(FieldWriters, PlainMappingAndOptionalForms) {
  nb::dict d;
  ASSERT_TRUE(py_dict_write_json(d, "arguments", json::Value::parse(R"([1, 2.5, null])")).has_value());
  // A JSON object shaped like a session reference is written as a plain dict; this writer does not
  // try to resolve it.
  ASSERT_TRUE(py_dict_write_json(d, "ref",
                                 json::Value::parse(R"({"__vornex_session_ref__": "00000000-0000-4000-8000-000000000000"})"))
                  .has_value());
  // An empty optional still writes the key, with None as its value, so readers can index it
  // without a KeyError.
  ASSERT_TRUE(py_dict_write_optional_json(d, "none_json", std::nullopt).has_value());
  ASSERT_TRUE(py_dict_write_optional_text(d, "none_text", std::nullopt).has_value());
  ASSERT_TRUE(py_dict_write_text_list(d, "bands", {"b", "a"}).has_value());
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so a signed conversion would
  // turn it negative.
  ASSERT_TRUE(py_dict_write_u32(d, "tokens", 4000000000u).has_value());
  ASSERT_TRUE(py_dict_set_modalities(d, std::nullopt).has_value());
  ASSERT_TRUE(py_dict_set_pending_count(d, 3).has_value());
  ASSERT_TRUE(dict_set_item_u64(d, "byte_size", std::nullopt).has_value());
  ASSERT_TRUE(dict_set_item_str(d, "mime_type", "image/png").has_value());
  Snippet s;
  s.with("d", d).run(R"PY(
assert d['arguments'] == [1, 2.5, None] and type(d['arguments'][0]) is int
assert d['ref'] == {'__vornex_session_ref__': '00000000-0000-4000-8000-000000000000'}
assert d['none_json'] is None and d['none_text'] is None and d['modalities'] is None
assert d['bands'] == ['b', 'a'] and d['tokens'] == 4000000000 and d['pending_count'] == 3
assert d['byte_size'] is None and d['mime_type'] == 'image/png'
)PY");

  // The byte 0xff cannot occur in UTF-8. The refusal is made without a Python exception, so the
  // cause holds plain text here and not a PendingError.
  auto bad_path = py_dict_write_path(d, std::filesystem::path(std::string("/tmp/\xff")));
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(std::get<std::string>(bad_path.error().cause), "path contains invalid UTF-8 characters");
  ASSERT_TRUE(py_dict_write_path(d, "/tmp/ok").has_value());

  // A dict subclass with its own `__setitem__` shows that the writer goes through the item
  // protocol; PyDict_SetItem would bypass the override and succeed.
  s.run("class Refusing(dict):\n    def __setitem__(self, k, v):\n        raise KeyError(k)\nr = Refusing()");
  auto refused = py_dict_write_text(s.eval("r"), "k", "v");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(std::move(std::get<PendingError>(bad_path.has_value() ? refused.error().cause
                                                                             : refused.error().cause))),
            "KeyError: 'k'");
}

TEST(Objects, ListsAndPaths) {
  // 0.1f widened to a double is 0.10000000149011612, the value Python must see. The empty inner
  // list checks that rows may differ in length.
  nb::object floats = to_py(std::vector<std::vector<float>>{{0.1f, 2.0f}, {}});
  Snippet s;
  // A path that is not UTF-8 converts here, although py_dict_write_path refuses one: os.fsencode
  // gives the original 0xff byte back. An empty optional path becomes None.
  s.with("floats", floats).with("path", to_py(std::optional<std::filesystem::path>("/tmp/x.png")))
      .with("odd", to_py(std::filesystem::path(std::string("/tmp/\xff.bin"))))
      .with("none_path", to_py(std::optional<std::filesystem::path>()));
  s.run(R"PY(
import pathlib, os
assert floats == [[0.10000000149011612, 2.0], []]
assert isinstance(path, pathlib.Path) and str(path) == '/tmp/x.png'
assert os.fsencode(odd) == b'/tmp/\xff.bin'
assert none_path is None
)PY");
}

}  // namespace
}  // namespace vornex::py
