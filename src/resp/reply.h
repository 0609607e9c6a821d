// Replies of the Redis protocol (RESP2) and the reader that cuts them out of received bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornex::resp {

/// One reply. Bulk and status texts are bytes; an array holds its elements.
struct Reply {
  enum class Kind : std::uint8_t { Nil, Status, Error, Integer, Bulk, Array };
  Kind kind = Kind::Nil;
  std::string text;             // Status, Error, Bulk
  std::int64_t integer = 0;     // Integer
  std::vector<Reply> elements;  // Array

  static Reply nil() { return {}; }
  static Reply status(std::string s) { return {Kind::Status, std::move(s), 0, {}}; }
  static Reply error(std::string s) { return {Kind::Error, std::move(s), 0, {}}; }
  static Reply integer_of(std::int64_t v) { return {Kind::Integer, {}, v, {}}; }
  static Reply bulk(std::string s) { return {Kind::Bulk, std::move(s), 0, {}}; }
  static Reply array(std::vector<Reply> e) { return {Kind::Array, {}, 0, std::move(e)}; }

  bool is_nil() const { return kind == Kind::Nil; }
  bool is_error() const { return kind == Kind::Error; }
  /// A short description for error texts: "nil", "integer 3", "array of 2", ...
  std::string describe() const;
  bool operator==(const Reply&) const = default;
};

/// A command: its word first, then its arguments, each sent as one bulk string.
using Command = std::vector<std::string>;

/// Appends the wire form of `command` to `out`.
void encode_command(const Command& command, std::string& out);

/// Cuts complete replies out of the bytes received so far. Nothing is allocated for a reply
/// before all its bytes are present, so a length or a count a peer announces never reserves
/// more than the bytes that arrived can fill; nesting is limited to `kMaxDepth` levels.
class Reader {
 public:
  static constexpr std::size_t kMaxDepth = 128;
  static constexpr std::int64_t kMaxBulk = std::int64_t{512} << 20;  // the server's own default
  static constexpr std::size_t kMaxLine = std::size_t{64} << 10;

  void feed(std::string_view bytes);
  /// The next complete reply; nullopt while more bytes are needed; the protocol fault otherwise
  /// (the reader is then unusable).
  std::expected<std::optional<Reply>, std::string> next();
  /// Bytes received and not yet consumed.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  // While a top-level array is incomplete: how far its elements were checked (bytes from pos_)
  // and how many are left, so that each arriving chunk is checked once, not the whole reply again.
  std::size_t checked_ = 0;
  std::int64_t left_ = -1;
};

}  // namespace vornex::resp
