// A route defined outside the engine plugs in without touching record declarations:
// a small object tree with the Python route's rules (records only from mappings, keys
// must be text, None named "unit value", booleans by truth value).
#include <gtest/gtest.h>

#include <memory>

#include "fixtures.h"

namespace {

using namespace fixture;
namespace serde = vornex::serde;
using serde::Error;
using serde::Result;

// Checks that serde::read works over a source written outside the engine. Obj is a small dynamic
// value tree built by the helper functions, and ObjectSource is a cursor-free view of one node,
// offering the read calls the engine makes. Containers hand each child to a callback or visitor
// wrapped in an ObjectSource of its own, and the first failure ends the walk. Values that need
// buffering are copied into serde::Content instead. run ties it together by reading a declared
// type from a tree and turning the result, or the error, into one comparable string.
struct Obj;
using ObjPtr = std::shared_ptr<Obj>;
struct Obj {
  enum class Kind { None, Bool, Int, Float, Str, List, Dict } kind = Kind::None;
  bool b = false;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  // A vector may be declared over the still incomplete Obj, which is what lets the type nest
  // inside itself; a plain Obj member would not compile.
  std::vector<Obj> items;
  // Pairs in a vector rather than a map keep insertion order and admit keys that are not text,
  // which the key checks need.
  std::vector<std::pair<Obj, Obj>> entries;

  // The table is indexed by the enum's value, so both must keep the same order: Dict is 6 and
  // names[6] is "dict".
  const char* type_name() const {
    static const char* names[] = {"NoneType", "bool", "int", "float", "str", "list", "dict"};
    return names[static_cast<int>(kind)];
  }
};
Obj none() {
  return {};
}
Obj boolean(bool v) {
  Obj o;
  o.kind = Obj::Kind::Bool;
  o.b = v;
  return o;
}
Obj integer(std::int64_t v) {
  Obj o;
  o.kind = Obj::Kind::Int;
  o.i = v;
  return o;
}
Obj str(std::string v) {
  Obj o;
  o.kind = Obj::Kind::Str;
  o.s = std::move(v);
  return o;
}
Obj list(std::vector<Obj> v) {
  Obj o;
  o.kind = Obj::Kind::List;
  o.items = std::move(v);
  return o;
}
Obj dict(std::vector<std::pair<Obj, Obj>> v) {
  Obj o;
  o.kind = Obj::Kind::Dict;
  o.entries = std::move(v);
  return o;
}

// None does not go by its type_name, because the message for it reads 'None' and not 'NoneType'
// object.
Error wrong_type(const Obj& o, const char* cls) {
  return Error::wrong_type(o.kind == Obj::Kind::None ? "" : o.type_name(), cls);
}

// Holds only a pointer, so the Obj must outlive the source and any string_view obtained through
// it.
class ObjectSource {
 public:
  explicit ObjectSource(const Obj& o) : o_(&o) {}
  static constexpr bool kPositions = false;
  serde::Unexpected::Kind null_kind() const { return serde::Unexpected::Kind::Unit; }
  // An object tree has no text positions to add, so errors pass through unchanged.
  Error locate(Error e) const { return e; }
  bool next_is_null() { return o_->kind == Obj::Kind::None; }
  // There is nothing to consume and the kind is not checked, so callers ask next_is_null first.
  Result<void> read_null() { return {}; }
  // Emptiness and zero are false and the rest is true, so the text "0" is true and so is a NaN,
  // while -0.0 is false.
  Result<bool> read_bool() {  // by truth value
    switch (o_->kind) {
      case Obj::Kind::None:
        return false;
      case Obj::Kind::Bool:
        return o_->b;
      case Obj::Kind::Int:
        return o_->i != 0;
      case Obj::Kind::Float:
        return o_->f != 0;
      case Obj::Kind::Str:
        return !o_->s.empty();
      case Obj::Kind::List:
        return !o_->items.empty();
      case Obj::Kind::Dict:
        return !o_->entries.empty();
    }
    return false;
  }
  Result<std::uint64_t> read_unsigned(std::string_view, std::uint64_t max) {
    if (o_->kind != Obj::Kind::Int && o_->kind != Obj::Kind::Bool)
      return std::unexpected(Error::custom(std::string("'") + o_->type_name() +
                                           "' object cannot be interpreted as an integer"));
    std::int64_t v = o_->kind == Obj::Kind::Bool ? o_->b : o_->i;
    // The sign is tested before the cast; otherwise -1 would become 18446744073709551615 and pass
    // when max is UINT64_MAX.
    if (v < 0 || static_cast<std::uint64_t>(v) > max)
      return std::unexpected(Error::custom("out of range integral type conversion attempted"));
    return static_cast<std::uint64_t>(v);
  }
  Result<std::int64_t> read_signed(std::string_view e, std::int64_t, std::int64_t) {
    auto u = read_unsigned(e, UINT64_MAX);
    if (!u) return std::unexpected(u.error());
    return static_cast<std::int64_t>(*u);
  }
  // Integers are widened, which can round beyond 2^53. A Bool is refused here although
  // read_unsigned takes it as 0 or 1.
  Result<double> read_float(std::string_view) {
    if (o_->kind == Obj::Kind::Float) return o_->f;
    if (o_->kind == Obj::Kind::Int) return static_cast<double>(o_->i);
    return std::unexpected(Error::custom("must be real number"));
  }
  Result<std::string_view> read_string(std::string_view) {
    if (o_->kind != Obj::Kind::Str) return std::unexpected(wrong_type(*o_, "str"));
    return std::string_view(o_->s);
  }
  Result<vornex::json::Value> read_value() {
    auto c = read_content();
    if (!c) return std::unexpected(c.error());
    return serde::value_of(*c);
  }
  Result<void> skip() { return {}; }
  // Copies the tree depth first into the engine's buffered form. A dict with a non-text key fails
  // here just as it does in read_map and read_record.
  Result<serde::Content> read_content() {
    using serde::Content;
    switch (o_->kind) {
      case Obj::Kind::None:
        return Content::unit();
      case Obj::Kind::Bool:
        return Content::boolean(o_->b);
      case Obj::Kind::Int:
        // The sign picks the Content kind: -1 is stored as signed, while 0 and 5 are stored as
        // unsigned.
        return o_->i < 0 ? Content::signed_int(o_->i)
                         : Content::unsigned_int(static_cast<std::uint64_t>(o_->i));
      case Obj::Kind::Float:
        return Content::floating(o_->f);
      case Obj::Kind::Str:
        return Content::string(o_->s);
      case Obj::Kind::List: {
        Content c = Content::seq();
        for (const auto& item : o_->items) c.items.push_back(*ObjectSource(item).read_content());
        return c;
      }
      case Obj::Kind::Dict: {
        Content c = Content::map();
        for (const auto& [k, v] : o_->entries) {
          if (k.kind != Obj::Kind::Str)
            return std::unexpected(Error::key_type());
          auto value = ObjectSource(v).read_content();
          if (!value) return value;
          c.entries.emplace_back(Content::string(k.s), std::move(*value));
        }
        return c;
      }
    }
    return Content::unit();
  }
  // A value that is not text gets the dict key message, even where the identifier is a value and
  // not a key.
  Result<serde::Identifier> read_identifier() {
    if (o_->kind != Obj::Kind::Str)
      return std::unexpected(Error::key_type());
    return serde::Identifier{o_->s, std::nullopt};
  }
  Result<void> read_unit_content() { return {}; }
  template <class F>
  Result<void> read_seq(std::string_view, F&& element) {
    if (o_->kind != Obj::Kind::List) return std::unexpected(wrong_type(*o_, "Sequence"));
    for (const auto& item : o_->items) {
      ObjectSource sub(item);
      if (auto r = element(sub); !r) return r;
    }
    return {};
  }
  // The key is passed as a view into the Obj, not as a copy. Entries go out in stored order and
  // repeated keys are not filtered.
  template <class F>
  Result<void> read_map(std::string_view, F&& entry) {
    if (o_->kind != Obj::Kind::Dict) return std::unexpected(wrong_type(*o_, "Mapping"));
    for (const auto& [k, v] : o_->entries) {
      if (k.kind != Obj::Kind::Str)
        return std::unexpected(Error::key_type());
      ObjectSource sub(v);
      if (auto r = entry(std::string_view(k.s), sub); !r) return r;
    }
    return {};
  }
  // Drives the visitor: key gives a slot, value fills it, and end_map closes the record. A list is
  // taken only for tagged types, by position: ["InputReceived", "r1"] calls element(0), element(1)
  // and then end_seq(2).
  template <class V>
  Result<void> read_record(V& visitor) {
    if (o_->kind == Obj::Kind::List && V::kTagged) {
      std::size_t index = 0;
      for (const auto& item : o_->items) {
        ObjectSource sub(item);
        if (auto r = visitor.element(index++, sub); !r) return r;
      }
      return visitor.end_seq(index);
    }
    if (o_->kind != Obj::Kind::Dict) return std::unexpected(wrong_type(*o_, "Mapping"));
    for (const auto& [k, v] : o_->entries) {
      if (k.kind != Obj::Kind::Str)
        return std::unexpected(Error::key_type());
      auto slot = visitor.key(k.s);
      if (!slot) return std::unexpected(slot.error());
      // The value of a skipped key is never looked at, so its type cannot cause an error.
      if (*slot == serde::kSkip) continue;
      ObjectSource sub(v);
      if (auto r = visitor.value(*slot, sub); !r) return r;
    }
    return visitor.end_map();
  }
  template <class V>
  Result<void> read_external(V& visitor) {
    // Never read directly: the value is buffered and the buffered rules apply.
    auto content = read_content();
    if (!content) return std::unexpected(content.error());
    // Passes the same null kind as null_kind, so None keeps one name on both paths.
    serde::BufferedSource buffered(*content, serde::Unexpected::Kind::Unit);
    return buffered.read_external(visitor);
  }

 private:
  const Obj* o_;
};

// The prefixes let one string comparison tell success from failure: "=> " precedes the record
// written back as JSON, "!! " the error text.
template <class T>
std::string run(const Obj& o) {
  ObjectSource src(o);
  auto r = serde::read<T>(src);
  if (!r) return "!! " + r.error().text();
  return "=> " + *serde::to_json_text(*r);
}

TEST(Route, AThirdRouteReadsDeclaredRecords) {
  Obj kind = dict({{str("duration_ms"), integer(5)}, {str("type"), str("WorkflowCompleted")}});
  // The integer key stands last, so the error must still surface after three good entries. The
  // boolean sequence is there to be read as 1.
  Obj event = dict({{str("timestamp"), str("2024-03-01T10:00:00+02:00")},
                    {str("sequence"), boolean(true)},
                    {str("kind"), kind},
                    {integer(1), none()}});
  EXPECT_EQ(run<HistoryEvent>(event), "!! dict keys must have type str");
  // Without the bad key the same tree reads: 10:00 at +02:00 becomes 08:00Z, and type is written
  // before duration_ms although it was given after it.
  event.entries.pop_back();
  EXPECT_EQ(
      run<HistoryEvent>(event),
      R"(=> {"timestamp":"2024-03-01T08:00:00Z","sequence":1,"kind":{"type":"WorkflowCompleted","duration_ms":5}})");

  // HistoryEvent is not a tagged type, so even an empty list is refused instead of being read by
  // position.
  EXPECT_EQ(run<HistoryEvent>(list({})),
            "!! unexpected type: 'list' object is not an instance of 'Mapping'");
  EXPECT_EQ(run<HistoryEvent>(none()),
            "!! unexpected type: 'None' is not an instance of 'Mapping'");
  EXPECT_EQ(run<HistoryEventKind>(list({str("InputReceived"), str("r1")})),
            R"(=> {"type":"InputReceived","request_id":"r1"})");
  // The key here is text; it is the tag's value, the integer 3, that read_identifier rejects with
  // the key message.
  EXPECT_EQ(run<HistoryEventKind>(dict({{str("type"), integer(3)}})),
            "!! dict keys must have type str");
  // Values inside the tagged payload are buffered: None is named "unit value".
  EXPECT_EQ(run<HistoryEventKind>(
                dict({{str("type"), str("InputReceived")}, {str("request_id"), none()}})),
            "!! invalid type: unit value, expected a string");
  // An externally tagged enumeration arrives through the buffered route.
  EXPECT_EQ(run<HistoryEventKind>(dict({{str("type"), str("WorkflowPaused")},
                                        {str("reason"), dict({{str("InputRequired"), dict({})}})},
                                        {str("pending_count"), integer(1)}})),
            R"(=> {"type":"WorkflowPaused","reason":"InputRequired","pending_count":1})");
  // This field is read straight from the object, so the wording is that of read_string and not the
  // buffered "invalid type" one.
  EXPECT_EQ(run<ContentHandle>(dict({{str("id"), integer(5)}, {str("kind"), str("image")}})),
            "!! unexpected type: 'int' object is not an instance of 'str'");
}

}  // namespace
