/*
 * Builds the display text of a PeerError from whichever kind it holds, and since operator==
 * compares these texts, a change of wording here can change which errors count as equal.
 */
#include "peer/error.h"

#include <fmt/format.h>

namespace vornex::peer {

std::string PeerError::message() const {
  struct Visit {
    std::string operator()(const Encode& e) const {
      return fmt::format("{} encoding failed: {}", kEncodingName, fault_text(e.fault));
    }
    std::string operator()(const Transport& e) const {
      return (e.via == Via::Http ? "http transport error: " : "grpc transport error: ") + e.text;
    }
    std::string operator()(const EnvelopeVersion& e) const {
      return fmt::format("envelope version {} is newer than supported {}", e.found, e.supported);
    }
    std::string operator()(const Tls& e) const { return "TLS configuration error: " + e.text; }
    std::string operator()(const UnknownStep& e) const {
      return fmt::format("unknown step id `{}`", e.step_id);
    }
  };
  // There is no catch-all overload, so a kind added to the variant without one here fails to
  // compile.
  return std::visit(Visit{}, kind_);
}

}  // namespace vornex::peer
