// `HttpClient` (a base Python code may subclass), `HttpClientConfig` and `HttpClientHandle`, the
// Python face of the HTTP layer; providers hand out and take back handles through the helpers here.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>

#include "http/client.h"
#include "py/class_glue.h"

namespace vornex::py {

/// Holds nothing: the base states the contract of a Python-side transport.
struct PyHttpClient {};

// Keeps the engine's config by value, so each Python object has settings of its own.
struct PyHttpClientConfig {
  // An empty time-out means no limit and reads as None from Python. Durations are kept in
  // nanoseconds and turned into float seconds on reading.
  http::HttpClientConfig value;
};

// Shares ownership of the client, so several handles and providers can use the same one.
struct PyHttpClientHandle {
  // Must not be null: the handle's representation dereferences it without a check.
  std::shared_ptr<http::HttpClient> client;
};

/// A new `HttpClientHandle` around `client` (lock held): what a provider's `http_client()` returns.
nb::object make_http_client_handle(std::shared_ptr<http::HttpClient> client);

template <>
struct PyClass<PyHttpClient> {
  static constexpr const char* name = "HttpClient";
  // Set here because Python transports derive from this class to override `send` and
  // `send_streaming`; the other two classes in this header do not set it.
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "HttpClient()\n--\n\n"
      "Abstract base class for an HTTP transport.\n\n"
      "A subclass overrides ``send``, which returns a fully-buffered response as a dict\n"
      "``{\"status\": int, \"headers\": list[tuple[str, str]], \"body\": bytes}``, and\n"
      "``send_streaming``, which returns an async iterator of ``bytes`` chunks. The request is a\n"
      "mapping with the keys ``\"method\"``, ``\"url\"``, ``\"headers\"`` and an optional "
      "``\"body\"``::\n\n"
      "    class MyClient(vornex.HttpClient):\n"
      "        async def send(self, request):\n"
      "            method, url = request[\"method\"], request[\"url\"]\n"
      "            headers, body = request[\"headers\"], request.get(\"body\")\n"
      "            ...\n"
      "            return {\"status\": 200, \"headers\": [], \"body\": b\"...\"}";
  static void declare(nb::class_<PyHttpClient>& cls);
};

template <>
struct PyClass<PyHttpClientConfig> {
  static constexpr const char* name = "HttpClientConfig";
  // The first line, closed by `--`, is the form from which CPython takes a text signature. Its
  // `...` defaults match the Ellipsis defaults bound in `declare`. The 60 and 10 seconds repeat
  // the defaults of `http::HttpClientConfig`, which `make_config` reads at run time, so a change
  // there must be repeated in this text.
  static constexpr const char* doc =
      "HttpClientConfig(*, request_timeout=..., connect_timeout=..., user_agent=None)\n--\n\n"
      "Configuration knobs applied when constructing an HTTP client.\n\n"
      "``request_timeout`` (60 seconds when omitted) limits one whole request, body included;\n"
      "``connect_timeout`` (10 seconds when omitted) limits establishing the connection. Both\n"
      "are seconds as an int or a float; ``None`` means no time-out: the underlying client will "
      "wait\n"
      "indefinitely. ``user_agent``, when set, is sent on every request.\n\n"
      "    HttpClientConfig(request_timeout=30.0, connect_timeout=5.0)\n"
      "    HttpClientConfig.unlimited()";
  static void declare(nb::class_<PyHttpClientConfig>& cls);
};

template <>
struct PyClass<PyHttpClientHandle> {
  static constexpr const char* name = "HttpClientHandle";
  // Opens without a signature line, in keeping with `declare`, which binds no constructor.
  static constexpr const char* doc =
      "Opaque handle around a shared engine HTTP client.\n\n"
      "Pass it to another provider to share the client and its connections, or read its\n"
      "configuration in its representation.\n\n"
      "This class cannot be constructed directly from Python — instances are\n"
      "produced by the `http_client()` accessor on each provider class.";
  static void declare(nb::class_<PyHttpClientHandle>& cls);
};

}  // namespace vornex::py
