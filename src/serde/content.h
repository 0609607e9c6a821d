// The buffered value: the copy a reader makes of a value whose meaning it cannot decide
// yet (the payload of an internally tagged or untagged enumeration).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vornex::serde {

struct Content {
  enum class Kind : std::uint8_t {
    Bool,
    U8,
    U16,
    U32,
    U64,
    I8,
    I16,
    I32,
    I64,
    F32,
    F64,
    Char,
    String,
    Bytes,
    None,
    Some,
    Unit,
    Newtype,
    Seq,
    Map,
  };

  Kind kind = Kind::Unit;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;                                     // Char, String, Bytes
  std::vector<Content> items;                        // Some and Newtype (one item), Seq
  std::vector<std::pair<Content, Content>> entries;  // Map: input order, keys may repeat

  static Content boolean(bool v) {
    Content c;
    c.kind = Kind::Bool;
    c.b = v;
    return c;
  }
  static Content unsigned_int(std::uint64_t v) {
    Content c;
    c.kind = Kind::U64;
    c.u = v;
    return c;
  }
  static Content signed_int(std::int64_t v) {
    Content c;
    c.kind = Kind::I64;
    c.i = v;
    return c;
  }
  static Content floating(double v) {
    Content c;
    c.kind = Kind::F64;
    c.f = v;
    return c;
  }
  static Content string(std::string v) {
    Content c;
    c.kind = Kind::String;
    c.s = std::move(v);
    return c;
  }
  static Content bytes(std::string v) {
    Content c;
    c.kind = Kind::Bytes;
    c.s = std::move(v);
    return c;
  }
  static Content unit() { return Content{}; }
  static Content seq() {
    Content c;
    c.kind = Kind::Seq;
    return c;
  }
  static Content map() {
    Content c;
    c.kind = Kind::Map;
    return c;
  }
};

}  // namespace vornex::serde
