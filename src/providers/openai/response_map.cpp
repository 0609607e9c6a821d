// Reply mapping: content, tool calls, reasoning, citations, usage and cost.
#include "providers/openai/response_map.h"

#include "providers/common/cost.h"
#include "providers/openai/request_body.h"
#include "runtime/log.h"
#include "serde/serde.h"

namespace vornex::providers::openai {

namespace {

// Maps a decoded chat-completions reply onto the shared response type. map_chat_response owns the
// reply and moves its strings out, so values that are needed twice, such as the model name and the
// tool name, must be read before they are moved. ReplyMapping decides whether reasoning, citations
// and reasoning tokens are filled in. Tool arguments and citations of an unexpected shape are kept
// as text instead of failing the reply.
std::optional<std::string> string_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

json::Value parse_tool_arguments(std::string_view text, std::string_view tool_name) {
  // Any JSON value is accepted here, not just objects: the text 42 gives a number. Cut-off text
  // such as {"a": fails to parse and goes on to the warning.
  if (auto parsed = serde::parse_json_text(text)) return std::move(*parsed);
  VX_EVENT(Warn, "vornex_llm::providers::openai", "tool call arguments are not JSON; kept as text",
           {{"tool", std::string(tool_name)}, {"arguments", std::string(text)}});
  return std::string(text);
}

std::vector<llm::Citation> map_citations(std::vector<json::Value> entries) {
  std::vector<llm::Citation> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    llm::Citation citation;
    if (entry.is_string()) {
      citation.url = entry.get<std::string>();
    } else if (entry.is_object()) {
      // The URL falls back to an empty string, while a missing title or snippet stays unset.
      citation.url = string_member(entry, "url").value_or(std::string());
      citation.title = string_member(entry, "title");
      citation.snippet = string_member(entry, "snippet");
    } else {
      citation.url = compact_json(entry);
    }
    // Moved last, because the fields above are read from the entry.
    citation.metadata = std::move(entry);
    out.push_back(std::move(citation));
  }
  return out;
}

llm::TokenUsage map_usage(const OaiUsage& usage, ReplyMapping mapping) {
  llm::TokenUsage out{};
  out.prompt_tokens = usage.prompt_tokens;
  out.completion_tokens = usage.completion_tokens;
  out.total_tokens = usage.total_tokens;
  if (mapping == ReplyMapping::Compat && usage.completion_tokens_details)
    out.reasoning_tokens = usage.completion_tokens_details->reasoning_tokens;
  return out;
}

std::expected<llm::CompletionResponse, llm::VornexError> map_chat_response(OaiResponse reply,
                                                                           ReplyMapping mapping) {
  // Checked before front() below, which is undefined on an empty vector.
  if (reply.choices.empty()) {
    return std::unexpected(llm::VornexError(llm::CompletionFailure{
        llm::CompletionFailure::Kind::InvalidResponse, "empty choices array"}));
  }
  OaiChoice& choice = reply.choices.front();
  OaiMessage& message = choice.message;
  llm::CompletionResponse out;
  out.content = std::move(message.content);
  out.tool_calls.reserve(message.tool_calls.size());
  for (auto& call : message.tool_calls) {
    // Parsed before the name is moved into the ToolCall, because the warning for text that is not
    // JSON needs the name.
    json::Value arguments = parse_tool_arguments(call.function.arguments, call.function.name);
    out.tool_calls.push_back(
        llm::ToolCall{std::move(call.id), std::move(call.function.name), std::move(arguments)});
  }
  if (mapping == ReplyMapping::Compat) {
    if (message.reasoning || message.reasoning_content) {
      // When both members are present, "reasoning" wins and "reasoning_content" is not used.
      out.reasoning = llm::ReasoningTrace{
          message.reasoning ? std::move(*message.reasoning) : std::move(*message.reasoning_content),
          std::nullopt, false, std::nullopt};
    }
    out.citations = map_citations(std::move(message.citations));
  }
  out.finish_reason = std::move(choice.finish_reason);
  if (reply.usage) {
    llm::TokenUsage usage = map_usage(*reply.usage, mapping);
    out.usage = usage;
    // Reads reply.model, so it has to run before the model is moved out below.
    out.cost = completion_cost(reply.model, usage.prompt_tokens, usage.completion_tokens);
  }
  out.model = std::move(reply.model);
  out.metadata = nullptr;
  return out;
}

}  // namespace vornex::providers::openai
