// What every reading route provides to the generic readers: the identifiers of variants
// and the visitor contracts. A route (JSON text, JSON value, buffered value, and the
// Python objects of the module layer) is a class with the members listed below; the
// record and variant readers are templates over it, so records declare themselves once
// and every route reads them.
//
// A route S has:
//   static constexpr bool kPositions;                 errors carry line and column
//   Unexpected::Kind null_kind() const;               how a null/None is named in messages
//   Error locate(Error) const;                        attaches the current position (if any)
//   bool next_is_null();                              the next value is null / None
//   Result<void> read_null();
//   Result<bool> read_bool();
//   Result<uint64_t> read_unsigned(string_view expected, uint64_t max);
//   Result<int64_t> read_signed(string_view expected, int64_t min, int64_t max);
//   Result<double> read_float(string_view expected);
//   Result<string_view> read_string(string_view expected);   valid until the next read
//   Result<json::Value> read_value();                 any JSON value
//   Result<void> skip();                              consumes one value unread
//   Result<Content> read_content();                   buffers one value
//   Result<Identifier> read_identifier();             a variant name (or index)
//   Result<void> read_unit_content();                 content of an externally tagged unit variant
//   Result<void> read_seq(string_view expected, F element);      element(S&) reads one element
//   Result<void> read_map(string_view expected, F entry);        entry(string_view key, S&)
//   Result<void> read_record(V& visitor);             see RecordVisitor below
//   Result<void> read_external(V& visitor);           see ExternalVisitor below
//
// RecordVisitor V (records, and the tag walk of internally tagged enumerations):
//   string_view expected() const;                     "struct X" for the invalid-type error
//   size_t max_elements() const;                      fields of the positional form
//   static constexpr bool kTagged;                    accepts every sequence kind (Python route)
//   Result<size_t> key(string_view key);              slot of a key, kSkip, or duplicate error
//   Result<void> value(size_t slot, S&);              reads the value of a slot
//   Result<void> element(size_t index, S&);           reads one positional element
//   Result<void> end_map();                           missing fields, defaults
//   Result<void> end_seq(size_t count);               too few elements, defaults
// The route reports surplus positional elements itself, in its own words.
// Visitors take the route as a template parameter of value/element/content, so a route
// may hand a visitor to another route (the Python route buffers an externally tagged
// value and lets the buffered route read it).
//
// ExternalVisitor V (externally tagged enumerations):
//   Result<size_t> lookup(const Identifier&);         index of the named variant
//   Result<void> unit(size_t variant);                the bare-name form
//   Result<void> content(size_t variant, S&);         the single-key form; reads the content
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornex::serde {

/// A variant given by name, or (on the buffered and Python routes) by position.
struct Identifier {
  std::string_view name;
  std::optional<std::uint64_t> index;
};

/// Slot returned by a record visitor for a key that names no field.
inline constexpr std::size_t kSkip = static_cast<std::size_t>(-1);

}  // namespace vornex::serde
