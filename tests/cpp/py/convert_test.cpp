// Python values to JSON values and back, on both marker forms.
#include <gtest/gtest.h>

#include <nanobind/stl/string.h>

#include "embedded.h"
#include "py/bind.h"
#include "py/convert.h"
#include "test_registry.h"

namespace vornex::py {
namespace {

using test::Snippet;
using test::TestRegistry;

// Conversion happens while the binding builds the `Json` parameter, before this body runs. That is
// why a value that cannot be converted is reported with the prefix `argument 'value':` in the
// tests below.
std::string to_json_text(Json j) { return j.value.dump(); }
// The parameter type alone selects the plain form: `PlainJson` refuses marker-shaped dicts and
// converts tuples, infinities and the like by lossy rules instead of pickling them.
std::string to_json_plain_text(PlainJson j) { return j.value.dump(); }
nb::object from_json_text(std::string text, bool trusted) {
  return json_to_py(json::Value::parse(text), trusted ? Markers::Trusted : Markers::Plain);
}
nb::object from_json_raw(std::string text) { return json_to_py(json::Value::parse(text), Markers::None); }
// Any text other than the three named modes selects `Markers::None`, so a misspelt mode in a test
// gives that result and no error.
nb::object from_json_in(std::string text, std::string mode) {
  const Markers markers = mode == "trusted" ? Markers::Trusted
                          : mode == "live"  ? Markers::Live
                          : mode == "plain" ? Markers::Plain
                                            : Markers::None;
  return json_to_py(json::Value::parse(text), markers);
}
// Writes with the registry form and reads back with `Markers::Live`, so registry references
// resolve to their objects but a pickled marker would come back as a dict.
nb::object roundtrip(Json j) {
  return json_to_py(j.value, Markers::Live);
}
// Takes a bare object and converts it inside the body, so its errors carry no argument prefix. The
// result must stay a JSON object, which leaves no room to replace the whole dict by a marker.
std::string dict_text(nb::object d) { return py_dict_to_json_map(d).dump(); }

/// A snippet with the conversions as functions, and optionally a registry installed in
/// the context variable for the code it runs.
struct Fixture {
  Snippet s;
  // Kept here as well as behind `handle`, so that a test can count entries or plant them from C++
  // and have Python code see the change through the context variable.
  std::shared_ptr<TestRegistry> registry = std::make_shared<TestRegistry>();

  // The names are bound before any code runs. `handle` is bound even when `with_registry` is
  // false, which lets a test install the registry later, halfway through.
  explicit Fixture(bool with_registry) {
    s.with("to_json", bind::function<&to_json_text>("to_json", nb::arg("value")))
        .with("to_json_plain",
              bind::function<&to_json_plain_text>("to_json_plain", nb::arg("value")))
        .with("from_json",
              bind::function<&from_json_text>("from_json", nb::arg("text"), nb::arg("trusted")))
        .with("from_json_raw", bind::function<&from_json_raw>("from_json_raw", nb::arg("text")))
        .with("from_json_in",
              bind::function<&from_json_in>("from_json_in", nb::arg("text"), nb::arg("mode")))
        .with("roundtrip", bind::function<&roundtrip>("roundtrip", nb::arg("value")))
        .with("dict_text", bind::function<&dict_text>("dict_text", nb::arg("d")))
        .with("registry_var", init_session_registry_contextvar())
        .with("handle", new_session_registry_handle(registry));
    // These imports stay in the snippet's globals, and the later snippets use `json`, `pickle` and
    // the others without importing them again.
    s.run("import base64, collections, decimal, json, pickle, contextvars\n");
    // The destructor looks for the name `token`, so test code must not rebind it to something
    // else.
    if (with_registry) s.run("token = registry_var.set(handle)");
  }
  // The variable is one object shared by all fixtures, so a registry left installed would leak
  // into later tests. Looking for `token` in the globals covers both a registry installed by the
  // constructor and one installed by the test itself.
  ~Fixture() { s.run("if 'token' in globals(): registry_var.reset(token)"); }
};

// None of the pickled cases needs a registry: the marker carries the value itself. Only values
// that have neither a JSON form nor a pickled one in this mode are refused, as the second half
// checks.
TEST(PyToJson, TableWithoutRegistry) {
  Fixture f(false);
  // `Point` is also placed in `__main__` because pickle stores a class by module and name and
  // looks it up again on reading. In `changed`, a text of None skips the plain check. Keys 1 and
  // '1' both become "1" in the plain form and the later one wins, giving {"1":"y"}. NaN differs
  // from itself, so it is tested apart from the table. The slice [0::2] picks items 0 and 2, the
  // neighbours of the tuple, to show they stay ordinary JSON.
  f.s.run(R"PY(
class Idx:
    def __index__(self):
        return 7
Point = collections.namedtuple('Point', 'x y')
globals()['Point'] = Point
import __main__
__main__.Point = Point
# Values that read back equal and of the same type: the same JSON in both forms.
exact = [
    (None, 'null'), (True, 'true'), (False, 'false'), (1, '1'), (0, '0'), (-5, '-5'),
    (2**63 - 1, '9223372036854775807'), (-2**63, '-9223372036854775808'), (1.5, '1.5'),
    ('héllo', '"héllo"'), ([1, [2, [3]]], '[1,[2,[3]]]'), ({'b': 1, 'a': 2}, '{"a":2,"b":1}'),
    ({'__vornex_pickled__': 1, 'x': 2}, '{"__vornex_pickled__":1,"x":2}'),
]
for value, text in exact:
    assert to_json(value) == text, (value, to_json(value), text)
    assert to_json_plain(value) == text, (value, to_json_plain(value), text)
# Values JSON would change: the plain form converts them by its rules, the registry form
# pickles them (itself only, not its neighbours) and they read back unchanged.
changed = [
    (2**63, '9223372036854775808'), (2**64 - 1, '18446744073709551615'), (-2**64, None), (2**64, None),
    (float('inf'), 'null'), (float('-inf'), 'null'), (decimal.Decimal('2.5'), '2.5'),
    ((3,), '[3]'), (Point(1, 2), '[1,2]'), ({'b': 1, 'a': 2, 3: 3}, '{"3":3,"a":2,"b":1}'),
    ({1: 'x', '1': 'y'}, '{"1":"y"}'), ({None: 1, (1, 2): 2}, '{"(1, 2)":2,"None":1}'),
    (collections.OrderedDict(a=1), '{"a":1}'), (10**400, None),
    ('\ud800', None),
]
for value, text in changed:
    if text is not None:
        assert to_json_plain(value) == text, (value, to_json_plain(value), text)
    marker = json.loads(to_json(value))
    assert list(marker) == ['__vornex_pickled__'], (value, marker)
    back = from_json(json.dumps([1, marker]), True)
    assert back == [1, value] and type(back[1]) is type(value), (value, back)
nan = from_json(to_json([float('nan')]), True)
assert len(nan) == 1 and nan[0] != nan[0]
assert to_json_plain(float('nan')) == 'null'
assert json.loads(to_json([1, (2,), 'x']))[0::2] == [1, 'x']
assert to_json_plain(Idx()) == '7'
)PY");
  // `type` is the type name expected in the message. For the nested case it is the inner `set`,
  // not the list or dict around it, so the error points at the value that stopped the conversion.
  struct Case {
    const char* expr;
    const char* type;
  };
  // Objects with no JSON-like form need the registry, in both forms.
  const Case cases[] = {{"{1, 2}", "set"}, {"b'x'", "bytes"}, {"object()", "object"}, {"[1, {'k': {2}}]", "set"}};
  for (const Case& c : cases) {
    EXPECT_EQ(f.s.raises(std::string("to_json(") + c.expr + ")"),
              std::string("TypeError: argument 'value': cannot serialize `") + c.type +
                  "` to JSON outside an active workflow step. Construct the event inside a "
                  "`@step`-decorated function so non-JSON values can be auto-routed to the session "
                  "registry, or convert the value to a JSON-serializable form first.")
        << c.expr;
    // The plain form has no registry to offer, so its message names the type and gives no advice
    // about steps.
    EXPECT_EQ(f.s.raises(std::string("to_json_plain(") + c.expr + ")"),
              std::string("TypeError: argument 'value': not JSON-serializable: ") + c.type)
        << c.expr;
  }
  // Integers beyond the 64-bit ranges are refused rather than turned into floats.
  for (const char* expr : {"10**400", "-2**64", "2**64"}) {
    // 2**64 is one above the largest accepted value, 18446744073709551615. This error is a
    // ValueError without the argument prefix, unlike the TypeErrors above.
    EXPECT_EQ(f.s.raises(std::string("to_json_plain(") + expr + ")"),
              "ValueError: JSON number out of range")
        << expr;
  }
  // A lone surrogate has no UTF-8 encoding, so it cannot become JSON text. The double backslash
  // leaves the escape for Python to read. Only the first 48 characters are compared, which leaves
  // the end of the message open.
  EXPECT_EQ(f.s.raises("to_json_plain('\\ud800')").substr(0, 48),
            "TypeError: argument 'value': not JSON-serializab");
}

// If {'__vornex_pickled__': payload} were written as it stands, a trusted read would unpickle the
// payload and return {'restored': 1} instead of the dict. The registry form therefore pickles the
// whole dict into a marker of its own. A dict with a second key cannot be mistaken for a marker
// and passes unchanged, as the `exact` table above shows.
TEST(PyToJson, MarkerShapedDictsNeverPassAsMarkers) {
  Fixture f(false);
  f.s.run(R"PY(
import threading
payload = base64.b64encode(pickle.dumps({'restored': 1})).decode()
shapes = [{'__vornex_pickled__': payload}, {'__vornex_session_ref__': '00000000-0000-4000-8000-000000000000'},
          {'__vornex_pickled__': 5}, collections.OrderedDict(__vornex_pickled__=payload)]
for shape in shapes:
    for value in (shape, [shape], {'k': shape}, {'k': [1, shape]}):
        back = from_json(to_json(value), True)
        assert back == value and type(back) is type(value), (value, back)
)PY");
  // The plain form refuses them, and a map that must stay an object refuses the reserved key.
  for (const char* expr : {"to_json_plain({'__vornex_pickled__': payload})", "to_json_plain([{'__vornex_session_ref__': 'x'}])",
                           "dict_text({'__vornex_pickled__': payload})", "dict_text({'__vornex_session_ref__': 1})"}) {
    std::string error = f.s.raises(expr);
    // `rfind` with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(error.rfind("ValueError: ", 0), 0u) << expr << ": " << error;
    EXPECT_NE(error.find("is reserved for the values this module marks itself"), std::string::npos) << error;
  }
  // One that cannot be pickled needs the registry: it is never passed through.
  EXPECT_EQ(f.s.raises("to_json({'__vornex_pickled__': threading.Lock()})").substr(0, 60),
            "TypeError: argument 'value': cannot serialize `dict` to JSON");
  // Created only after the refusals above, since an installed registry would turn them into
  // references.
  Fixture r(true);
  // A lock cannot be pickled, so the containing dict goes into the registry as a whole. The `is`
  // checks show that the same dict comes back, not an equal copy. `mixed` gets there by another
  // way: its integer key is what JSON would change.
  r.s.run(R"PY(
import threading
lock = threading.Lock()
value = {'__vornex_pickled__': lock}
marker = json.loads(to_json(value))
assert list(marker) == ['__vornex_session_ref__']
assert from_json(json.dumps(marker), True) is value
mixed = {1: lock}
assert from_json(to_json(mixed), True) is mixed
)PY");
}

TEST(PyToJson, DeepAndSelfContainingValuesStopWithValueError) {
  Fixture f(false);
  // The limit counts containers, not the value inside: nest(127) is 127 lists around a 0 and
  // passes, while nest(128) is the first depth refused.
  f.s.run(R"PY(
def nest(n):
    v = 0
    for _ in range(n):
        v = [v]
    return v
assert to_json(nest(127)).startswith('[' * 127 + '0')
)PY");
  // One message serves both causes, because a container that contains itself shows up as nesting
  // that passes the limit.
  const std::string deep =
      "ValueError: value nested more than 127 levels deep (or a container that contains itself) cannot "
      "be converted to JSON";
  EXPECT_EQ(f.s.raises("to_json(nest(128))"), deep);
  EXPECT_EQ(f.s.raises("a = []\na.append(a)\nto_json_plain(a)"), deep);
  EXPECT_EQ(f.s.raises("d = {}\nd['self'] = d\nto_json(d)"), deep);
  // The walk has to stop at the limit and not descend all 100000 levels, where native recursion
  // could exhaust the stack.
  EXPECT_EQ(f.s.raises("to_json(nest(100000))"), deep);
  // Reading has its own depth message. The 200 brackets are valid JSON, so depth is the only
  // reason for this failure.
  EXPECT_EQ(
      f.s.raises("from_json('[' * 200 + ']' * 200, True)"),
      "ValueError: JSON value nested more than 127 levels deep cannot be converted to Python");
}

// Converting a key or item can run Python code through `__str__` or `__index__`, and that code can
// alter the container being walked. In the list case, converting item 0 deletes the last of three
// items, so one 0 is left to read and the result is [1,0].
TEST(PyToJson, DictChangedWhileWalked) {
  Fixture f(false);
  // The plain form calls `__str__` on the first key because it is not a string. That call adds
  // 'new', so the dict grows from two entries to three while it is being walked.
  EXPECT_EQ(f.s.raises(R"PY(
class Grow:
    def __init__(self, d): self.d = d
    def __str__(self):
        self.d['new'] = 1
        return 'grow'
d = {}
d[Grow(d)] = 1
d['other'] = 2
to_json_plain(d)
)PY"),
            "RuntimeError: dictionary changed size during iteration");
  // Shrinking lists end early; growing ones are read to their first length.
  f.s.run(R"PY(
class Shrinker:
    def __init__(self, l): self.l = l
    def __index__(self):
        del self.l[-1]
        return 1
l = [0, 0, 0]
l[0] = Shrinker(l)
assert to_json_plain(l) == '[1,0]', to_json_plain(l)
)PY");
}

TEST(PyToJson, RegistryMarkersKeepIdentity) {
  Fixture f(true);
  // Keys are written in one form, 36 lower-case characters with four hyphens, but are read in
  // upper case, in braces, with the `urn:uuid:` prefix or without hyphens. The large integer is
  // read back in trusted mode because it is pickled even with a registry installed.
  f.s.run(R"PY(
class Thing:
    pass
t = Thing()
marker = json.loads(to_json(t))
assert list(marker) == ['__vornex_session_ref__']
text = marker['__vornex_session_ref__']
assert len(text) == 36 and text == text.lower() and text.count('-') == 4
back = roundtrip([t, {'k': t}, {1, 2}])
assert back[0] is t and back[1]['k'] is t and back[2] == {1, 2}
assert from_json(to_json(10**400), True) == 10**400
for form in (text.upper(), '{' + text + '}', 'urn:uuid:' + text, text.replace('-', '')):
    assert from_json_in(json.dumps({'__vornex_session_ref__': form}), 'live') is t, form
)PY");
  // The first `to_json(t)` adds one entry and `roundtrip` adds three, two for `t` and one for the
  // set. The same object converted again gets a new entry, and the pickled integer adds none.
  EXPECT_EQ(f.registry->entries.size(), 4u);  // one entry per conversion of t and of the set
}

// Only the run's own values reach its live objects; outside data keeps both marker kinds as dicts,
// even while the registry holding the object is installed.
TEST(JsonToPy, EachModeHonoursItsMarkers) {
  Fixture f(true);
  // The columns of `cases` are the mode, whether a registry reference resolves and whether a
  // pickled value is restored. Only trusted mode does both. Live mode follows references but
  // leaves the pickled marker as a dict.
  f.s.run(R"PY(
class Thing:
    pass
t = Thing()
ref = to_json(t)
pickled = to_json((1, 2))
assert json.loads(pickled) == {'__vornex_pickled__': json.loads(pickled)['__vornex_pickled__']}
cases = [
    ('trusted', True, True),
    ('live', True, False),
    ('plain', False, False),
    ('none', False, False),
]
for mode, resolves_ref, unpickles in cases:
    got = from_json_in('[' + ref + ',' + pickled + ']', mode)
    assert (got[0] is t) == resolves_ref, (mode, got)
    if not resolves_ref:
        assert got[0] == json.loads(ref), (mode, got)
    assert got[1] == ((1, 2) if unpickles else json.loads(pickled)), (mode, got)
)PY");
}

TEST(PyToJson, SerializeHookDecidesTheEntryKind) {
  Fixture f(true);
  // A hook that raises or returns something other than bytes does not fail the conversion: the
  // object is stored as a live entry without bytes. All three come back as the same object, so
  // even `Good` is not rebuilt from its bytes while its entry is there.
  f.s.run(R"PY(
class Good:
    def __vornex_serialize__(self):
        return b'state'
class Bad:
    def __vornex_serialize__(self):
        raise ValueError('no')
class NotBytes:
    def __vornex_serialize__(self):
        return 'text'
g, b, n = Good(), Bad(), NotBytes()
assert roundtrip(g) is g and roundtrip(b) is b and roundtrip(n) is n
)PY");
  int serializable = 0;
  for (const auto& [key, stored] : f.registry->entries) {
    // Bytes are present only where the hook delivered them, which is what tells the two kinds of
    // entry apart.
    if (stored.bytes) {
      ++serializable;
      EXPECT_EQ(std::string(stored.bytes->begin(), stored.bytes->end()), "state");
      EXPECT_EQ(stored.type_tag, "__main__.Good");
    }
  }
  // The exact count matters because the checks inside the loop would not run at all if no entry
  // had bytes.
  EXPECT_EQ(serializable, 1);
}

TEST(PyToJson, RegistryCapacityError) {
  Fixture f(true);
  // The returned JSON text is dropped each time, yet the entries stay, so 10000 conversions fill
  // the registry.
  f.s.run("objs = [object() for _ in range(10000)]\nfor o in objs: to_json(o)");
  EXPECT_EQ(f.s.raises("to_json(object())"),
            "RuntimeError: session ref registry capacity exceeded (10000 entries) — too many live "
            "references in this workflow run");
  // The refused conversion neither adds an entry nor pushes out an older one.
  EXPECT_EQ(f.registry->entries.size(), 10000u);
}

TEST(JsonToPy, NumbersKeysAndPlainMarkers) {
  Fixture f(false);
  // Integers up to 2**64 - 1 must arrive as int, not float, and keys arrive sorted, not in the
  // order of the text. A marker needs exactly one key and a string value, otherwise it stays a
  // dict. Text that is not strict base64 also leaves the dict as it is: 'QQ' lacks its padding,
  // and the last digit of 'QR==' sets bits that belong to no byte. Valid base64 around bytes that
  // are no pickle is different and raises, as the next snippet shows.
  f.s.run(R"PY(
v = from_json('18446744073709551615', False)
assert type(v) is int and v == 2**64 - 1
assert from_json('9223372036854775807', False) == 2**63 - 1
assert from_json('-9223372036854775808', False) == -2**63
d = from_json('{"b": 1, "a": {"d": 2, "c": 3}}', False)
assert list(d) == ['a', 'b'] and list(d['a']) == ['c', 'd']
for text in ('{"__vornex_session_ref__": 5}', '{"__vornex_session_ref__": "x", "y": 1}'):
    assert from_json(text, True) == json.loads(text)
payload = base64.b64encode(pickle.dumps({'restored': (1, 2)})).decode()
marker = json.dumps({'__vornex_pickled__': payload})
assert from_json(marker, True) == {'restored': (1, 2)}
assert from_json(marker, False) == {'__vornex_pickled__': payload}
nested = json.dumps([{'a': {'__vornex_pickled__': payload}}])
assert from_json(nested, True) == [{'a': {'restored': (1, 2)}}]
assert from_json(nested, False) == json.loads(nested)
for bad in ('not base64!', 'QQ', 'QR==', 'QQ=A', 'Q==='):
    m = json.dumps({'__vornex_pickled__': bad})
    assert from_json(m, True) == json.loads(m), bad
# Record writers' mapping knows no markers at all.
ref = '{"__vornex_session_ref__": "00000000-0000-4000-8000-000000000000"}'
assert from_json_raw(ref) == json.loads(ref)
)PY");
  // A failing unpickle ends the conversion with the unpickler's own exception.
  f.s.run(R"PY(
try:
    from_json(json.dumps({'__vornex_pickled__': base64.b64encode(b'junk').decode()}), True)
except pickle.UnpicklingError:
    pass
else:
    raise AssertionError('no error')
)PY");
}

// The cases build on each other: first no registry, then an empty one, then one entry kind after
// another for the same key. Reordering them changes which error is reached.
TEST(JsonToPy, SessionRefFailures) {
  Fixture f(false);
  const std::string key = "6f1c1f2e-8b1a-4c3d-9e4f-0a1b2c3d4e5f";
  // Builds a Python expression with the text inside a single-quoted literal and without escaping,
  // so the text must not contain quotes or backslashes.
  auto marker = [](const std::string& text) {
    return "from_json('{\"__vornex_session_ref__\": \"" + text + "\"}', True)";
  };
  EXPECT_EQ(f.s.raises(marker(key)),
            "RuntimeError: session ref `" + key +
                "` cannot be resolved: no registry is installed (this value can only be read from inside an "
                "active workflow step or the workflow handler that produced it)");
  // No registry is installed yet, but the malformed text is what gets reported, so the key is
  // parsed before the registry is looked up.
  EXPECT_EQ(f.s.raises(marker("abc")),
            "RuntimeError: malformed session ref uuid `abc`: UUID parsing failed: invalid length: expected "
            "length 32 for simple format, found 3");
  // Only the last character differs from `key`. The position in the message counts from 1, so the
  // last of 36 characters is at 36.
  EXPECT_EQ(f.s.raises(marker("6f1c1f2e-8b1a-4c3d-9e4f-0a1b2c3d4e5g")),
            "RuntimeError: malformed session ref uuid `6f1c1f2e-8b1a-4c3d-9e4f-0a1b2c3d4e5g`: UUID parsing "
            "failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36");
  // The first hyphen has moved one place to the right. The total length is still 36, so only the
  // check of group lengths can notice it: nine digits in group 0 where eight belong.
  EXPECT_EQ(f.s.raises(marker("6f1c1f2e8-b1a-4c3d-9e4f-0a1b2c3d4e5f")),
            "RuntimeError: malformed session ref uuid `6f1c1f2e8-b1a-4c3d-9e4f-0a1b2c3d4e5f`: UUID parsing "
            "failed: invalid group length in group 0: expected 8, found 9");

  // Uses the name `token` so that the fixture's destructor resets the variable.
  f.s.run("token = registry_var.set(handle)");
  EXPECT_EQ(f.s.raises(marker(key)),
            "RuntimeError: session ref `" + key +
                "` no longer available (the workflow may have been resumed in a different process, or the "
                "registry was cleared)");
  // The result is dereferenced without a check, so `key` has to be a well-formed key text.
  RegistryKeyBytes bytes = *parse_key_text(key);
  f.registry->remote[bytes] = "node-7";
  EXPECT_EQ(f.s.raises(marker(key)),
            "RuntimeError: session ref `" + key + "` is a remote ref on peer `node-7` — call "
            "peer_client.deref_session_ref('" + key +
                "') to fetch the value, or use Workflow.run_remote() which handles this automatically");
  // The remote entry for this key is still present, so the changed message also shows that the
  // foreign entry takes precedence over it.
  f.registry->foreign[bytes] = true;
  EXPECT_EQ(f.s.raises(marker(key)),
            "RuntimeError: session ref `" + key +
                "` has unexpected runtime type (expected Python object or serializable session ref, got "
                "cross-runtime entry)");
  // With the two earlier entries still in place, a serializable foreign entry now yields its value
  // and the read succeeds.
  f.registry->foreign_serializable[bytes] = PyRef(nb::str("from serializable"));
  EXPECT_EQ(nb::cast<std::string>(nb::str(f.s.eval(marker(key)))), "from serializable");
}

TEST(SessionRegistryHelpers, ContextVariableAndStepHelper) {
  PyObject* var = init_session_registry_contextvar();
  ASSERT_NE(var, nullptr);
  // Repeated calls must give the same object: a second context variable would be distinct even
  // under the same name, and a registry set on one could not be seen through the other.
  EXPECT_EQ(var, init_session_registry_contextvar());
  PyObject* helper = compile_run_step_helper();
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(helper, compile_run_step_helper());
  Snippet s;
  s.with("var", var).with("helper", helper)
      .with("handle", new_session_registry_handle(std::make_shared<TestRegistry>()));
  // `step` returns what the variable holds while it runs, so `is handle` shows both that the
  // helper installs the handle and that it passes the result on. An exception from the awaited
  // coroutine reaches the caller unchanged. The first assertion also depends on earlier fixtures
  // having reset the variable.
  s.run(R"PY(
import asyncio, inspect
assert var.name == '_vornex_session_registry' and var.get() is None
assert inspect.iscoroutinefunction(helper) and helper.__name__ == '_vornex_run_step'
assert helper.__globals__['_vornex_session_registry'] is var
async def step():
    return var.get()
async def failing():
    raise KeyError('boom')
async def main():
    assert await helper(handle, step()) is handle
    try:
        await helper(handle, failing())
    except KeyError:
        pass
    else:
        raise AssertionError('no error')
asyncio.run(main())
assert var.get() is None
)PY");
}

TEST(SessionRegistryHelpers, UnhandledKeyTexts) {
  std::vector<RegistryKeyBytes> keys = {TestRegistry::random_key(), TestRegistry::random_key(),
                                        TestRegistry::random_key()};
  std::unordered_set<std::string> handled = {key_text(keys[1])};
  std::vector<std::string> out;
  // `next` hands out one text per call and an empty result at the end, which stops the loop.
  for (auto it = format_uuid_list(keys, handled); auto text = it.next();) out.push_back(*text);
  // Keys 0 and 2 remain, in the order of the input list, because only the text of key 1 is in
  // `handled`.
  EXPECT_EQ(out, (std::vector<std::string>{key_text(keys[0]), key_text(keys[2])}));
  std::string upper = key_text(keys[0]);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::unordered_set<std::string> upper_only = {upper};
  // Handled texts are compared exactly, so the upper-case spelling of key 0 does not count and the
  // key is still listed.
  auto it = format_uuid_list(keys, upper_only);
  EXPECT_EQ(it.next(), key_text(keys[0]));
}

}  // namespace
}  // namespace vornex::py
