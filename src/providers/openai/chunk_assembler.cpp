// Chunk conversion and tool-call joining of the OpenAI-format stream.
#include "providers/openai/internal/chunk_assembler.h"

#include <algorithm>

#include "providers/openai/internal/records.h"
#include "providers/openai/response_map.h"
#include "runtime/log.h"
#include "serde/serde.h"

namespace vornex::providers::openai {

namespace {

constexpr std::string_view kTarget = "vornex_llm::providers::sse";

/// What one call being joined costs beyond its texts, so that endless empty fragments with new
/// indices meet the limit too.
constexpr std::size_t kPendingCallBytes = 64;

llm::VornexError stream_error(std::string text) {
  return llm::CompletionFailure{llm::CompletionFailure::Kind::Stream, std::move(text)};
}

// The message of an in-stream error document ({"error": {...}}), if the payload is one.
std::optional<std::string> error_document(std::string_view data) {
  auto parsed = serde::parse_json_text(data);
  if (!parsed || !parsed->is_object() || parsed->contains("choices") || !parsed->contains("error"))
    return std::nullopt;
  if (auto detail = llm::error_detail_from_body(data)) return detail;
  return std::string(data);
}

}  // namespace

bool ChunkAssembler::account(std::size_t n) {
  if (n <= kMaxJoinedBytes - joined_bytes_) {
    joined_bytes_ += n;
    return true;
  }
  pending_.clear();
  by_index_.clear();
  by_id_.clear();
  joined_bytes_ = 0;
  release_held();
  stopped_ = true;
  push(std::unexpected(stream_error("streamed tool calls exceed the limit of " +
                                    std::to_string(kMaxJoinedBytes) + " bytes")));
  return false;
}

std::vector<llm::ToolCall> ChunkAssembler::take_calls() {
  joined_bytes_ = 0;
  std::vector<llm::ToolCall> calls;
  calls.reserve(pending_.size());
  for (auto& call : pending_) {
    if (call.name.empty()) continue;  // fragments that never named their tool
    json::Value arguments = parse_tool_arguments(call.arguments, call.name);
    calls.push_back(llm::ToolCall{std::move(call.id), std::move(call.name), std::move(arguments)});
  }
  pending_.clear();
  by_index_.clear();
  by_id_.clear();
  return calls;
}

void ChunkAssembler::release_held() {
  if (!held_) return;
  llm::StreamChunk chunk = std::move(*held_);
  held_.reset();
  if (usage_) {
    chunk.usage = usage_;
    usage_reported_ = true;
  }
  ++chunks_;
  push(std::move(chunk));
}

std::optional<ChunkItem> ChunkAssembler::next_item() {
  if (ready_.empty()) return std::nullopt;
  ChunkItem item = std::move(ready_.front());
  ready_.pop_front();
  return item;
}

void ChunkAssembler::on_data(std::string_view data) {
  if (stopped_) return;
  if (data == "[DONE]") {
    done_ = true;
    release_held();
    if (pending_.empty() && (!usage_ || usage_reported_ || finished_)) return;
    // Calls, or counts, of an answer that never gave a finish reason.
    llm::StreamChunk chunk;
    chunk.tool_calls = take_calls();
    if (usage_ && !usage_reported_) {
      chunk.usage = usage_;
      usage_reported_ = true;
    }
    ++chunks_;
    push(std::move(chunk));
    return;
  }
  auto decoded = decode_stream_chunk(data);
  if (!decoded) {
    release_held();
    if (auto message = error_document(data)) {
      push(std::unexpected(stream_error(std::move(*message))));
      return;
    }
    VX_EVENT(Warn, kTarget, "failed to parse OpenAI SSE chunk",
             {{"error", decoded.error()}, {"data", std::string(data)}});
    push(std::unexpected(stream_error("failed to parse SSE chunk: " + decoded.error())));
    return;
  }
  // Counts sent once the answer is handed out with its finish reason are not sent again.
  bool counted = false;  // this chunk brought counts
  if (decoded->usage && !decoded->usage->is_null() && !usage_reported_) {
    if (auto counts = serde::from_json_value<OaiUsage>(*decoded->usage)) {
      usage_ = map_usage(*counts, mapping_);
      counted = true;
    } else {
      VX_EVENT(Warn, kTarget, "unreadable token counts in OpenAI SSE chunk",
               {{"error", counts.error().text()}});
    }
  }
  if (decoded->choices.empty()) {  // the counts after the finish reason, say
    release_held();
    return;
  }
  release_held();
  OaiStreamChoice& choice = decoded->choices.front();
  OaiStreamDelta& delta = choice.delta;

  for (auto& fragment : delta.tool_calls) {
    // The fragment's call: the last one with its index or, when it has no index, with its id.
    PendingCall* target = nullptr;
    if (fragment.index) {
      if (auto it = by_index_.find(*fragment.index); it != by_index_.end())
        target = &pending_[it->second];
    } else if (fragment.id) {
      if (auto it = by_id_.find(*fragment.id); it != by_id_.end()) target = &pending_[it->second];
    }
    // A fragment without index or id continues the call before it.
    if (target == nullptr && !fragment.index && !fragment.id && !pending_.empty())
      target = &pending_.back();
    if (target == nullptr) {
      if (!account(kPendingCallBytes)) return;
      if (fragment.index) by_index_[*fragment.index] = pending_.size();
      pending_.push_back(PendingCall{fragment.index, {}, {}, {}});
      target = &pending_.back();
    }
    if (fragment.id && target->id.empty()) {
      if (!account(fragment.id->size())) return;
      target->id = std::move(*fragment.id);
      const std::size_t at = static_cast<std::size_t>(target - pending_.data());
      auto [it, added] = by_id_.try_emplace(target->id, at);
      if (!added) it->second = std::max(it->second, at);
    }
    if (fragment.function) {
      // Some servers repeat the whole name in every fragment; others split it.
      if (const auto& name = fragment.function->name; name && *name != target->name) {
        if (!account(name->size())) return;
        target->name += *name;
      }
      if (const auto& arguments = fragment.function->arguments) {
        if (!account(arguments->size())) return;
        target->arguments += *arguments;
      }
    }
  }

  llm::StreamChunk chunk;
  chunk.delta = std::move(delta.content);
  if (delta.reasoning) {
    chunk.reasoning_delta = std::move(delta.reasoning);
  } else if (delta.reasoning_content) {
    chunk.reasoning_delta = std::move(delta.reasoning_content);
  }
  chunk.citations = map_citations(std::move(delta.citations));
  if (choice.finish_reason) {
    finished_ = true;
    chunk.finish_reason = std::move(choice.finish_reason);
    chunk.tool_calls = take_calls();
    held_ = std::move(chunk);
    // Counts that came with the finish reason are the last ones: nothing more to wait for.
    if (counted) release_held();
    return;
  }
  if (!chunk.delta && !chunk.reasoning_delta && chunk.citations.empty())
    return;  // only tool-call fragments, a role, or counts
  ++chunks_;
  push(std::move(chunk));
}

void ChunkAssembler::on_end() {
  release_held();
  if (!done_ && !finished_) {
    pending_.clear();
    push(std::unexpected(stream_error("stream ended before the answer was finished")));
    return;
  }
  if (pending_.empty()) return;
  llm::StreamChunk chunk;
  chunk.tool_calls = take_calls();
  ++chunks_;
  push(std::move(chunk));
}

}  // namespace vornex::providers::openai
