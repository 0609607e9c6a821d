// Provider clients and JSON bodies.
#include "providers/common/http_helpers.h"

#include "http/platform_client.h"
#include "serde/serde.h"

namespace vornex::providers {

// Gives providers their platform HTTP client and turns a JSON value into a request body.
http::SharedHttpClient build_http_client(http::HttpClientConfig config) {
  return http::build_platform_http_client(std::move(config));
}

std::expected<http::HttpRequest, llm::VornexError> with_json_body(http::HttpRequest request,
                                                                  const json::Value& body) {
  // Serialised before the request is changed, so a refused value returns the error alone.
  auto text = serde::to_json_text(body);
  if (!text) return std::unexpected(llm::VornexError::serialization(text.error().text()));
  request.body = http::Bytes(text->begin(), text->end());
  // Appended without looking for an existing entry, so the caller should not have set a
  // Content-Type already.
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

}  // namespace vornex::providers
