// Oniguruma behind the tokenizer's patterns.
#include "tokenizer/regex.h"

#include <oniguruma.h>

#include <mutex>

#include "tokenizer/text.h"

namespace vornex::tokenizer {

// Compiles patterns with Oniguruma and finds their matches as byte ranges of UTF-8 text. compile
// sets up the library once and wraps the compiled pattern in a Handle, which copies of a Regex
// share and the last one frees; literal escapes its text and goes the same way. find_all calls
// search repeatedly, and search writes into a region owned by the calling thread.
struct Regex::Handle {
  OnigRegex regex = nullptr;
  ~Handle() {
    if (regex != nullptr) onig_free(regex);
  }
};

namespace {

void initialise() {
  static std::once_flag once;
  // Threads that arrive together wait here until the library is ready.
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);  // a second initialisation (prompt templates) is harmless
  });
}

/// One region per thread instead of one per search.
OnigRegion* thread_region() {
  struct Holder {
    OnigRegion* region = onig_region_new();
    ~Holder() { onig_region_free(region, 1); }
  };
  // Searches on different threads must not share a region. The next search on this thread
  // overwrites it, so callers copy out what they need.
  thread_local Holder holder;
  return holder.region;
}

std::string escape(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (std::string_view("\\^$.|?*+()[]{}-#/ \t\n\r\f\v").find(c) != std::string_view::npos) {
      // Newline, tab and return are written as letter escapes; other listed characters get a
      // backslash in front, so a.b becomes a\.b.
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      if (c == '\t') {
        out += "\\t";
        continue;
      }
      if (c == '\r') {
        out += "\\r";
        continue;
      }
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  initialise();
  auto handle = std::make_shared<Handle>();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&handle->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA, &info);
  if (rc != ONIG_NORMAL) {
    // Keeps the destructor from freeing a pattern that was not built.
    handle->regex = nullptr;
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
    const int n = onig_error_code_to_str(text, rc, &info);
    return std::unexpected(std::string(reinterpret_cast<const char*>(text), n > 0 ? n : 0));
  }
  return Regex(std::move(handle));
}

std::expected<Regex, std::string> Regex::literal(std::string_view literal) {
  return compile(escape(literal));
}

std::optional<std::pair<std::size_t, std::size_t>> Regex::search(std::string_view text,
                                                                 std::size_t from) const {
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  OnigRegion* region = thread_region();
  // str stays at the start of the text even when from is later, so look-behind and anchors still
  // see what comes before. from must not exceed the text's length.
  const int pos = onig_search(handle_->regex, str, end, str + from, end, region, ONIG_OPTION_NONE);
  if (pos < 0) return std::nullopt;  // no match; the patterns have no other failure on UTF-8
  return std::pair{static_cast<std::size_t>(pos), static_cast<std::size_t>(region->end[0])};
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto match = search(text, at);
    if (!match) break;
    const auto [pos, match_end] = *match;
    if (match_end == pos) {
      if (pos >= text.size()) break;
      // Moves by a whole character to stay on a boundary. For a* on "baa", the empty match at 0 is
      // skipped, {1, 3} is kept, and the empty match at 3 ends the loop.
      at = pos + utf8_length(static_cast<unsigned char>(text[pos]));
      continue;
    }
    out.emplace_back(pos, match_end);
    at = match_end;
  }
  return out;
}

}  // namespace vornex::tokenizer
