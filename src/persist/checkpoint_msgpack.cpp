// The MessagePack form of WorkflowCheckpoint: a one-pass writer and a reader that fills the record
// directly.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "core/msgpack.h"
#include "core/snapshot.h"
#include "persist/checkpoint.h"
#include "serde/utf8.h"

namespace vornex::persist {
namespace {

using core::msgpack::Item;
using core::msgpack::Kind;

// The reader refuses a container at this level or deeper; the writer refuses what the reader would.
constexpr std::size_t kMaxDepth = 1023;
// Up-front room for a collection is bounded; it grows as entries are really read.
constexpr std::size_t kMaxReserveBytes = 1 << 20;

constexpr std::string_view kFields[] = {"workflow_name", "run_id",         "timestamp",
                                        "state",         "pending_events", "metadata"};
constexpr std::string_view kEventFields[] = {"event_type", "data"};

// ----------------------------------------------------------------------------------------------
// writing

struct WriteFail {
  std::string message;
};

class CheckpointWriter {
 public:
  explicit CheckpointWriter(Bytes& out) : w_(out) {}

  void str(std::string_view s) {
    if (auto fault = serde::find_utf8_fault(s))
      throw WriteFail{"string found to be invalid utf8: " + fault->message()};
    if (!w_.str(s)) throw WriteFail{"string longer than 4294967295 bytes"};
  }
  void array(std::size_t n, std::size_t level) {
    if (level > kMaxDepth) throw WriteFail{"depth limit exceeded"};
    if (!w_.array_header(n)) throw WriteFail{"array longer than 4294967295 elements"};
  }
  void map(std::size_t n, std::size_t level) {
    if (level > kMaxDepth) throw WriteFail{"depth limit exceeded"};
    if (!w_.map_header(n)) throw WriteFail{"map longer than 4294967295 entries"};
  }

  // `level` is the nesting level the value opens if it is a container.
  void json(const json::Value& v, std::size_t level) {
    switch (v.type()) {
      case json::Value::value_t::null:
        w_.nil();
        return;
      case json::Value::value_t::boolean:
        w_.boolean(v.get<bool>());
        return;
      case json::Value::value_t::number_unsigned:
        w_.uint(v.get<std::uint64_t>());
        return;
      case json::Value::value_t::number_integer:
        w_.sint(v.get<std::int64_t>());
        return;
      case json::Value::value_t::number_float:
        w_.f64(v.get<double>());
        return;
      case json::Value::value_t::string:
        str(v.get_ref<const std::string&>());
        return;
      case json::Value::value_t::array:
        array(v.size(), level);
        for (const auto& e : v) json(e, level + 1);
        return;
      case json::Value::value_t::object:
        map(v.size(), level);
        for (const auto& [k, e] : v.items()) {  // nlohmann keeps members in ascending key order
          str(k);
          json(e, level + 1);
        }
        return;
      default:
        throw WriteFail{"a byte array has no checkpoint form"};
    }
  }

  void json_map(const JsonMap& m) {
    map(m.size(), 2);
    // Sorted, so that equal records give equal bytes within one build.
    for (const auto* entry : core::sorted_entries(m)) {
      str(entry->first);
      json(entry->second, 3);
    }
  }

  void checkpoint(const WorkflowCheckpoint& c) {
    map(6, 1);
    str(kFields[0]);
    str(c.workflow_name);
    str(kFields[1]);
    w_.bin(c.run_id.bytes);
    str(kFields[2]);
    str(serde::to_rfc3339(c.timestamp));
    str(kFields[3]);
    json_map(c.state);
    str(kFields[4]);
    array(c.pending_events.size(), 2);
    for (const auto& e : c.pending_events) {
      map(2, 3);
      str(kEventFields[0]);
      str(e.event_type);
      str(kEventFields[1]);
      json(e.data, 4);
    }
    str(kFields[5]);
    json_map(c.metadata);
  }

 private:
  core::msgpack::Writer w_;
};

// ----------------------------------------------------------------------------------------------
// reading

struct ReadFail {
  std::string message;
};

[[noreturn]] void fail(std::string message) {
  throw ReadFail{std::move(message)};
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Nil:
      return "nil";
    case Kind::Bool:
      return "boolean";
    case Kind::UInt:
      return "unsigned integer";
    case Kind::SInt:
      return "signed integer";
    case Kind::Float32:
      return "float 32";
    case Kind::Float64:
      return "float 64";
    case Kind::Str:
      return "string";
    case Kind::Bin:
      return "bin";
    case Kind::Array:
      return "array";
    case Kind::Map:
      return "map";
    case Kind::Ext:
      return "ext";
  }
  return "item";
}

[[noreturn]] void invalid_type(const Item& it, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", kind_name(it.kind), expected));
}

class CheckpointReader {
 public:
  explicit CheckpointReader(std::span<const std::uint8_t> in) : r_(in) {}

  Item next() {
    auto it = r_.next();
    if (!it) fail(std::string(core::msgpack::read_error_message(it.error())));
    return *it;
  }

  void enter() {
    if (++depth_ > kMaxDepth) fail("depth limit exceeded");
    promised_by_level_.push_back(0);
  }
  void leave() {
    --depth_;
    promised_ -= promised_by_level_.back();
    promised_by_level_.pop_back();
  }

  // Room for at most `n` items for the level just entered: every item takes at least one byte of
  // input, and room promised to the open levels counts against the input left, so huge announced
  // counts reserve little.
  std::size_t bounded(std::uint32_t n, std::size_t item_size) {
    const std::size_t left = r_.remaining() > promised_ ? r_.remaining() - promised_ : 0;
    const std::size_t room =
        std::min({static_cast<std::size_t>(n), left, kMaxReserveBytes / item_size});
    promised_ += room;
    promised_by_level_.back() += room;
    return room;
  }

  void skip(const Item& it) {
    if (it.kind == Kind::Array || it.kind == Kind::Map) {
      enter();
      const std::uint64_t n = it.kind == Kind::Map ? 2ULL * it.length : it.length;
      for (std::uint64_t k = 0; k < n; ++k) skip(next());
      leave();
    }
  }

  std::string text(const Item& it, bool bin_too) {
    if (it.kind != Kind::Str && !(bin_too && it.kind == Kind::Bin)) invalid_type(it, "a string");
    if (auto fault = serde::find_utf8_fault(it.data))
      fail("string found to be invalid utf8: " + fault->message());
    return std::string(it.data);
  }

  Uuid run_id(const Item& it) {
    // Bytes only: a 16-byte string that is not UTF-8 is such bytes too; the text form is refused.
    const bool bytes =
        it.kind == Kind::Bin || (it.kind == Kind::Str && serde::find_utf8_fault(it.data));
    if (!bytes) invalid_type(it, "16 UUID bytes");
    if (it.data.size() != 16)
      fail(fmt::format("invalid length: expected 16 UUID bytes, found {}", it.data.size()));
    Uuid u;
    std::copy(it.data.begin(), it.data.end(), u.bytes.begin());
    return u;
  }

  Timestamp timestamp(const Item& it) {
    if (it.kind != Kind::Str) invalid_type(it, "an RFC 3339 formatted date and time string");
    if (auto fault = serde::find_utf8_fault(it.data))
      fail("string found to be invalid utf8: " + fault->message());
    auto ts = parse_checkpoint_timestamp(it.data);
    if (!ts) fail(ts.error().message());
    return *ts;
  }

  json::Value json(const Item& it) {
    switch (it.kind) {
      case Kind::Nil:
        return nullptr;
      case Kind::Bool:
        return it.b;
      case Kind::UInt:
        return it.u;
      case Kind::SInt:
        return it.i >= 0 ? json::Value(static_cast<std::uint64_t>(it.i)) : json::Value(it.i);
      case Kind::Float32:
      case Kind::Float64:
        return std::isfinite(it.f) ? json::Value(it.f) : json::Value(nullptr);
      case Kind::Str:
        return text(it, false);
      case Kind::Array: {
        enter();
        json::Value arr = json::Value::array();
        arr.get_ref<json::Value::array_t&>().reserve(bounded(it.length, sizeof(json::Value)));
        for (std::uint32_t k = 0; k < it.length; ++k) arr.push_back(json(next()));
        leave();
        return arr;
      }
      case Kind::Map: {
        enter();
        json::Value obj = json::Value::object();
        for (std::uint32_t k = 0; k < it.length; ++k) {
          const Item key = next();
          if (key.kind != Kind::Str) invalid_type(key, "a string key");
          std::string name = text(key, false);
          obj[std::move(name)] = json(next());
        }
        leave();
        return obj;
      }
      default:
        invalid_type(it, "any valid JSON value");
    }
  }

  void json_map(const Item& it, JsonMap& out) {
    if (it.kind != Kind::Map) invalid_type(it, "a map");
    enter();
    out.reserve(bounded(it.length, 2));
    for (std::uint32_t k = 0; k < it.length; ++k) {
      std::string key = text(next(), true);
      out.insert_or_assign(std::move(key), json(next()));
    }
    leave();
  }

  // Which field a map key names: its position, kUnknown to skip it, or a failure for a
  // non-identifier.
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  template <std::size_t N>
  std::size_t field_of(const Item& key, const std::string_view (&names)[N]) {
    if (key.kind == Kind::Str || key.kind == Kind::Bin) {
      for (std::size_t k = 0; k < N; ++k)
        if (key.data == names[k]) return k;
      return kUnknown;
    }
    if (key.kind == Kind::UInt) return key.u < N ? key.u : kUnknown;
    invalid_type(key, "field identifier");
  }

  // Reads a record of `N` fields in map or array form into `read_field`.
  template <std::size_t N, class ReadField>
  void record(const Item& it, const std::string_view (&names)[N], std::string_view what,
              ReadField read_field) {
    if (it.kind == Kind::Map) {
      enter();
      bool seen[N] = {};
      for (std::uint32_t k = 0; k < it.length; ++k) {
        const std::size_t f = field_of(next(), names);
        const Item v = next();
        if (f == kUnknown) {
          skip(v);
          continue;
        }
        if (seen[f]) fail(fmt::format("duplicate field `{}`", names[f]));
        seen[f] = true;
        read_field(f, v);
      }
      for (std::size_t f = 0; f < N; ++f)
        if (!seen[f]) fail(fmt::format("missing field `{}`", names[f]));
      leave();
      return;
    }
    if (it.kind == Kind::Array) {
      if (it.length != N)
        fail(fmt::format("invalid length {}, expected {} with {} elements", it.length, what, N));
      enter();
      for (std::size_t f = 0; f < N; ++f) read_field(f, next());
      leave();
      return;
    }
    invalid_type(it, what);
  }

  SerializedEvent event(const Item& it) {
    SerializedEvent e;
    record(it, kEventFields, "struct SerializedEvent", [&](std::size_t f, const Item& v) {
      if (f == 0)
        e.event_type = text(v, true);
      else
        e.data = json(v);
    });
    return e;
  }

  WorkflowCheckpoint checkpoint() {
    WorkflowCheckpoint c;
    const Item top = next();
    record(top, kFields, "struct WorkflowCheckpoint", [&](std::size_t f, const Item& v) {
      switch (f) {
        case 0:
          c.workflow_name = text(v, true);
          break;
        case 1:
          c.run_id = run_id(v);
          break;
        case 2:
          c.timestamp = timestamp(v);
          break;
        case 3:
          json_map(v, c.state);
          break;
        case 4: {
          if (v.kind != Kind::Array) invalid_type(v, "a sequence");
          enter();
          c.pending_events.reserve(bounded(v.length, sizeof(SerializedEvent)));
          for (std::uint32_t k = 0; k < v.length; ++k) c.pending_events.push_back(event(next()));
          leave();
          break;
        }
        default:
          json_map(v, c.metadata);
          break;
      }
    });
    return c;
  }

 private:
  core::msgpack::Reader r_;
  std::size_t depth_ = 0;
  std::size_t promised_ = 0;                    // room reserved by the open levels
  std::vector<std::size_t> promised_by_level_;  // each open level's share of it
};

}  // namespace

serde::Result<Timestamp> parse_checkpoint_timestamp(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // White space between the time and the offset: drop it. The first 19 bytes hold the date, its
  // separator (which may itself be a space) and the time.
  std::size_t offset = text.size();
  while (offset > 19 && !is_space(text[offset - 1])) --offset;
  if (offset <= 19) return Timestamp::parse_rfc3339(text);
  std::size_t time_end = offset;
  while (time_end > 19 && is_space(text[time_end - 1])) --time_end;
  std::string joined(text.substr(0, time_end));
  joined.append(text.substr(offset));
  return Timestamp::parse_rfc3339(joined);
}

std::expected<Bytes, std::string> checkpoint_encode_binary(const WorkflowCheckpoint& checkpoint) {
  Bytes out;
  out.reserve(8);
  try {
    CheckpointWriter(out).checkpoint(checkpoint);
  } catch (const WriteFail& f) {
    return std::unexpected(f.message);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  return out;
}

std::expected<WorkflowCheckpoint, std::string> checkpoint_decode_binary(
    std::span<const std::uint8_t> bytes) {
  try {
    CheckpointReader reader(bytes);
    return reader.checkpoint();
  } catch (const ReadFail& f) {
    return std::unexpected(f.message);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

}  // namespace vornex::persist
