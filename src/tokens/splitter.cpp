// The Oniguruma side of the pattern splitter.
#include "tokens/splitter.h"

#include <oniguruma.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vornex::tokens {

struct PatternSplitter::Regex {
  OnigRegex handle = nullptr;
  ~Regex() {
    if (handle != nullptr) onig_free(handle);
  }
};

namespace {

void initialise_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    if (onig_initialize(encodings, 1) != ONIG_NORMAL) {
      std::fprintf(stderr, "vornex: PatternSplitter: onig_initialize failed\n");
      std::abort();
    }
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int n = info != nullptr ? onig_error_code_to_str(text, code, info) : onig_error_code_to_str(text, code);
  return std::string(reinterpret_cast<const char*>(text), n > 0 ? n : 0);
}

/// The region of the calling thread: one allocation per thread instead of one per search.
OnigRegion* thread_region() {
  struct Holder {
    OnigRegion* region = onig_region_new();
    ~Holder() { onig_region_free(region, 1); }
  };
  thread_local Holder holder;
  return holder.region;
}

}  // namespace

std::expected<PatternSplitter, std::string> PatternSplitter::compile(std::string_view pattern,
                                                                     FastRule rule) {
  initialise_oniguruma();
  auto regex = std::make_shared<Regex>();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  // The Oniguruma syntax reads \s, \p{..} and (?i:..) over Unicode, as the published patterns mean.
  const int rc = onig_new(&regex->handle, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA, &info);
  if (rc != ONIG_NORMAL) {
    regex->handle = nullptr;
    return std::unexpected(onig_message(rc, &info));
  }
  return PatternSplitter(std::move(regex), rule);
}

void PatternSplitter::split_with(std::string_view text, void (*fn)(void*, std::string_view),
                                 void* ctx) const {
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  OnigRegion* region = thread_region();
  const OnigUChar* at = str;
  while (at < end) {
    const int pos = onig_search(regex_->handle, str, end, at, end, region, ONIG_OPTION_NONE);
    if (pos < 0) return;  // ONIG_MISMATCH; the patterns have no other failure on valid UTF-8
    const int match_end = region->end[0];
    if (match_end <= pos) {
      // An empty match cannot happen with the published patterns; step over one character
      // rather than loop.
      at = str + pos + 1;
      while (at < end && (*at & 0xC0) == 0x80) ++at;
      continue;
    }
    fn(ctx, text.substr(pos, match_end - pos));
    at = str + match_end;
  }
}

}  // namespace vornex::tokens
