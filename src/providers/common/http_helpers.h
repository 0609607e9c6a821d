// The HTTP plumbing every provider shares: its client and JSON request bodies.
#pragma once

#include <expected>
#include <string>

#include "http/client.h"
#include "llm/error.h"
#include "serde/json_value.h"

namespace vornex::providers {

/// The options every hosted provider takes; an absent field takes the provider's default.
struct ProviderOptions {
  std::optional<std::string> api_key;  // an empty key means "no key" (see resolve_api_key)
  std::optional<std::string> model;
  std::optional<std::string> base_url;
};

/// The client of a provider: the platform client with the given settings (by default 60 s per
/// request, 10 s to connect, no user agent). Never fails; shared by copies of the provider.
http::SharedHttpClient build_http_client(http::HttpClientConfig config = {});

/// Writes `body` as compact JSON into the request and appends ("Content-Type",
/// "application/json") to its headers; a value the writer refuses is a serialisation error.
std::expected<http::HttpRequest, llm::VornexError> with_json_body(http::HttpRequest request,
                                                                  const json::Value& body);

}  // namespace vornex::providers
