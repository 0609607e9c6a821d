// The compute-job classes: `Compute` (the job front-end over any compute provider), `JobHandle`,
// `JobStatus`, `ComputeRequest` and `ComputeResult`.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>

#include "llm/compute.h"
#include "py/class_glue.h"

namespace vornex::py {

// None of these five structs derives from `Borrowable`, so `SharedRef` takes no borrow on them.
// The shared pointer lets a pending call keep the provider alive.
struct PyCompute {
  std::shared_ptr<llm::ComputeProvider> provider;
};
struct PyJobHandle {
  llm::JobHandle value;
};
struct PyJobStatus {
  llm::JobStatus value;
};
struct PyComputeRequest {
  llm::ComputeRequest value;
};
struct PyComputeResult {
  llm::ComputeResult value;
};

// `JobStatus` becomes `PyClass<PyJobStatus>` with the Python name "JobStatus". It names no `Base`
// and no `subclassable`, so the class is final; `doc` and `declare` are defined in job.cpp.
#define VORNEX_PY_JOB_CLASS(Name)                   \
  template <>                                       \
  struct PyClass<Py##Name> {                        \
    static constexpr const char* name = #Name;      \
    static const char* const doc;                   \
    static void declare(nb::class_<Py##Name>& cls); \
  };
VORNEX_PY_JOB_CLASS(Compute)
VORNEX_PY_JOB_CLASS(JobHandle)
VORNEX_PY_JOB_CLASS(JobStatus)
VORNEX_PY_JOB_CLASS(ComputeRequest)
VORNEX_PY_JOB_CLASS(ComputeResult)
#undef VORNEX_PY_JOB_CLASS

}  // namespace vornex::py
