// The dispatch over a Python host object: each operation calls the host's `async def` method of the
// same name with the request's plain dict form, on the event loop of the awaiting Python code, and
// reads what it returns back into the engine's typed result.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>

#include "providers/custom/dispatch.h"
#include "py/py_ref.h"

namespace vornex::py {

class PyCustomProviderAdapter final : public providers::custom::CustomProviderDispatch {
 public:
  /// Reads the host's `provider_id` and `model_id` once (a callable attribute is called; anything
  /// but a str counts as absent): the provider id falls back to `fallback`, the model id to the
  /// provider id. Never fails. Interpreter lock held.
  PyCustomProviderAdapter(nb::handle host, std::string fallback);

  std::string provider_id() const override { return provider_id_; }
  std::string model_id() const override { return model_id_; }
  rt::awaitable<llm::Result<llm::CompletionResponse>> complete(llm::CompletionRequest request) const override;
  /// Refused without looking at the host.
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) const override;
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) const override;

  const PyRef& host() const { return host_; }

 private:
  std::string provider_id_;
  std::string model_id_;
  PyRef host_;
};

/// A str attribute of `object` (called first when callable), or none; errors are discarded.
std::optional<std::string> read_py_text_attribute(nb::handle object, const char* name);

}  // namespace vornex::py
