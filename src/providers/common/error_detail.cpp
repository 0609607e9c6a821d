// Reading the detail out of a provider's error body.
#include "providers/common/error_detail.h"

#include "serde/serde.h"

namespace vornex::providers {

// Reads the body into a record, then tries its fields in a fixed order and stops at the first text
// found.
std::optional<std::string> extract_error_detail(std::string_view body) {
  auto read = serde::from_json_text<ProviderErrorBody>(body);
  if (!read) return std::nullopt;
  ProviderErrorBody& record = *read;
  // Only presence counts here, so an empty "detail" string still wins over a filled "message".
  if (record.detail) return std::move(record.detail);
  if (record.message) return std::move(record.message);
  if (!record.error) return std::nullopt;
  const json::Value& error = *record.error;
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    auto message = error.find("message");
    // For example, {"error": {"message": "quota"}} gives "quota", while a numeric "message" gives
    // no detail.
    if (message != error.end() && message->is_string()) return message->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace vornex::providers
