// Cost lookup; answers none until the pricing registry is linked in.
#include "providers/common/cost.h"

namespace vornex::providers {

std::optional<double> completion_cost(std::string_view, std::uint64_t, std::uint64_t) {
  return std::nullopt;
}

}  // namespace vornex::providers
