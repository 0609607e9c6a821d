// Command-line face of the ONNX engine for the cross-check against PyPI onnxruntime and the
// benchmark:
//   onnx_tool run MODEL INPUTS_JSON   -> {"outputs": [{"type", "shape", "data"}]}
//   onnx_tool bench MODEL BATCH SEQUENCE ROUNDS -> {"seconds": wall, "cpu_seconds": cpu} for
//                                                  ROUNDS runs
//   onnx_tool fuzz MODEL ROUNDS SEED   -> loads and runs mutated copies of MODEL; a crash fails
// INPUTS_JSON: {"inputs": [{"shape": [...], "ints": [...]} or {"shape": [...], "floats": [...]}]}.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "local/onnx/graph.h"
#include "serde/serde.h"

using namespace vornex::onnx;

namespace {

// Returns 1 so that main can write `return fail(...)`. The message goes to stderr, which leaves
// stdout to the JSON result alone.
int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4)
    return fail("usage: onnx_tool run MODEL INPUTS_JSON | bench MODEL BATCH SEQUENCE ROUNDS");
  const std::string mode = argv[1];
  if (mode == "fuzz") {
    // Allocations a mutated file provokes must fail as errors, not take the machine. (Under a
    // sanitizer, whose shadow memory needs the address space, the caller caps allocations through
    // ASAN_OPTIONS or TSAN_OPTIONS instead.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit limit{std::size_t{3} << 30, std::size_t{3} << 30};
    // Soft and hard limit are both 3 << 30 = 3221225472 bytes of address space. The call comes
    // before the model is read, so it covers loading as well as every mutated run.
    setrlimit(RLIMIT_AS, &limit);
#endif
    std::ifstream file(argv[2], std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    const std::string base = bytes.str();
    const int rounds = std::atoi(argv[3]);
    // The generator's sequence is fixed by its seed, so the same model, round count and seed
    // replay the same mutations, which is how a crash is reproduced.
    std::mt19937 rng(static_cast<unsigned>(std::atoi(argv[4])));
    int loaded = 0, ran = 0;
    for (int r = 0; r < rounds; ++r) {
      // Each round starts again from the untouched bytes and gets one to four edits, so damage
      // does not pile up from round to round.
      std::string s = base;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // An erase can leave the string empty; the check ends the edits there, because `rng() %
      // s.size()` would then divide by zero.
      for (int e = 0; e < edits && !s.empty(); ++e) {
        const std::size_t at = rng() % s.size();
        switch (rng() % 4) {
          case 0:
            s[at] = static_cast<char>(rng());
            break;
          case 1:
            // Flips exactly one bit of the byte, a smaller change than the whole random byte of
            // case 0.
            s[at] ^= static_cast<char>(1u << (rng() % 8));
            break;
          case 2:
            // Asks for 1 to 16 bytes; std::string::erase stops at the end of the string, so a
            // count that runs past it is fine.
            s.erase(at, 1 + rng() % 16);
            break;
          default:
            s.insert(at, 1, static_cast<char>(rng()));
            break;
        }
      }
      auto g = Graph::from_bytes(s, "");
      // A refused model is an expected outcome, not a failure of the tool.
      if (!g) continue;
      ++loaded;
      std::vector<Tensor> in;
      // The count comes from the mutated graph itself, so the inputs match in number even when an
      // edit changed how many the model declares.
      for (std::size_t k = 0; k < g->input_count(); ++k) {
        in.push_back(k == 0   ? Tensor::make_int({2, 3}, {2, 7, 3, 2, 8, 0})
                     : k == 1 ? Tensor::make_int({2, 3}, {1, 1, 1, 1, 1, 0})
                              : Tensor::make_int({2, 3}, {0, 0, 0, 0, 0, 0}));
      }
      // Errors from run are tolerated too and merely leave `ran` behind `loaded`.
      if (g->run(std::move(in))) ++ran;
    }
    std::printf("{\"loaded\": %d, \"ran\": %d}\n", loaded, ran);
    return 0;
  }
  auto graph = Graph::load(argv[2]);
  if (!graph)
    return fail("load (stage " + std::to_string(static_cast<int>(graph.error().stage)) +
                "): " + graph.error().message);

  if (mode == "bench") {
    const std::int64_t batch = std::atoll(argv[3]), seq = std::atoll(argv[4]);
    const int rounds = std::atoi(argv[5]);
    std::vector<std::int64_t> ids(batch * seq), mask(batch * seq, 1), types(batch * seq, 0);
    // Spreads the ids over 5 to 8004 without a random source, so runs are comparable: k = 0 gives
    // 5, k = 1 gives 7924, and k = 2 gives 15838 % 8000 + 5 = 7843.
    for (std::size_t k = 0; k < ids.size(); ++k)
      ids[k] = static_cast<std::int64_t>((k * 7919) % 8000 + 5);
    // Builds a new input vector per call, since run is handed it as a temporary. The third tensor
    // is added only when the graph declares more than two inputs.
    auto inputs = [&] {
      std::vector<Tensor> in{Tensor::make_int({batch, seq}, ids),
                             Tensor::make_int({batch, seq}, mask)};
      if (graph->input_count() > 2) in.push_back(Tensor::make_int({batch, seq}, types));
      return in;
    };
    // One untimed run keeps first-run costs out of the figures and reports a model that cannot run
    // before the clock starts.
    if (auto warm = graph->run(inputs()); !warm) return fail(warm.error());
    // Sums user and system time of the whole process across its threads, so the CPU figure can
    // exceed the wall time when the engine works in parallel.
    auto cpu_now = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double cpu_start = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    // Building the inputs happens inside the timed loop and counts towards both figures.
    for (int r = 0; r < rounds; ++r) {
      auto out = graph->run(inputs());
      if (!out) return fail(out.error());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"seconds\": %.6f, \"cpu_seconds\": %.6f}\n", seconds, cpu_now() - cpu_start);
    return 0;
  }

  std::ifstream in(argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  auto request = vornex::serde::parse_json_text(text.str());
  if (!request) return fail(request.error().text());
  std::vector<Tensor> inputs;
  for (const auto& item : (*request)["inputs"]) {
    auto shape = item["shape"].get<std::vector<std::int64_t>>();
    // The key present decides the element type: `ints` wins if both are given, and an item without
    // it is read as floats.
    if (item.contains("ints")) {
      inputs.push_back(Tensor::make_int(shape, item["ints"].get<std::vector<std::int64_t>>()));
    } else {
      inputs.push_back(Tensor::make_float(shape, item["floats"].get<std::vector<float>>()));
    }
  }
  auto out = graph->run(std::move(inputs));
  if (!out) return fail("run: " + out.error());
  vornex::json::Value result;
  // `outputs` refers to the array inside `result`, so each push_back below fills the final
  // document directly.
  auto& outputs = result["outputs"] = vornex::json::Value::array();
  for (const auto& t : *out) {
    vornex::json::Value o;
    o["type"] = std::string(dtype_name(t.type));
    o["shape"] = t.shape;
    // A tensor with float data is written from `f`; otherwise its integer data in `i` is used.
    if (t.f) {
      o["data"] = *t.f;
    } else {
      o["data"] = *t.i;
    }
    outputs.push_back(std::move(o));
  }
  std::cout << result.dump() << "\n";
  return 0;
}
