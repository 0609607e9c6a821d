// OtlpConfig and init_otlp: the OTLP trace export, installed in the import-time subscriber's slot.
#include "telemetry/otlp.h"

#include <nanobind/stl/string.h>

#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/pyerr.h"
#include "py/telemetry/layers.h"

namespace vornex::py {

// Gives Python a two-string settings object and a function that builds a trace exporter from it.
// The object is plain data: its accessors copy strings in and out, and neither is checked until
// init_otlp hands both to make_otlp_layer. A failed build turns into a RuntimeError before the
// slot is touched, while a successful one goes through install_layer, which also sees to the exit
// flush. The class and the function become known to the module through the table at the end.
struct PyOtlpConfig : Borrowable {
  std::string endpoint;
  std::string service_name;
};

template <>
struct PyClass<PyOtlpConfig> {
  static constexpr const char* name = "OtlpConfig";
  static constexpr const char* doc =
      "OtlpConfig(*, endpoint, service_name)\n--\n\n"
      "Configuration for the OpenTelemetry OTLP exporter.\n\n"
      "Example::\n\n"
      "    config = OtlpConfig(endpoint=\"http://127.0.0.1:4317\", service_name=\"my-app\")\n"
      "    init_otlp(config)\n\n"
      "``endpoint`` is the collector's OTLP/gRPC URI (``https`` uses TLS with the system's roots;\n"
      "an empty one falls back to OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, "
      "OTEL_EXPORTER_OTLP_ENDPOINT,\n"
      "then http://localhost:4317); ``service_name`` becomes the resource attribute\n"
      "``service.name`` of every exported span.";
  // The body comes further down because it binds the accessor functions by address, and they must
  // be declared first.
  static void declare(nb::class_<PyOtlpConfig>& cls);
};

namespace {

// Stores both strings as given. An unusable endpoint therefore still makes a config object, and
// the error shows up only when init_otlp is called with it.
PyOtlpConfig make_config(std::string endpoint, std::string service_name) {
  PyOtlpConfig c;
  c.endpoint = std::move(endpoint);
  c.service_name = std::move(service_name);
  return c;
}
std::string get_endpoint(const PyOtlpConfig& self) {
  return self.endpoint;
}
// Changes this object only. The next init_otlp call reads the new value; assigning it does not
// rebuild or replace a layer.
void set_endpoint(PyOtlpConfig& self, std::string v) {
  self.endpoint = std::move(v);
}
std::string get_service_name(const PyOtlpConfig& self) {
  return self.service_name;
}
void set_service_name(PyOtlpConfig& self, std::string v) {
  self.service_name = std::move(v);
}
// The values go in without quotes or escapes: endpoint a and service name b give
// OtlpConfig(endpoint=a, service_name=b), which is text for reading and not an expression to
// evaluate.
std::string repr(const PyOtlpConfig& self) {
  return "OtlpConfig(endpoint=" + self.endpoint + ", service_name=" + self.service_name + ")";
}

void init_otlp(const PyOtlpConfig& config) {
  auto layer = telemetry::make_otlp_layer(config.endpoint, config.service_name);
  // Must come before the dereference below, since an expected that holds an error has no layer to
  // move out. Raising here also leaves a previously installed exporter in its slot.
  if (!layer) raise_py(PyExc_RuntimeError, "Workflow error: init_otlp failed: " + layer.error());
  // The replaced layer, if any, sends what it holds from its own thread and ends.
  install_layer(log::LayerSlot::Otlp, std::move(*layer));
}

nb::object init_otlp_function() {
  return bind::function<&init_otlp>(
      "init_otlp", nb::arg("config"),
      "Initialise the OTLP trace exporter and install it as the global subscriber layer.\n\n"
      "Sets up an OTLP gRPC span exporter pointed at ``config.endpoint`` and adds its layer (with\n"
      "its own filter from VORNEX_LOG, \"info\" by default) to the subscriber the module "
      "installed\n"
      "at import: workflow runs, steps, pipelines and model calls are exported as spans from then\n"
      "on, in batches, by a background thread; an unreachable collector never blocks or fails the\n"
      "traced work. Queued spans are sent at interpreter exit (waiting a few seconds at most).\n"
      "Call it once at process start-up, before any traced work; a later call replaces the\n"
      "exporter.\n\n"
      "Args:\n"
      "    config: An OtlpConfig with the collector's endpoint and the service name.\n\n"
      "Raises:\n"
      "    RuntimeError: The endpoint is not an http(s) URI, a compression is configured, or the\n"
      "        export thread cannot be started.");
}

}  // namespace

void PyClass<PyOtlpConfig>::declare(nb::class_<PyOtlpConfig>& cls) {
  // The kw_only marker stands before both arguments, so callers have to name them and cannot swap
  // two strings by position. Neither has a default, so leaving one out is an error.
  bind::constructor<&make_config>(cls, nb::kw_only(), nb::arg("endpoint"), nb::arg("service_name"));
  bind::property<&get_endpoint, &set_endpoint>(cls, "endpoint");
  bind::property<&get_service_name, &set_service_name>(cls, "service_name");
  bind::method<&repr>(cls, "__repr__");
}

namespace {
// The constant exists for its initialiser, which passes on getter addresses and not finished
// Python objects. The keys repeat the names given in PyClass and in bind::function, so a rename
// has to change both.
const bool registered = register_additions({
    {"OtlpConfig", &class_getter<PyOtlpConfig>},
    {"init_otlp", &bind::function_getter<&init_otlp_function>},
});
}  // namespace

}  // namespace vornex::py
