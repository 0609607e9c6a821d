// The awaitable and blocking bridges against the real shared runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "embedded.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "runtime/time.h"

namespace vornex::py {
namespace {

using namespace std::chrono_literals;
using test::Snippet;

// Bound C++ functions return engine coroutines either as awaitables for asyncio or through a
// blocking wait, and Python snippets call them to check results, errors, threads and cancellation.
// The coroutines run on the shared runtime's threads, so they report back through these atomics:
// which runtime ran them, how many endless waits began and how many were unwound. bridge_snippet
// binds the functions into a fresh Python namespace for each test. The counters live as long as
// the process, so tests compare them with a value read beforehand.
std::atomic<int> g_unwound{0};
std::atomic<int> g_started{0};
// Written by add_later and sync_add; a test sets it back to null between calls so that a value
// left by the first cannot pass for the second.
std::atomic<rt::Runtime*> g_task_runtime{nullptr};

Awaitable<std::int64_t> add_later(std::int64_t a, std::int64_t b) {
  // The lambda captures nothing and takes its values as parameters, because parameters are copied
  // into the coroutine frame. Captures would live in the temporary closure, which is gone by the
  // time the sleep ends.
  return {[](std::int64_t a, std::int64_t b) -> rt::awaitable<std::int64_t> {
    co_await rt::sleep_for(5ms);
    // Read after the sleep, so it names the runtime that resumed the coroutine.
    g_task_runtime = rt::Runtime::current();
    co_return a + b;
  }(a, b)};
}

Awaitable<std::expected<std::int64_t, BindingError>> fail_later(std::string message) {
  return {[](std::string m) -> rt::awaitable<std::expected<std::int64_t, BindingError>> {
    co_await rt::sleep_for(1ms);
    // The error travels as a value in the expected; the Python caller sees it as a ValueError with
    // the same text.
    co_return std::unexpected(BindingError::invalid_argument(std::move(m)));
  }(std::move(message))};
}

Awaitable<void> panic_later() {
  return {[]() -> rt::awaitable<void> {
    co_await rt::sleep_for(1ms);
    // Unlike fail_later, this throws out of the coroutine, and the caller still gets a
    // RuntimeError carrying the message.
    throw std::runtime_error("engine task failed");
  }()};
}

Awaitable<void> wait_forever() {
  return {[]() -> rt::awaitable<void> {
    // The destructor runs when the coroutine frame is destroyed, which is how an abort during the
    // sleep becomes visible.
    struct Guard {
      ~Guard() { ++g_unwound; }
    } guard;
    // Counted after the guard exists, so once Python sees the new count, an abort is certain to
    // unwind the guard.
    ++g_started;
    co_await rt::sleep_for(std::chrono::hours(1));
  }()};
}

/// Engine work that calls a Python function on a blocking-pool thread.
rt::awaitable<std::int64_t> call_python(PyRef fn) {
  auto task = rt::spawn_blocking([fn = std::move(fn)] {
    // Pool threads do not hold the interpreter lock. The lock is declared before the result, so
    // the result is released while it is still held.
    nb::gil_scoped_acquire gil;
    nb::object result = fn.object()();
    return nb::cast<std::int64_t>(result);
  });
  auto outcome = co_await task.join();
  // A failed join carries what the closure threw; rethrowing it passes the failure on to whoever
  // awaits this coroutine.
  if (!outcome) outcome.error().rethrow();
  co_return *outcome;
}

std::int64_t started_waits() {
  return g_started.load();
}

// The callable runs on another thread that needs the interpreter lock, so the wait must give the
// lock up or neither side could go on.
std::int64_t call_python_blocking(nb::object fn) { return block_on_released(call_python(PyRef(fn))); }

std::int64_t sync_add(std::int64_t a, std::int64_t b) {
  return block_on_runtime([](std::int64_t a, std::int64_t b) -> rt::awaitable<std::int64_t> {
    co_await rt::sleep_for(1ms);
    g_task_runtime = rt::Runtime::current();
    co_return a + b;
  }(a, b));
}

/// A blocking-pool thread that holds the interpreter lock runs a synchronous wait.
Awaitable<std::int64_t> sync_inside_pool() {
  return {[]() -> rt::awaitable<std::int64_t> {
    // The outer task waits for a pool thread which itself blocks on the same runtime. That works
    // only if the inner wait leaves the runtime free to run the addition.
    auto task = rt::spawn_blocking([] {
      nb::gil_scoped_acquire gil;
      return sync_add(20, 22);
    });
    auto outcome = co_await task.join();
    if (!outcome) outcome.error().rethrow();
    co_return *outcome;
  }()};
}

Snippet bridge_snippet() {
  Snippet s;
  s.with("add_later", bind::function<&add_later>("add_later", nb::arg("a"), nb::arg("b")))
      .with("fail_later", bind::function<&fail_later>("fail_later", nb::arg("message")))
      .with("panic_later", bind::function<&panic_later>("panic_later"))
      .with("wait_forever", bind::function<&wait_forever>("wait_forever"))
      .with("started_waits", bind::function<&started_waits>("started_waits"))
      .with("call_python_blocking",
            bind::function<&call_python_blocking>("call_python_blocking", nb::arg("fn")))
      .with("sync_add", bind::function<&sync_add>("sync_add", nb::arg("a"), nb::arg("b")))
      .with("sync_inside_pool", bind::function<&sync_inside_pool>("sync_inside_pool"));
  // add_later and its like need a running loop at the moment they are called, and asyncio.run
  // wants a coroutine. `run` meets both needs by making the call inside the loop.
  s.run("import asyncio, threading\nasync def run(f, *args):\n    return await f(*args)");
  return s;
}

TEST(BlockingBridge, FirstUseFromAPlainThreadCreatesTheSharedRuntime) {
  Snippet s = bridge_snippet();
  EXPECT_EQ(nb::cast<std::int64_t>(s.eval("sync_add(2, 3)")), 5);
  EXPECT_EQ(g_task_runtime.load(), &rt::shared_runtime());
  // Cleared so that the next check can only be met by add_later's own write.
  g_task_runtime = nullptr;
  s.run("assert asyncio.run(run(add_later, 1, 2)) == 3");
  EXPECT_EQ(g_task_runtime.load(), &rt::shared_runtime());
}

TEST(BlockingBridge, WaitThatCallsBackIntoPythonDoesNotDeadlock) {
  Snippet s = bridge_snippet();
  // The callback records its thread to prove that it ran on a pool thread and not on the waiting
  // one. The second part repeats the wait from another Python thread while the main thread sits in
  // join.
  s.run(R"PY(
main = threading.get_ident()
seen = []
def callback():
    seen.append(threading.get_ident())
    return 41
assert call_python_blocking(callback) == 41
assert seen and seen[0] != main
# Also from a second Python thread while the first waits on it.
results = []
t = threading.Thread(target=lambda: results.append(call_python_blocking(lambda: 7)))
t.start(); t.join()
assert results == [7]
)PY");
}

TEST(BlockingBridge, SynchronousWaitOnABlockingPoolThread) {
  Snippet s = bridge_snippet();
  s.run("assert asyncio.run(run(sync_inside_pool)) == 42");
}

TEST(AwaitableBridge, ResolvesOnTheCallersLoop) {
  Snippet s = bridge_snippet();
  // The awaitable must be a real asyncio.Future of the caller's loop, with done callbacks run on
  // the loop's thread although the work finished elsewhere. `sleep(0)` gives the loop a turn
  // before that is checked. gather keeps argument order, so fifty concurrent additions must come
  // back as 0, 2, 4 and so on up to 98.
  s.run(R"PY(
async def main():
    loop = asyncio.get_running_loop()
    fut = add_later(40, 2)
    assert isinstance(fut, asyncio.Future) and fut.get_loop() is loop
    threads = []
    fut.add_done_callback(lambda f: threads.append(threading.get_ident()))
    assert await fut == 42
    await asyncio.sleep(0)
    assert threads == [threading.get_ident()]
    # Many at once.
    assert await asyncio.gather(*(add_later(i, i) for i in range(50))) == [2 * i for i in range(50)]
asyncio.run(main())
)PY");
}

TEST(AwaitableBridge, ErrorsMadeOnRuntimeThreadsRaiseOnTheCaller) {
  Snippet s = bridge_snippet();
  s.run(R"PY(
async def main():
    try:
        await fail_later('bad input')
    except ValueError as e:
        assert str(e) == 'bad input'
    else:
        raise AssertionError('no error from fail_later')
    try:
        await panic_later()
    except RuntimeError as e:
        assert str(e) == 'engine task failed'
    else:
        raise AssertionError('no error')
asyncio.run(main())
)PY");
  // Evaluated outside a loop, the call itself raises; no future is made that could fail later.
  EXPECT_EQ(s.raises("add_later(1, 2)"), "RuntimeError: no running event loop");
}

TEST(AwaitableBridge, CancellingTheFutureAbortsTheTask) {
  Snippet s = bridge_snippet();
  int before = g_unwound.load();
  s.run(R"PY(
async def until_started(n):
    # A task aborted before its body ran unwinds nothing; cancel only once it waits.
    while started_waits() < n:
        await asyncio.sleep(0.001)

async def main():
    first = started_waits()
    fut = wait_forever()
    await until_started(first + 1)
    fut.cancel()
    try:
        await fut
    except asyncio.CancelledError:
        pass
    # A task wrapping the future cancels it too.
    task = asyncio.ensure_future(wait_forever())
    await until_started(first + 2)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
asyncio.run(main())
)PY");
  // The abort takes effect on a runtime thread some time after the future is cancelled, so the
  // count is polled for up to five seconds.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (g_unwound.load() < before + 2 && std::chrono::steady_clock::now() < deadline) {
    // The interpreter lock is let go while sleeping, so a runtime thread that needs it to finish
    // the abort is not held up.
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(1ms);
    Py_END_ALLOW_THREADS
  }
  // One unwind comes from cancelling the future directly, the other from cancelling the asyncio
  // task that wraps it.
  EXPECT_EQ(g_unwound.load(), before + 2);
}

}  // namespace
}  // namespace vornex::py
