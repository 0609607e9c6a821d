// The log capture shared by the pipeline tests: installed once, before any test runs.
#include "pipeline_test_util.h"

namespace vornex::pipeline::testing {
namespace {
const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new LogCapture::Install("warn,vornex_pipeline=trace"));
}  // namespace
}  // namespace vornex::pipeline::testing
