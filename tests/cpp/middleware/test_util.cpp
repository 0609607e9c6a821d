// The log capture the middleware tests install once for the process.
#include "test_util.h"

namespace vornex::middleware::testing {

namespace {
const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new LogCapture::Install("vornex_llm=debug"));
}  // namespace

}  // namespace vornex::middleware::testing
