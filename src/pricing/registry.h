// The process-wide pricing registry: model id (normalised) to prices, with a built-in baseline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/model_info.h"

namespace vornex::pricing {

/// A model's prices in USD: the LLM data model's record.
using PricingEntry = llm::PricingEntry;

/// The registry key of a model id: lower-cased (full Unicode mapping); only what follows the
/// last "/"; a trailing "-" and 8 or more digits cut, or else a trailing date stamp "-YYYY-MM-DD";
/// then a trailing "-v" and a version of digits, "." and ":" cut.
std::string normalize_model_id(std::string_view model_id);

/// A copy of the entry registered under the id's key, or none.
std::optional<PricingEntry> lookup_model_pricing(std::string_view model_id);

/// Inserts or replaces the entry under the id's key.
void register_model_pricing(std::string_view model_id, const PricingEntry& entry);

/// Cost of a completion: prompt and completion tokens at the entry's per-million prices.
double completion_cost(const PricingEntry& entry, std::uint64_t prompt_tokens, std::uint64_t completion_tokens);

}  // namespace vornex::pricing
