// Built-in events, their JSON forms and readers; the type interner and the deserialiser registry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "core/event_types.h"
#include "core/events.h"
#include "serde/serde.h"

using namespace vornex::core;
using vornex::json::Value;

namespace {

// Follows events from construction to JSON and back, and checks the two process-wide tables behind
// that path. Type names go through the interner, and the registry maps a name to the function that
// rebuilds an event from JSON. Built-in events enter the registry when their static_event_type is
// called, so the order of calls matters in the registry tests. Both tables outlive a single test,
// which is why the tests that add entries use names of their own. The readers are checked both
// directly and through the registry.
Uuid sample_uuid() {
  Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  return u;
}

// Only the optional fields and the kind vary; the fixed values reappear literally in the expected
// JSON and debug strings, so changing one here means changing those too.
ProgressEvent progress(std::optional<std::uint32_t> total, std::optional<float> percent,
                       ProgressKind kind = ProgressKind::Stage) {
  ProgressEvent e;
  e.kind = kind;
  e.current = 2;
  e.total = total;
  e.percent = percent;
  e.label = "step";
  e.run_id = sample_uuid();
  return e;
}

}  // namespace

TEST(Events, JsonForms) {
  struct Case {
    const char* name;
    std::unique_ptr<AnyEvent> event;
    const char* json;
  };
  // Object keys come out sorted, so metadata given as z, a is written a, z. An absent total or
  // percent is left out, while a percent that is NaN or infinite keeps its key with null, since
  // JSON has no such numbers. The float 0.1f is widened to double before printing, hence
  // 0.10000000149011612.
  Case cases[] = {
      {"stop null", std::make_unique<StopEvent>(nullptr), R"({"result":null})"},
      {"start object", std::make_unique<StartEvent>(Value::parse(R"({"a":1})")), R"({"data":{"a":1}})"},
      {"input request", std::make_unique<InputRequestEvent>("r1", "name?", Value::parse(R"({"z":1,"a":2})")),
       R"({"metadata":{"a":2,"z":1},"prompt":"name?","request_id":"r1"})"},
      {"input response", std::make_unique<InputResponseEvent>("r1", "Ann"), R"({"request_id":"r1","response":"Ann"})"},
      {"dynamic array", std::make_unique<DynamicEvent>("Tick", Value::parse("[1,2]")), "[1,2]"},
      {"dynamic null", std::make_unique<DynamicEvent>("Tick", nullptr), "null"},
      {"progress bare", std::make_unique<ProgressEvent>(progress(std::nullopt, std::nullopt)),
       R"({"current":2,"kind":"Stage","label":"step","run_id":"00112233-4455-6677-8899-aabbccddeeff"})"},
      {"progress full", std::make_unique<ProgressEvent>(progress(4, 0.1f, ProgressKind::SubWorkflow)),
       R"({"current":2,"kind":"SubWorkflow","label":"step","percent":0.10000000149011612,"run_id":"00112233-4455-6677-8899-aabbccddeeff","total":4})"},
      {"progress nan", std::make_unique<ProgressEvent>(progress(std::nullopt, std::nanf(""))),
       R"({"current":2,"kind":"Stage","label":"step","percent":null,"run_id":"00112233-4455-6677-8899-aabbccddeeff"})"},
      {"progress inf",
       std::make_unique<ProgressEvent>(progress(std::nullopt, std::numeric_limits<float>::infinity())),
       R"({"current":2,"kind":"Stage","label":"step","percent":null,"run_id":"00112233-4455-6677-8899-aabbccddeeff"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event->to_json().dump(), c.json) << c.name;
}

TEST(Events, TypeIdsAndDebugForms) {
  EXPECT_EQ(StartEvent().event_type(), "vornex::StartEvent");
  EXPECT_EQ(StopEvent().event_type(), "vornex::StopEvent");
  EXPECT_EQ(InputRequestEvent().event_type(), "vornex::InputRequestEvent");
  EXPECT_EQ(InputResponseEvent().event_type(), "vornex::InputResponseEvent");
  EXPECT_EQ(ProgressEvent().event_type(), "vornex::ProgressEvent");
  EXPECT_EQ(UsageEvent().event_type(), "vornex::UsageEvent");
  // A dynamic event reports the name it was given, without the prefix of the built-in types.
  EXPECT_EQ(DynamicEvent("my::Thing", nullptr).event_type(), "my::Thing");

  EXPECT_EQ(StopEvent(5).debug(), "StopEvent { result: 5 }");
  EXPECT_EQ(DynamicEvent("T", Value::parse("[1]")).debug(), "DynamicEvent { event_type: \"T\", data: [1] }");
  // Unlike the JSON form, the debug form shows an absent optional as None and wraps a present one
  // in Some.
  EXPECT_EQ(progress(4, std::nullopt).debug(),
            "ProgressEvent { kind: Stage, current: 2, total: Some(4), percent: None, label: \"step\", run_id: "
            "00112233-4455-6677-8899-aabbccddeeff }");
}

TEST(Events, StopEventReader) {
  struct Case {
    const char* json;
    // Empty means that the reader must reject the input, which is different from the text "null",
    // a result that is present and null.
    std::optional<const char*> result;
  };
  // The reader takes an object with the exact key "result", ignoring other keys, or an array of
  // exactly one element. A bare value is refused, even the string "result".
  const Case cases[] = {
      {R"({"result":5,"other":1})", "5"}, {R"({})", std::nullopt},  {"[5]", "5"},
      {"[5,6]", std::nullopt},            {"[]", std::nullopt},      {R"({"result":null})", "null"},
      {"null", std::nullopt},             {"5", std::nullopt},       {R"("result")", std::nullopt},
      {R"({"Result":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = StopEvent::from_json(Value::parse(c.json));
    ASSERT_EQ(e.has_value(), c.result.has_value()) << c.json;
    // Rejected rows get this far with both sides empty, so the event may only be read when there
    // is one.
    if (e) {
      EXPECT_EQ(e->result.dump(), *c.result) << c.json;
    }
  }
}

TEST(Events, InputRequestEventReader) {
  struct Case {
    const char* json;
    bool ok;
  };
  // All three fields must be present: metadata may be null but not missing, and the other two must
  // be strings. The array form is positional and needs exactly three elements, so two or four are
  // refused.
  const Case cases[] = {
      {R"({"request_id":"r","prompt":"p"})", false},
      {R"({"request_id":"r","prompt":"p","metadata":null})", true},
      {R"({"request_id":1,"prompt":"p","metadata":null})", false},
      {R"({"request_id":"r","prompt":2,"metadata":{}})", false},
      {R"(["r","p",{"k":1}])", true},
      {R"(["r","p"])", false},
      {R"(["r","p",{},4])", false},
      {"true", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InputRequestEvent::from_json(Value::parse(c.json)).has_value(), c.ok) << c.json;
  auto e = InputRequestEvent::from_json(Value::parse(R"(["r","p",{"k":1}])"));
  EXPECT_EQ(e->request_id, "r");
  EXPECT_EQ(e->prompt, "p");
  EXPECT_EQ(e->metadata, Value::parse(R"({"k":1})"));
}

TEST(Events, CloneIsIndependent) {
  auto original = std::make_unique<DynamicEvent>("T", Value::parse(R"({"a":[1,2]})"));
  auto copy = original->clone_boxed();
  // The nested array is changed and the original then destroyed, so a copy that shared any of the
  // data would show the 3 or dangle.
  original->data["a"].push_back(3);
  original.reset();
  ASSERT_NE(copy->as<DynamicEvent>(), nullptr);
  EXPECT_EQ(copy->to_json().dump(), R"({"a":[1,2]})");
  // A cast to a type other than the event's own gives null.
  EXPECT_EQ(copy->as<StopEvent>(), nullptr);
}

TEST(Events, TokenUsageSaturates) {
  TokenUsage a;
  a.prompt_tokens = 4294967000u;
  a.total_tokens = 1;
  TokenUsage b;
  b.prompt_tokens = 1000;
  b.total_tokens = 2;
  a += b;
  // 4294967000 + 1000 passes the 32-bit limit by 705, so the sum stays at 4294967295 instead of
  // wrapping to 704.
  EXPECT_EQ(a.prompt_tokens, 4294967295u);
  // The total is added as a field in its own right, 1 + 2, and is not recomputed from the prompt
  // tokens.
  EXPECT_EQ(a.total_tokens, 3u);
}

TEST(Interner, EqualContentAndCaseSensitivity) {
  auto a = intern_event_type_name("interner::Name");
  // The argument is a temporary that is gone after this statement, yet b is read below, so the
  // interner must hand out a view of storage it keeps itself.
  auto b = intern_event_type_name(std::string("interner::") + "Name");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, "interner::Name");
  EXPECT_EQ(intern_event_type_name("interner::name"), "interner::name");
  EXPECT_EQ(intern_event_type_name(""), "");
}

TEST(Interner, ConcurrentFirstInternsAgree) {
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  // The outer vector gets its full size before the threads start, and each thread appends only to
  // its own slot, so no lock is needed.
  std::vector<std::vector<std::string_view>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kNames; ++n) {
        // The string dies at the end of each round while the view stays in seen, which again
        // relies on the interner's own storage.
        std::string name = "race::" + std::to_string(n);
        seen[t].push_back(intern_event_type_name(name));
      }
    });
  for (auto& th : threads) th.join();
  for (int n = 0; n < kNames; ++n) {
    const std::string expected = "race::" + std::to_string(n);
    // The set holds addresses, not text. Threads that race on a new name may receive different
    // copies, so the test does not demand a single address, only that a later call returns one
    // already handed out.
    std::set<const char*> copies;
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(seen[t][n], expected);
      copies.insert(seen[t][n].data());
    }
    // A later call returns one of the copies handed out during the race.
    EXPECT_TRUE(copies.contains(intern_event_type_name(expected).data()));
  }
}

namespace {
// These two ignore the payload and name the event they build, so the type name tells which
// function ran.
std::unique_ptr<AnyEvent> first_fn(Value) { return std::make_unique<DynamicEvent>("first", nullptr); }
std::unique_ptr<AnyEvent> second_fn(Value) { return std::make_unique<DynamicEvent>("second", nullptr); }
}  // namespace

TEST(DeserializerRegistry, StopEventRegistersOnFirstAccess) {
  const Value v = Value::parse(R"({"result":7})");
  // No test before this one calls static_event_type in this process.
  EXPECT_EQ(try_deserialize("vornex::StopEvent", v), nullptr);
  // This call is needed for its side effect as well as its value: it registers the StopEvent
  // reader, so the lookup that gave null above succeeds below.
  EXPECT_EQ(StopEvent::static_event_type(), "vornex::StopEvent");
  auto e = try_deserialize("vornex::StopEvent", v);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->as<StopEvent>(), nullptr);
  EXPECT_EQ(e->as<StopEvent>()->result, 7);

  const Value empty = Value::object();
  // The reader is registered by now, so null here means that the payload was refused for lacking
  // "result". The caller's value must be left unchanged.
  EXPECT_EQ(try_deserialize("vornex::StopEvent", empty), nullptr);
  EXPECT_EQ(empty, Value::object());
  EXPECT_EQ(try_deserialize("vornex::StartEvent", Value::parse(R"({"data":1})")), nullptr);

  // The returned name is not needed; the call is there to register the reader before the lookup.
  InputRequestEvent::static_event_type();
  auto req = try_deserialize("vornex::InputRequestEvent", Value::parse(R"(["r","p",null])"));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->as<InputRequestEvent>()->request_id, "r");
}

// Registering a second function under the same name is not an error: the latest one is used from
// then on.
TEST(DeserializerRegistry, LaterRegistrationReplaces) {
  const auto id = intern_event_type_name("registry::Replace");
  register_deserializer(id, &first_fn);
  EXPECT_EQ(try_deserialize("registry::Replace", nullptr)->as<DynamicEvent>()->type_name, "first");
  register_deserializer(id, &second_fn);
  EXPECT_EQ(try_deserialize("registry::Replace", nullptr)->as<DynamicEvent>()->type_name, "second");
}

namespace {
// Moves the payload into the event, so the caller can check that it came through both levels
// intact.
std::unique_ptr<AnyEvent> inner_fn(Value v) { return std::make_unique<DynamicEvent>("inner", std::move(v)); }
// Registers another deserialiser and interns a name while being called: the registry holds no lock then.
std::unique_ptr<AnyEvent> reentrant_fn(Value v) {
  // Registering from inside a deserialiser changes the table during a lookup. A plain mutex held
  // across the call would deadlock here.
  register_deserializer(intern_event_type_name("registry::Inner"), &inner_fn);
  return try_deserialize("registry::Inner", v);
}
}  // namespace

TEST(DeserializerRegistry, DeserialiserMayUseTheRegistry) {
  register_deserializer(intern_event_type_name("registry::Outer"), &reentrant_fn);
  const Value payload = Value::parse(R"({"x":1})");
  auto e = try_deserialize("registry::Outer", payload);
  ASSERT_NE(e, nullptr);
  // The name "inner" shows that the outer lookup ran reentrant_fn, which registered inner_fn and
  // then found it with a nested lookup.
  EXPECT_EQ(e->event_type(), "inner");
  EXPECT_EQ(e->to_json(), payload);
}

namespace {

// The result of a stop-event payload: "=> " and its JSON text, or "!! " and the error.
TEST(StopEventPayload, ResultFromJson) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The accepted shapes match those of StopEvent::from_json, but a refusal here says why. Too few
  // and too many elements have different wording, and an object without the key is reported as a
  // missing field, not as a wrong type.
  const Case cases[] = {
      {R"({"result":42,"other":[1]})", "=> 42"},
      {R"(["done"])", "=> \"done\""},
      {R"({"result":null})", "=> null"},
      {"[]", "!! invalid length 0, expected struct StopEvent with 1 element"},
      {"[1,2]", "!! invalid length 2, expected fewer elements in array"},
      {R"({"value":1})", "!! missing field `result`"},
      {R"("x")", "!! invalid type: string \"x\", expected struct StopEvent"},
  };
  for (const Case& c : cases) {
    auto value = vornex::serde::parse_json_text(c.input);
    // A row whose text does not parse stops the test here, before the value is dereferenced, so it
    // cannot be mistaken for a refused payload.
    ASSERT_TRUE(value) << c.input;
    auto result = stop_event_result_from_json(*value);
    // The prefix keeps the two outcomes apart, so an error text can never match an expected
    // result.
    std::string got = result ? "=> " + result->dump() : "!! " + result.error().text();
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

}  // namespace
