// ggml's abort callback: thrown on a thread that refuses assertions, else one log line and the
// end of the process.
#include "local/gguf/llama_guard.h"

#include <ggml.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "runtime/log.h"

namespace vornex::local {

namespace {

constexpr const char* kLogTarget = "vornex_local::llama";

thread_local std::string* t_caught = nullptr;  // the innermost AssertionsRefused's, when in one

// The models in computation, for the log line of an assertion that ends the process: it may
// fire on a worker thread, which knows nothing of the call. A fixed table of names, so that the
// handler neither allocates nor takes a lock another thread may hold.
constexpr std::size_t kSlots = 32, kNameBytes = 512;
struct Slot {
  std::atomic<bool> used{false};
  char name[kNameBytes] = {};
};
std::array<Slot, kSlots> computing;

std::string models_in_computation() {
  std::string out;
  for (const Slot& slot : computing) {
    if (!slot.used.load()) continue;
    if (!out.empty()) out += ", ";
    out.append(slot.name, ::strnlen(slot.name, kNameBytes));
  }
  return out;
}

void on_ggml_abort(const char* message) {
  const std::string text = message != nullptr ? message : "";
  if (t_caught != nullptr) {
    if (t_caught->empty()) *t_caught = text;
    // ggml is C, built with unwind tables: the exception passes through its frames to
    // llama.cpp's handlers or to the caller.
    throw std::runtime_error(text);
  }
  log::event(log::Level::Error, kLogTarget, "llama.cpp stopped the process",
             {{"model", models_in_computation()}, {"assertion", text}});
}

}  // namespace

void install_llama_abort_handler() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_set_abort_callback(on_ggml_abort); });
}

AssertionsRefused::AssertionsRefused() : outer_(std::exchange(t_caught, &caught_)) {}
AssertionsRefused::~AssertionsRefused() {
  t_caught = outer_;
}

ComputingWith::ComputingWith(std::string_view model) : slot_(kSlots) {
  for (std::size_t k = 0; k < kSlots; ++k) {
    bool free = false;
    if (!computing[k].used.compare_exchange_strong(free, true)) continue;
    const std::size_t n = std::min(model.size(), kNameBytes - 1);
    std::memcpy(computing[k].name, model.data(), n);
    computing[k].name[n] = '\0';
    slot_ = k;
    return;
  }
  // More calls at once than slots: the line names those it can.
}

ComputingWith::~ComputingWith() {
  if (slot_ < kSlots) computing[slot_].used.store(false);
}

}  // namespace vornex::local
