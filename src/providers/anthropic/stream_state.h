// What an Anthropic stream makes of its events: text, reasoning, whole tool calls and the
// finish reason, one item per event at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/model.h"
#include "providers/anthropic/response.h"

namespace vornex::providers {

/// A tool use whose input is still arriving in fragments.
struct OpenToolUse {
  std::uint64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

/// The state of one Anthropic stream between its events. Fed the data of each event in order;
/// told when the body ends.
class AnthropicStreamState {
 public:
  /// The item the event with data `data` produces, if any. A payload that does not read as an
  /// event, and an "error" event, give an error item; the stream goes on after either.
  std::optional<llm::StreamItem> on_data(std::string_view data);

  /// The item owed when the body ends: an error when the message never stopped or a tool use
  /// was left open, else none.
  std::optional<llm::StreamItem> on_end();

  /// The open tool uses outgrew their limit: the error item was the last item, and the body is
  /// read no further.
  bool stopped() const { return stopped_by_limit_; }

  /// The most bytes the open tool uses may hold (ids, names and input fragments, and a little
  /// for each): as much as one event may carry.
  static constexpr std::size_t kMaxJoinedBytes = std::size_t{16} << 20;

 private:
  std::vector<OpenToolUse> open_tool_uses_;
  std::optional<AnthropicUsage> usage_;  // from message_start, output updated by message_delta
  bool finish_reported_ = false;
  bool stopped_ = false;
  bool stopped_by_limit_ = false;
  std::size_t joined_bytes_ = 0;  // held by `open_tool_uses_`
};

}  // namespace vornex::providers
