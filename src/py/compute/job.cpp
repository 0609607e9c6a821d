// The compute-job front-end: each `Compute` method is one call of the provider's job interface,
// run on the shared runtime; the job records are read-only views.
#include "py/compute/job.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <utility>

#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"
#include "py/llm/response.h"
#include "py/llm_glue.h"
#include "py/providers/rez.h"
#include "serde/timestamp.h"

namespace vornex::py {
namespace {

using llm::VornexError;

// --- Compute
// ----------------------------------------------------------------------------------------

/// The same engine provider the `RezProvider` drives: same key, client and settings.
PyCompute from_rez(const PyRezProvider& provider) {
  // The result holds its own pointer to the provider, so a `Compute` does not need the Python
  // `RezProvider` object to stay alive.
  return {provider.inner};
}

// The coroutine lambda captures nothing and takes all it needs as by-value parameters. Parameters
// are moved into the coroutine frame, while captures would live in the lambda object, which is
// gone once this function returns and before the job call has finished.
Awaitable<std::expected<PyJobHandle, VornexError>> submit(const PyCompute& self,
                                                          PyComputeRequest request) {
  auto work =
      [](std::shared_ptr<llm::ComputeProvider> provider,
         llm::ComputeRequest request) -> rt::awaitable<std::expected<PyJobHandle, VornexError>> {
    llm::Result<llm::JobHandle> job = co_await provider->submit(std::move(request));
    // An engine error travels as the value of the `expected`, not as a C++ exception; `submit`,
    // `status` and `await_completion` share this pattern.
    if (!job) co_return std::unexpected(std::move(job.error()));
    co_return PyJobHandle{std::move(*job)};
  };
  // `self.provider` is copied, so the provider outlives a `Compute` that Python drops while the
  // call is still pending. The request is moved, which is fine because it is this function's own
  // by-value parameter.
  return {work(self.provider, std::move(request.value))};
}

Awaitable<std::expected<std::string, VornexError>> status(const PyCompute& self, PyJobHandle job) {
  auto work = [](std::shared_ptr<llm::ComputeProvider> provider,
                 llm::JobHandle job) -> rt::awaitable<std::expected<std::string, VornexError>> {
    llm::Result<llm::JobStatus> status = co_await provider->status(std::move(job));
    // Only a failed lookup takes the error path. A status whose kind is `Failed` is a successful
    // answer and comes back as its kind name, so a caller that polls has to test for it.
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return std::string(status->kind_name());  // a failed job's text is not part of the answer
  };
  return {work(self.provider, std::move(job.value))};
}

// There is no value to wrap for Python here, so the engine's result is handed on unchanged, error
// included.
Awaitable<llm::Result<void>> cancel(const PyCompute& self, PyJobHandle job) {
  auto work = [](std::shared_ptr<llm::ComputeProvider> provider,
                 llm::JobHandle job) -> rt::awaitable<llm::Result<void>> {
    llm::Result<void> done = co_await provider->cancel(std::move(job));
    co_return done;
  };
  return {work(self.provider, std::move(job.value))};
}

// Makes a single `result` call and has no polling loop or timeout of its own; how long it waits is
// up to the provider.
Awaitable<std::expected<PyComputeResult, VornexError>> await_completion(const PyCompute& self,
                                                                        PyJobHandle job) {
  auto work = [](std::shared_ptr<llm::ComputeProvider> provider,
                 llm::JobHandle job) -> rt::awaitable<std::expected<PyComputeResult, VornexError>> {
    llm::Result<llm::ComputeResult> result = co_await provider->result(std::move(job));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return PyComputeResult{std::move(*result)};
  };
  return {work(self.provider, std::move(job.value))};
}

// --- JobHandle
// --------------------------------------------------------------------------------------

namespace handle {
using H = PyJobHandle;
std::string id(const H& self) {
  return self.value.id;
}
std::string provider(const H& self) {
  return self.value.provider;
}
std::string model(const H& self) {
  return self.value.model;
}
// Uses the offset form of the timestamp, while `handle_json` uses the "Z" form. The text of
// `handle.submitted_at` and of `result.job["submitted_at"]` may therefore differ for the same
// instant, so compare them as times, not as strings.
std::string submitted_at(const H& self) {
  return serde::to_rfc3339_offset(self.value.submitted_at);
}
// Dict-style access beside the attributes. It goes through the same getters, so `job["model"]` and
// `job.model` give the same text. Keys match exactly: "ID" is a KeyError.
std::string getitem(const H& self, std::string key) {
  if (key == "id") return id(self);
  if (key == "provider") return provider(self);
  if (key == "model") return model(self);
  if (key == "submitted_at") return submitted_at(self);
  // The key itself is the exception's argument, as with a dict, and passing its size keeps a key
  // with an embedded NUL whole. The error must be set before the throw, because
  // `nb::python_error()` picks up the current Python error.
  PyErr_SetObject(PyExc_KeyError, nb::str(key.data(), key.size()).ptr());
  throw nb::python_error();
}
// The submission time is left out. Id "j1", provider "rez" and model "m" give `JobHandle(id='j1',
// provider='rez', model='m')`.
std::string repr(const H& self) {
  // Inserted as they are, without escaping.
  return "JobHandle(id='" + self.value.id + "', provider='" + self.value.provider + "', model='" +
         self.value.model + "')";
}
}  // namespace handle

/// The handle's JSON object: id, model, provider and submitted_at (RFC 3339, "Z").
json::Value handle_json(const llm::JobHandle& job) {
  // These are the same four keys that `handle::getitem` accepts, so code that indexes a handle can
  // index this dict too.
  json::Value out = json::Value::object();
  out["id"] = job.id;
  out["provider"] = job.provider;
  out["model"] = job.model;
  out["submitted_at"] = serde::to_rfc3339(job.submitted_at);
  return out;
}

// --- JobStatus
// --------------------------------------------------------------------------------------

namespace status_ {
using S = PyJobStatus;
using K = llm::JobStatus::Kind;
// The outer braces fill the wrapper and the inner ones the engine record, whose error text stays
// empty. `failed` does not use this helper because it has a message to carry.
S of(K kind) {
  return {{kind, {}}};
}
S queued() {
  return of(K::Queued);
}
S running() {
  return of(K::Running);
}
S completed() {
  return of(K::Completed);
}
S cancelled() {
  return of(K::Cancelled);
}
S failed(std::string error) {
  return {llm::JobStatus::failed(std::move(error))};
}
std::string kind(const S& self) {
  return std::string(self.value.kind_name());
}
std::optional<std::string> error(const S& self) {
  // The test is on the kind, not on the text, so a failed status with an empty message gives ""
  // and not None.
  if (self.value.kind != K::Failed) return std::nullopt;
  return self.value.error;
}
std::string repr(const S& self) {
  // The message goes through `quoted_form`, unlike the fields in the handle's repr. The other
  // kinds print without parentheses, as in `JobStatus.queued`.
  if (self.value.kind == K::Failed)
    return "JobStatus.failed(" + quoted_form(self.value.error) + ")";
  return "JobStatus." + kind(self);
}
}  // namespace status_

// --- ComputeRequest
// ---------------------------------------------------------------------------------

/// `input` converts after `model` and `webhook`; its conversion errors start with "input: ".
PyComputeRequest make_request(std::string model, nb::object input,
                              std::optional<std::string> webhook) {
  // `input` arrives as a plain Python object and is converted only here, when the other two
  // parameters are already C++ values. That is what puts its errors last.
  return {{std::move(model), llm_json(input, "input"), std::move(webhook)}};
}
nb::object request_input(const PyComputeRequest& self) {
  // Converts the stored JSON on each read, so editing the returned dict does not change the
  // request.
  return json_to_py(self.value.input, Markers::Plain);
}
std::string request_repr(const PyComputeRequest& self) {
  // Shows the model only; neither the input nor the webhook appears in the text.
  return "ComputeRequest(model='" + self.value.model + "')";
}

// --- ComputeResult
// ----------------------------------------------------------------------------------

nb::object result_job(const PyComputeResult& self) {
  // The engine's job is optional and an absent one becomes None. A present one becomes a plain
  // dict, not a `JobHandle`: `result.job["id"]` works and `result.job.id` does not.
  if (!self.value.job) return nb::none();
  return json_to_py(handle_json(*self.value.job), Markers::Plain);
}
nb::object result_output(const PyComputeResult& self) {
  return json_to_py(self.value.output, Markers::Plain);
}
PyRequestTiming result_timing(const PyComputeResult& self) {
  return {self.value.timing};
}
nb::object result_metadata(const PyComputeResult& self) {
  return json_to_py(self.value.metadata, Markers::Plain);
}

}  // namespace

const char* const PyClass<PyCompute>::doc =
    "Job-control front-end over any compute provider.\n\n"
    "A job goes through an asynchronous lifecycle: ``submit`` it, poll its ``status``, then\n"
    "``await_completion`` for its result, or ``cancel`` it.\n\n"
    "Example::\n\n"
    "    provider = RezProvider(options=RezOptions(api_key=\"...\"))\n"
    "    compute = Compute.from_rez(provider)\n"
    "    job = await compute.submit(ComputeRequest(model=\"rez-ai/flux/dev\",\n"
    "                                              input={\"prompt\": \"a lighthouse\"}))\n"
    "    while await compute.status(job) in (\"queued\", \"running\"):\n"
    "        await asyncio.sleep(1)\n"
    "    result = await compute.await_completion(job)\n";
const char* const PyClass<PyJobHandle>::doc =
    "A handle to a submitted compute job.\n\n"
    "Example::\n\n"
    "    job = await compute.submit(request)\n"
    "    print(job.id, job.model)\n";
const char* const PyClass<PyJobStatus>::doc =
    "Status of a compute job.\n\n"
    "Mirrors the engine's job status: a discriminator (``kind``) and the optional ``error``\n"
    "message preserved from the failed variant. Build one with the factories or compare with\n"
    "the legacy string constants::\n\n"
    "    JobStatus.queued()\n"
    "    JobStatus.failed(\"rate limited\")\n"
    "    JobStatus.QUEUED  # the string \"queued\"\n";
// CPython takes the part before the "--" line as the text signature, not as documentation. It is
// written by hand, so it has to agree with the keyword-only arguments and the webhook default
// bound in `declare`.
const char* const PyClass<PyComputeRequest>::doc =
    "ComputeRequest(*, model, input, webhook=None)\n--\n\n"
    "Input for a raw compute job.\n\n"
    "Example::\n\n"
    "    ComputeRequest(model=\"rez-ai/flux/dev\", input={\"prompt\": \"a lighthouse\"})\n";
const char* const PyClass<PyComputeResult>::doc =
    "Result of a completed compute job (generic, untyped output).";

// Runs when `lazy_type_object` creates the type. No constructor is bound, so Python gets an
// instance through `from_rez`.
void PyClass<PyCompute>::declare(nb::class_<PyCompute>& cls) {
  bind::static_method<&from_rez>(cls, "from_rez", nb::arg("provider").none(),
                                 "Build a ``Compute`` from a ``RezProvider``.");
  bind::method<&submit>(cls, "submit", nb::arg("request").none(),
                        "Submit a compute job and return a [`JobHandle`].");
  // Returns a plain string, so compare it with "queued" or `JobStatus.QUEUED`; comparing it with
  // the object `JobStatus.queued()` gives False.
  bind::method<&status>(cls, "status", nb::arg("job").none(),
                        "Poll the current status of a submitted job.\n\n"
                        "Returns the status as a string: one of \"queued\", \"running\",\n"
                        "\"completed\", \"failed\" or \"cancelled\".");
  bind::method<&cancel>(cls, "cancel", nb::arg("job").none(), "Cancel a running or queued job.");
  bind::method<&await_completion>(cls, "await_completion", nb::arg("job").none(),
                                  "Wait for a job to complete and return the [`ComputeResult`].");
}

// Binds no constructor: handles come out of `submit`.
void PyClass<PyJobHandle>::declare(nb::class_<PyJobHandle>& cls) {
  bind::getter<&handle::id>(cls, "id", "The provider-assigned job identifier.");
  bind::getter<&handle::provider>(cls, "provider", "The provider name (e.g. \"rez\").");
  bind::getter<&handle::model>(cls, "model", "The model/endpoint that was invoked.");
  bind::getter<&handle::submitted_at>(cls, "submitted_at",
                                      "When the job was submitted (ISO 8601 string).");
  bind::method<&handle::getitem>(cls, "__getitem__", nb::arg("key").none());
  cls.def("__repr__", &handle::repr);
}

void PyClass<PyJobStatus>::declare(nb::class_<PyJobStatus>& cls) {
  using namespace status_;
  // The upper-case names are plain strings, while the lower-case factories below build `JobStatus`
  // objects. Each value has to be spelled as `kind_name()` spells it, or comparing it with the
  // result of `Compute.status` would fail.
  constexpr std::pair<const char*, const char*> kConstants[] = {{"QUEUED", "queued"},
                                                                {"RUNNING", "running"},
                                                                {"COMPLETED", "completed"},
                                                                {"FAILED", "failed"},
                                                                {"CANCELLED", "cancelled"}};
  for (auto [attr, value] : kConstants) cls.attr(attr) = nb::str(value);
  bind::static_method<&queued>(cls, "queued", "Build the ``Queued`` variant.");
  bind::static_method<&running>(cls, "running", "Build the ``Running`` variant.");
  bind::static_method<&completed>(cls, "completed", "Build the ``Completed`` variant.");
  bind::static_method<&failed>(cls, "failed", nb::arg("error").none(),
                               "Build the ``Failed`` variant with an error message.");
  bind::static_method<&cancelled>(cls, "cancelled", "Build the ``Cancelled`` variant.");
  bind::getter<&kind>(cls, "kind",
                      "Discriminator: ``\"queued\"``, ``\"running\"``, ``\"completed\"``,\n"
                      "``\"failed\"``, or ``\"cancelled\"``.");
  bind::getter<&error>(cls, "error",
                       "The error message for ``Failed`` variants. ``None`` otherwise.");
  cls.def("__eq__", [](const PyJobStatus& self, nb::handle other) -> nb::object {
    // For another type, NotImplemented lets Python try the other operand and then fall back to
    // identity, so `JobStatus.queued() == "queued"` is False and not an error. It is a shared
    // object, hence the borrowed reference that nanobind counts.
    if (!nb::isinstance<PyJobStatus>(other)) return nb::borrow(Py_NotImplemented);
    return nb::bool_(self.value == nb::cast<const PyJobStatus&>(other).value);
  });
  cls.def("__ne__", [](nb::handle self, nb::handle other) -> nb::object {
    // Asks Python for equality and inverts the answer, which keeps `!=` in step with `__eq__`. The
    // call gives 1, 0 or -1, and -1 means that a Python exception is set. For `JobStatus.queued()
    // != "queued"` it gives 0, so the result is True.
    int equal = PyObject_RichCompareBool(self.ptr(), other.ptr(), Py_EQ);
    if (equal < 0) throw nb::python_error();
    return nb::bool_(equal == 0);
  });
  // Makes instances unhashable, so they cannot be dict keys or set members. It must be explicit:
  // `__eq__` is added after the type exists, and Python then does not drop the inherited identity
  // hash by itself.
  cls.attr("__hash__") = nb::none();
  cls.def("__repr__", &status_::repr);
}

void PyClass<PyComputeRequest>::declare(nb::class_<PyComputeRequest>& cls) {
  // With `nb::kw_only()` first, a positional call such as `ComputeRequest("m", {})` is a
  // TypeError. An omitted webhook is None, which becomes an empty optional.
  bind::constructor<&make_request>(cls, nb::kw_only(), nb::arg("model").none(),
                                   nb::arg("input").none(), nb::arg("webhook").none() = nb::none());
  // The two member pointers form a path from the wrapper to the field. `input` needs a getter
  // instead, as its JSON has to be converted.
  bind::field<&PyComputeRequest::value, &llm::ComputeRequest::model>(cls, "model");
  bind::getter<&request_input>(cls, "input");
  bind::field<&PyComputeRequest::value, &llm::ComputeRequest::webhook>(cls, "webhook");
  cls.def("__repr__", &request_repr);
}

void PyClass<PyComputeResult>::declare(nb::class_<PyComputeResult>& cls) {
  bind::getter<&result_job>(cls, "job",
                            "The job handle that produced this result, if available (as a dict).");
  bind::getter<&result_output>(cls, "output", "Output data (model-specific JSON).");
  bind::getter<&result_timing>(cls, "timing", "Request timing breakdown.");
  bind::field<&PyComputeResult::value, &llm::ComputeResult::cost>(
      cls, "cost", "Cost in USD, if reported by the provider.");
  bind::getter<&result_metadata>(cls, "metadata", "Raw provider-specific metadata (as a dict).");
}

namespace {

// The initialiser runs while the library loads and stores only getter functions; a type object is
// created when its getter is first called.
const bool registered = register_additions({
    {"JobStatus", &class_getter<PyJobStatus>},
    {"ComputeRequest", &class_getter<PyComputeRequest>},
    {"JobHandle", &class_getter<PyJobHandle>},
    {"Compute", &class_getter<PyCompute>},
    {"ComputeResult", &class_getter<PyComputeResult>},
});

}  // namespace

}  // namespace vornex::py
