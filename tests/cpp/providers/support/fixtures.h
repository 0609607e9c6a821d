// Messages and scripted answers the provider tests share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "llm/model.h"
#include "serde/serde.h"
#include "support/http_server.h"

namespace vornex::providers::testing {

inline llm::ChatMessage msg(llm::Role role, llm::MessageContent content) {
  llm::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

inline llm::ChatMessage user(std::string text) {
  llm::ChatMessage m;
  m.role = llm::Role::User;
  m.content = std::move(text);
  return m;
}

/// A request body as compact JSON text, for golden comparisons.
inline std::string text_of(const json::Value& v) {
  return *serde::to_json_text(v);
}

/// A server-sent event stream, each of `chunks` a piece of the chunked body.
inline vornex::testing::Reply sse(std::vector<std::string> chunks) {
  vornex::testing::Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.chunks = std::move(chunks);
  return r;
}

}  // namespace vornex::providers::testing
