// The RESP2 reader and command encoder.
#include "resp/reply.h"

#include <fmt/format.h>

#include <algorithm>

namespace vornex::resp {

namespace {

enum class Step { Done, More, Fault };

// A cursor over bytes it doesn't own. `pos` is the length of the value only after Done; after More
// the caller drops the object and parses again from the value's start once more bytes are there.
struct Parse {
  std::string_view s;
  std::size_t pos = 0;
  std::string fault;

  // The line starting at `pos`, without its CRLF; More when it has not arrived yet.
  Step line(std::string_view& out) {
    const std::size_t end = s.find("\r\n", pos);
    if (end == std::string_view::npos) {
      // The limit also applies before the line end has arrived, so a line that never ends can't
      // make the buffer grow without bound.
      if (s.size() - pos > Reader::kMaxLine) return fail("reply line too long");
      return Step::More;
    }
    if (end - pos > Reader::kMaxLine) return fail("reply line too long");
    out = s.substr(pos, end - pos);
    pos = end + 2;
    return Step::Done;
  }

  Step fail(std::string text) {
    fault = std::move(text);
    return Step::Fault;
  }

  Step number(std::string_view text, std::int64_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
      negative = true;
      i = 1;
    }
    // Refuses "" and "-". Nineteen digits are enough for any 64-bit signed value, and the largest
    // such number still fits `v`, so the sum below can't wrap.
    if (i == text.size() || text.size() - i > 19) return fail("invalid number in reply");
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return fail("invalid number in reply");
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The negative side reaches one further: "-9223372036854775808" is accepted,
    // "9223372036854775808" isn't.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (v > limit) return fail("invalid number in reply");
    // Negated while unsigned, because 2^63 has no positive signed counterpart.
    out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return Step::Done;
  }

  // One value; with `out` null only checks that it is complete.
  Step value(std::size_t depth, Reply* out) {
    if (depth > Reader::kMaxDepth) return fail("reply nested too deeply");
    if (pos >= s.size()) return Step::More;
    const char type = s[pos++];
    std::string_view text;
    if (Step st = line(text); st != Step::Done) return st;
    switch (type) {
      case '+':
      case '-':
        if (out)
          *out = type == '+' ? Reply::status(std::string(text)) : Reply::error(std::string(text));
        return Step::Done;
      case ':': {
        std::int64_t v;
        if (Step st = number(text, v); st != Step::Done) return st;
        if (out) *out = Reply::integer_of(v);
        return Step::Done;
      }
      case '$': {
        std::int64_t n;
        if (Step st = number(text, n); st != Step::Done) return st;
        if (n == -1) {
          if (out) *out = Reply::nil();
          return Step::Done;
        }
        if (n < 0 || n > Reader::kMaxBulk) return fail("invalid bulk length in reply");
        const auto len = static_cast<std::size_t>(n);
        // The two extra bytes are the closing CRLF. For "$5\r\nhello\r\n" the header takes 4 bytes
        // and 7 more must be present. The length alone decides where the string ends, so it may
        // contain CRLF itself.
        if (s.size() - pos < len + 2) return Step::More;
        if (s.compare(pos + len, 2, "\r\n") != 0) return fail("bulk string not terminated");
        if (out) *out = Reply::bulk(std::string(s.substr(pos, len)));
        pos += len + 2;
        return Step::Done;
      }
      case '*': {
        std::int64_t n;
        if (Step st = number(text, n); st != Step::Done) return st;
        if (n == -1) {
          if (out) *out = Reply::nil();
          return Step::Done;
        }
        if (n < 0) return fail("invalid array length in reply");
        if (out) {
          // Every element takes at least three bytes, so what is present bounds the reservation.
          out->kind = Reply::Kind::Array;
          out->elements.clear();
          out->elements.reserve(std::min(static_cast<std::size_t>(n), (s.size() - pos) / 3));
        }
        for (std::int64_t i = 0; i < n; ++i) {
          Reply* slot = nullptr;
          // The pointer stays valid for as long as it is used, since the next element is added
          // after this one is complete.
          if (out) slot = &out->elements.emplace_back();
          if (Step st = value(depth + 1, slot); st != Step::Done) return st;
        }
        return Step::Done;
      }
      default:
        return fail(
            fmt::format("invalid reply type byte 0x{:02x}", static_cast<unsigned char>(type)));
    }
  }
};

}  // namespace

// Gives the kind, an integer's value or an array's size, but no text from the reply.
std::string Reply::describe() const {
  switch (kind) {
    case Kind::Nil:
      return "nil";
    case Kind::Status:
      return "status";
    case Kind::Error:
      return "error";
    case Kind::Integer:
      return fmt::format("integer {}", integer);
    case Kind::Bulk:
      return "bulk string";
    case Kind::Array:
      return fmt::format("array of {}", elements.size());
  }
  return "reply";
}

// Appends, so several commands can share one buffer. {"GET", "k"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"; the byte lengths let arguments hold any bytes.
void encode_command(const Command& command, std::string& out) {
  out += fmt::format("*{}\r\n", command.size());
  for (const std::string& arg : command) {
    out += fmt::format("${}\r\n", arg.size());
    out += arg;
    out += "\r\n";
  }
}

namespace {

// The array header at the start of `s`: its count, and the bytes it takes; nullopt when it is not
// an array header or not complete.
std::optional<std::pair<std::int64_t, std::size_t>> array_header(std::string_view s) {
  if (s.empty() || s[0] != '*') return std::nullopt;
  const std::size_t end = s.find("\r\n");
  if (end == std::string_view::npos || end > 24) return std::nullopt;
  Parse p{s};
  std::int64_t n;
  // The nil array "*-1" and malformed counts give nullopt too, and the full scan in `next` then
  // deals with them.
  if (p.number(s.substr(1, end - 1), n) != Step::Done || n < 0) return std::nullopt;
  return std::pair{n, end + 2};
}

}  // namespace

void Reader::feed(std::string_view bytes) {
  // Consumed bytes are erased once they make up half of the buffer, so an erase never moves more
  // bytes than it frees. `checked_` counts from `pos_` and stays right.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::expected<std::optional<Reply>, std::string> Reader::next() {
  const std::string_view rest = std::string_view(buf_).substr(pos_);
  if (rest.empty()) return std::nullopt;
  // A negative `left_` means that no array is under way.
  if (left_ < 0) {
    if (auto header = array_header(rest)) {
      left_ = header->first;
      checked_ = header->second;
    }
  }
  if (left_ >= 0) {
    // Check the elements that arrived since the last call, one at a time.
    while (left_ > 0) {
      Parse element{rest.substr(checked_)};
      // Depth 1, as for an element in `value`, so the nesting limit is the same on both passes.
      const Step st = element.value(1, nullptr);
      if (st == Step::More) return std::nullopt;
      if (st == Step::Fault) return std::unexpected(std::move(element.fault));
      checked_ += element.pos;
      --left_;
    }
    left_ = -1;
    checked_ = 0;
  } else {
    Parse scan{rest};
    switch (scan.value(0, nullptr)) {
      case Step::More:
        return std::nullopt;
      case Step::Fault:
        return std::unexpected(std::move(scan.fault));
      case Step::Done:
        break;
    }
  }
  // A second pass builds the reply, now known to be complete, so nothing is allocated for partial
  // ones.
  Parse build{rest};
  Reply reply;
  if (build.value(0, &reply) != Step::Done) return std::unexpected(std::move(build.fault));
  // The position moves only after success; an incomplete reply stays in the buffer.
  pos_ += build.pos;
  return std::optional<Reply>(std::move(reply));
}

}  // namespace vornex::resp
