// The error of the calling side of the peer layer: serving, TLS loading and the clients.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "peer/wire.h"

namespace vornex::peer {

class PeerError {
 public:
  struct Encode {
    DecodeFault fault;
  };
  /// The transport a `Transport` failure happened on, named at the head of its text.
  enum class Via : std::uint8_t { Grpc, Http };
  struct Transport {
    std::string text;
    Via via = Via::Grpc;
  };
  struct EnvelopeVersion {
    std::uint32_t found;
    std::uint32_t supported;
  };
  struct Tls {
    std::string text;
  };
  struct UnknownStep {
    std::string step_id;
  };
  using Kind = std::variant<Encode, Transport, EnvelopeVersion, Tls, UnknownStep>;

  PeerError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: implicit from any kind
  const Kind& kind() const { return kind_; }
  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }

  /// The display text.
  std::string message() const;
  friend bool operator==(const PeerError& a, const PeerError& b) {
    return a.message() == b.message();
  }

 private:
  Kind kind_;
};

template <typename T>
using PeerResult = std::expected<T, PeerError>;

}  // namespace vornex::peer
