// The server-sent-event reader: turns a response body, fed in pieces as they arrive, into
// events, the way the event-stream format defines them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vornex::providers {

/// One dispatched event.
struct SseEvent {
  std::string event = "message";  // the "event:" field, "message" when the stream named none
  std::string data;               // every "data:" line of the event, joined with "\n"
  std::optional<std::string> id;  // the last "id:" seen on the stream, if any
  bool operator==(const SseEvent&) const = default;
};

/// Reads the event-stream format: lines end with LF, CRLF or CR (also when the CR and the LF
/// arrive in different pieces); a blank line dispatches the event; lines starting with ":" are
/// comments; "field: value" loses one space after the colon; several "data:" lines join with
/// "\n"; a leading byte-order mark is dropped. Lines are cut on bytes before decoding, so a
/// character split across pieces arrives whole; text that is not UTF-8 is decoded with U+FFFD.
/// An event that the stream never ended with a blank line is not dispatched.
class SseParser {
 public:
  /// The most that one event (with its unfinished line) may hold before reading fails.
  static constexpr std::size_t kMaxEventBytes = std::size_t{16} << 20;

  /// Appends a piece of the body.
  void feed(std::string_view bytes) { buf_.append(bytes); }

  /// The next complete event, or none when more bytes are needed. Fails (for good) when an
  /// event grows beyond kMaxEventBytes without ending.
  std::expected<std::optional<SseEvent>, std::string> next();

  /// True when an event was begun and not yet ended by a blank line, or a line is unfinished.
  bool pending() const { return has_data_ || pos_ < buf_.size(); }

  /// The reconnection time the stream asked for ("retry:"), in milliseconds.
  std::optional<std::uint64_t> retry_ms() const { return retry_ms_; }

 private:
  // Handles one line; true when it dispatched an event into `out`.
  bool line(std::string_view text, SseEvent& out);
  // Drops what is buffered and returns the failure text.
  std::string too_large();

  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread bytes in buf_
  bool skip_lf_ = false;  // the last line ended with a CR at the end of a piece
  bool started_ = false;  // the byte-order mark check is done
  bool failed_ = false;
  std::string data_;
  bool has_data_ = false;
  std::string event_;
  std::optional<std::string> last_id_;
  std::optional<std::uint64_t> retry_ms_;
};

}  // namespace vornex::providers
