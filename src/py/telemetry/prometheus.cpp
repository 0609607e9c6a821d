// init_prometheus: the process-wide metrics recorder and its HTTP endpoint.
#include "telemetry/prometheus.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/pyerr.h"

namespace vornex::py {
namespace {

// Starts the metrics endpoint on behalf of Python and turns a failed start into a RuntimeError
// carrying the library's message. The port and the chosen address go straight to the telemetry
// library, which does the installing; the remaining code describes the callable and registers its
// getter.
void init_prometheus(std::uint16_t port, std::optional<std::string> bind_address) {
  // Loopback unless the caller names another address: the endpoint has no authentication.
  auto installed = telemetry::install_prometheus_exporter(port, bind_address.value_or("127.0.0.1"));
  // Only the error side is used. On success Python receives None, so the caller gets no handle to
  // the listener.
  if (!installed)
    raise_py(PyExc_RuntimeError, "Workflow error: init_prometheus failed: " + installed.error());
}

nb::object init_prometheus_function() {
  // The port is converted to a 16-bit unsigned integer, so 65535 is the largest accepted. Leaving
  // out bind_address and passing None both arrive as an empty optional, which selects loopback.
  return bind::function<&init_prometheus>(
      "init_prometheus", nb::arg("port"), nb::arg("bind_address").none() = nb::none(),
      "Initialize the Prometheus metrics exporter and start the HTTP listener.\n\n"
      "Installs a process-wide metrics recorder backed by Prometheus and starts an HTTP server on\n"
      "127.0.0.1 (or ``bind_address``) at the given port serving the ``/metrics`` endpoint;\n"
      "``/health`` answers ``OK``. Whatever records counters, histograms and gauges through the\n"
      "process-wide metrics facility afterwards is exposed at that endpoint.\n\n"
      "Args:\n"
      "    port: TCP port to bind the metrics HTTP listener on.\n"
      "    bind_address: Address to listen on instead of 127.0.0.1. The endpoint has no\n"
      "        authentication, so choose another address only on a trusted network.");
}

const bool registered = register_additions({
    {"init_prometheus", &bind::function_getter<&init_prometheus_function>},
});

}  // namespace
}  // namespace vornex::py
