// Snapshot codecs: a run with 1,000 state entries and 1,000 pending events, written and read back as JSON and
// as MessagePack, with their sizes and the JSON-to-MessagePack time ratio.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/snapshot.h"

using namespace vornex::core;
using vornex::json::Value;

namespace {

// Builds the run that the benchmarks share. The state entries cycle through three kinds by i % 3,
// so 1,000 entries give 334 JSON objects, 333 byte strings of 64 bytes and 333 native blobs of 128
// bytes, and the codecs have to handle the three kinds in one pass.
WorkflowSnapshot make_snapshot() {
  WorkflowSnapshot s;
  s.workflow_name = "bench";
  s.run_id = Uuid::random();
  s.timestamp = Timestamp::now();
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "key_" + std::to_string(i);
    switch (i % 3) {
      case 0:
        s.context_state[key] = StateValue::of_json(
            Value::object({{"index", i}, {"name", "entry " + std::to_string(i)}, {"score", i * 0.5}, {"tags", {"a", "b"}}}));
        break;
      // The fill byte keeps only the low 8 bits of i, so entry 256 is 64 zero bytes and entry 259
      // is 64 bytes of value 3.
      case 1: s.context_state[key] = StateValue::of_bytes(Bytes(64, static_cast<std::uint8_t>(i))); break;
      default: s.context_state[key] = StateValue::of_native(Bytes(128, static_cast<std::uint8_t>(i))); break;
    }
    // Odd events carry a step name and even ones carry none, so both forms of the optional are
    // encoded: event 9 gets "step_2", event 8 gets nullopt.
    s.pending_events.push_back({"bench::Tick", Value::object({{"seq", i}, {"payload", "tick " + std::to_string(i)}}),
                                i % 2 ? std::optional<std::string>("step_" + std::to_string(i % 7)) : std::nullopt});
  }
  s.collected_events["bench::Tick"] = {Value::object({{"seq", 0}})};
  s.metadata["run_id"] = s.run_id.to_string();
  s.metadata["workflow_name"] = "bench";
  return s;
}

// Built on the first call and kept until the process exits, so the benchmarks of one run encode
// the same contents; the random run id and the timestamp change only between processes.
const WorkflowSnapshot& snapshot() {
  static const WorkflowSnapshot s = make_snapshot();
  return s;
}

void BM_JsonWrite(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = workflow_snapshot_to_json(snapshot());
    // The same snapshot is encoded on each pass, so the size kept from the last one stands for
    // them all.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_JsonRead(benchmark::State& state) {
  // Encoded once, ahead of the loop, so that only the parsing is timed.
  const std::string text = *workflow_snapshot_to_json(snapshot());
  for (auto _ : state) benchmark::DoNotOptimize(workflow_snapshot_from_json(text));
}

void BM_MsgpackWrite(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = workflow_snapshot_to_msgpack(snapshot());
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_MsgpackRead(benchmark::State& state) {
  // As in the JSON read, the encoding stays outside the timed loop.
  const Bytes bytes = *workflow_snapshot_to_msgpack(snapshot());
  for (auto _ : state) benchmark::DoNotOptimize(workflow_snapshot_from_msgpack(bytes));
}

// One write and one read in each form per iteration, timed separately, so both and their ratio come out
// of one run.
void BM_RoundTripRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds json{0}, msgpack{0};
  std::size_t json_bytes = 0, msgpack_bytes = 0;
  for (auto _ : state) {
    // t1 both ends the JSON span and starts the MessagePack one. The DoNotOptimize calls and the
    // sums come after t2, so neither span includes them.
    auto t0 = Clock::now();
    auto text = workflow_snapshot_to_json(snapshot());
    auto back_json = workflow_snapshot_from_json(*text);
    auto t1 = Clock::now();
    auto bin = workflow_snapshot_to_msgpack(snapshot());
    auto back_bin = workflow_snapshot_from_msgpack(*bin);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(back_json);
    benchmark::DoNotOptimize(back_bin);
    json += t1 - t0;
    msgpack += t2 - t1;
    json_bytes = text->size();
    msgpack_bytes = bin->size();
  }
  const double n = static_cast<double>(state.iterations());
  // Total nanoseconds over iterations, then over 1,000: 5,000,000 ns in 10 iterations gives 500 µs
  // per write and read.
  state.counters["json_us"] = static_cast<double>(json.count()) / n / 1e3;
  state.counters["msgpack_us"] = static_cast<double>(msgpack.count()) / n / 1e3;
  // The iteration count cancels out, so the totals are divided directly; a value above 1 means
  // that JSON took longer.
  state.counters["json_over_msgpack"] = static_cast<double>(json.count()) / static_cast<double>(msgpack.count());
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
  state.counters["msgpack_bytes"] = static_cast<double>(msgpack_bytes);
}

}  // namespace

BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MsgpackWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MsgpackRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripRatio)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
