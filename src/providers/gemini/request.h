// The URL and JSON body of a Gemini content call, built from a completion request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/error.h"
#include "llm/message.h"
#include "llm/request.h"
#include "serde/json_value.h"

namespace vornex::providers {

/// The body of a generateContent or streamGenerateContent call: contents, system
/// instruction, generation settings and function declarations. Never fails: content the API
/// cannot take is dropped with a warning.
json::Value build_gemini_request_body(const llm::CompletionRequest& request);

/// The parts of a message's content; parts that cannot be sent are left out.
json::Value gemini_message_parts(const llm::ChatMessage& message);

/// One content part as a Gemini part, or none when it cannot be sent.
std::optional<json::Value> gemini_part(const llm::ContentPart& part);

/// An image as a Gemini part, or none when it cannot be sent.
std::optional<json::Value> gemini_image_part(const llm::ImageContent& image);

/// The response object of a tool result's parts ({"result": the texts joined with "\n"}, or
/// {} without text) and the non-text parts, which go in a content of their own.
std::pair<json::Value, std::vector<llm::ContentPart>> split_tool_result_parts(
    const std::vector<llm::ContentPart>& parts);

/// An object unchanged; any other value v as {"result": v}.
json::Value gemini_function_response_object(const json::Value& value);

/// base + "/models/" + model + ":generateContent".
std::string gemini_completion_url(std::string_view base_url, std::string_view model);
/// base + "/models/" + model + ":streamGenerateContent?alt=sse".
std::string gemini_streaming_url(std::string_view base_url, std::string_view model);

}  // namespace vornex::providers
