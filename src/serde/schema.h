// How a record or an enumeration declares itself to the engine: its fields in order
// with their keys and presence rules, or its variants with their tagging and spellings.
//
// A declaration is a constexpr function `serde_schema(vornex::serde::tag_t<T>)` found by
// argument-dependent lookup (define it in the namespace of T, or of the variant's
// alternatives). See docs/serde.md for a walk-through.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

namespace vornex::serde {

template <class T>
struct tag_t {
  using type = T;
};
template <class T>
inline constexpr tag_t<T> tag{};

template <class T>
concept has_schema = requires { serde_schema(tag<T>); };

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// ---- records ------------------------------------------------------------------------

/// Whether a reader needs the field's key: required (missing → "missing field"),
/// optional (missing or null → none) or defaulted (missing → its default).
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class Owner, class M>
struct Field {
  using owner_type = Owner;
  using member_type = M;

  std::string_view name;
  M Owner::*member;
  Presence presence = Presence::Required;
  bool none_as_null = false;        // write an empty optional as null instead of leaving it out
  std::string_view alias_name;      // a second accepted key
  std::string_view expecting_text;  // number width named in messages ("usize")
  M (*make_default)() = nullptr;    // the default of a defaulted field (M{} when null)
  bool (*skip_when)(const M&) = nullptr;  // the writer leaves the field out when true

  /// A missing key takes M{} (and, in the array form, the field may be left off the end).
  constexpr Field defaulted() const {
    Field f = *this;
    f.presence = Presence::Defaulted;
    return f;
  }
  /// A missing key takes `fn()`.
  constexpr Field default_with(M (*fn)()) const {
    Field f = defaulted();
    f.make_default = fn;
    return f;
  }
  /// The writer leaves the field out when `pred(value)` holds.
  constexpr Field skip_if(bool (*pred)(const M&)) const {
    Field f = *this;
    f.skip_when = pred;
    return f;
  }
  /// The writer leaves the field out when it is empty (lists, maps, strings).
  constexpr Field skip_if_empty() const {
    return skip_if(+[](const M& v) { return v.empty(); });
  }
  /// The writer writes an empty optional as null rather than leaving the key out.
  constexpr Field null_when_none() const {
    Field f = *this;
    f.none_as_null = true;
    return f;
  }
  /// The reader also takes `key` for this field.
  constexpr Field alias(std::string_view key) const {
    Field f = *this;
    f.alias_name = key;
    return f;
  }
  /// Names the integer width in messages differently ("usize" for a size).
  constexpr Field expecting(std::string_view text) const {
    Field f = *this;
    f.expecting_text = text;
    return f;
  }
};

/// A field with key `name`; required, or optional when the member is a std::optional.
template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member) {
  return {name, member, is_optional_v<M> ? Presence::Optional : Presence::Required};
}

template <class T, class... Fs>
struct Record {
  using type = T;
  static constexpr std::size_t size = sizeof...(Fs);
  static_assert(size <= 64, "a record has at most 64 fields");
  std::string_view name;
  std::tuple<Fs...> fields;
};

/// A record named `name` (the name used in messages, "struct Name") with its fields in
/// declaration order.
template <class T, class... Fs>
constexpr Record<T, Fs...> record(std::string_view name, Fs... fields) {
  return {name, {fields...}};
}

// ---- enumerations ---------------------------------------------------------------------

enum class Tagging : std::uint8_t { Internal, External, Untagged };

/// How variant names are spelled on the wire, from their declared upper camel case:
/// as declared, snake case (ProviderFile → provider_file) or lower case (System → system).
enum class Rename : std::uint8_t { AsDeclared, SnakeCase, LowerCase };

/// Unit: no content. Newtype: one unnamed value. Struct: the fields of a record.
enum class Shape : std::uint8_t { Unit, Newtype, Struct };

template <class A, Shape S>
struct Alt {
  using type = A;
  static constexpr Shape shape = S;
  std::string_view name;      // declared name, used in messages ("struct variant E::Name")
  std::string_view spelling;  // wire spelling when it differs from the enumeration's rule

  /// Gives this variant an individual wire spelling ("openai_compat").
  constexpr Alt rename(std::string_view wire) const {
    Alt a = *this;
    a.spelling = wire;
    return a;
  }
};

/// A variant holding a record (a struct variant), or else a single value (newtype).
template <class A>
constexpr auto alt(std::string_view name) {
  if constexpr (requires { serde_schema(tag<A>).fields; }) {
    return Alt<A, Shape::Struct>{name, {}};
  } else {
    return Alt<A, Shape::Newtype>{name, {}};
  }
}
/// A variant with no content; A is an empty struct (or std::monostate).
template <class A>
constexpr Alt<A, Shape::Unit> unit(std::string_view name) {
  return {name, {}};
}
/// A variant holding one value even when that value is a record.
template <class A>
constexpr Alt<A, Shape::Newtype> newtype(std::string_view name) {
  return {name, {}};
}

template <class V, class... As>
struct Variants {
  using type = V;
  static constexpr std::size_t size = sizeof...(As);
  std::string_view name;
  Tagging tagging;
  std::string_view tag_key;
  Rename rename;
  std::tuple<As...> alts;
};

/// An enumeration written as an object whose `tag_key` ("type" or "kind") names the
/// variant; V is a std::variant of the alternatives.
template <class V, class... As>
constexpr Variants<V, As...> internally_tagged(std::string_view name, std::string_view tag_key,
                                               Rename rename, As... alts) {
  return {name, Tagging::Internal, tag_key, rename, {alts...}};
}
/// An enumeration written as "Name" (unit variants) or {"Name": content}.
template <class V, class... As>
constexpr Variants<V, As...> externally_tagged(std::string_view name, Rename rename, As... alts) {
  return {name, Tagging::External, {}, rename, {alts...}};
}
/// An enumeration written as its variant's own form; read by trying each in order.
template <class V, class... As>
constexpr Variants<V, As...> untagged(std::string_view name, As... alts) {
  return {name, Tagging::Untagged, {}, Rename::AsDeclared, {alts...}};
}

/// A C++ enum read and written by name; the names are the wire spellings of the
/// enumerators 0, 1, 2, ... in order.
template <class E, std::size_t N>
struct Enumeration {
  using type = E;
  static constexpr std::size_t size = N;
  std::string_view name;
  std::array<std::string_view, N> names;
};
template <class E, class... Ns>
constexpr Enumeration<E, sizeof...(Ns)> enumeration(std::string_view name, Ns... names) {
  return {name, {std::string_view(names)...}};
}

}  // namespace vornex::serde
