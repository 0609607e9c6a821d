// Unicode white-space trimming, base64 and log-safe fields.
#include "base/text.h"

#include <gtest/gtest.h>

namespace vornex::base {
namespace {

TEST(Text, TrimUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0"
       "x"
       "\xE3\x80\x80",
       "x"},  // U+00A0, U+3000
      {"\xE2\x80\xAF"
       "x"
       "\xE2\x80\x8A",
       "x"},  // U+202F, U+200A
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                       // U+200B is not white space
      {"x\xC3\xA0", "x\xC3\xA0"},  // à ends in 0xA0 but is a letter
      {"\xE1\x9A\x80\xE2\x81\x9F\xC2\x85", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_space(in), want) << in;
}

TEST(Text, Base64) {
  auto b64 = [](std::string_view s) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(b64(in), want) << in;
    EXPECT_EQ(base64_encode(std::string_view(in)), want) << in;
    EXPECT_EQ(base64_decode(want), std::string(in)) << want;
  }
}

TEST(Text, Base64DecodingIsStrict) {
  const std::pair<const char*, const char*> refused[] = {
      {"Zg=", "Invalid input length"},
      {"Zm9v\n", "Invalid input length"},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},  // padding only at the very end
      {"Zm=v", "Invalid symbol 118, offset 3."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // bits below the last byte must be zero
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},  // the URL-safe alphabet is another one
  };
  for (const auto& [in, error] : refused) {
    auto decoded = base64_decode(in);
    ASSERT_FALSE(decoded) << in;
    EXPECT_EQ(decoded.error(), error) << in;
  }
}

TEST(Text, TrimAsciiSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a b \t", "a b"},        {"\t\n\v\f\r x\r\n", "x"}, {"x", "x"}, {" \t ", ""}, {"", ""},
      {"\xC2\xA0x", "\xC2\xA0x"},  // only ASCII white space: U+00A0 stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_ascii_space(in), want) << in;
}

TEST(Text, LogSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"\xC2\x9B"
       "2J",
       "\\u009b2J"},                                         // C1 control (CSI)
      {"caf\xC3\xA9 \xE2\x82", "caf\xC3\xA9 \xEF\xBF\xBD"},  // invalid bytes replaced
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(log_safe(in), want) << in;
  const std::string long_text = std::string(299, 'x') + "\xC3\xA9" + std::string(1000, 'y');
  const std::string cut = log_safe(long_text);
  EXPECT_EQ(cut, std::string(299, 'x') + "\xE2\x80\xA6 (1301 bytes)");  // never inside a character
  EXPECT_EQ(log_safe(std::string(300, 'z')), std::string(300, 'z'));
}

}  // namespace
}  // namespace vornex::base
