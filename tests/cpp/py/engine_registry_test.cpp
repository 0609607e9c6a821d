// Value conversion against the engine's own session-reference registry.
#include <gtest/gtest.h>

#include <nanobind/stl/string.h>

#include "embedded.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/convert.h"
#include "py/engine_registry.h"
#include "py/gil.h"

namespace vornex::py {
namespace {

using test::Snippet;

// The conversion from Python happens while the argument is extracted into Json, so errors such as
// a full registry are raised before this body runs.
std::string to_json_text(Json j) { return j.value.dump(); }
// With Markers::Trusted, session-reference markers in the text are looked up in the current
// registry and replaced by the objects they stand for.
nb::object from_json_text(std::string text) { return json_to_py(json::Value::parse(text), Markers::Trusted); }

// Shares one engine registry between Python and C++: conversions reach it through the context
// variable, while the tests inspect it directly through `engine`.
struct Fixture {
  std::shared_ptr<core::SessionRefRegistry> engine = std::make_shared<core::SessionRefRegistry>();
  Snippet s;
  Fixture() {
    s.with("to_json", bind::function<&to_json_text>("to_json", nb::arg("value")))
        .with("from_json", bind::function<&from_json_text>("from_json", nb::arg("text")))
        .with("registry_var", init_session_registry_contextvar())
        .with("handle", new_session_registry_handle(std::make_shared<EngineSessionRegistry>(engine)));
    // The token stays in the snippet's globals, where the destructor finds it.
    s.run("import json\ntoken = registry_var.set(handle)");
  }
  // The interpreter is shared by the whole test binary, so the variable must be put back or later
  // tests would see this registry. The body runs before the members are destroyed, so the snippet
  // is still usable.
  ~Fixture() { s.run("registry_var.reset(token)"); }
  std::size_t len() { return block_on_runtime(engine->len()); }
};

// Converts two objects to markers and back, and compares with `is`: the same objects must return,
// not copies, even for the one that could be serialized.
TEST(EngineRegistry, LiveAndSerializableEntriesResolveToTheSameObjects) {
  Fixture f;
  f.s.run(R"PY(
class Live: pass
class Saved:
    def __vornex_serialize__(self): return b'\x01\x02'
live, saved = Live(), Saved()
out = json.loads(to_json({'live': live, 'saved': [saved]}))
back = from_json(json.dumps(out))
assert back['live'] is live and back['saved'][0] is saved
)PY");
  EXPECT_EQ(f.len(), 2u);
  // Both objects are registered, but only the one with `__vornex_serialize__` is listed here. Its
  // tag starts with "__main__" because Snippet sets `__name__` to that, and classes take their
  // module from it.
  auto entries = block_on_runtime(f.engine->serializable_entries());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second->vornex_type_tag(), "__main__.Saved");
  auto lifetime = block_on_runtime(f.engine->lifetime_of(entries[0].first));
  EXPECT_EQ(lifetime, core::RefLifetime::UntilContextDrop);
}

// Fills the registry to its limit of 10000. `objs` keeps the objects alive so that they stay
// distinct, and the refused 10001st must leave the count unchanged.
TEST(EngineRegistry, CapacityErrorLeavesTenThousandEntries) {
  Fixture f;
  f.s.run("objs = [object() for _ in range(10000)]\nfor o in objs: to_json(o)");
  EXPECT_EQ(f.s.raises("to_json(object())"),
            "RuntimeError: session ref registry capacity exceeded (10000 entries) — too many "
            "live references in this workflow run");
  EXPECT_EQ(f.len(), 10000u);
}

TEST(EngineRegistry, RemovedAndRemoteKeys) {
  Fixture f;
  f.s.run("class Live: pass\nmarker = to_json(Live())");
  std::string marker = nb::cast<std::string>(f.s.eval("marker"));
  // The marker is a JSON object that holds the key as text; the same text is expected in the error
  // messages below.
  std::string text = nb::cast<std::string>(f.s.eval("json.loads(marker)['__vornex_session_ref__']"));
  core::RegistryKey key = *serde::Uuid::parse(text);
  // Removing the entry behind Python's back leaves a marker that points at nothing, which must
  // raise and not yield None.
  EXPECT_TRUE(static_cast<bool>(block_on_runtime(f.engine->remove(key))));
  EXPECT_EQ(f.s.raises("from_json(marker)"),
            "RuntimeError: session ref `" + text +
                "` no longer available (the workflow may have been resumed in a different process, or the "
                "registry was cleared)");
  // Reuses the same key, so the unchanged marker now takes another path: the entry exists but
  // belongs to a peer, and the error names that peer.
  block_on_runtime(f.engine->insert_remote(key, core::RemoteRefDescriptor{"node-a", "x.Y", 1}));
  EXPECT_EQ(f.s.raises("from_json(marker)"),
            "RuntimeError: session ref `" + text + "` is a remote ref on peer `node-a` — call "
            "peer_client.deref_session_ref('" + text +
                "') to fetch the value, or use Workflow.run_remote() which handles this automatically");
}

#ifdef VORNEX_THREAD_CHECKS
// A runtime worker must never wait for the interpreter lock: a conversion inside an engine task, which takes
// the lock on the worker it runs on, stops the process at once instead of risking a stalled runtime.
TEST(EngineRegistryDeathTest, TakingTheInterpreterLockOnAWorkerStopsTheProcess) {
  // The "threadsafe" style starts the test binary anew for the child process, which avoids running
  // the check in a bare fork of a process that already has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto engine = std::make_shared<core::SessionRefRegistry>();
  // Creates a plain object(), which has no JSON form of its own.
  nb::object obj = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  PyRef ref(obj);
  EXPECT_DEATH(block_on_released(core::with_session_registry(
                   engine, [](PyRef ref) -> rt::awaitable<std::string> {
                     // The process is expected to stop here, before the conversion on the next
                     // line starts.
                     GilScope gil;
                     co_return py_to_json(ref.get()).dump();
                   }(ref))),
               "interpreter lock was taken on a runtime worker");
}
#endif

}  // namespace
}  // namespace vornex::py
