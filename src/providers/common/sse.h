// The server-sent-event readers: a response body, fed in pieces as they arrive, read either as
// the data lines of a hosted chat stream or as whole events, the way the event-stream format
// defines them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vornex::providers {

/// Reads a streamed chat answer line by line: every "data: " line is one payload as soon as its
/// line feed arrives, whether or not a blank line follows. Only LF ends a line; each line is
/// trimmed of Unicode white space at both ends (which takes the CR of a CRLF ending). Blank
/// lines, comments (":") and every line that does not begin with "data: " ("event:", "id:",
/// "retry:", a "data:" with no space) are passed over; data lines are never joined. A leading
/// byte-order mark is dropped. Lines are cut on bytes before decoding, so a character split
/// across pieces arrives whole; text that is not UTF-8 is decoded with U+FFFD. Text after the
/// last line feed is never a payload.
class SseDataLines {
 public:
  /// The most that one line may hold before reading fails.
  static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

  /// Appends a piece of the body.
  void feed(std::string_view bytes) { buf_.append(bytes); }

  /// The next payload, or none when more bytes are needed. Fails (for good) when a line grows
  /// beyond kMaxLineBytes.
  std::expected<std::optional<std::string>, std::string> next();

 private:
  std::string too_long();

  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread bytes in buf_
  std::size_t scan_ = 0;  // where the search for the next line feed goes on (no LF before it)
  bool started_ = false;  // the byte-order mark check is done
  bool failed_ = false;
};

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
/// The rez prompt and Responses streams are framed this way.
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
