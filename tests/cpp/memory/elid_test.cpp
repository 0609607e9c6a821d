/*
 * Pins down how embeddings become short text IDs, from the random stream and the base32hex text
 * layer up to complete IDs. Vectors go through elid_encode under one of four profiles; the result
 * is checked as text, decoded back to bytes to check its layout, or compared with another ID by
 * Hamming distance. Expected values are mostly exact strings, bytes and messages, so a change in
 * bit order, header or wording shows up here. The inputs are sine waves, constants or hand-written
 * IDs, and the tests share no state.
 */
#include "memory/elid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vornex::memory {
namespace {

// Gives a finite, varied vector that is the same on each call, so IDs made from it can be
// compared.
std::vector<float> wave(std::size_t n, float phase = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f + phase);
  return v;
}

// An unexpected success comes back as `ok:` plus the ID. It can then not equal an expected
// message, and the failure output shows what was encoded.
std::string encode_err(const std::vector<float>& v, const ElidProfile& p) {
  auto r = elid_encode(v, p);
  return r ? "ok:" + *r : r.error().message();
}

// The tables run from index 0 to 256 and end at x = 0, where exp(-x*x/2) is 1. EXPECT_EQ asks for
// the exact double, EXPECT_DOUBLE_EQ allows a few units in the last place.
TEST(Elid, ZigguratTablesMatchTheStandardValues) {
  EXPECT_DOUBLE_EQ(detail::zig_x(0), 3.91075795953709);
  EXPECT_EQ(detail::zig_x(1), 3.654152885361009);
  EXPECT_DOUBLE_EQ(detail::zig_x(2), 3.4492782985609645);
  EXPECT_DOUBLE_EQ(detail::zig_x(3), 3.320244733839166);
  EXPECT_DOUBLE_EQ(detail::zig_x(255), 0.2152418959132738);
  EXPECT_EQ(detail::zig_x(256), 0.0);
  EXPECT_EQ(detail::zig_f(0), 0.000477467764586655);
  EXPECT_DOUBLE_EQ(detail::zig_f(1), 0.001260285930498598);
  EXPECT_DOUBLE_EQ(detail::zig_f(2), 0.002609072746106363);
  EXPECT_EQ(detail::zig_f(256), 1.0);
}

TEST(Elid, NormalStreamIsDeterministicAndRoughlyStandard) {
  const std::uint8_t msg[] = {1, 2, 3};
  NormalStream a(msg), b(msg);
  double sum = 0, sq = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double x = a.next();
    // Compared exactly, since two streams made from the same message must agree on each draw and
    // not just closely.
    ASSERT_EQ(x, b.next());
    sum += x;
    sq += x * x;
  }
  // With 20000 draws the standard error is about 0.007 for the mean and 0.01 for the mean square,
  // so 0.05 is a wide margin. The message is fixed, so the result does not vary between runs.
  EXPECT_NEAR(sum / n, 0.0, 0.05);
  EXPECT_NEAR(sq / n, 1.0, 0.05);
  const std::uint8_t other[] = {1, 2, 4};
  NormalStream c(other);
  NormalStream d(msg);
  EXPECT_NE(c.next(), d.next());
}

TEST(Elid, Base32hexRoundTripAndStrictDecoding) {
  // Five bytes are 40 bits, exactly eight characters of 5 bits with no padding: 0x01 0x00 starts
  // 00000 00100 00000, hence `040`.
  const std::vector<std::uint8_t> bytes = {0x01, 0x00, 0xff, 0x10, 0x7a};
  const auto text = base32hex_encode(bytes);
  EXPECT_EQ(text, "040fu43q");
  EXPECT_EQ(*base32hex_decode(text), bytes);
  // Upper case and `w` lie outside the alphabet 0-9a-v. Lengths of 1, 3 and 6 characters match no
  // whole number of bytes. In `01` the ten bits hold one byte and two spare bits, and the spare
  // bits are not zero.
  for (std::string bad : {"040FU43Q", "04w", "0", "040", "040fu4", "01"})
    EXPECT_FALSE(base32hex_decode(bad).has_value()) << bad;
}

TEST(Elid, Mini128Shape) {
  const Mini128 p{0x454c494453494d48ULL};
  const auto v = wave(384);
  auto a = elid_encode(v, p);
  ASSERT_TRUE(a) << a.error().message();
  // Two header bytes and 16 hash bytes are 144 bits, which take 29 characters of 5 bits.
  EXPECT_EQ(a->size(), 29u);
  EXPECT_EQ(a->substr(0, 3), "040");
  EXPECT_EQ(*elid_encode(v, p), *a);
  // Scaling by a power of two does not change the normalised vector.
  std::vector<float> scaled(v);
  for (float& x : scaled) x *= 8.0f;
  EXPECT_EQ(*elid_encode(scaled, p), *a);
  // The seed is part of the result, so IDs of the same vector under different seeds differ.
  EXPECT_NE(*elid_encode(v, Mini128{1}), *a);
  // A zero vector has no direction to normalise, yet it is accepted and gives a hash of all zero
  // bits.
  EXPECT_EQ(*elid_encode(std::vector<float>(64, 0.0f), p), "04" + std::string(27, '0'));
  EXPECT_EQ(*elid_hamming_distance(*a, *a), 0u);
}

TEST(Elid, EncoderErrors) {
  const Mini128 mini{7};
  EXPECT_EQ(encode_err(wave(63), mini), "Invalid dimension: got 63, expected range (64, 2048)");
  EXPECT_EQ(encode_err(wave(2049), mini), "Invalid dimension: got 2049, expected range (64, 2048)");
  EXPECT_EQ(encode_err({}, mini), "Invalid dimension: got 0, expected range (64, 2048)");
  // Both ends of the range (64, 2048) are allowed; the sizes just outside are refused above.
  EXPECT_TRUE(elid_encode(wave(64), mini));
  EXPECT_TRUE(elid_encode(wave(2048), mini));
  auto nan = wave(64);
  nan[5] = std::numeric_limits<float>::quiet_NaN();
  auto inf = wave(64);
  inf[9] = std::numeric_limits<float>::infinity();
  // One bad element is enough, and each of the four profiles has to notice it.
  for (const ElidProfile& p :
       std::vector<ElidProfile>{mini, Morton{{}, 4, 4}, Hilbert{{}, 4, 4}, FullVector{}}) {
    EXPECT_EQ(encode_err(nan, p), "Invalid embedding value (NaN or Inf detected)");
    EXPECT_EQ(encode_err(inf, p), "Invalid embedding value (NaN or Inf detected)");
  }
  // Two limits apply one by one, up to 32 dimensions and up to 16 bits each. The product is
  // limited too: 16 x 16 = 256 exceeds 128 although both factors are allowed, while the 8 x 16 =
  // 128 used further down just fits.
  EXPECT_EQ(encode_err(wave(64), Morton{{}, 33, 4}),
            "Invalid dimension: got 33, expected range (1, 32)");
  EXPECT_EQ(encode_err(wave(64), Morton{{}, 4, 17}),
            "Invalid dimension: got 17, expected range (1, 16)");
  EXPECT_EQ(encode_err(wave(64), Hilbert{5, 4, 4}), "Transform not found: ID 5");
  EXPECT_EQ(encode_err(wave(64), Morton{{}, 16, 16}),
            "Invalid dimension: got 256, expected range (1, 128)");
  const auto v128 = wave(128);
  using DK = DimensionModeKind;
  EXPECT_EQ(encode_err(v128, FullVector{1, {}, {DK::Reduce, 0}}),
            "Invalid dimension: got 0, expected range (1, 128)");
  // Reduce needs a target strictly below the input size, so even 128 to 128 is refused.
  EXPECT_EQ(encode_err(v128, FullVector{1, {}, {DK::Reduce, 128}}),
            "Projection error: Target dims 128 must be less than input dims 128");
  EXPECT_EQ(encode_err(v128, FullVector{1, {}, {DK::Common, 4096}}),
            "Projection error: Cannot project to higher dimensions: 2048 -> 4096");
  // Common may go above the size of the input, here from 64 to 2048. Its ceiling is 2048, which is
  // why the message above names that number and not the 128 of the vector.
  EXPECT_TRUE(elid_encode(wave(64), FullVector{1, {}, {DK::Common, 2048}}));
  for (std::uint8_t b : {0, 33})
    EXPECT_EQ(encode_err(v128, FullVector{1, {VectorPrecisionKind::QuantBits, b}, {}}),
              "Invalid precision: Bits must be 1-32, got " + std::to_string(b));
}

TEST(Elid, MortonAndHilbertPayloadSizes) {
  const auto v = wave(64);
  EXPECT_EQ(elid_encode(v, Morton{{}, 8, 16})->size(), 29u);
  // 3 x 5 = 15 bits round up to 2 bytes, and the header adds 2, which gives the 4 bytes expected.
  auto small = elid_encode(v, Morton{{}, 3, 5});
  ASSERT_TRUE(small);
  EXPECT_EQ(base32hex_decode(*small)->size(), 4u);
  EXPECT_EQ(small->substr(0, 3), "080");
  auto h = elid_encode(v, Hilbert{{}, 2, 8});
  ASSERT_TRUE(h);
  EXPECT_EQ(base32hex_decode(*h)->at(0), 0x03);
}

TEST(Elid, FullVectorPayloads) {
  std::vector<float> constant(64, 0.25f);
  // A constant vector has no spread to scale by, which makes it the edge case of quantising. The
  // size is 12 header bytes, 8 more that the half-float payload below does without, and one byte
  // per element.
  auto q8 =
      base32hex_decode(*elid_encode(constant, FullVector{9, {VectorPrecisionKind::Quant8, 0}, {}}));
  ASSERT_EQ(q8->size(), 12u + 8u + 64u);
  EXPECT_EQ((*q8)[0], 0x04);
  // Bytes 2 and 3 hold the dimension with the high byte first: 0 x 256 + 64.
  EXPECT_EQ((*q8)[2], 0);
  EXPECT_EQ((*q8)[3], 64);
  EXPECT_EQ((*q8)[4], 2);
  // With all elements equal, each code lands in the middle of the range, 128 of 256.
  for (std::size_t i = 20; i < q8->size(); ++i) EXPECT_EQ((*q8)[i], 128);
  auto q32 = base32hex_decode(
      *elid_encode(constant, FullVector{9, {VectorPrecisionKind::QuantBits, 32}, {}}));
  ASSERT_EQ(q32->size(), 12u + 8u + 64u * 4);
  // The same midpoint at 32 bits is 2^31, stored high byte first as 80 00 00 00.
  EXPECT_EQ((*q32)[20], 0x80);
  EXPECT_EQ((*q32)[21], 0x00);
  auto half =
      base32hex_decode(*elid_encode(constant, FullVector{9, {VectorPrecisionKind::Half16, 0}, {}}));
  ASSERT_EQ(half->size(), 12u + 128u);
  EXPECT_EQ((*half)[12], 0x34);  // 0.25 as a half float is 0x3400
  EXPECT_EQ((*half)[13], 0x00);
}

TEST(Elid, HammingDistance) {
  const std::string zero = "04" + std::string(27, '0');
  // The first 15 header bits give `040`. `f` is 01111, the last header bit and four ones; 24 times
  // `v` adds 120 ones; `u` is 11110, the last four ones and a zero padding bit. That makes 4 + 120
  // + 4 = 128 set bits.
  const std::string ones = "040f" + std::string(24, 'v') + "u";
  EXPECT_EQ(*elid_hamming_distance(zero, ones), 128u);
  EXPECT_EQ(*elid_hamming_distance(ones, ones), 0u);
  // The version nibble is ignored: first byte 0x11.
  EXPECT_EQ(*elid_hamming_distance("24" + std::string(27, '0'), ones), 128u);
  struct Case {
    std::string a, b, message;
  };
  // This ID is as long as a Mini128 one, so only its type can give it away. `full` is longer and
  // is refused for its header before its type is considered.
  const std::string morton = *elid_encode(std::vector<float>(64, 0.5f), Morton{{}, 8, 16});
  const std::string full = *elid_encode(std::vector<float>(64, 0.5f), FullVector{});
  // In a 29-character ID the last character carries four data bits and one padding bit, so a final
  // `1` sets the padding and is refused. Cases with a wrong profile or length come in both
  // argument orders, so both IDs have to be checked.
  const std::vector<Case> cases = {
      {"04" + std::string(26, '0') + "1", zero, "Invalid base32hex encoding"},
      {"04" + std::string(26, '0') + "V", zero, "Invalid base32hex encoding"},
      {zero, "04" + std::string(26, '0') + "w", "Invalid base32hex encoding"},
      {zero + "000", zero, "Invalid base32hex encoding"},  // 32 characters: 20 bytes
      {morton, zero, "Profile mismatch: expected Mini128, got Type 0x2"},
      {zero, morton, "Profile mismatch: expected Mini128, got Type 0x2"},
      {"00" + std::string(27, '0'), zero, "Profile mismatch: expected Mini128, got Type 0x0"},
      {full, zero, "Invalid ID header"},
      {zero, full, "Invalid ID header"},
      {"04", zero, "Invalid ID header"},
      {"", zero, "Invalid ID header"},
  };
  for (const auto& c : cases) {
    auto r = elid_hamming_distance(c.a, c.b);
    ASSERT_FALSE(r) << c.a << " " << c.b;
    EXPECT_EQ(r.error().message(), c.message) << c.a << " " << c.b;
  }
}

TEST(Elid, Bands) {
  std::array<std::uint8_t, 16> zero{};
  EXPECT_EQ(simhash_bands(zero, 4), std::vector<std::string>(4, "0000000"));
  // Counts that do not split the 128 bits evenly, and zero, give an empty list and no error.
  for (std::uint8_t n : {0, 3, 5}) EXPECT_TRUE(simhash_bands(zero, n).empty());
  // Each band is encoded on its own, so its length is 128 / n bits divided by 5 and rounded up:
  // for 4 bands, 32 bits take 7 characters.
  const std::vector<std::pair<int, std::size_t>> sizes = {
      {1, 26}, {2, 13}, {4, 7}, {8, 4}, {16, 2}};
  for (auto [n, len] : sizes) {
    auto bands = simhash_bands(zero, static_cast<std::uint8_t>(n));
    ASSERT_EQ(bands.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(bands[0].size(), len);
  }
  std::array<std::uint8_t, 16> s{};
  // With four bands of four bytes, byte 4 opens the second band. 0xff followed by zeros reads
  // 11111 11100, that is `v` and `s`, and the first band stays zero.
  s[4] = 0xff;
  auto bands = simhash_bands(s, 4);
  EXPECT_EQ(bands[0], "0000000");
  EXPECT_EQ(bands[1], "vs00000");
}

}  // namespace
}  // namespace vornex::memory
