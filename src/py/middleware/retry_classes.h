// `RetryStack`, `RetryMiddleware` and `RetryHttpClient`: the retry configuration holders of the Python API.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "middleware/retry.h"
#include "py/class_glue.h"
#include "py/extract.h"

namespace vornex::py {

// Declares the Python classes that carry retry settings: a snapshot per scope, a middleware and an
// HTTP client handle. Each is a small value struct around engine configuration, paired with a
// `PyClass` specialization that supplies the Python name, the docstring and a `declare` hook for
// its members. `retry_middleware_wrap` puts a middleware's stored config to work by building a new
// model around an existing one.
struct PyCompletionModel;

struct PyRetryStack : Borrowable {
  middleware::RetryStack value;
};

// Holds the config and no model, so one instance can wrap several models; `MiddlewareStack.layer`
// reads `config` directly.
struct PyRetryMiddleware {
  core::RetryConfig config;
};

struct PyRetryHttpClient {
  core::RetryConfig config;
};

template <>
struct PyClass<PyRetryStack> {
  static constexpr const char* name = "RetryStack";
  // The signature line and the `--` after it follow the layout that CPython splits off as
  // `__text_signature__`; the visible docstring starts below them.
  static constexpr const char* doc =
      "RetryStack(*, provider=None, pipeline=None, workflow=None, step=None)\n--\n\n"
      "A snapshot of every scope's retry configuration.\n\n"
      "Mirrors the engine's retry stack: each scope (provider, pipeline, workflow, step) may hold\n"
      "a `RetryConfig`, and `resolve` with an optional per-call override produces the effective\n"
      "`RetryConfig` for a single LLM call.";
  static void declare(nb::class_<PyRetryStack>& cls);
};

template <>
struct PyClass<PyRetryMiddleware> {
  static constexpr const char* name = "RetryMiddleware";
  static constexpr const char* doc =
      "RetryMiddleware(config=None)\n--\n\n"
      "Middleware that wraps a model with `RetryCompletionModel`.\n\n"
      "The standalone Python-facing equivalent of the engine's retry middleware; a\n"
      "`MiddlewareStack` accepts it as a layer.";
  static void declare(nb::class_<PyRetryMiddleware>& cls);
};

template <>
struct PyClass<PyRetryHttpClient> {
  static constexpr const char* name = "RetryHttpClient";
  static constexpr const char* doc =
      "RetryHttpClient(config=None)\n--\n\n"
      "Marker handle for a [`RetryHttpClient`].\n\n"
      "A thin introspection handle that captures the [`RetryConfig`] a retrying HTTP client\n"
      "would be given. It sends no requests of its own.";
  static void declare(nb::class_<PyRetryHttpClient>& cls);
};

/// `wrap`: a new `CompletionModel` over this middleware's decorator around `model`'s engine model.
nb::object retry_middleware_wrap(const PyRetryMiddleware& self, ObjectRef<PyCompletionModel> model);

}  // namespace vornex::py
