// The exporter slots as the Python set-ups fill them, and the exit flush.
#include "py/telemetry/layers.h"

#include <nanobind/nanobind.h>

#include "py/gil_once.h"

namespace nb = nanobind;

namespace vornex::py {
namespace {

// Runs from `atexit`, before the interpreter finalises: the layers' threads and tasks can still
// send, and the wait is bounded so an unreachable collector cannot hold the exit.
void flush_at_exit() {
  nb::gil_scoped_release release;
  log::flush_layers(std::chrono::steady_clock::now() + kExitFlushBudget);
}

void register_exit_flush() {
  static GilOnce once;
  bool registered = once.run([] {
    try {
      nb::module_::import_("atexit").attr("register")(
          nb::cpp_function(&flush_at_exit, nb::name("_vornex_flush_telemetry")));
      return true;
    } catch (nb::python_error& e) {
      e.restore();
      return false;
    }
  });
  if (!registered) throw nb::python_error();
}

}  // namespace

std::shared_ptr<log::Layer> install_layer(log::LayerSlot slot, std::shared_ptr<log::Layer> layer) {
  register_exit_flush();
  return log::set_layer(slot, std::move(layer));
}

}  // namespace vornex::py
