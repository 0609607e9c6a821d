// HttpClient, HttpClientConfig and HttpClientHandle.
#include "py/http/http_client.h"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "core/error.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "serde/debug_text.h"

namespace vornex::py {
namespace {

// ---- HttpClient -------------------------------------------------------------------------

using Unimplemented = Awaitable<std::expected<nb::object, PendingError>>;

// The awaitable is returned with its outcome already in `ready`: the error is there from the start
// and no engine work is begun.
Unimplemented not_overridden(const char* message) {
  Unimplemented out;
  out.ready.emplace(std::unexpected(PendingError::builtin(PyExc_NotImplementedError, message)));
  return out;
}

PyHttpClient make_client() {
  return {};
}
// Both arguments are ignored. A Python subclass that defines `send` hides this method by normal
// attribute lookup, so it is reached just when there is no override or when the override calls the
// base.
Unimplemented send(const PyHttpClient&, nb::object) {
  return not_overridden("subclass must override send()");
}
Unimplemented send_streaming(const PyHttpClient&, nb::object) {
  return not_overridden("subclass must override send_streaming()");
}

// ---- HttpClientConfig -------------------------------------------------------------------

/// Seconds given from Python as a duration: omitted (Ellipsis) is `fallback`, None is no limit.
std::optional<std::chrono::nanoseconds> seconds_arg(nb::handle value, const char* name,
                                                    std::chrono::nanoseconds fallback) {
  // Ellipsis is a singleton, so comparing pointers is enough. It has to be told apart from None,
  // which is a real value here: no limit.
  if (value.ptr() == Py_Ellipsis) return fallback;
  if (value.is_none()) return std::nullopt;
  double s = 0;
  // The conversion error is caught only to attach the argument's name, so that the caller can tell
  // which of the two time-outs was wrong.
  try {
    s = extract_double(value);
  } catch (nb::python_error& e) {
    throw argument_error(std::move(e), name);
  }
  // NaN compares false here and goes on to the next check, which has its own message for it. Zero
  // is accepted and gives a zero duration.
  if (s < 0)
    raise_py(PyExc_ValueError, "cannot convert float seconds to Duration: value is negative");
  // Nanoseconds in 64 bits reach about 292 years; a longer limit than that is refused like one
  // beyond 64-bit seconds.
  const double ns = std::round(s * 1e9);
  // Infinity stays infinite after the multiplication and fails the comparison. The bound lies just
  // under the 64-bit maximum of about 9.223e18, which keeps the cast below defined.
  if (std::isnan(s) || !(ns < 9.2e18)) {
    raise_py(PyExc_ValueError,
             "cannot convert float seconds to Duration: value is either too big or NaN");
  }
  // For example, 2.5 seconds becomes 2500000000 ns, while 1e-10 seconds is 0.1 ns and has been
  // rounded to 0.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

PyHttpClientConfig make_config(nb::object request_timeout, nb::object connect_timeout,
                               std::optional<std::string> user_agent) {
  // Supplies the values for omitted time-outs. Both are dereferenced below even when the caller
  // passes a value, so a default-constructed config must keep both of them set.
  const http::HttpClientConfig defaults;
  PyHttpClientConfig out;
  out.value.request_timeout =
      seconds_arg(request_timeout, "request_timeout", *defaults.request_timeout);
  out.value.connect_timeout =
      seconds_arg(connect_timeout, "connect_timeout", *defaults.connect_timeout);
  // Assigned in every case, so None leaves the config without a user agent.
  out.value.user_agent = std::move(user_agent);
  return out;
}

PyHttpClientConfig unlimited() {
  return {http::HttpClientConfig::unlimited()};
}

std::optional<double> as_seconds(const std::optional<std::chrono::nanoseconds>& d) {
  if (!d) return std::nullopt;
  // Whole seconds and the remainder are converted separately, so the division only handles a part
  // below one second. For 2500000000 ns this gives 2 + 500000000 / 1e9 = 2.5.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*d);
  return static_cast<double>(whole.count()) + static_cast<double>((*d - whole).count()) / 1e9;
}

std::optional<double> request_timeout(const PyHttpClientConfig& self) {
  return as_seconds(self.value.request_timeout);
}
std::optional<double> connect_timeout(const PyHttpClientConfig& self) {
  return as_seconds(self.value.connect_timeout);
}

/// A float in its shortest exact form, always with a decimal point or an exponent.
std::string float_text(double v) {
  std::string text = fmt::format("{}", v);
  // A text such as "30" becomes "30.0". The "n" in the search set leaves "inf" and "nan" as they
  // are, and "e" does the same for exponents.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// With time-outs of 60 and 10 seconds and no user agent the text is
// `HttpClientConfig(request_timeout=Some(60.0), connect_timeout=Some(10.0), user_agent=None)`.
std::string config_repr(const PyHttpClientConfig& self) {
  auto seconds = [](const std::optional<std::chrono::nanoseconds>& d) {
    auto s = as_seconds(d);
    return s ? "Some(" + float_text(*s) + ")" : std::string("None");
  };
  const auto& c = self.value;
  return "HttpClientConfig(request_timeout=" + seconds(c.request_timeout) +
         ", connect_timeout=" + seconds(c.connect_timeout) + ", user_agent=" +
         (c.user_agent ? "Some(" + serde::debug_quoted(*c.user_agent) + ")" : std::string("None")) +
         ")";
}

// ---- HttpClientHandle -------------------------------------------------------------------

std::string handle_repr(const PyHttpClientHandle& self) {
  return "HttpClientHandle(" + self.client->config().debug() + ")";
}

}  // namespace

// The handle becomes one more owner of `client`, so the client lives at least as long as the
// Python object.
nb::object make_http_client_handle(std::shared_ptr<http::HttpClient> client) {
  return new_class_object(PyHttpClientHandle{std::move(client)});
}

void PyClass<PyHttpClient>::declare(nb::class_<PyHttpClient>& cls) {
  bind::constructor<&make_client>(cls);
  bind::method<&send>(
      cls, "send", nb::arg("request"),
      "Send a request and return a fully-buffered response.\n\n"
      "Subclasses must override this method; the default raises ``NotImplementedError``.");
  bind::method<&send_streaming>(
      cls, "send_streaming", nb::arg("request"),
      "Send a request and return a streaming response.\n\n"
      "Subclasses must override this method; the default raises ``NotImplementedError``.");
}

void PyClass<PyHttpClientConfig>::declare(nb::class_<PyHttpClientConfig>& cls) {
  // The Ellipsis defaults are what `seconds_arg` recognises as omitted; with None as the default,
  // leaving out a time-out would remove the limit.
  bind::constructor<&make_config>(cls, nb::kw_only(), nb::arg("request_timeout") = nb::ellipsis(),
                                  nb::arg("connect_timeout") = nb::ellipsis(),
                                  nb::arg("user_agent").none() = nb::none());
  bind::static_method<&unlimited>(
      cls, "unlimited",
      "Construct a config with neither request nor connect timeout. Useful\n"
      "for long-polling style endpoints that hold the connection open\n"
      "indefinitely.");
  bind::getter<&request_timeout>(
      cls, "request_timeout",
      "Maximum wall-clock duration of a single request (seconds).\n`None` = unlimited.");
  bind::getter<&connect_timeout>(
      cls, "connect_timeout",
      "Maximum duration of the connection-establishment phase (seconds).\n`None` = unlimited.");
  bind::field<&PyHttpClientConfig::value, &http::HttpClientConfig::user_agent>(
      cls, "user_agent",
      "User-Agent header, when set. `None` falls back to the "
      "underlying\nclient's default User-Agent.");
  bind::method<&config_repr>(cls, "__repr__");
}

// No constructor is bound here: instances come from `make_http_client_handle`.
void PyClass<PyHttpClientHandle>::declare(nb::class_<PyHttpClientHandle>& cls) {
  bind::method<&handle_repr>(cls, "__repr__");
}

namespace {
// The variable exists for its initializer, which registers the three classes during static
// initialisation. A new class in this file needs an entry here to be registered under its name.
const bool registered = register_additions({
    {"HttpClient", &class_getter<PyHttpClient>},
    {"HttpClientConfig", &class_getter<PyHttpClientConfig>},
    {"HttpClientHandle", &class_getter<PyHttpClientHandle>},
});
}  // namespace

}  // namespace vornex::py
