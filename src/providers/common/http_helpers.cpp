// Provider clients, JSON bodies, body text and base64.
#include "providers/common/http_helpers.h"

#include "base/utf8.h"
#include "http/platform_client.h"
#include "serde/serde.h"

namespace vornex::providers {

http::SharedHttpClient build_http_client(http::HttpClientConfig config) {
  return http::build_platform_http_client(std::move(config));
}

std::expected<http::HttpRequest, llm::VornexError> with_json_body(http::HttpRequest request,
                                                                  const json::Value& body) {
  auto text = serde::to_json_text(body);
  if (!text) return std::unexpected(llm::VornexError::serialization(text.error().text()));
  request.body = http::Bytes(text->begin(), text->end());
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

std::string body_text(const http::Bytes& body) {
  const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  if (base::utf8::valid(bytes)) return std::string(bytes);
  return base::utf8::decode_lossy(bytes);
}

std::string base64_encode(const http::Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vornex::providers
