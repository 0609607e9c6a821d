// The log capture shared by the engine tests: installed once, before any test runs.
#include "engine_test_util.h"

namespace vornex::engine::testing {

namespace {
const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new LogCapture::Install("vornex_core::event_loop=warn"));
}  // namespace

}  // namespace vornex::engine::testing
