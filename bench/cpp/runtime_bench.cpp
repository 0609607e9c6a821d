// Runtime overhead against the same work written directly on Boost.Asio: task spawn-and-join
// throughput and a channel ping-pong between two tasks. Each reports both costs and their ratio
// (target: at most 1.5).
#include "runtime/rt.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace rt = vornex::rt;

namespace {

constexpr std::size_t kThreads = 4;
constexpr int kTasks = 2000;
constexpr int kRounds = 5000;

using Seconds = std::chrono::duration<double>;

/// The direct-asio side: an io_context run by as many threads as the runtime has workers.
struct AsioPool {
  asio::io_context io{static_cast<int>(kThreads)};
  // Keeps io.run() from returning while nothing is queued; without the guard the threads could
  // find no work at start-up and end before the first run().
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  AsioPool() {
    for (std::size_t i = 0; i < kThreads; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The threads are joined before the members are destroyed, since they still use io and a
  // std::thread destroyed while joinable ends the program.
  ~AsioPool() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // Starts op on the pool and blocks the calling thread until it ends. An exception thrown in op
  // travels through the promise and is rethrown here by get().
  template <typename T>
  T run(asio::awaitable<T> op) {
    std::promise<T> done;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      if (e) done.set_exception(e);
      else done.set_value(std::move(v));
    });
    return done.get_future().get();
  }
};

// Built on first use and shared by both benchmarks, so threads are not started anew for each
// iteration.
AsioPool& asio_pool() {
  static AsioPool pool;
  return pool;
}

rt::Runtime& runtime() {
  static rt::Runtime r([] {
    rt::RuntimeOptions o;
    o.worker_threads = kThreads;
    return o;
  }());
  return r;
}

template <typename F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

/// Times the runtime side and the direct-asio side once per iteration, alternating which goes first so that
/// neither always inherits the other's warm caches, and reports both costs per item and their ratio.
template <typename Rt, typename Asio>
void compare(benchmark::State& state, int items_per_run, const std::string& item, Rt run_rt, Asio run_asio) {
  double rt_total = 0, asio_total = 0;
  bool rt_first = false;
  for (auto _ : state) {
    auto time_rt = [&] { return timed([&] { benchmark::DoNotOptimize(run_rt()); }); };
    auto time_asio = [&] { return timed([&] { benchmark::DoNotOptimize(run_asio()); }); };
    double r = 0, a = 0;
    if ((rt_first = !rt_first)) {
      r = time_rt();
      a = time_asio();
    } else {
      a = time_asio();
      r = time_rt();
    }
    asio_total += a;
    rt_total += r;
    // Only the runtime side counts as iteration time, so MinTime(0.5) asks for half a second of
    // that side; the asio runs come on top.
    state.SetIterationTime(r);
  }
  // With 10 iterations of 2000 tasks n is 20000, so an rt_total of 0.01 s gives 500 ns per task.
  // The ratio divides the sums, so a slow iteration weighs more in it than a fast one.
  const double n = static_cast<double>(state.iterations()) * items_per_run;
  state.counters["rt_ns_per_" + item] = rt_total / n * 1e9;
  state.counters["asio_ns_per_" + item] = asio_total / n * 1e9;
  state.counters["ratio"] = rt_total / asio_total;
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

// ---- spawn and join ---------------------------------------------------------------------------

asio::awaitable<int> child(int i) { co_return i; }

// All tasks are spawned before the first join. Joining goes in spawn order, whichever task ends
// first, and the sum is 0 + 1 + ... + 1999 = 1999000.
rt::awaitable<long> rt_spawn_join() {
  std::vector<rt::Task<int>> tasks;
  tasks.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) tasks.push_back(rt::spawn(child(i)));
  long sum = 0;
  for (auto& t : tasks) sum += (co_await t.join()).value();
  co_return sum;
}

asio::awaitable<long> asio_spawn_join() {
  // Spawn every child, collect the results as they complete, wake the driver after the last.
  auto ex = co_await asio::this_coro::executor;
  // The handlers may run on several pool threads at once yet take no lock: each writes its own
  // slot, and fetch_sub returns the value before the decrement, so just the last one sees 1 and
  // signals. Capacity 1 lets done hold that signal if the driver is not receiving yet.
  struct Join {
    std::vector<int> results = std::vector<int>(kTasks);
    std::atomic<int> remaining{kTasks};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    explicit Join(asio::any_io_executor ex) : done(ex, 1) {}
  } join(ex);
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(ex, child(i), [&join, i](std::exception_ptr, int v) {
      join.results[i] = v;
      if (join.remaining.fetch_sub(1) == 1) join.done.try_send(boost::system::error_code{});
    });
  }
  co_await join.done.async_receive(asio::deferred);
  long sum = 0;
  for (int v : join.results) sum += v;
  co_return sum;
}

void SpawnJoin(benchmark::State& state) {
  compare(state, kTasks, "task", [] { return runtime().block_on(rt_spawn_join()); },
          [] { return asio_pool().run(asio_spawn_join()); });
}

// ---- channel ping-pong ------------------------------------------------------------------------

rt::awaitable<int> rt_ping_pong() {
  auto [to_b, b_rx] = rt::channel<int>();
  auto [to_a, a_rx] = rt::channel<int>();
  // The channel ends are parameters, not captures: a coroutine keeps its parameters in its own
  // frame, while captures would die with the temporary lambda.
  auto b = rt::spawn([](rt::Receiver<int> rx, rt::Sender<int> tx) -> rt::awaitable<void> {
    while (auto v = co_await rx.recv()) tx.send(*v + 1);
  }(std::move(b_rx), std::move(to_a)));
  int v = 0;
  for (int i = 0; i < kRounds; ++i) {
    to_b.send(v);
    v = *co_await a_rx.recv();
  }
  // With the sender gone, b's recv() comes back empty and its loop ends; without this the join
  // would wait forever.
  to_b.reset();
  (void)co_await b.join();
  co_return v;
}

using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Ends by counting rounds, not by a closed channel, so both sides must use the same kRounds.
asio::awaitable<void> asio_echo(AsioChannel& in, AsioChannel& out) {
  for (int i = 0; i < kRounds; ++i) {
    int v = co_await in.async_receive(asio::deferred);
    co_await out.async_send(boost::system::error_code{}, v + 1, asio::deferred);
  }
}

asio::awaitable<int> asio_ping_pong() {
  auto ex = co_await asio::this_coro::executor;
  AsioChannel to_b(ex, 1), to_a(ex, 1);
  // asio_echo refers to the two channels in this frame, so the frame must outlive it; the handler
  // fulfils the promise once the echo has ended.
  std::promise<void> echo_done;
  asio::co_spawn(ex, asio_echo(to_b, to_a), [&](std::exception_ptr) { echo_done.set_value(); });
  int v = 0;
  for (int i = 0; i < kRounds; ++i) {
    co_await to_b.async_send(boost::system::error_code{}, v, asio::deferred);
    v = co_await to_a.async_receive(asio::deferred);
  }
  echo_done.get_future().wait();  // the echo's last send has completed
  co_return v;
}

void PingPong(benchmark::State& state) {
  compare(state, kRounds, "round_trip", [] { return runtime().block_on(rt_ping_pong()); },
          [] { return asio_pool().run(asio_ping_pong()); });
}

}  // namespace

BENCHMARK(SpawnJoin)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(PingPong)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
