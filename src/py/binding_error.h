// The binding layer's own error: six kinds, each carrying one message text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornex::py {

class BindingError {
 public:
  /// The order is the kind's index.
  enum class Kind : std::uint8_t { Workflow, Llm, Timeout, InvalidArgument, Event, Serialization };

  BindingError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static BindingError workflow(std::string m) { return {Kind::Workflow, std::move(m)}; }
  static BindingError llm(std::string m) { return {Kind::Llm, std::move(m)}; }
  static BindingError timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
  static BindingError invalid_argument(std::string m) { return {Kind::InvalidArgument, std::move(m)}; }
  static BindingError event(std::string m) { return {Kind::Event, std::move(m)}; }
  static BindingError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }

  Kind kind() const { return kind_; }
  /// The carried message alone.
  const std::string& message() const { return message_; }
  /// The kind's prefix followed directly by the message.
  std::string display() const;
  /// "Kind(\"message\")" with the message escaped; `pretty` puts it on its own line.
  std::string debug(bool pretty = false) const;

  /// The display prefix of a kind, blank included ("LLM error: " for `Llm`).
  static std::string_view prefix(Kind kind);
  /// The kind's name as declared ("Llm").
  static std::string_view kind_name(Kind kind);

 private:
  Kind kind_;
  std::string message_;
};

/// The engine's cache strategy as its debug form names it, in value order:
/// None, ContentHash, AnthropicEphemeral, Auto.
std::string_view cache_strategy_debug_name(std::uint8_t value);

}  // namespace vornex::py
