// Table rows for the JSON-form tests: read an input on one route, compare the outcome, and
// check that what reads also writes back stably.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "llm/json.h"

namespace vornex::llm::testing {

/// "ok" when `text` reads as T and write -> read -> write is stable, else the message.
template <class T>
std::string outcome(const serde::Result<T>& read) {
  if (!read) return read.error().text();
  auto first = serde::to_json_text(*read);
  if (!first) return "write failed: " + first.error().text();
  auto again = serde::from_json_text<T>(*first);
  if (!again) return "re-read failed: " + again.error().text() + " for " + *first;
  if (!(*again == *read)) return "re-read differs: " + *first;
  auto second = serde::to_json_text(*again);
  if (!second || *second != *first) return "unstable: " + *first;
  auto value = serde::to_json_value(*read);
  if (!value) return "value write failed: " + value.error().text();
  auto from_value = serde::from_json_value<T>(*value);
  if (!from_value || !(*from_value == *read)) return "value round trip differs: " + value->dump();
  return "ok";
}

/// Reads JSON text through the text route (errors carry positions).
template <class T>
std::string text(std::string_view input) {
  return outcome(serde::from_json_text<T>(input));
}

/// Parses the text into a JSON value first and reads the value (no positions).
template <class T>
std::string value(std::string_view input) {
  auto parsed = serde::parse_json_text(input);
  if (!parsed) return "bad fixture: " + parsed.error().text();
  return outcome(serde::from_json_value<T>(*parsed));
}

struct Row {
  std::string input;
  std::string (*read)(std::string_view);
  std::string expected;
};

inline void run_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) EXPECT_EQ(row.read(row.input), row.expected) << row.input;
}

/// The compact JSON text of a record, or the write error.
template <class T>
std::string written(const T& record) {
  auto out = serde::to_json_text(record);
  return out ? *out : "error: " + out.error().text();
}

}  // namespace vornex::llm::testing
