// The cost of a model call from the process-wide pricing registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornex::providers {

/// prompt × input price / 1e6 + completion × output price / 1e6, in US dollars; none when the
/// registry has no entry for `model`.
std::optional<double> completion_cost(std::string_view model, std::uint64_t prompt_tokens,
                                      std::uint64_t completion_tokens);

}  // namespace vornex::providers
