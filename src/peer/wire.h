// The peer messages that travel inside the gRPC envelopes, and their compact binary encoding:
// fields in order with no names or tags, LEB128 varints for integers and lengths.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "peer/messages.h"
#include "serde/uuid.h"

namespace vornex::peer {

/// The name of the compact encoding, as it begins error texts.
inline constexpr std::string_view kEncodingName = "compact";

struct DerefRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  serde::Uuid ref_uuid;
};
struct DerefResponse {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::vector<std::uint8_t> payload;
};
struct ReleaseRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  serde::Uuid ref_uuid;
};
struct ReleaseResponse {
  std::uint32_t envelope_version = kEnvelopeVersion;
  bool released = false;
};

constexpr auto serde_schema(serde::tag_t<DerefRequest>) {
  return serde::record<DerefRequest>(
      "DerefRequest", serde::field("envelope_version", &DerefRequest::envelope_version),
      serde::field("ref_uuid", &DerefRequest::ref_uuid));
}
constexpr auto serde_schema(serde::tag_t<DerefResponse>) {
  return serde::record<DerefResponse>(
      "DerefResponse", serde::field("envelope_version", &DerefResponse::envelope_version),
      serde::field("payload", &DerefResponse::payload));
}
constexpr auto serde_schema(serde::tag_t<ReleaseRequest>) {
  return serde::record<ReleaseRequest>(
      "ReleaseRequest", serde::field("envelope_version", &ReleaseRequest::envelope_version),
      serde::field("ref_uuid", &ReleaseRequest::ref_uuid));
}
constexpr auto serde_schema(serde::tag_t<ReleaseResponse>) {
  return serde::record<ReleaseResponse>(
      "ReleaseResponse", serde::field("envelope_version", &ReleaseResponse::envelope_version),
      serde::field("released", &ReleaseResponse::released));
}

/// What makes bytes undecodable as a peer message.
enum class DecodeFault : std::uint8_t {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOption,
  Custom,
  TooManyRefs,  // more remote references than one answer may carry
};
std::string_view fault_text(DecodeFault fault);

template <typename T>
using Decoded = std::expected<T, DecodeFault>;

std::vector<std::uint8_t> encode(const SubWorkflowRequest& m);
std::vector<std::uint8_t> encode(const SubWorkflowResponse& m);
std::vector<std::uint8_t> encode(const DerefRequest& m);
std::vector<std::uint8_t> encode(const DerefResponse& m);
std::vector<std::uint8_t> encode(const ReleaseRequest& m);
std::vector<std::uint8_t> encode(const ReleaseResponse& m);

/// Decodes one message of kind T; bytes after its last field are ignored.
template <typename T>
Decoded<T> decode(std::span<const std::uint8_t> bytes);
template <>
Decoded<SubWorkflowRequest> decode<SubWorkflowRequest>(std::span<const std::uint8_t> bytes);
template <>
Decoded<SubWorkflowResponse> decode<SubWorkflowResponse>(std::span<const std::uint8_t> bytes);
template <>
Decoded<DerefRequest> decode<DerefRequest>(std::span<const std::uint8_t> bytes);
template <>
Decoded<DerefResponse> decode<DerefResponse>(std::span<const std::uint8_t> bytes);
template <>
Decoded<ReleaseRequest> decode<ReleaseRequest>(std::span<const std::uint8_t> bytes);
template <>
Decoded<ReleaseResponse> decode<ReleaseResponse>(std::span<const std::uint8_t> bytes);
template <typename T>
Decoded<T> decode(std::string_view bytes) {
  return decode<T>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vornex::peer
