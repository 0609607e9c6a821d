// The JSON body of an Anthropic Messages call, built from a completion request.
#pragma once

#include <string>
#include <string_view>

#include "llm/request.h"
#include "serde/json_value.h"

namespace vornex::providers {

/// The body of one Messages call: system text, messages with their content blocks, tools,
/// sampling settings and the structured-output instruction. Never fails: content the API
/// cannot take is dropped with a warning.
json::Value build_anthropic_request_body(const llm::CompletionRequest& request,
                                         std::string_view default_model, bool stream);

/// The system-prompt instruction that asks for JSON matching the response format's schema.
std::string json_schema_instruction(const json::Value& response_format);

}  // namespace vornex::providers
