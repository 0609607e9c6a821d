// Events per second through chains of native steps, each against the bare cost of moving the same number of
// items through the runtime's channels (the "floor_ratio" counter; the target is at most 3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "engine/engine.h"
#include "runtime/rt.h"

namespace {

using namespace vornex;
using namespace vornex::engine;
using json::Value;
using Clock = std::chrono::steady_clock;

constexpr int kPingPongEvents = 20000;
constexpr int kFanOut = 100;
constexpr int kRounds = 100;

StepRegistration step(std::string name, std::string_view accepts, StepHandlerFn fn) {
  std::vector<std::string_view> acc{accepts};
  return *StepRegistration::create(std::move(name), acc, {}, std::move(fn));
}

// Ping-pong between two tasks over two channels: `items` sends in all.
double channel_floor_seconds(int items) {
  return rt::block_on([](int items) -> rt::awaitable<double> {
    auto [to_b, b_rx] = rt::channel<int>();
    auto [to_a, a_rx] = rt::channel<int>();
    const auto start = Clock::now();
    auto b = rt::spawn([](rt::Receiver<int> rx, rt::Sender<int> tx) -> rt::awaitable<void> {
      while (auto v = co_await rx.recv()) tx.send(*v + 1);
    }(std::move(b_rx), std::move(to_a)));
    int sent = 0;
    to_b.send(sent++);
    while (sent < items) {
      auto v = co_await a_rx.recv();
      to_b.send(*v + 1);
      sent += 2;
    }
    to_b.reset();
    (void)co_await b.join();
    co_return std::chrono::duration<double>(Clock::now() - start).count();
  }(items));
}

// The fan-out pattern on bare channels: a coordinator sends one item to each of `width` worker tasks and
// collects their replies, `rounds` times: 2 × width × rounds items.
double channel_fan_out_floor_seconds(int rounds, int width) {
  return rt::block_on([](int rounds, int width) -> rt::awaitable<double> {
    auto [reply_tx, reply_rx] = rt::channel<int>();
    std::vector<rt::Sender<int>> workers;
    std::vector<rt::Task<void>> tasks;
    const auto start = Clock::now();
    for (int i = 0; i < width; ++i) {
      auto [tx, rx] = rt::channel<int>();
      workers.push_back(std::move(tx));
      tasks.push_back(rt::spawn([](rt::Receiver<int> rx, rt::Sender<int> reply) -> rt::awaitable<void> {
        while (auto v = co_await rx.recv()) reply.send(*v);
      }(std::move(rx), reply_tx)));
    }
    reply_tx.reset();
    for (int r = 0; r < rounds; ++r) {
      for (auto& w : workers) w.send(r);
      for (int i = 0; i < width; ++i) (void)co_await reply_rx.recv();
    }
    workers.clear();
    for (auto& t : tasks) (void)co_await t.join();
    co_return std::chrono::duration<double>(Clock::now() - start).count();
  }(rounds, width));
}

double run_seconds(const Workflow& wf) {
  return rt::block_on([](Workflow wf) -> rt::awaitable<double> {
    const auto start = Clock::now();
    auto h = co_await wf.run(Value::object());
    auto r = co_await std::move(*h).result();
    if (!r) throw std::runtime_error(r.error().message());
    co_return std::chrono::duration<double>(Clock::now() - start).count();
  }(wf));
}

Workflow ping_pong(bool publish) {
  auto next = [](std::string_view out) {
    return [out](EventPtr ev, Context) -> rt::awaitable<Result<StepOutput>> {
      const auto n = ev->as<core::DynamicEvent>() ? ev->as<core::DynamicEvent>()->data.get<int>() : 0;
      if (n >= kPingPongEvents) co_return StepOutput::single(std::make_unique<core::StopEvent>(n));
      co_return StepOutput::single(std::make_unique<core::DynamicEvent>(std::string(out), n + 1));
    };
  };
  WorkflowBuilder b("ping-pong");
  b.auto_publish_events(publish).timeout(std::nullopt);
  b.step(step("start", core::StartEvent::kTypeId, next("Ping")));
  b.step(step("ping", "Ping", next("Pong")));
  b.step(step("pong", "Pong", next("Ping")));
  return *std::move(b).build();
}

Workflow fan_out(bool publish) {
  WorkflowBuilder b("fan-out");
  b.auto_publish_events(publish).timeout(std::nullopt);
  auto round = [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
    co_return StepOutput::single(std::make_unique<core::DynamicEvent>("Round", 0));
  };
  b.step(step("start", core::StartEvent::kTypeId, round));
  for (int i = 0; i < kFanOut; ++i)
    b.step(step("worker" + std::to_string(i), "Round", [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
      co_return StepOutput::single(std::make_unique<core::DynamicEvent>("Done", 1));
    }));
  // Counts the replies of a round, then starts the next one or stops. One counter per run.
  auto counter = std::make_shared<std::atomic<int>>(0);
  b.step(step("count", "Done", [counter](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
    const int seen = counter->fetch_add(1) + 1;
    if (seen % kFanOut != 0) co_return StepOutput::none();
    if (seen / kFanOut >= kRounds) {
      counter->store(0);
      co_return StepOutput::single(std::make_unique<core::StopEvent>(seen));
    }
    co_return StepOutput::single(std::make_unique<core::DynamicEvent>("Round", 0));
  }));
  return *std::move(b).build();
}

// Each iteration times one engine run and, right after it, its floor; the ratio reported is the median of the
// per-iteration ratios, so that a burst of load from other processes during a few iterations does not decide it.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

void report(benchmark::State& state, const std::vector<double>& ratios, const std::vector<double>& floors,
            std::int64_t events) {
  state.SetItemsProcessed(state.iterations() * events);
  state.counters["floor_ratio"] = median(ratios);
  state.counters["floor_ns_per_item"] = median(floors) * 1e9 / static_cast<double>(events);
}

void BM_PingPong(benchmark::State& state) {
  const auto wf = ping_pong(state.range(0) != 0);
  const std::int64_t events = kPingPongEvents + 2;  // start, the chain, the stop event
  std::vector<double> ratios, floors;
  for (auto _ : state) {
    const double e = run_seconds(wf);
    state.SetIterationTime(e);
    floors.push_back(channel_floor_seconds(static_cast<int>(events)));
    ratios.push_back(e / floors.back());
  }
  report(state, ratios, floors, events);
}

void BM_FanOut100(benchmark::State& state) {
  const auto wf = fan_out(state.range(0) != 0);
  // Per round the round event reaches 100 steps and their 100 replies reach the counting step: 200 deliveries,
  // as in the channel floor.
  const std::int64_t events = std::int64_t{kRounds} * 2 * kFanOut;
  std::vector<double> ratios, floors;
  for (auto _ : state) {
    const double e = run_seconds(wf);
    state.SetIterationTime(e);
    floors.push_back(channel_fan_out_floor_seconds(kRounds, kFanOut));
    ratios.push_back(e / floors.back());
  }
  report(state, ratios, floors, events);
}

// Two seconds of engine time each (ten runs or more), so that the median means something.
BENCHMARK(BM_PingPong)->ArgName("publish")->Arg(0)->Arg(1)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOut100)->ArgName("publish")->Arg(0)->Arg(1)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
