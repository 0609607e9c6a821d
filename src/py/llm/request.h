// `CompletionRequest`: one complete chat-completion request, built and read from Python.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "llm/request.h"
#include "py/class_glue.h"

namespace vornex::py {

// As a one-member aggregate it lets `make` return `{std::move(r)}`, which moves the finished
// request in.
struct PyCompletionRequest {
  llm::CompletionRequest value;
};

template <>
struct PyClass<PyCompletionRequest> {
  static constexpr const char* name = "CompletionRequest";
  // The signature here is plain text that the compiler does not check. A change to the keywords or
  // defaults in `declare` has to be repeated by hand, in the same order.
  static constexpr const char* doc =
      "CompletionRequest(*, messages, tools=None, temperature=None, max_tokens=None, top_p=None, "
      "response_format=None, model=None, modalities=None)\n--\n\n"
      "A provider-agnostic chat-completion request.\n\n"
      "Most code builds the request inline, calling the model's `complete` method with messages\n"
      "and options; `CompletionRequest` is the typed alternative for callers that want to\n"
      "inspect, serialise or hand off the full request body explicitly::\n\n"
      "    request = CompletionRequest(\n"
      "        messages=[ChatMessage.user(\"Hello\")],\n"
      "        temperature=0.0,\n"
      "        max_tokens=100,\n"
      "    )\n";
  static void declare(nb::class_<PyCompletionRequest>& cls);
};

}  // namespace vornex::py
