// The public face of the serialisation engine: read a declared type from JSON text, a
// JSON value or a buffered value; write it as JSON text or a JSON value.
//
//   struct Usage { std::uint64_t input = 0; std::optional<std::uint64_t> cached; };
//   constexpr auto serde_schema(serde::tag_t<Usage>) {
//     return serde::record<Usage>("Usage", serde::field("input", &Usage::input),
//                                          serde::field("cached", &Usage::cached));
//   }
//   auto usage = serde::from_json_text<Usage>(R"({"input": 3})");   // Result<Usage>
//   auto text = serde::to_json_text(*usage);                         // Result<std::string>
#pragma once

#include <string>
#include <string_view>

#include "serde/buffered_source.h"
#include "serde/codec.h"
#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/schema.h"
#include "serde/sink.h"
#include "serde/text_source.h"
#include "serde/value_source.h"

namespace vornex::serde {

/// Reads a T from route `src` (any route, including ones defined outside this component).
template <class T, class S>
Result<T> read(S& src) {
  T out{};
  if (auto r = read_into(src, out); !r) return std::unexpected(src.locate(std::move(r.error())));
  return out;
}

/// Reads a T from JSON text holding exactly one value (whitespace may follow it).
template <class T>
Result<T> from_json_text(std::string_view text) {
  TextSource src(text);
  auto out = read<T>(src);
  if (!out) return out;
  if (auto r = src.finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

/// Reads a T from a JSON value.
template <class T>
Result<T> from_json_value(const json::Value& value) {
  ValueSource src(value);
  return read<T>(src);
}

/// Reads a T from a buffered value.
template <class T>
Result<T> from_content(const Content& content) {
  BufferedSource src(content);
  return read<T>(src);
}

/// Writes `value` to any sink; returns the sink's first failure.
template <class T, class W>
Result<void> write(W& sink, const T& value) {
  write_into(sink, value);
  if (sink.failed()) return std::unexpected(std::move(*sink.error()));
  return {};
}

/// JSON text of `value`: compact (fields in declaration order, no whitespace) or pretty.
template <class T>
Result<std::string> to_json_text(const T& value, Style style = Style::Compact) {
  std::string out;
  out.reserve(128);
  TextSink sink(out, style);
  if (auto r = write(sink, value); !r) return std::unexpected(std::move(r.error()));
  return out;
}

/// JSON value of `value` (objects sorted by key).
template <class T>
Result<json::Value> to_json_value(const T& value) {
  ValueSink sink;
  if (auto r = write(sink, value); !r) return std::unexpected(std::move(r.error()));
  return std::move(sink.result());
}

/// The expectation text of a declared type as messages name it: "struct Name" for a
/// record, "internally tagged enum Name" for an internally tagged enumeration, the
/// name of the enumeration otherwise.
template <class T>
std::string expectation_text() {
  constexpr auto& schema = detail::schema_v<T>;
  if constexpr (detail::schema_kind<T>() == 0) {
    return detail::struct_text<T>();
  } else if constexpr (detail::schema_kind<T>() == 1) {
    if (schema.tagging == Tagging::Internal) return detail::VariantTable<T>::get().internal_text;
    return std::string(schema.name);
  } else {
    return std::string(schema.name);
  }
}

/// The enumerator of a by-name enumeration (`serde::enumeration`) spelled `name`, compared
/// byte for byte; fails with the unknown-variant message.
template <class E>
Result<E> enum_from_name(std::string_view name) {
  E out{};
  detail::EnumVisitor<E> visitor{out};
  auto index = visitor.lookup(Identifier{name, std::nullopt});
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

/// The wire spelling of an enumerator of a by-name enumeration.
template <class E>
std::string_view enum_name(E value) {
  return detail::schema_v<E>.names[static_cast<std::size_t>(value)];
}

/// Parses JSON text into a JSON value (127 levels of nesting at most).
inline Result<json::Value> parse_json_text(std::string_view text) {
  return from_json_text<json::Value>(text);
}

}  // namespace vornex::serde
