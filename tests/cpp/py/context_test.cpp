// The Python Context and its namespaces over a real engine context: storage tiers, overwrites across
// tiers, typed state objects, events and the rebuilding of serialised session references.
#include <gtest/gtest.h>

#include <nanobind/stl/string.h>

#include "embedded.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/context/context.h"
#include "py/convert.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"

namespace vornex::py {
namespace {

using test::Snippet;

// Python snippets act on a `ctx` object while C++ looks at the engine context behind it, so each
// behaviour can be checked from both sides. A stored value lands in one of several places: in the
// engine as JSON, bytes or a native form, or as a live object in the session. Typed state objects
// are spread over one key per field plus a record describing the class. The fixture builds the
// engine, its event queue and its stream, then runs this prelude; the tests go on to storing,
// overwriting, refusals, events and rebuilding objects from bytes.
constexpr const char* kPrelude = R"PY(
import dataclasses, math, pickle, sqlite3, sys, threading, types
from vornex import VornexState, CallbackFieldStore
mod = types.ModuleType('ctxmod')
sys.modules['ctxmod'] = mod
def publish(cls):
    # Classes of a snippet live in a real module, so pickle and the typed-state reader find them.
    cls.__module__ = 'ctxmod'
    setattr(mod, cls.__qualname__, cls)
    return cls

@publish
class Point:
    def __init__(self, x): self.x = x
    def __eq__(self, other): return type(other) is Point and other.x == self.x
)PY";

// Members are built in declaration order: the queue and the stream come before the engine, which
// is created from them, and the snippet comes last. Python and C++ share one engine context, so a
// write on either side is visible to the other.
struct ContextFixture : ::testing::Test {
  // The engine gets the sending half; the receiver stays here so that a test can take out what
  // `send_event` queued.
  std::pair<core::EventSender, rt::Receiver<core::EventEnvelope>> queue = rt::channel<core::EventEnvelope>();
  core::StreamSender stream = rt::broadcast<std::shared_ptr<const core::AnyEvent>>(64);
  core::Context engine = core::Context::create(queue.first, stream);
  Snippet s;

  ContextFixture() {
    // `ctx.run_id()` reads this metadata entry; RunIdAndEvents later sets it to null to see the
    // error.
    block_on_runtime(engine.set_metadata("run_id", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"));
    s.with("ctx", new_context(engine));
    s.run(kPrelude);
  }
  // Asks the engine directly, without the Python layer. The result is empty both for a missing key
  // and for one whose value lives only in the session.
  std::optional<core::StateValue> state(const std::string& key) { return block_on_runtime(engine.get(key)); }
  /// Writes a JSON state value past `Context.set`, as a loaded snapshot does.
  void put_json(const std::string& key, const std::string& python_value) {
    // The argument is a Python expression, so test cases can be written as Python literals;
    // json.dumps turns it into text for the engine's parser.
    std::string text = nb::cast<std::string>(s.eval("__import__('json').dumps(" + python_value + ")"));
    core::Context handle = engine;
    // Going straight to the engine gets past the check on reserved keys that `Context.set` makes,
    // which the hand-written records need.
    block_on_runtime(handle.replace(key, core::StateValue::of_json(json::Value::parse(text)), {}));
  }
};

TEST_F(ContextFixture, ValuesRoundTripByTheirFaithfulTier) {
  // expression stored, engine kind expected (none: a live object)
  struct Case {
    const char* value;
    std::optional<core::StateValue::Kind> kind;
  };
  using K = core::StateValue::Kind;
  // The boundary lies at signed 64 bits: -(2**63) is the smallest value that fits and stays JSON,
  // while 2**63 is one more than the largest. Infinity has no JSON form, so a dict holding it goes
  // native. A database connection cannot be pickled, so the engine stores nothing for it.
  const Case cases[] = {
      {"42", K::Json},
      {"{'a': [1, 2.5, 'x', None, True], 'b': {}}", K::Json},
      {"-(2**63)", K::Json},
      {"2**63", K::Native},                      // beyond 64 signed bits
      {"2**70", K::Native},
      {"(1, 2)", K::Native},                     // a tuple would read back as a list
      {"{1: 'a'}", K::Native},                   // a non-str key would read back as a str
      {"{1: 'a', '1': 'b'}", K::Native},         // keys that collide as text
      {"{'__vornex_pickled__': 'gARLAS4='}", K::Native},  // a dict shaped like a marker stays a dict
      {"[{'__vornex_session_ref__': 'x'}]", K::Native},
      {"{'x': float('inf')}", K::Native},
      {"Point(3)", K::Native},
      {"{1, 2}", K::Native},
      {"b'\\x00\\x01'", K::Bytes},
      {"'\\ud800'", K::Native},                  // a lone surrogate has no UTF-8 form
      {"sqlite3.connect(':memory:')", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Every case reuses the key `k`, so each one also replaces whatever tier the case before it
    // had used.
    s.run(std::string("value = ") + c.value + "\nctx.set('k', value)\nback = ctx.get('k')");
    // The type is compared as well, because equality alone would accept True for 1 or 1.0 for 1.
    EXPECT_TRUE(nb::cast<bool>(s.eval("type(back) is type(value) and (back == value or back is value)")))
        << nb::cast<std::string>(nb::str(s.eval("(back, value)")));
    std::optional<core::StateValue> stored = state("k");
    // Both sides are optionals, so for a live object the check demands that the engine holds no
    // value at all.
    EXPECT_EQ(stored ? std::optional(stored->kind) : std::nullopt, c.kind);
    // The session must hold the key exactly when the engine does not.
    EXPECT_EQ(nb::cast<bool>(s.eval("ctx.session.has('k')")), !c.kind.has_value());
  }
  // NaN is unequal to itself, so it cannot go through the table's comparison.
  s.run("value = float('nan')\nctx.set('k', value)\nassert math.isnan(ctx.get('k'))");
  // A bytearray is the exception to the type rule: it is stored as bytes and read back as bytes.
  s.run("ctx.set('k', bytearray(b'ab'))\nassert ctx.get('k') == b'ab' and type(ctx.get('k')) is bytes");
}

TEST_F(ContextFixture, DefaultsAndNone) {
  // A stored None counts as missing, so the default wins, whereas empty bytes are a real value and
  // are returned. get_bytes does not convert other kinds: for a key holding a dict it gives the
  // default, which may be a list of integers, [104, 105] becoming b'hi'.
  s.run(R"PY(
assert ctx.get('missing') is None and ctx.get('missing', 5) == 5 and ctx.get('missing', None) is None
ctx.set('n', None)
assert ctx.get('n', 5) == 5
ctx.set_bytes('e', b'')
assert ctx.get_bytes('e') == b'' and ctx.get('e', 1) == b''
ctx.set('d', {'a': 1})
assert ctx.get_bytes('d') is None and ctx.get_bytes('d', [104, 105]) == b'hi'
assert ctx.get_bytes('missing', b'x') == b'x'
)PY");
  EXPECT_EQ(s.raises("ctx.set_bytes('k', bytearray(b'a'))"),
            "TypeError: argument 'data': 'bytearray' object is not an instance of 'bytes'");
  // rfind with position 0 can match only at the start, so a result of 0 means the error begins
  // with this text.
  EXPECT_EQ(s.raises("ctx.get_bytes('k', 'ab')").rfind("TypeError: argument 'default'", 0), 0u);
  // 300 is above 255 and does not fit in a byte.
  EXPECT_EQ(s.raises("ctx.get_bytes('k', [300])").rfind("OverflowError", 0), 0u);
  EXPECT_EQ(s.raises("ctx.set(1, 2)"), "TypeError: argument 'key': 'int' object is not an instance of 'str'");
}

TEST_F(ContextFixture, StoringThroughOneTierRemovesTheOthers) {
  // Each step changes the tier of the same key and then checks that the earlier one no longer
  // answers. The order matters, as every write has to clear what the line before it left.
  s.run(R"PY(
conn = sqlite3.connect(':memory:')
@publish
@dataclasses.dataclass
class Plan(VornexState):
    step: int = 0

ctx.set('k', conn)                 # live
ctx.set('k', 1)                    # JSON replaces it
assert ctx.get('k') == 1 and not ctx.session.has('k')
ctx.session.set('k', conn)         # live again replaces the JSON value
assert ctx.get('k') is conn and ctx.state.get_bytes('k') is None
ctx.set_bytes('k', b'z')           # bytes replace the live object
assert ctx.get('k') == b'z' and not ctx.session.has('k')
ctx.set('k', Plan(step=3))         # a typed object replaces the bytes
assert ctx.get('k') == Plan(step=3) and ctx.get_bytes('k') is None
ctx.set('k', 'plain')              # and a plain value replaces the typed object
assert ctx.get('k') == 'plain'
ctx.set('k', Plan(step=4))
ctx.session.set('k', conn)
assert ctx.get('k') is conn
)PY");
  // The record that described Plan must go with the object. A record alone is enough to make
  // `ctx.get` try to rebuild an instance.
  EXPECT_FALSE(state("k.__vornex_meta__"));
}

TEST_F(ContextFixture, TypedStateObjects) {
  // Fields are stored under the object's key, so `plan.inner.label` can be read by itself. The
  // transient `conn` comes back as the same live object, and `remote` goes through its field store
  // under the key `plan.remote`. `restored` is saved as 0 and reads 1, so `restore` ran once
  // during the get.
  s.run(R"PY(
saved = {}
store = CallbackFieldStore(lambda k, v: saved.__setitem__(k, v), lambda k: saved.get(k))
conn = sqlite3.connect(':memory:')

@publish
@dataclasses.dataclass
class Inner(VornexState):
    label: str = ''

@publish
@dataclasses.dataclass
class Job(VornexState):
    input_path: str = ''
    blob: bytes = b''
    inner: Inner | None = None
    conn: object = None
    remote: object = None
    restored: int = 0
    class Meta:
        transient = {'conn'}
        store_by = {'remote': store}
    def restore(self):
        self.restored += 1

ctx.set('plan', Job(input_path='/p', blob=b'\x01', inner=Inner(label='in'), conn=conn, remote=[1, 2]))
job = ctx.get('plan')
assert type(job) is Job and job.input_path == '/p' and job.blob == b'\x01'
assert type(job.inner) is Inner and job.inner.label == 'in'
assert job.conn is conn and job.remote == [1, 2] and job.restored == 1
assert saved == {'plan.remote': [1, 2]}
assert ctx.get('plan.inner.label') == 'in'
assert 'plan' in ctx.state
)PY");
  std::optional<core::StateValue> meta = state("plan.__vornex_meta__");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->json["class_module"], "ctxmod");
  // The field list keeps declaration order and includes the transient and externally stored
  // fields. Comparing the dumped text makes the order part of the check.
  EXPECT_EQ(meta->json["fields"].dump(), R"(["input_path","blob","inner","conn","remote","restored"])");
  EXPECT_EQ(meta->json["transient"].dump(), R"(["conn"])");
  EXPECT_FALSE(state("plan.remote"));  // sent to its field store only
  // Nothing is stored under the object's own key, yet `'plan' in ctx.state` holds: the record
  // alone marks it as present.
  EXPECT_FALSE(state("plan"));
  EXPECT_EQ(s.raises("VornexState(1)"),
            "TypeError: VornexState.__new__() takes 0 positional arguments but 1 was given");
  // Keyword arguments to the base class are accepted but not stored as attributes.
  s.run("assert VornexState(x=1).__dict__ == {}");
}

TEST_F(ContextFixture, TypedStateRefusals) {
  // Two objects that point at each other form a cycle, which storing field by field would follow
  // without end.
  s.run(R"PY(
@publish
class Node(VornexState):
    pass
a, b = Node(), Node()
a.other = b
b.other = a
)PY");
  // The error names the path at which an object already being stored turns up again, here the
  // first step, `n.me`.
  EXPECT_EQ(s.raises("n = Node(); n.me = n; ctx.set('n', n)").rfind("ValueError: state object stored under `n.me`", 0),
            0u);
  // Here the repeat comes one level deeper: `a.other` is b, and `b.other` is a again.
  EXPECT_EQ(s.raises("ctx.set('a', a)").rfind("ValueError: state object stored under `a.other.other`", 0), 0u);
  // Records written by hand stand for a snapshot that names other classes.
  struct Case {
    const char* meta;
    const char* error;
  };
  // The first two cases name things that do exist in imported modules, a function and an ordinary
  // class, so a successful lookup is not enough: the target must derive from VornexState. The next
  // four leave out one part of the record or give a field name that is not a string.
  const Case cases[] = {
      {"{'class_module': 'os', 'class_name': 'system', 'fields': []}",
       "ValueError: stored state names `os.system`, which is not a VornexState subclass; refusing to rebuild it"},
      {"{'class_module': 'ctxmod', 'class_name': 'Point', 'fields': []}",
       "ValueError: stored state names `ctxmod.Point`, which is not a VornexState subclass; refusing to rebuild it"},
      {"{'class_name': 'Node', 'fields': []}", "ValueError: missing class_module"},
      {"{'class_module': 'ctxmod', 'fields': []}", "ValueError: missing class_name"},
      {"{'class_module': 'ctxmod', 'class_name': 'Node'}", "ValueError: missing fields"},
      {"{'class_module': 'ctxmod', 'class_name': 'Node', 'fields': [1]}", "ValueError: bad field name"},
      // Data never makes the process import a module, nor names anything but dotted identifiers.
      {"{'class_module': 'vornex_never_imported_mod', 'class_name': 'Node', 'fields': []}",
       "ValueError: stored state names `vornex_never_imported_mod.Node`, which cannot be rebuilt: module "
       "`vornex_never_imported_mod` is not imported; import the module that defines the class first"},
      {"{'class_module': 'ctxmod', 'class_name': 'Node.__init__(1)', 'fields': []}",
       "ValueError: stored state names `ctxmod.Node.__init__(1)`, which cannot be rebuilt: "
       "`ctxmod.Node.__init__(1)` is not a dotted name of identifiers"},
      {"{'class_module': '../ctxmod', 'class_name': 'Node', 'fields': []}",
       "ValueError: stored state names `../ctxmod.Node`, which cannot be rebuilt: `../ctxmod.Node` is not a dotted "
       "name of identifiers"},
      {"{'class_module': 'ctxmod', 'class_name': 'Node..x', 'fields': []}",
       "ValueError: stored state names `ctxmod.Node..x`, which cannot be rebuilt: `ctxmod.Node..x` is not a dotted "
       "name of identifiers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    // Each case overwrites the record of the same key, and the get that follows has nothing but
    // this record to work from.
    put_json("m.__vornex_meta__", c.meta);
    EXPECT_EQ(s.raises("ctx.get('m')"), c.error);
  }
  // The refusal has to come from looking at modules already loaded; an attempted import could run
  // code chosen by the stored data.
  s.run("assert 'vornex_never_imported_mod' not in sys.modules");
  // A caller cannot write such a record.
  for (const char* write : {"ctx.set('m.__vornex_meta__', {'class_module': 'os', 'class_name': 'system', 'fields': []})",
                            "ctx.state['p.__vornex_meta__'] = 1", "ctx.set('.__vornex_meta__', 1)",
                            "ctx.set_bytes('q.__vornex_meta__', b'x')"}) {
    // The reserved ending is refused on every write path tried here: set, item assignment on the
    // state namespace and set_bytes, even when nothing precedes the ending.
    std::string error = s.raises(write);
    EXPECT_EQ(error.rfind("ValueError: state key `", 0), 0u) << write << ": " << error;
    EXPECT_NE(error.find("ends in `.__vornex_meta__`, which is reserved for the records of typed state objects"),
              std::string::npos)
        << error;
  }
  // Only the end of the key counts, so one more character after the reserved suffix makes it an
  // ordinary key.
  s.run("ctx.set('m.__vornex_meta__x', 1)\nassert ctx.get('m.__vornex_meta__x') == 1");
}

TEST_F(ContextFixture, Namespaces) {
  // The namespaces treat None differently: the session keeps it as a value, so `has` is true and
  // the default is not used, while in the state it reads as absent. Membership differs too. A live
  // session object is also found through `ctx.state`, but a JSON value is not found through the
  // session. Each access to `ctx.state` makes a new wrapper, so code must not rely on its
  // identity.
  s.run(R"PY(
conn = sqlite3.connect(':memory:')
ss, st = ctx.session, ctx.state
assert ctx.state is not ctx.state and repr(ss) == 'SessionNamespace()' and repr(st) == 'StateNamespace()'
ss['db'] = conn
assert ss['db'] is conn and ss.get('db') is conn and ctx.get('db') is conn and 'db' in ss and 'db' in st
ss.remove('db')
assert not ss.has('db') and ss.get('db') is None and ss.remove('never') is None
ss.set('none', None)
assert ss.has('none') and ss.get('none', 5) is None and ss['none'] is None
st['n'] = None
assert 'n' not in st
st['v'] = 5
assert st['v'] == 5 and ctx.get('v') == 5 and 'v' not in ss
assert repr(ctx) == 'Context()'
)PY");
  EXPECT_EQ(s.raises("ctx.session['db']"), "KeyError: 'db'");
  // `n` was assigned None above, and indexing treats it like a key that was never set.
  EXPECT_EQ(s.raises("ctx.state['n']"), "KeyError: 'n'");
  // Both keys exist, so the refusal concerns deletion itself. Session entries are removed with
  // `remove`.
  EXPECT_EQ(s.raises("del ctx.state['v']"), "NotImplementedError: can't delete item");
  EXPECT_EQ(s.raises("del ctx.session['none']"), "NotImplementedError: can't delete item");
  EXPECT_EQ(s.raises("len(ctx.state)").rfind("TypeError", 0), 0u);
  // A context comes only from the engine side, and the namespace type cannot serve as a base
  // class.
  EXPECT_EQ(s.raises("vornex.Context()").rfind("TypeError", 0), 0u);
  EXPECT_EQ(s.raises("class C(vornex.StateNamespace): pass").rfind("TypeError", 0), 0u);
}

TEST_F(ContextFixture, RunIdAndEvents) {
  EXPECT_EQ(nb::cast<std::string>(s.eval("ctx.run_id()")), "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  // Subscribed before anything is written, so that the stream events below reach this receiver.
  rt::BroadcastReceiver<std::shared_ptr<const core::AnyEvent>> sub = stream.subscribe();
  s.run(
      "ctx.send_event(vornex.Event('Ping', n=1))\nctx.write_event_to_stream(vornex.Event('Seen', "
      "n=[1]))");
  // try_recv does not wait, so the event must already be queued when the Python call returns.
  auto queued = queue.second.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->event->event_type(), "Ping");
  EXPECT_EQ(queued->event->to_json().dump(), R"({"n":1})");
  // The event was sent from outside a step, so it names no source.
  EXPECT_FALSE(queued->source_step);
  auto published = sub.try_recv();
  // There are two layers to check: whether something was received, and whether that was an event
  // or an error.
  ASSERT_TRUE(published && *published);
  EXPECT_EQ((**published)->event_type(), "Seen");
  EXPECT_EQ((**published)->to_json().dump(), R"({"n":[1]})");
  // Stop and start events reach the engine as the engine's own kinds, as a step's result does.
  s.run(
      "ctx.send_event(vornex.StopEvent(answer=1))\nctx.write_event_to_stream(vornex.StartEvent(x=1)"
      ")");
  queued = queue.second.try_recv();
  ASSERT_TRUE(queued);
  // The cast gives null for other kinds, so this proves that the Python StopEvent became the
  // engine's own type and not a generic event with the same name.
  const auto* stop = queued->event->as<core::StopEvent>();
  ASSERT_NE(stop, nullptr);
  // Keyword fields end up in different places: a stop event carries them as its result, a start
  // event under `data`.
  EXPECT_EQ(stop->result.dump(), R"({"answer":1})");
  published = sub.try_recv();
  ASSERT_TRUE(published && *published);
  EXPECT_EQ((**published)->event_type(), "vornex::StartEvent");
  EXPECT_EQ((**published)->to_json().dump(), R"({"data":{"x":1}})");
  EXPECT_EQ(s.raises("ctx.send_event({'n': 1})"),
            "TypeError: argument 'event': 'dict' object is not an instance of 'Event'");
  // A null entry counts as no run id, and asking for it then raises; it does not return None.
  block_on_runtime(engine.set_metadata("run_id", nullptr));
  EXPECT_EQ(s.raises("ctx.run_id()"), "RuntimeError: run_id must be set in workflow metadata");
}

TEST_F(ContextFixture, ConcurrentWritersLeaveOneTierPerKey) {
  // For the same n, neighbouring writers choose opposite tiers, because (n + i) % 2 alternates
  // with i. Whichever write came last, the value read and the session's answer must agree; a live
  // object left beside a newer number would break that. Each private key must end at 199, the last
  // n of its loop. check_same_thread=False lets the connection be used outside the thread that
  // opened it.
  s.run(R"PY(
conn = sqlite3.connect(':memory:', check_same_thread=False)
def writer(i):
    for n in range(200):
        ctx.set('shared', conn if (n + i) % 2 else n)
        ctx.set(f'own{i}', n)
threads = [threading.Thread(target=writer, args=(i,)) for i in range(4)]
for t in threads: t.start()
for t in threads: t.join()
last = ctx.get('shared')
assert (last is conn) == ctx.session.has('shared')
assert [ctx.get(f'own{i}') for i in range(4)] == [199] * 4
)PY");
}

// Builds a payload as the reader expects it: the tag's length in four bytes, high byte first, then
// the tag, then the data. For "ctxmod.Conn" the prefix is 0, 0, 0, 11. The result is the rebuilt
// object's tag, or the error text with "error: " in front, so a caller can compare either one as a
// string.
std::string rebuild_framed(std::string tag, std::string data) {
  std::vector<std::uint8_t> payload;
  auto n = static_cast<std::uint32_t>(tag.size());
  payload = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
  payload.insert(payload.end(), tag.begin(), tag.end());
  payload.insert(payload.end(), data.begin(), data.end());
  auto result = deserialize_protocol_lookup(payload);
  if (!result) return "error: " + result.error().message();
  // Copied into a string, as the rebuilt object may go away when this function returns.
  return std::string((*result)->vornex_type_tag());
}

TEST_F(ContextFixture, SerialisedReferencesRebuildOnlyProtocolClasses) {
  // `Conn.seen` records the data passed to the outer class, which shows when its deserializer
  // really ran.
  s.run(R"PY(
@publish
class Conn:
    seen = []
    def __vornex_serialize__(self): return b'x'
    @classmethod
    def __vornex_deserialize__(cls, data):
        Conn.seen.append(data)
        return cls()
    class Inner:
        def __vornex_serialize__(self): return b''
        @classmethod
        def __vornex_deserialize__(cls, data): return cls()
)PY");
  auto rebuild = [](std::string tag, std::string data) { return rebuild_framed(std::move(tag), std::move(data)); };
  EXPECT_EQ(rebuild("ctxmod.Conn", ""), "ctxmod.Conn");
  // The tag may name a nested class, so the part after the module can have several steps.
  EXPECT_EQ(rebuild("ctxmod.Conn.Inner", "ab"), "ctxmod.Conn.Inner");
  // Only the first rebuild went through Conn, and its empty data arrived as b''; Inner has a
  // deserializer of its own.
  s.run("assert Conn.seen == [b'']");
  // os is loaded and the name resolves, but a function has neither protocol method, so the data is
  // never handed to it.
  EXPECT_EQ(rebuild("os.system", "echo"),
            "error: session ref deserialization failed for type_tag os.system: os.system is not a "
            "class with "
            "__vornex_serialize__ and __vornex_deserialize__; refusing to rebuild it");
  EXPECT_EQ(rebuild("ctxmod.Missing", "")
                .rfind("error: session ref deserialization failed for type_tag ctxmod.Missing: "
                       "cannot rebuild ctxmod.Missing: cannot find `Missing`",
                       0),
            0u);
  // The module is taken to be everything before the last dot, and it is looked up among loaded
  // modules without importing it.
  EXPECT_EQ(rebuild("vornex_never_imported_mod.sub.Thing", ""),
            "error: session ref deserialization failed for type_tag "
            "vornex_never_imported_mod.sub.Thing: cannot rebuild "
            "vornex_never_imported_mod.sub.Thing: module `vornex_never_imported_mod.sub` is not "
            "imported; import the "
            "module that defines the class first");
  // Parentheses fail the identifier check, so the tag is treated as a name and never evaluated.
  EXPECT_EQ(rebuild("ctxmod.Conn()", ""),
            "error: session ref deserialization failed for type_tag ctxmod.Conn(): cannot rebuild "
            "ctxmod.Conn(): "
            "`ctxmod.Conn()` is not a dotted name of identifiers");
  s.run("assert 'vornex_never_imported_mod' not in sys.modules");
  // Three bytes cannot hold the four-byte length, so no tag can be read and the message says
  // <unknown>.
  std::vector<std::uint8_t> short_payload{0, 0, 1};
  EXPECT_EQ(deserialize_protocol_lookup(short_payload).error().message(),
            "session ref deserialization failed for type_tag <unknown>: payload too short to "
            "contain type tag prefix");
  // The prefix announces nine bytes of tag but only one follows; the length has to be checked
  // before the tag is read.
  std::vector<std::uint8_t> truncated{0, 0, 0, 9, 'a'};
  EXPECT_EQ(deserialize_protocol_lookup(truncated).error().message(),
            "session ref deserialization failed for type_tag <unknown>: payload shorter than "
            "declared type tag length");
  // Equal tags give the same address even when one comes from a temporary string, so the returned
  // view refers to interned storage and not to its argument.
  EXPECT_EQ(intern_type_tag("a.B").data(), intern_type_tag(std::string("a.B")).data());
}

}  // namespace
}  // namespace vornex::py
