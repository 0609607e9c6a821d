// The event-stream line framing and field rules.
#include "providers/common/sse.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/utf8.h"

namespace vornex::providers {

namespace {

// Cuts a body that arrives in arbitrary pieces into payloads: callers feed bytes and call next()
// until it gives none. Both readers hold unread bytes in `buf_` from `pos_` on, consume whole
// lines and erase the read part when no full line is left. SseDataLines returns data lines singly,
// while SseParser gathers fields through line() until a blank line ends the event. Text is decoded
// only after cutting, and a failure is permanent.
std::string as_text(std::string&& bytes) {
  if (base::utf8::valid(bytes)) return std::move(bytes);
  return base::utf8::decode_lossy(bytes);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string SseDataLines::too_long() {
  failed_ = true;
  buf_.clear();
  // Nothing is read after a failure, so the large buffer is asked to give its memory back.
  buf_.shrink_to_fit();
  pos_ = 0;
  scan_ = 0;
  return "server-sent event line exceeds " + std::to_string(kMaxLineBytes) + " bytes";
}

std::expected<std::optional<std::string>, std::string> SseDataLines::next() {
  if (failed_) return std::unexpected("server-sent event stream failed earlier");
  if (!started_) {
    const std::string_view head = std::string_view(buf_).substr(pos_);
    // An empty buffer or a lone EF BB waits for more bytes; a first byte of "d" rules the mark out
    // at once.
    if (head.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(head)) {
      return std::nullopt;  // too few bytes to tell whether a byte-order mark begins the stream
    }
    started_ = true;
    if (head.starts_with(kByteOrderMark)) pos_ += kByteOrderMark.size();
  }
  while (true) {
    // Bytes before `scan_` are known to hold no line feed, so a long line arriving in many pieces
    // is not searched from its start each time. After a consumed line `pos_` is ahead and takes
    // over.
    scan_ = std::max(scan_, pos_);
    const char* lf =
        static_cast<const char*>(std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_));
    if (lf == nullptr) break;
    const std::size_t end = static_cast<std::size_t>(lf - buf_.data());
    if (end - pos_ > kMaxLineBytes) return std::unexpected(too_long());
    const std::string_view bytes(buf_.data() + pos_, end - pos_);
    pos_ = end + 1;
    // Most lines are ASCII; decode only what is not well-formed.
    std::string decoded;
    std::string_view text = bytes;
    if (!base::utf8::valid(bytes)) {
      decoded = base::utf8::decode_lossy(bytes);
      text = decoded;
    }
    // Trimming comes before the prefix test, so an indented "data: x" counts, while "data: " with
    // nothing after it shrinks to "data:" and is passed over.
    text = base::trim_unicode_space(text);
    if (!text.starts_with("data: ")) continue;  // blank, comment, other field, "data:" alone
    const std::string_view payload = base::trim_unicode_space(text.substr(6));
    if (payload.empty()) continue;
    // Copied before the buffer is cleared below, because `payload` may point into it.
    std::string out(payload);
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      scan_ = 0;
    }
    return out;
  }
  // Keep only the unfinished line, which holds no line feed so far.
  scan_ = buf_.size();
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    // Shifted along with the erased bytes: with 100 buffered and `pos_` at 80, 20 remain and
    // `scan_` becomes 20.
    scan_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() > kMaxLineBytes) return std::unexpected(too_long());
  return std::nullopt;
}

std::string SseParser::too_large() {
  buf_.clear();
  pos_ = 0;
  data_.clear();
  return "server-sent event exceeds " + std::to_string(kMaxEventBytes) + " bytes";
}

std::expected<std::optional<SseEvent>, std::string> SseParser::next() {
  if (failed_) return std::unexpected("server-sent event stream failed earlier");
  if (!started_) {
    if (buf_.size() - pos_ < 3 &&
        std::string_view("\xEF\xBB\xBF").starts_with(std::string_view(buf_).substr(pos_))) {
      return std::nullopt;  // too few bytes to tell whether a byte-order mark begins the stream
    }
    started_ = true;
    if (std::string_view(buf_).substr(pos_).starts_with("\xEF\xBB\xBF")) pos_ += 3;
  }
  SseEvent out;
  while (pos_ < buf_.size()) {
    // The CR has already ended its line, so an LF opening the next piece must be swallowed;
    // otherwise it would read as a blank line and dispatch the event early.
    if (skip_lf_) {
      skip_lf_ = false;
      if (buf_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    const char* begin = buf_.data() + pos_;
    const std::size_t avail = buf_.size() - pos_;
    // Most lines end in LF; look for CR only within the line so far.
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', avail));
    const std::size_t scan = lf ? static_cast<std::size_t>(lf - begin) : avail;
    const char* cr = static_cast<const char*>(std::memchr(begin, '\r', scan));
    // A CR found here lies before any LF, so it ends the line first: "a\rb\n" gives "a", then "b".
    const char* end = cr ? cr : lf;
    if (end == nullptr) break;
    const std::string_view text(begin, static_cast<std::size_t>(end - begin));
    pos_ += text.size() + 1;
    if (end == cr) {
      if (pos_ < buf_.size()) {
        if (buf_[pos_] == '\n') ++pos_;
      } else {
        skip_lf_ = true;
      }
    }
    if (line(text, out)) {
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return out;
    }
    // line() also returns false for ordinary fields, so only `failed_` tells that the event
    // outgrew its limit.
    if (failed_) return std::unexpected(too_large());
  }
  // Keep only the unfinished line.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // The unfinished line and the data gathered so far count together, since both belong to the
  // event still open.
  if (buf_.size() + data_.size() > kMaxEventBytes) {
    failed_ = true;
    return std::unexpected(too_large());
  }
  return std::nullopt;
}

bool SseParser::line(std::string_view text, SseEvent& out) {
  if (text.empty()) {
    // The flag, not the length of `data_`, decides: a bare "data:" line still dispatches an event
    // with empty data. An event name without data is discarded, so it cannot pass to the next
    // event.
    const bool dispatch = has_data_;
    std::string event = std::move(event_);
    event_.clear();
    if (!dispatch) {
      data_.clear();
      return false;
    }
    out.event = event.empty() ? std::string("message") : as_text(std::move(event));
    out.data = as_text(std::move(data_));
    // Copied rather than moved, because the id stays in force for later events that name none.
    out.id = last_id_;
    data_.clear();
    has_data_ = false;
    return true;
  }
  if (text.front() == ':') return false;  // a comment
  // A line without a colon is a field name with an empty value.
  std::string_view field = text, value;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    // Testing the flag keeps empty first lines: "data:" then "data: x" gives "\nx".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    // An id containing a NUL is ignored and the earlier one stays.
    if (value.find('\0') == std::string_view::npos) last_id_ = as_text(std::string(value));
  } else if (field == "retry") {
    // Eighteen digits fit in 64 bits, so stoull cannot overflow; other values leave the earlier
    // time unchanged.
    if (!value.empty() && value.size() <= 18 &&
        value.find_first_not_of("0123456789") == std::string_view::npos) {
      retry_ms_ = std::stoull(std::string(value));
    }
  }
  if (data_.size() > kMaxEventBytes) {
    failed_ = true;
    return false;
  }
  return false;
}

}  // namespace vornex::providers
