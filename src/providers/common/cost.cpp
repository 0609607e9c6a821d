// Cost lookup in the process-wide pricing registry.
#include "providers/common/cost.h"

#include "pricing/registry.h"

namespace vornex::providers {

// Looks up the model's pricing entry and leaves the arithmetic to the pricing module, so an
// unknown model gives no cost rather than a cost of zero.
std::optional<double> completion_cost(std::string_view model, std::uint64_t prompt_tokens,
                                      std::uint64_t completion_tokens) {
  const auto entry = pricing::lookup_model_pricing(model);
  if (!entry) return std::nullopt;
  return pricing::completion_cost(*entry, prompt_tokens, completion_tokens);
}

}  // namespace vornex::providers
