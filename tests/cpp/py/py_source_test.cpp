// Reading records and free JSON values from Python objects, against the JSON routes.
#include <gtest/gtest.h>

#include <nanobind/stl/string.h>

#include "embedded.h"
#include "py/bind.h"
#include "py/py_sink.h"
#include "py/py_source.h"

namespace vornex::py {
namespace probe_records {

namespace serde = vornex::serde;

// All fields are optional: a missing key and None both read as an empty optional, and an empty
// optional is left out when writing. That is why timing_py({}) gives "ok {}".
struct Timing {
  std::optional<std::uint64_t> queue_ms;
  std::optional<std::uint64_t> execution_ms;
  std::optional<std::uint64_t> total_ms;
};
// The order of the fields here is the order in which they are written. Keys that are not listed,
// such as "extra" in the tests, are ignored when reading.
constexpr auto serde_schema(serde::tag_t<Timing>) {
  return serde::record<Timing>("RequestTiming", serde::field("queue_ms", &Timing::queue_ms),
                               serde::field("execution_ms", &Timing::execution_ms),
                               serde::field("total_ms", &Timing::total_ms));
}

// Mixes the kinds of field the readers must handle: plain strings, a free JSON value, a list and a
// narrow integer. The width of priority matters, because 256 must be refused and not wrap round to
// 0.
struct Call {
  std::string id;
  std::string name;
  json::Value arguments;
  std::vector<std::string> tags;
  std::uint8_t priority = 0;
};
// Both tags and priority may be missing from the input, but they differ on output. An empty tags
// list is dropped, while priority is written even when it is 0, so a call with only id, name and
// arguments set still ends in "priority":0.
constexpr auto serde_schema(serde::tag_t<Call>) {
  return serde::record<Call>("ToolCall", serde::field("id", &Call::id), serde::field("name", &Call::name),
                             serde::field("arguments", &Call::arguments),
                             serde::field("tags", &Call::tags).defaulted().skip_if_empty(),
                             serde::field("priority", &Call::priority).defaulted());
}

struct UrlSource {
  std::string url;
};
struct FileSource {
  std::string path;
  std::optional<std::string> mime;
};
// Carries no data, so only the tag tells it apart when it is written.
struct NoSource {};
using Source = std::variant<UrlSource, FileSource, NoSource>;
constexpr auto serde_schema(serde::tag_t<UrlSource>) {
  return serde::record<UrlSource>("UrlSource", serde::field("url", &UrlSource::url));
}
constexpr auto serde_schema(serde::tag_t<FileSource>) {
  return serde::record<FileSource>("FileSource", serde::field("path", &FileSource::path),
                                   serde::field("mime", &FileSource::mime));
}
constexpr auto serde_schema(serde::tag_t<Source>) {
  return serde::internally_tagged<Source>("ImageSource", "type", serde::Rename::SnakeCase,
                                          serde::alt<UrlSource>("Url"), serde::alt<FileSource>("File"),
                                          serde::unit<NoSource>("None"));
}

}  // namespace probe_records

namespace {

using test::Snippet;

/// "ok <json text>" or "error <message>" (Foreign errors: "raise <Type>: <message>").
template <class T>
std::string outcome(serde::Result<T> r) {
  // A record that was read is written back as JSON text, so that one string comparison covers
  // values, field order and omitted fields alike.
  if (r) return "ok " + *serde::to_json_text(*r);
  if (r.error().kind() == serde::Error::Kind::Foreign) {
    // The payload does not carry its own type, so this cast is valid only after the kind has been
    // found to be Foreign, where the payload holds the Python exception.
    return "raise " + test::describe(*std::static_pointer_cast<nb::python_error>(r.error().payload));
  }
  return "error " + r.error().text();
}

// The direct route: the record is read from the Python object itself, with no JSON text in
// between.
template <class T>
std::string read_py(nb::object obj) {
  return outcome(from_py<T>(obj));
}
// The reference route for read_py: text is parsed to a JSON value and the record is read from
// that. Broken text gets a prefix of its own, so it can't pass for an error from reading the
// record.
template <class T>
std::string read_json(std::string text) {
  auto value = serde::parse_json_text(text);
  if (!value) return "bad json " + value.error().text();
  return outcome(serde::from_json_value<T>(*value));
}
// Like outcome(), but for a value with no record type behind it. The text comes from dump(), which
// lists object keys in sorted order, so the expected strings do not follow the order of the Python
// dict.
std::string free_json(nb::object obj) {
  auto r = json_value_from_py(obj);
  if (r) return "ok " + r->dump();
  if (r.error().kind() == serde::Error::Kind::Foreign) {
    return "raise " + test::describe(*std::static_pointer_cast<nb::python_error>(r.error().payload));
  }
  return "error " + r.error().text();
}
// Shows the list as text with the six decimals of std::to_string, so 0.5 reads "0.500000".
std::string floats(nb::object obj) {
  auto r = float_list_from_py(obj);
  // A Python exception is reduced to the bare word "raise". The cases built on this helper check
  // that one was raised, not which one.
  if (!r) return r.error().kind() == serde::Error::Kind::Foreign ? "raise" : "error " + r.error().text();
  std::string out = "ok";
  for (float f : *r) out += " " + std::to_string(f);
  return out;
}

// Builds the Python namespace that the tests below start from. Each record type gets a pair of
// readers, one ending in _py for the direct route and one ending in _json for the text route, so a
// test can hand both the same value and compare the strings.
Snippet source_snippet() {
  using namespace probe_records;
  Snippet s;
  s.with("timing_py", bind::function<&read_py<Timing>>("timing_py", nb::arg("o")))
      .with("timing_json", bind::function<&read_json<Timing>>("timing_json", nb::arg("t")))
      .with("call_py", bind::function<&read_py<Call>>("call_py", nb::arg("o")))
      .with("call_json", bind::function<&read_json<Call>>("call_json", nb::arg("t")))
      .with("source_py", bind::function<&read_py<Source>>("source_py", nb::arg("o")))
      .with("source_json", bind::function<&read_json<Source>>("source_json", nb::arg("t")))
      .with("free_json", bind::function<&free_json>("free_json", nb::arg("o")))
      .with("floats", bind::function<&floats>("floats", nb::arg("o")));
  // Frozen is a Mapping without being a dict. It shows that the readers go by the mapping
  // interface and not by the concrete type.
  s.run(R"PY(
import collections, dataclasses, json, typing
class Frozen(collections.abc.Mapping):
    def __init__(self, d): self.d = d
    def __getitem__(self, k): return self.d[k]
    def __iter__(self): return iter(self.d)
    def __len__(self): return len(self.d)
)PY");
  return s;
}

TEST(PyRecords, SameResultsAndMessagesAsTheJsonRoute) {
  // Each value goes to the _py reader as it is and to the _json reader through json.dumps. The
  // strings must be equal, with two exceptions: a case is skipped when the JSON route's message
  // starts with "error unexpected", and a type error may say "unexpected type" on the Python side
  // where the JSON side says "invalid type".
  Snippet s = source_snippet();
  // Inputs that JSON can express: the Python route must agree with the JSON-value route.
  s.run(R"PY(
same = [
    (timing_py, timing_json, {}),
    (timing_py, timing_json, {'queue_ms': None, 'execution_ms': 5, 'total_ms': 7, 'extra': 'x'}),
    (call_py, call_json, {'id': 'c1', 'name': 'search', 'arguments': {'q': [1, 2.5, None]}}),
    (call_py, call_json, {'name': 'search', 'arguments': {}}),
    (call_py, call_json, {'id': 'c1', 'arguments': None}),
    (call_py, call_json, {'id': 'c1', 'name': 'n'}),
    (call_py, call_json, {'id': 'c1', 'name': 'n', 'arguments': 1, 'tags': ['a', 'b']}),
    (call_py, call_json, {'id': 7, 'name': 'n', 'arguments': 1}),
    (call_py, call_json, {'id': None, 'name': 'n', 'arguments': 1}),
    (source_py, source_json, {'type': 'url', 'url': 'https://x'}),
    (source_py, source_json, {'url': 'https://x'}),
    (source_py, source_json, {'type': 'file', 'path': '/tmp/a', 'mime': None}),
    (source_py, source_json, {'type': 'none'}),
    (source_py, source_json, {'type': 'Url', 'url': 'x'}),
    (source_py, source_json, ['url', 'https://y']),
    (source_py, source_json, []),
]
for py_reader, json_reader, value in same:
    got, want = py_reader(value), json_reader(json.dumps(value))
    if want.startswith('error unexpected'):
        continue
    assert got == want or (got.startswith('error unexpected type') and want.startswith('error invalid type')), (value, got, want)
)PY");
  // The expression is evaluated in the snippet's namespace and must yield a string equal to the
  // expected one, message text included.
  struct Case {
    const char* expr;
    const char* expected;
  };
  // These inputs have no JSON form or follow Python's own conversion rules. True is an int in
  // Python and reads as 1, whereas 1.5 raises and is not cut to 1. A str is a sequence of
  // one-character strings, so tags 'ab' becomes ["a","b"]. Within free values a tuple or set turns
  // into an array and nan into null. The object() under the unknown key total_ms2 does no harm,
  // since values of unknown keys are not converted.
  const Case cases[] = {
      {"timing_py({})", "ok {}"},
      {"timing_py(None)", "error unexpected type: 'None' is not an instance of 'Mapping'"},
      {"timing_py([1, 2, 3])", "error unexpected type: 'list' object is not an instance of 'Mapping'"},
      {"timing_py({1: 5})", "error dict keys must have type str"},
      {"timing_py({'total_ms': 1.5})", "raise TypeError: 'float' object cannot be interpreted as an integer"},
      {"timing_py({'total_ms': -1})", "raise OverflowError: can't convert negative int to unsigned"},
      {"timing_py({'total_ms': True})", "ok {\"total_ms\":1}"},
      {"timing_py({'total_ms': None, 'total_ms2': object()})", "ok {}"},
      {"timing_py(Frozen({'queue_ms': 3}))", "ok {\"queue_ms\":3}"},
      {"call_py({'id': 'c', 'name': 'n', 'arguments': {'k': (1, 2), 's': {3}, 'f': float('nan')}})",
       "ok {\"id\":\"c\",\"name\":\"n\",\"arguments\":{\"f\":null,\"k\":[1,2],\"s\":[3]},\"priority\":0}"},
      {"call_py({'id': 'c', 'name': 'n', 'arguments': 1, 'priority': 256})",
       "raise OverflowError: out of range integral type conversion attempted"},
      {"call_py({'id': 'c', 'name': 'n', 'arguments': 1, 'tags': 'ab'})",
       "ok {\"id\":\"c\",\"name\":\"n\",\"arguments\":1,\"tags\":[\"a\",\"b\"],\"priority\":0}"},
      {"call_py({'id': 'c', 'name': 'n', 'arguments': 1, 'tags': 5})",
       "error unexpected type: 'int' object is not an instance of 'Sequence'"},
      {"call_py({'id': 'c', 'name': 'n', 'arguments': b'x'})",
       "error invalid type: byte array, expected any valid JSON value"},
      {"source_py(('url', 'https://t'))", "ok {\"type\":\"url\",\"url\":\"https://t\"}"},
      {"source_py({'type': 5})", "error dict keys must have type str"},
      {"source_py('url')", "error invalid type: string \"url\", expected internally tagged enum ImageSource"},
      {"source_py(None)", "error invalid type: unit value, expected internally tagged enum ImageSource"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nb::cast<std::string>(s.eval(c.expr)), c.expected) << c.expr;
  }
}

TEST(PyRecords, DataclassesAreReadFromTheirRealFields) {
  Snippet s = source_snippet();
  // ClassVar and InitVar entries are not dataclass fields, so ignored and init_only must not be
  // read. The free_json result proves it, because it would list them, while call_py would just
  // skip unknown names. Slotted instances have no __dict__, so their values have to be reached in
  // another way. The last case deletes a declared field from the instance: reading it raises
  // KeyError and does not treat the field as missing.
  s.run(R"PY(
@dataclasses.dataclass
class Plain:
    id: str
    name: str
    arguments: object
    ignored: typing.ClassVar[int] = 5
    init_only: dataclasses.InitVar[int] = 0
    def __post_init__(self, init_only):
        pass
@dataclasses.dataclass(slots=True)
class Slotted:
    id: str
    name: str
    arguments: object
assert call_py(Plain('a', 'b', {'x': 1})) == 'ok {"id":"a","name":"b","arguments":{"x":1},"priority":0}'
assert call_py(Slotted('a', 'b', [1])) == 'ok {"id":"a","name":"b","arguments":[1],"priority":0}'
assert free_json(Slotted('a', 'b', None)) == 'ok {"arguments":null,"id":"a","name":"b"}'
assert free_json(Plain('a', 'b', 1)) == 'ok {"arguments":1,"id":"a","name":"b"}'
p = Plain('a', 'b', 1)
del p.name
assert call_py(p) == "raise KeyError: 'name'", call_py(p)
)PY");
}

TEST(PyRecords, FreeJsonValuesAndFloatLists) {
  Snippet s = source_snippet();
  struct Case {
    const char* expr;
    const char* expected;
  };
  // Integers are accepted from -2**63 to 2**64 - 1, and the cases sit on both sides of each limit.
  // There are two ways to be too big: 2**64 still fits in 128 bits and gives the JSON range error,
  // while 2**200 does not and raises Python's OverflowError. Sets, deques and ranges count as
  // lists, but bytes and bytearray are refused with different messages.
  const Case cases[] = {
      {"free_json({'a': float('nan'), 'b': (1, 2), 'c': {3}})", "ok {\"a\":null,\"b\":[1,2],\"c\":[3]}"},
      {"free_json(2**64)", "error JSON number out of range"},
      {"free_json(2**64 - 1)", "ok 18446744073709551615"},
      {"free_json(-2**63)", "ok -9223372036854775808"},
      {"free_json(-2**63 - 1)", "error JSON number out of range"},
      {"free_json(2**200)", "raise OverflowError: Python int larger than 128 bits"},
      {"free_json(b'x')", "error invalid type: byte array, expected any valid JSON value"},
      {"free_json(bytearray(b'x'))", "error unexpected type: 'bytearray' object is not an instance of 'bytes'"},
      {"free_json(object())", "error unsupported type object"},
      {"free_json({1: 2})", "error unexpected type: 'int' object is not an instance of 'str'"},
      {"free_json(Frozen({'k': [True]}))", "ok {\"k\":[true]}"},
      {"free_json(collections.deque([1]))", "ok [1]"},
      {"free_json(1j)", "error unsupported type complex"},
      {"free_json(range(2))", "ok [0,1]"},
      {"floats([1, 2])", "ok 1.000000 2.000000"},
      {"floats(frozenset([0.5]))", "ok 0.500000"},
      {"floats(['a'])", "raise"},
      {"floats(3)", "error unexpected type: 'int' object is not an instance of 'Sequence'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nb::cast<std::string>(s.eval(c.expr)), c.expected) << c.expr;
  }
  // Multiplying by 1 leaves the list as it was, so this is plain shallow nesting, the accepted
  // counterpart of the deep list below.
  EXPECT_EQ(nb::cast<std::string>(s.eval("free_json([[[0]]] * 1)")), "ok [[[0]]]");
  // Puts 200 lists around a 0. The conversion has to stop with an error of its own at its depth
  // limit and not go on until the stack runs out.
  s.run("deep = 0\nfor _ in range(200): deep = [deep]");
  EXPECT_EQ(nb::cast<std::string>(s.eval("free_json(deep)")), "error recursion limit exceeded");
}

// Flattens the three levels of the result into one string: the error, then "none" for an absent
// record, then the three fields with "-" for an empty one. A record with only execution_ms 5 and
// total_ms 7 reads "- 5 7".
std::string timing_of(nb::object obj) {
  auto r = request_timing_from_py(obj);
  if (!r) return r.error().kind() == serde::Error::Kind::Foreign ? "raise" : "error " + r.error().text();
  // The outer result holds an optional record. None in Python leaves that optional empty, while an
  // empty dict gives a record whose three fields are empty, shown as "- - -".
  if (!*r) return "none";
  auto text = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  return text((*r)->queue_ms) + " " + text((*r)->execution_ms) + " " + text((*r)->total_ms);
}

TEST(PyRecords, RequestTimingFromPython) {
  Snippet s = source_snippet();
  s.with("timing", bind::function<&timing_of>("timing", nb::arg("o")));
  // None is valid here, unlike in timing_py(None), which reports a type error. Otherwise the
  // results follow the same rules as for the Timing record: bools count as integers, unknown keys
  // are ignored and keys must be strings.
  const std::pair<const char*, const char*> cases[] = {
      {"timing(None)", "none"},
      {"timing({})", "- - -"},
      {"timing({'queue_ms': None, 'execution_ms': 5, 'total_ms': 7, 'extra': object()})", "- 5 7"},
      {"timing({'queue_ms': 1.5})", "raise"},
      {"timing({'queue_ms': -1})", "raise"},
      {"timing({'queue_ms': True})", "1 - -"},
      {"timing({1: 2})", "error dict keys must have type str"},
      {"timing([1, 2, 3])", "error unexpected type: 'list' object is not an instance of 'Mapping'"},
  };
  for (const auto& [expr, expected] : cases) EXPECT_EQ(nb::cast<std::string>(s.eval(expr)), expected) << expr;
}

TEST(PyRecords, WrittenAsDictsInDeclarationOrder) {
  using namespace probe_records;
  // The keys inside arguments are given as b, a and expected as a, b, whereas the fields of the
  // record keep their schema order. The dict with the pickle marker must come out as a plain dict
  // and not be unpickled.
  Call call{"c1", "search", json::Value::parse(R"({"b": 1, "a": {"__vornex_pickled__": "AA=="}})"), {"x"}, 3};
  auto written = record_to_py(call);
  ASSERT_TRUE(written.has_value());
  Snippet s;
  s.with("d", *written).run(R"PY(
assert list(d) == ['id', 'name', 'arguments', 'tags', 'priority'], list(d)
assert d['arguments'] == {'a': {'__vornex_pickled__': 'AA=='}, 'b': 1} and list(d['arguments']) == ['a', 'b']
assert d['tags'] == ['x'] and d['priority'] == 3
)PY");
  // The empty mime must leave no key behind, not a key set to None, and the tag must be the first
  // key in the dict.
  auto source = record_to_py(Source{FileSource{"/tmp/a", std::nullopt}});
  ASSERT_TRUE(source.has_value());
  s.with("src", *source).run("assert src == {'type': 'file', 'path': '/tmp/a'} and list(src)[0] == 'type'");
  // What goes out comes back in.
  auto back = from_py<Call>(*written);
  ASSERT_TRUE(back.has_value());
  // Call defines no equality operator, so the two records are compared through their JSON text.
  EXPECT_EQ(*serde::to_json_text(*back), *serde::to_json_text(call));
}

TEST(PyRecords, ForeignErrorsRaiseUnchanged) {
  Snippet s = source_snippet();
  // Here keys() raises while the record is being read. The exception has to travel through the
  // serde error as its payload and come out as the same ZeroDivisionError.
  s.run(R"PY(
class BadKeys(collections.abc.Mapping):
    def __getitem__(self, k): raise LookupError(k)
    def __iter__(self): return iter(())
    def __len__(self): return 0
    def keys(self): raise ZeroDivisionError('keys failed')
)PY");
  auto r = probe_records::Timing{};
  (void)r;
  auto result = from_py<probe_records::Timing>(s.eval("BadKeys()"));
  ASSERT_FALSE(result.has_value());
  // The exception type passed in is only a fallback for errors that serde made itself. This one is
  // Foreign, so RuntimeError must not appear. restore() makes the error pending in the
  // interpreter, and it has to run first because nb::python_error() on the next line picks up the
  // pending error.
  serde_error_to_pending(std::move(result.error()), PyExc_RuntimeError).restore();
  EXPECT_EQ(test::describe(nb::python_error()), "ZeroDivisionError: keys failed");
  // An int is not a mapping, so this error comes from serde and not from Python. It therefore
  // takes the given type, ValueError, and the prefix is put in front of its text.
  auto wrong = from_py<probe_records::Timing>(nb::int_(1));
  serde_error_to_pending(std::move(wrong.error()), PyExc_ValueError, "bad timing: ").restore();
  EXPECT_EQ(test::describe(nb::python_error()),
            "ValueError: bad timing: unexpected type: 'int' object is not an instance of 'Mapping'");
}

}  // namespace
}  // namespace vornex::py
