// Ids and boundaries from random UUIDs; the Retry-After reader.
#include "content/ids.h"

#include "serde/uuid.h"

namespace vornex::content {

namespace {
// Gives 32 lowercase digits without hyphens, the high nibble of each byte first, so 0xA7 becomes
// "a7".
std::string simple_uuid() {
  static constexpr char hex[] = "0123456789abcdef";
  serde::Uuid u = serde::Uuid::random();
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : u.bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}
}  // namespace

// The first 16 digits cover 8 bytes; one of them is the fixed version digit of a v4 UUID, which
// leaves 60 random bits.
std::string new_content_id() {
  return "vornex_" + simple_uuid().substr(0, 16);
}
std::string gemini_boundary() {
  return "----vornex-gemini-" + simple_uuid();
}
std::string multipart_boundary() {
  return "----vornex-boundary-" + simple_uuid();
}
std::string openai_boundary() {
  return "----VornexBoundary" + simple_uuid();
}

std::optional<std::uint64_t> file_api_retry_after_ms(const llm::HttpHeaders& headers) {
  return llm::parse_retry_after_header(headers);
}

}  // namespace vornex::content
