// Module constants of the LLM side: the finish tool's name, provider key variables, pricing URLs.
#include <string>

#include "llm/provider_env.h"
#include "pricing/catalogue.h"
#include "py/additions.h"
#include "py/fatal.h"

namespace vornex::py {
namespace {

// Builds the module's LLM constants as new Python objects, one function per constant. The table at
// the end maps the Python names to these functions, so building the table creates no objects
// itself.
PyObject* finish_workflow_tool_name() {
  return PyUnicode_FromString("finish_workflow");
}

// Passes the length explicitly, so the text need not end in a null character.
PyObject* default_pricing_url() {
  return PyUnicode_FromStringAndSize(pricing::kDefaultPricingUrl.data(), pricing::kDefaultPricingUrl.size());
}

PyObject* default_model_pricing_url_base() {
  return PyUnicode_FromStringAndSize(pricing::kDefaultModelPricingUrlBase.data(),
                                     pricing::kDefaultModelPricingUrlBase.size());
}

PyObject* provider_env_vars() {
  auto pairs = llm::provider_env_var_pairs();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(pairs.size()));
  if (list == nullptr) fatal("could not create PROVIDER_ENV_VARS");
  for (size_t i = 0; i < pairs.size(); ++i) {
    PyObject* item = Py_BuildValue("(ss)", pairs[i].first.c_str(), pairs[i].second.c_str());
    if (item == nullptr) fatal("could not create PROVIDER_ENV_VARS");
    // Takes over the reference to `item`, so no decref follows. The list is new and its slots are
    // empty, which this unchecked macro requires.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

const bool registered = register_additions({
    {"FINISH_WORKFLOW_TOOL_NAME", &finish_workflow_tool_name},
    {"PROVIDER_ENV_VARS", &provider_env_vars},
    {"DEFAULT_PRICING_URL", &default_pricing_url},
    {"DEFAULT_MODEL_PRICING_URL_BASE", &default_model_pricing_url_base},
});

}  // namespace
}  // namespace vornex::py
