// LangfuseConfig and init_langfuse: the Langfuse exporter's settings and its set-up.
#include "telemetry/langfuse.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/pyerr.h"
#include "py/telemetry/layers.h"
#include "serde/debug_text.h"

namespace vornex::py {

// Borrowable because the property setters change the object in place, unlike classes that are
// fixed once made.
struct PyLangfuseConfig : Borrowable {
  ::vornex::telemetry::LangfuseConfig value;
};

template <>
struct PyClass<PyLangfuseConfig> {
  static constexpr const char* name = "LangfuseConfig";
  // The defaults in the signature line are plain text. They repeat the 100 and 5000 given in
  // declare, so a change to one place has to be made in the other as well.
  static constexpr const char* doc =
      "LangfuseConfig(public_key, secret_key, host=None, batch_size=100, "
      "flush_interval_ms=5000)\n--\n\n"
      "Configuration for the Langfuse LLM observability exporter.\n\n"
      "Example:\n"
      "    >>> from vornex import LangfuseConfig, init_langfuse\n"
      "    >>> cfg = LangfuseConfig(\n"
      "    ...     public_key=\"pk-lf-...\",\n"
      "    ...     secret_key=\"sk-lf-...\",\n"
      "    ...     host=\"https://cloud.langfuse.com\",\n"
      "    ...     batch_size=100,\n"
      "    ...     flush_interval_ms=5000,\n"
      "    ... )\n"
      "    >>> init_langfuse(cfg)";
  static void declare(nb::class_<PyLangfuseConfig>& cls);
};

namespace {

// Values are stored as passed, here and in the setters. The failure this code reports is the one
// build_langfuse_exporter returns when init_langfuse is called.
PyLangfuseConfig make(std::string public_key, std::string secret_key,
                      std::optional<std::string> host, std::uint64_t batch_size,
                      std::uint64_t flush_interval_ms) {
  PyLangfuseConfig out;
  // Assigning by field name keeps the two key strings from being mixed up should the order of the
  // settings' fields change.
  out.value.public_key = std::move(public_key);
  out.value.secret_key = std::move(secret_key);
  out.value.host = std::move(host);
  out.value.batch_size = batch_size;
  out.value.flush_interval_ms = flush_interval_ms;
  return out;
}

std::string public_key(const PyLangfuseConfig& self) {
  return self.value.public_key;
}
void set_public_key(PyLangfuseConfig& self, std::string v) {
  self.value.public_key = std::move(v);
}
// Returns the key in full, unlike repr, so code that prints settings should go through repr.
std::string secret_key(const PyLangfuseConfig& self) {
  return self.value.secret_key;
}
void set_secret_key(PyLangfuseConfig& self, std::string v) {
  self.value.secret_key = std::move(v);
}
// An empty optional reads as None in Python and is distinct from a host set to an empty string.
std::optional<std::string> host(const PyLangfuseConfig& self) {
  return self.value.host;
}
// Passing None removes a host set earlier and brings back the state of a config made without one.
void set_host(PyLangfuseConfig& self, std::optional<std::string> v) {
  self.value.host = std::move(v);
}
std::uint64_t batch_size(const PyLangfuseConfig& self) {
  return self.value.batch_size;
}
void set_batch_size(PyLangfuseConfig& self, std::uint64_t v) {
  self.value.batch_size = v;
}
// The value is in milliseconds; the Python attribute carries the unit in its name although this
// function does not.
std::uint64_t flush_interval(const PyLangfuseConfig& self) {
  return self.value.flush_interval_ms;
}
void set_flush_interval(PyLangfuseConfig& self, std::uint64_t v) {
  self.value.flush_interval_ms = v;
}

// The secret key is never shown.
std::string repr(const PyLangfuseConfig& self) {
  // A config with public key pk and the defaults gives LangfuseConfig(public_key=pk, host=None,
  // batch_size=100, flush_interval_ms=5000). A host that is set appears quoted inside Some(...),
  // which tells an empty text from None.
  const auto& c = self.value;
  return "LangfuseConfig(public_key=" + c.public_key +
         ", host=" + (c.host ? "Some(" + serde::debug_quoted(*c.host) + ")" : std::string("None")) +
         ", batch_size=" + std::to_string(c.batch_size) +
         ", flush_interval_ms=" + std::to_string(c.flush_interval_ms) + ")";
}

// Builds the exporter completely before touching the installed layer, so a failed set-up raises
// and leaves an earlier exporter in place. On success the new layer goes into the Langfuse slot,
// which is why a second call replaces the first exporter and does not add another.
void init_langfuse(const PyLangfuseConfig& config) {
  // A copy: later changes to the Python object do not reach the exporter.
  auto exporter = ::vornex::telemetry::build_langfuse_exporter(config.value);
  // The raise leaves the function, so the layer is moved out only from an exporter that was really
  // built.
  if (!exporter)
    raise_py(PyExc_RuntimeError, "Workflow error: init_langfuse failed: " + exporter.error());
  // The layer it replaces, if any, goes with this call: its dispatcher sends what it holds and
  // ends.
  install_layer(log::LayerSlot::Langfuse, std::move(exporter->layer));
}

// Makes the Python function object. The registration table below refers to this maker through
// function_getter, so the function is not built while the library loads.
nb::object init_langfuse_function() {
  return bind::function<&init_langfuse>(
      "init_langfuse", nb::arg("config"),
      "Initialize the Langfuse exporter and install it as the global tracing\n"
      "subscriber layer.\n\n"
      "Spawns a background task on the asynchronous runtime that periodically flushes buffered LLM "
      "call\n"
      "traces, token usage, and latency data to the Langfuse ingestion API.\n\n"
      "Call this once at process startup, before any traced work. The exporter joins the tracing\n"
      "subscriber installed at import; a second call replaces the earlier exporter, whose queued\n"
      "events are still sent. Events wait in a bounded queue (the oldest are dropped when a slow\n"
      "server lets it fill up), each request has a time-out, and what is queued at interpreter "
      "exit is\n"
      "sent with a bounded wait. Over plain http the keys travel in clear: use https unless the "
      "host\n"
      "is on this machine.");
}

}  // namespace

void PyClass<PyLangfuseConfig>::declare(nb::class_<PyLangfuseConfig>& cls) {
  // The two keys are required. Only host accepts None, which is also its default; batch_size and
  // flush_interval_ms fall back to 100 and 5000.
  bind::constructor<&make>(cls, nb::arg("public_key"), nb::arg("secret_key"),
                           nb::arg("host").none() = nb::none(), nb::arg("batch_size") = 100,
                           nb::arg("flush_interval_ms") = 5000);
  // Each property pairs a getter with a setter. Changes made through them count for the next
  // init_langfuse call and do not reach an exporter that is already running.
  bind::property<&public_key, &set_public_key>(cls, "public_key");
  bind::property<&secret_key, &set_secret_key>(cls, "secret_key");
  bind::property<&host, &set_host>(cls, "host");
  bind::property<&batch_size, &set_batch_size>(cls, "batch_size");
  bind::property<&flush_interval, &set_flush_interval>(cls, "flush_interval_ms");
  bind::method<&repr>(cls, "__repr__");
}

namespace {
// Registers both names as the library loads. The class goes in through class_getter and the
// function through function_getter, as the two kinds of object are made differently.
const bool registered = register_additions({
    {"LangfuseConfig", &class_getter<PyLangfuseConfig>},
    {"init_langfuse", &bind::function_getter<&init_langfuse_function>},
});
}  // namespace

}  // namespace vornex::py
