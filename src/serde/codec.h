// The generic readers and writers: one template per kind of value (numbers, strings,
// UUIDs, timestamps, paths, lists, maps, optionals, JSON values, records, enumerations),
// over any reading route and any writing route.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "serde/buffered_source.h"
#include "serde/content.h"
#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/schema.h"
#include "serde/source.h"
#include "serde/timestamp.h"
#include "serde/uuid.h"

namespace vornex::serde {

// Turns C++ values into calls on a sink, and calls on a source back into C++ values, with the
// branch for each type chosen at compile time. read_into and write_into handle plain types
// themselves and send types with a schema to the helpers in detail, which call back into them for
// the members, so nesting is plain recursion. When a record or variant is read the source drives:
// it walks the input and calls a visitor for keys, values and the end. Reading errors come back as
// results, while writing errors are handed to the sink and writing goes on.
template <class S, class T>
Result<void> read_into(S& src, T& out, std::string_view expecting = {});
template <class W, class T>
void write_into(W& sink, const T& value);

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct is_std_variant : std::false_type {};
template <class... Ts>
struct is_std_variant<std::variant<Ts...>> : std::true_type {};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "i8";
    else if constexpr (sizeof(T) == 2)
      return "i16";
    else if constexpr (sizeof(T) == 4)
      return "i32";
    else
      return "i64";
  }
}

// Left undefined, so a schema of another type fails to compile. The kind numbers of the
// specialisations, 0 for records, 1 for variants and 2 for enumerations, steer read_into and
// write_into.
template <class Schema>
struct schema_traits;
template <class T, class... Fs>
struct schema_traits<Record<T, Fs...>> {
  static constexpr int kind = 0;
};
template <class V, class... As>
struct schema_traits<Variants<V, As...>> {
  static constexpr int kind = 1;
};
template <class E, std::size_t N>
struct schema_traits<Enumeration<E, N>> {
  static constexpr int kind = 2;
};

// The call is unqualified, so argument-dependent lookup can find a serde_schema declared next to T
// when the template is instantiated.
template <class T>
constexpr auto schema_of() {
  return serde_schema(tag<T>);
}

template <class T>
constexpr int schema_kind() {
  return schema_traits<std::remove_cvref_t<decltype(schema_of<T>())>>::kind;
}

// Runs in index order and visits all elements without an early exit; callers that want to stop
// after an error test for it themselves. The index arrives as an integral_constant.
template <class F, std::size_t... I, class Tuple>
constexpr void for_each_indexed(Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
constexpr void for_each_indexed(Tuple& t, F&& f) {
  for_each_indexed(t, std::forward<F>(f),
                   std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<Tuple>>>{});
}

/// Calls f(field) for field number `index`; returns f's result.
template <class Tuple, class F, std::size_t I = 0>
auto visit_at(Tuple& t, std::size_t index, F&& f) -> decltype(f(std::get<0>(t))) {
  // Compares index with one slot per recursion step. The last slot is taken without a test, so an
  // index past the end would land there: callers must have checked it.
  if constexpr (I + 1 < std::tuple_size_v<std::remove_cvref_t<Tuple>>) {
    if (index != I) return visit_at<Tuple, F, I + 1>(t, index, std::forward<F>(f));
  }
  return f(std::get<I>(t));
}

template <class T>
inline constexpr auto schema_v = schema_of<T>();

// ---- records ----------------------------------------------------------------------------

template <class F, class T>
void set_default(const F& f, T& out) {
  using M = typename F::member_type;
  out.*f.member = f.make_default ? f.make_default() : M{};
}

/// Reads the fields of record T from a route: by key from an object, by position from
/// an array. `expected` is "struct T" or "struct variant E::V".
template <class T>
struct RecordVisitor {
  static constexpr auto& schema = schema_v<T>;
  static constexpr std::size_t kFields = std::remove_cvref_t<decltype(schema)>::size;
  static constexpr bool kTagged = false;

  T& out;
  std::string_view expected_text;
  // One bit per field slot, so slot numbers must stay below 64.
  std::uint64_t seen = 0;

  std::string_view expected() const { return expected_text; }
  std::size_t max_elements() const { return kFields; }

  // Maps a key to its field's slot, or to kSkip when no field matches. The name and the alias
  // share a slot, so an object holding both is refused as a duplicate, reported under the name.
  Result<std::size_t> key(std::string_view k) {
    std::size_t slot = kSkip;
    for_each_indexed(schema.fields, [&](auto index, const auto& f) {
      // An empty alias means none; without that test an empty key would match a field that has no
      // alias.
      if (slot == kSkip && (f.name == k || (!f.alias_name.empty() && f.alias_name == k)))
        slot = index;
    });
    if (slot == kSkip) return kSkip;
    if (seen & (std::uint64_t{1} << slot)) {
      return std::unexpected(visit_at(
          schema.fields, slot, [](const auto& f) { return Error::duplicate_field(f.name); }));
    }
    seen |= std::uint64_t{1} << slot;
    return slot;
  }

  template <class S>
  Result<void> value(std::size_t slot, S& src) {
    return visit_at(schema.fields, slot, [&](const auto& f) -> Result<void> {
      auto r = read_into(src, out.*f.member, f.expecting_text);
      // Adds the field name while the error travels out, so nested records mark it innermost
      // first.
      if (!r) r.error().in_field(f.name);
      return r;
    });
  }

  template <class S>
  Result<void> element(std::size_t index, S& src) {
    seen |= std::uint64_t{1} << index;
    return value(index, src);
  }

  // Settles the fields no key was seen for, in declared order. The first missing required field
  // sets r, and the check at the top then passes over the rest.
  Result<void> end_map() {
    Result<void> r;
    for_each_indexed(schema.fields, [&](auto index, const auto& f) {
      if (!r || (seen & (std::uint64_t{1} << index))) return;
      switch (f.presence) {
        case Presence::Required:
          r = std::unexpected(Error::missing_field(f.name));
          break;
        case Presence::Optional:
          // Spelled out: `= {}` is ambiguous for members such as std::filesystem::path.
          out.*f.member = std::remove_cvref_t<decltype(out.*f.member)>{};
          break;
        case Presence::Defaulted:
          set_default(f, out);
          break;
      }
    });
    return r;
  }

  // The array form is stricter than the object form: only defaulted fields may be absent from the
  // tail. With 3 fields and 2 elements, an optional third field is still an invalid length of 2.
  Result<void> end_seq(std::size_t count) {
    Result<void> r;
    for_each_indexed(schema.fields, [&](auto index, const auto& f) {
      if (!r || index < count) return;
      if (f.presence == Presence::Defaulted) {
        set_default(f, out);
      } else {
        r = std::unexpected(Error::invalid_length(count, with_elements(expected_text, kFields)));
      }
    });
    return r;
  }
};

// Built once per type and kept until the process ends, because visitors hold only a view of the
// text.
template <class T>
const std::string& struct_text() {
  static const std::string text = "struct " + std::string(schema_v<T>.name);
  return text;
}

template <class S, class T>
Result<void> read_record(S& src, T& out, std::string_view expected) {
  RecordVisitor<T> visitor{out, expected};
  return src.read_record(visitor);
}

// Writes keys and values but neither opens nor closes the object, so that write_variants can put
// the tag in front of them.
template <class W, class T>
void write_fields(W& sink, const T& value) {
  for_each_indexed(schema_v<T>.fields, [&](auto, const auto& f) {
    const auto& member = value.*f.member;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (is_optional_v<M>) {
      // An empty optional is left out altogether unless the field asks for null.
      if (!member && !f.none_as_null) return;
    }
    if (f.skip_when && f.skip_when(member)) return;
    sink.key(f.name);
    write_into(sink, member);
  });
}

// ---- enumerations -----------------------------------------------------------------------

std::string apply_rename(std::string_view name, Rename rule);

/// Wire spellings and message texts of an enumeration's variants, built once.
template <class V>
struct VariantTable {
  // Position i in each of the three lists belongs to alternative i of the schema.
  std::vector<std::string> spellings;
  std::vector<std::string> struct_texts;  // "struct variant E::Name"
  std::vector<std::string> unit_texts;    // "unit variant E::Name"
  std::string internal_text;              // "internally tagged enum E"
  std::string untagged_text;              // "data did not match any variant of untagged enum E"

  // The first call builds the table; the static makes this thread-safe and keeps references and
  // views into it valid afterwards.
  static const VariantTable& get() {
    static const VariantTable table = [] {
      VariantTable t;
      constexpr auto& schema = schema_v<V>;
      for_each_indexed(schema.alts, [&](auto, const auto& a) {
        // A spelling set on the alternative wins over the rename rule.
        t.spellings.push_back(a.spelling.empty() ? apply_rename(a.name, schema.rename)
                                                 : std::string(a.spelling));
        t.struct_texts.push_back("struct variant " + std::string(schema.name) +
                                 "::" + std::string(a.name));
        t.unit_texts.push_back("unit variant " + std::string(schema.name) +
                               "::" + std::string(a.name));
      });
      t.internal_text = "internally tagged enum " + std::string(schema.name);
      t.untagged_text =
          "data did not match any variant of untagged enum " + std::string(schema.name);
      return t;
    }();
    return table;
  }

  // An index, when present, is used and the name ignored. The bounds check matters beyond the
  // message, since visit_at would take a too large index for the last alternative.
  Result<std::size_t> lookup(const Identifier& id) const {
    if (id.index) {
      if (*id.index < spellings.size()) return static_cast<std::size_t>(*id.index);
      return std::unexpected(
          Error::invalid_value(Unexpected::unsigned_int(*id.index),
                               "variant index 0 <= i < " + std::to_string(spellings.size())));
    }
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (spellings[i] == id.name) return i;
    }
    return std::unexpected(Error::unknown_variant(id.name, spellings));
  }
};

template <class A>
constexpr bool is_record_v = [] {
  // Keeps schema_kind from being instantiated for a type without a schema, which would not
  // compile.
  if constexpr (has_schema<A>) return schema_kind<A>() == 0;
  return false;
}();

/// The remainder of an internally tagged unit variant: an object's other keys are skipped
/// unread; the array form takes no element after the tag, so the route reports any as
/// surplus ("invalid length 1, expected 0 elements in sequence").
struct IgnoreRemainder {
  static constexpr bool kTagged = false;
  std::string_view text;
  std::string_view expected() const { return text; }
  std::size_t max_elements() const { return 0; }
  Result<std::size_t> key(std::string_view) { return kSkip; }
  template <class S>
  Result<void> value(std::size_t, S&) {
    return {};
  }
  template <class S>
  Result<void> element(std::size_t, S& s) {
    return s.skip();
  }
  Result<void> end_map() { return {}; }
  Result<void> end_seq(std::size_t) { return {}; }
};

/// Reads the content of variant `index` of V (already chosen by its name) from a route
/// positioned on that content.
template <class S, class V>
Result<void> read_variant_content(S& src, V& out, std::size_t index, Tagging tagging) {
  const auto& table = VariantTable<V>::get();
  return visit_at(schema_v<V>.alts, index, [&](const auto& a) -> Result<void> {
    using A = typename std::remove_cvref_t<decltype(a)>::type;
    constexpr Shape shape = std::remove_cvref_t<decltype(a)>::shape;
    // Chosen by type, so each alternative type may occur only once in the variant. The emplace
    // comes before reading, hence a failed read leaves a partly filled alternative in out.
    A& alt = out.template emplace<A>();
    if constexpr (shape == Shape::Unit) {
      (void)alt;
      // With an external tag the value itself must be unit content; with an internal one the
      // source holds the rest of the tagged object or array.
      if (tagging == Tagging::External) return src.read_unit_content();
      IgnoreRemainder ignore{table.unit_texts[index]};
      return src.read_record(ignore);
    } else if constexpr (shape == Shape::Struct) {
      return read_record(src, alt, table.struct_texts[index]);
    } else {
      return read_into(src, alt);
    }
  });
}

/// Walks an internally tagged object or array once: the tag picks the variant, every
/// other entry is buffered for the variant's own reader.
template <class V>
struct TagVisitor {
  static constexpr bool kTagged = true;
  std::string_view tag_key;
  const VariantTable<V>& table;
  // Set by read_tag, and therefore filled once a whole walk has succeeded.
  std::optional<std::size_t> variant;
  bool tag_seen = false;
  // The entries or items other than the tag. Its kind is set only at the end of the walk, by
  // end_map or end_seq.
  Content rest;

  std::string_view expected() const { return table.internal_text; }
  // No limit here: surplus elements are found later, when the variant's reader goes through rest.
  std::size_t max_elements() const { return static_cast<std::size_t>(-1); }

  Result<std::size_t> key(std::string_view k) {
    if (k == tag_key) {
      if (tag_seen) return std::unexpected(Error::duplicate_field(tag_key));
      tag_seen = true;
      return 0;
    }
    // The key is stored with an empty value that value() fills in through back(), so the route
    // must deliver each value before the next key. Slot 0 stands for the tag and slot 1 for
    // everything else.
    rest.entries.emplace_back(Content::string(std::string(k)), Content{});
    return 1;
  }
  template <class S>
  Result<void> read_tag(S& s) {
    auto id = s.read_identifier();
    if (!id) return std::unexpected(std::move(id.error()));
    auto index = table.lookup(*id);
    // lookup knows no position, so the source gets the chance to add its own.
    if (!index) return std::unexpected(s.locate(std::move(index.error())));
    variant = *index;
    return {};
  }
  template <class S>
  Result<void> value(std::size_t slot, S& s) {
    if (slot == 0) return read_tag(s);
    auto c = s.read_content();
    if (!c) return std::unexpected(std::move(c.error()));
    rest.entries.back().second = std::move(*c);
    return {};
  }
  template <class S>
  Result<void> element(std::size_t index, S& s) {
    // The first element is the tag and is not buffered, so positions shift by one: from ["circle",
    // 5] the variant's reader sees 5 as element 0.
    if (index == 0) {
      tag_seen = true;
      return read_tag(s);
    }
    auto c = s.read_content();
    if (!c) return std::unexpected(std::move(c.error()));
    rest.items.push_back(std::move(*c));
    return {};
  }
  Result<void> end_map() {
    // The tag may stand anywhere in the object, so its absence is only certain here.
    if (!tag_seen) return std::unexpected(Error::missing_field(tag_key));
    rest.kind = Content::Kind::Map;
    return {};
  }
  Result<void> end_seq(std::size_t count) {
    if (count == 0) return std::unexpected(Error::missing_field(tag_key));
    rest.kind = Content::Kind::Seq;
    return {};
  }
};

// The source first calls lookup and then, with the index it returned, either unit for a bare name
// or content for a name with a payload.
template <class V>
struct ExternalVisitor {
  const VariantTable<V>& table;
  V& out;

  Result<std::size_t> lookup(const Identifier& id) { return table.lookup(id); }
  Result<void> unit(std::size_t index) {
    return visit_at(schema_v<V>.alts, index, [&](const auto& a) -> Result<void> {
      using A = typename std::remove_cvref_t<decltype(a)>::type;
      constexpr Shape shape = std::remove_cvref_t<decltype(a)>::shape;
      out.template emplace<A>();
      if constexpr (shape == Shape::Unit) {
        return {};
      } else {
        // A bare name was given for a variant that needs a payload; this text says what was
        // expected instead.
        std::string_view expected = shape == Shape::Struct
                                        ? std::string_view(table.struct_texts[index])
                                        : std::string_view("newtype variant");
        return std::unexpected(
            Error::invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), expected));
      }
    });
  }
  template <class S>
  Result<void> content(std::size_t index, S& s) {
    return read_variant_content(s, out, index, Tagging::External);
  }
};

template <class S, class V>
Result<void> read_variants(S& src, V& out) {
  constexpr auto& schema = schema_v<V>;
  const auto& table = VariantTable<V>::get();
  switch (schema.tagging) {
    case Tagging::Internal: {
      TagVisitor<V> walk{schema.tag_key, table};
      if (auto r = src.read_record(walk); !r) return r;
      // Borrows walk.rest, so walk has to stay alive through the read below. Passing null_kind on
      // keeps null named as the outer route names it.
      BufferedSource rest(walk.rest, src.null_kind());
      // The variant is set by now: a walk without a tag has already failed in end_map or end_seq.
      // Errors from the buffered copy carry no position, hence the locate on the outer source.
      if (auto r = read_variant_content(rest, out, *walk.variant, Tagging::Internal); !r)
        return std::unexpected(src.locate(std::move(r.error())));
      return {};
    }
    case Tagging::External: {
      ExternalVisitor<V> visitor{table, out};
      return src.read_external(visitor);
    }
    case Tagging::Untagged: {
      auto content = src.read_content();
      if (!content) return std::unexpected(std::move(content.error()));
      // Alternatives are tried in declared order on the same buffered value, and the first that
      // reads wins. A record whose fields are all optional also accepts objects with unrelated
      // keys and so hides later alternatives, which is why narrow ones belong first.
      for (std::size_t i = 0; i < schema.size; ++i) {
        BufferedSource copy(*content, src.null_kind());
        bool ok = visit_at(schema.alts, i, [&](const auto& a) -> bool {
          using A = typename std::remove_cvref_t<decltype(a)>::type;
          constexpr Shape shape = std::remove_cvref_t<decltype(a)>::shape;
          A& alt = out.template emplace<A>();
          if constexpr (shape == Shape::Unit) {
            (void)alt;
            // A unit alternative matches when the value reads as null.
            return static_cast<bool>(copy.read_null());
          } else if constexpr (shape == Shape::Struct) {
            return static_cast<bool>(read_record(copy, alt, struct_text<A>()));
          } else {
            return static_cast<bool>(read_into(copy, alt));
          }
        });
        if (ok) return {};
      }
      // The errors of the single attempts are dropped; only this general text is returned.
      return std::unexpected(src.locate(Error::custom(table.untagged_text)));
    }
  }
  return {};
}

template <class W, class V>
void write_variants(W& sink, const V& value) {
  constexpr auto& schema = schema_v<V>;
  const auto& table = VariantTable<V>::get();
  // The variant's own index picks the schema entry and the spelling, so the schema must list the
  // alternatives in the order of the std::variant; otherwise std::get below throws.
  const std::size_t index = value.index();
  visit_at(schema.alts, index, [&](const auto& a) {
    using A = typename std::remove_cvref_t<decltype(a)>::type;
    constexpr Shape shape = std::remove_cvref_t<decltype(a)>::shape;
    const A& alt = std::get<A>(value);
    const std::string& name = table.spellings[index];
    if (schema.tagging == Tagging::Internal) {
      sink.begin_object();
      // The tag goes first and the record's fields follow in the same object, as in {"type":
      // "circle", "r": 2}.
      sink.key(schema.tag_key);
      sink.string(name);
      if constexpr (shape != Shape::Unit) {
        if constexpr (is_record_v<A>) {
          write_fields(sink, alt);
        } else {
          // A payload that is not a record has no named fields to place beside the tag. The object
          // is still closed below.
          sink.fail(Error::custom("an internally tagged variant must hold a record"));
        }
      }
      sink.end_object();
    } else if (schema.tagging == Tagging::External) {
      // A unit variant is just its name; others become an object with the name as the single key,
      // the two shapes BufferedSource::read_external also takes.
      if constexpr (shape == Shape::Unit) {
        sink.string(name);
      } else {
        sink.begin_object();
        sink.key(name);
        write_into(sink, alt);
        sink.end_object();
      }
    } else {
      if constexpr (shape == Shape::Unit) {
        // The name is not written: read_variants recognises an untagged unit alternative by null
        // alone.
        sink.null();
      } else {
        write_into(sink, alt);
      }
    }
  });
}

// ---- C++ enums read by name ------------------------------------------------------------

template <class E>
struct EnumVisitor {
  E& out;
  Result<std::size_t> lookup(const Identifier& id) {
    constexpr auto& names = schema_v<E>.names;
    if (id.index) {
      if (*id.index < names.size()) return static_cast<std::size_t>(*id.index);
      return std::unexpected(
          Error::invalid_value(Unexpected::unsigned_int(*id.index),
                               "variant index 0 <= i < " + std::to_string(names.size())));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == id.name) return i;
    }
    return std::unexpected(Error::unknown_variant(id.name, names));
  }
  Result<void> unit(std::size_t index) {
    // The position in the name list becomes the value, so the enumerators must run from 0 upwards
    // in the order of the names.
    out = static_cast<E>(index);
    return {};
  }
  template <class S>
  Result<void> content(std::size_t index, S& s) {
    out = static_cast<E>(index);
    // A name used as a map key must carry unit content, since an enumerator has no payload.
    return s.read_unit_content();
  }
};

}  // namespace detail

/// Reads one value of type T from route `src` into `out`. `expecting` renames the
/// integer width in messages. On failure `out` holds a partial value; discard it.
template <class S, class T>
Result<void> read_into(S& src, T& out, std::string_view expecting) {
  using detail::schema_kind;
  // Must come before the unsigned branch, because bool also counts as an unsigned integral type.
  if constexpr (std::is_same_v<T, bool>) {
    auto v = src.read_bool();
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    // The narrowing cast below relies on the route to keep within the limit passed here.
    auto v = src.read_unsigned(expecting.empty() ? detail::int_name<T>() : expecting,
                               std::numeric_limits<T>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto v = src.read_signed(expecting.empty() ? detail::int_name<T>() : expecting,
                             std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
    return {};
  } else if constexpr (std::is_same_v<T, float>) {
    auto v = src.read_float("f32");
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<float>(*v);
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    auto v = src.read_float("f64");
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto v = src.read_string("a string");
    if (!v) return std::unexpected(std::move(v.error()));
    out.assign(v->data(), v->size());
    return {};
  } else if constexpr (std::is_same_v<T, json::Value>) {
    auto v = src.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  } else if constexpr (std::is_same_v<T, Content>) {
    auto v = src.read_content();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  } else if constexpr (std::is_same_v<T, Uuid>) {
    auto v = src.read_string("a formatted UUID string");
    if (!v) return std::unexpected(std::move(v.error()));
    auto u = Uuid::parse(*v);
    if (!u) return std::unexpected(src.locate(std::move(u.error())));
    out = *u;
    return {};
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    auto v = src.read_string("an RFC 3339 formatted date and time string");
    if (!v) return std::unexpected(std::move(v.error()));
    auto t = Timestamp::parse_rfc3339(*v);
    if (!t) return std::unexpected(src.locate(std::move(t.error())));
    out = *t;
    return {};
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    auto v = src.read_string("path string");
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::filesystem::path(std::string(*v));
    return {};
  } else if constexpr (is_optional_v<T>) {
    // Null is tested first, so the inner type never sees it: an optional JSON value reads null as
    // none, not as a JSON null.
    if (src.next_is_null()) {
      if (auto r = src.read_null(); !r) return r;
      out.reset();
      return {};
    }
    if (auto r = read_into(src, out.emplace(), expecting); !r) return r;
    return {};
  } else if constexpr (detail::is_vector<T>::value) {
    out.clear();
    return src.read_seq("a sequence", [&](auto& sub) -> Result<void> {
      // Elements are built in place, so a failure leaves the list with the failing element as its
      // last. The expecting text is passed down to them.
      return read_into(sub, out.emplace_back(), expecting);
    });
  } else if constexpr (detail::is_map<T>::value) {
    using K = typename T::key_type;
    out.clear();
    return src.read_map("a map", [&](std::string_view key, auto& sub) -> Result<void> {
      K k;
      if constexpr (std::is_same_v<K, std::string>) {
        k = std::string(key);
      } else if constexpr (std::is_same_v<K, Uuid>) {
        auto u = Uuid::parse(key);
        if (!u) return std::unexpected(sub.locate(std::move(u.error())));
        k = *u;
      } else {
        static_assert(std::is_same_v<K, std::string>, "map keys are strings or UUIDs");
      }
      typename T::mapped_type v{};
      if (auto r = read_into(sub, v, expecting); !r) return r;
      out.insert_or_assign(std::move(k), std::move(v));  // a repeated key: the later wins
      return {};
    });
  } else if constexpr (has_schema<T>) {
    if constexpr (schema_kind<T>() == 0) {
      return detail::read_record(src, out, detail::struct_text<T>());
    } else if constexpr (schema_kind<T>() == 1) {
      return detail::read_variants(src, out);
    } else {
      detail::EnumVisitor<T> visitor{out};
      return src.read_external(visitor);
    }
  } else {
    // Depends on T so that it fires only when this branch is instantiated for a type that matched
    // nothing above.
    static_assert(sizeof(T) == 0, "no serde_schema declared for this type");
  }
}

/// Writes one value of type T to sink `sink`.
template <class W, class T>
void write_into(W& sink, const T& value) {
  using detail::schema_kind;
  if constexpr (std::is_same_v<T, bool>) {
    sink.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    sink.unsigned_int(value);
  } else if constexpr (std::is_integral_v<T>) {
    sink.signed_int(value);
  } else if constexpr (std::is_same_v<T, float>) {
    sink.f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    sink.f64(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    sink.string(value);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    sink.value(value);
  } else if constexpr (std::is_same_v<T, Content>) {
    // The buffered value has to become a JSON value first. When that fails the sink gets the error
    // and a null, so a key already written is not left without its value.
    auto v = value_of(value);
    if (!v) {
      sink.fail(std::move(v.error()));
      sink.null();
    } else {
      sink.value(*v);
    }
  } else if constexpr (std::is_same_v<T, Uuid>) {
    std::string text;
    value.append_to(text);
    sink.string(text);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    sink.string(to_rfc3339(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    const std::string& text = value.native();
    // File names on POSIX systems are plain bytes and need not be UTF-8, so they are tested before
    // being written as text.
    if (!base::utf8::valid(text)) {
      sink.fail(Error::custom("path contains invalid UTF-8 characters"));
      sink.null();
      return;
    }
    sink.string(text);
  } else if constexpr (is_optional_v<T>) {
    // The inner requires needs the constant to exist and to be true, so sinks without it write the
    // number as it is.
    if constexpr (std::is_floating_point_v<typename T::value_type> &&
                  requires { requires W::kFiniteFloatsOnly; }) {
      // An optional float that is not finite has no JSON number: null reads back as none.
      if (value && !std::isfinite(*value)) {
        sink.null();
        return;
      }
    }
    if (value) {
      write_into(sink, *value);
    } else {
      sink.null();
    }
  } else if constexpr (detail::is_vector<T>::value) {
    sink.begin_array();
    for (const auto& item : value) write_into(sink, item);
    sink.end_array();
  } else if constexpr (detail::is_map<T>::value) {
    sink.begin_object();
    for (const auto& [k, v] : value) {
      if constexpr (std::is_same_v<typename T::key_type, Uuid>) {
        sink.key(k.to_string());
      } else {
        sink.key(k);
      }
      write_into(sink, v);
    }
    sink.end_object();
  } else if constexpr (has_schema<T>) {
    if constexpr (schema_kind<T>() == 0) {
      sink.begin_object();
      detail::write_fields(sink, value);
      sink.end_object();
    } else if constexpr (schema_kind<T>() == 1) {
      detail::write_variants(sink, value);
    } else {
      // Mirrors EnumVisitor::unit: the enumerator's value is the index into the names and has to
      // lie within them.
      sink.string(detail::schema_v<T>.names[static_cast<std::size_t>(value)]);
    }
  } else {
    static_assert(sizeof(T) == 0, "no serde_schema declared for this type");
  }
}

}  // namespace vornex::serde
