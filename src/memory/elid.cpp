// ELID codes and encoders.
#include "memory/elid.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

extern "C" {
#include <blake3.h>
}

namespace vornex::memory {

// Turns embedding vectors into short text codes and compares those codes. `elid_encode` checks the
// vector, picks an encoder by profile, and writes a two-byte header and a payload as base32hex
// text; `elid_hamming_distance` and `mini128_payload` read the 18-byte form back. The random
// planes and projections come from NormalStream, which hashes a message into a cipher key and
// shapes the keystream into normal samples, so equal seeds give equal codes. Byte layouts, draw
// order and float summation order all affect the output, so changing any of them changes the
// codes. Plane sets are shared between calls through a locked cache.
ElidError ElidError::invalid_dimension(std::uint64_t got, std::uint64_t lo, std::uint64_t hi) {
  return {Kind::InvalidDimension,
          fmt::format("Invalid dimension: got {}, expected range ({}, {})", got, lo, hi)};
}
ElidError ElidError::invalid_embedding_value() {
  return {Kind::InvalidEmbeddingValue, "Invalid embedding value (NaN or Inf detected)"};
}
ElidError ElidError::invalid_encoding() {
  return {Kind::InvalidEncoding, "Invalid base32hex encoding"};
}
ElidError ElidError::invalid_header() {
  return {Kind::InvalidHeader, "Invalid ID header"};
}
ElidError ElidError::profile_mismatch(std::string expected, std::string got) {
  return {Kind::ProfileMismatch,
          fmt::format("Profile mismatch: expected {}, got {}", expected, got)};
}
ElidError ElidError::transform_not_found(std::uint16_t id) {
  return {Kind::TransformNotFound, fmt::format("Transform not found: ID {}", id)};
}
ElidError ElidError::invalid_precision(std::string text) {
  return {Kind::InvalidPrecision, "Invalid precision: " + text};
}
ElidError ElidError::projection_error(std::string text) {
  return {Kind::ProjectionError, "Projection error: " + text};
}

namespace {

// The symbols are in ascending ASCII order, so codes of equal length sort as their bytes do.
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";

// The inverse of `kAlphabet`. Anything else gives -1, upper-case letters included.
int symbol_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Packs the bits most significant first, five to a symbol, without padding characters. The byte
// 0xFF gives 11111 and then 111 filled up to 11100, which reads "vs".
std::string base32hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole symbols: one byte needs (8 + 4) / 5 = 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int nbits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    nbits += 8;
    while (nbits >= 5) {
      out.push_back(kAlphabet[(acc >> (nbits - 5)) & 31]);
      nbits -= 5;
    }
    // Drops the bits already written. At most four remain, so the next byte cannot overflow the
    // accumulator.
    acc &= (1u << nbits) - 1;
  }
  if (nbits > 0) out.push_back(kAlphabet[(acc << (5 - nbits)) & 31]);
  return out;
}

ElidResult<std::vector<std::uint8_t>> base32hex_decode(std::string_view text) {
  for (char c : text)
    if (symbol_value(c) < 0) return std::unexpected(ElidError::invalid_encoding());
  const std::size_t rem = text.size() % 8;
  // Tails of one to four bytes encode to 2, 4, 5 or 7 symbols, so remainders of 1, 3 and 6 cannot
  // come from the encoder.
  if (rem == 1 || rem == 3 || rem == 6) return std::unexpected(ElidError::invalid_encoding());
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int nbits = 0;
  for (char c : text) {
    acc = (acc << 5) | static_cast<std::uint32_t>(symbol_value(c));
    nbits += 5;
    if (nbits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc >> (nbits - 8)));
      nbits -= 8;
      acc &= (1u << nbits) - 1;
    }
  }
  // "vv" would leave two set bits over and is refused, while "vs" decodes to 0xFF. This gives each
  // byte string exactly one accepted spelling.
  if (acc != 0)
    return std::unexpected(ElidError::invalid_encoding());  // leftover bits must be zero
  return out;
}

// ---------------------------------------------------------------------------------------------
// The normal stream.

namespace {

// Ziggurat constants for the density exp(-t*t/2): the point where the tail begins, and the area
// shared by the layers.
constexpr double kZigR = 3.654152885361009;
constexpr double kZigV = 0.00492867323399;

// Layer edges `x`, falling from the base to zero, and the density `f` at those edges. There are
// 257 entries so that `i + 1` stays valid for the last layer, 255.
struct ZigTables {
  std::array<double, 257> x{};
  std::array<double, 257> f{};
  ZigTables() {
    auto pdf = [](double t) { return std::exp(-t * t / 2.0); };
    // A pretend width for the base layer, about 3.91: it gives a rectangle of height pdf(kZigR)
    // the area of the base strip and tail together.
    x[0] = kZigV / pdf(kZigR);
    x[1] = kZigR;
    // Solves for the next edge so that the rectangle of width x[k] between the two densities has
    // area kZigV.
    for (int k = 1; k <= 254; ++k) x[k + 1] = std::sqrt(-2.0 * std::log(kZigV / x[k] + pdf(x[k])));
    // The top edge is set exactly, since the recurrence would only come close to zero.
    x[256] = 0.0;
    for (int k = 0; k <= 256; ++k) f[k] = pdf(x[k]);
    // The standard tables hold these three entries; a fresh evaluation can miss in the last bit.
    f[0] = 0.000477467764586655;
    f[3] = 0.004037972593371872;
    f[94] = 0.2064054063986793;
  }
};

const ZigTables& zig() {
  // Built on first use; C++ makes the initialisation of a local static safe across threads.
  static const ZigTables tables;
  return tables;
}

}  // namespace

namespace detail {
// Bounds-checked: an index above 256 throws std::out_of_range.
double zig_x(std::size_t i) {
  return zig().x.at(i);
}
double zig_f(std::size_t i) {
  return zig().f.at(i);
}
}  // namespace detail

namespace {

double bits_to_double(std::uint64_t b) {
  return std::bit_cast<double>(b);
}

// Uses the top 52 bits as the mantissa of a number in [1, 2) and shifts it down. Results run from
// 2^-53 to 1 - 2^-53, so neither 0 nor 1 occurs and the logarithm stays finite.
double open01(std::uint64_t d) {
  return bits_to_double((d >> 12) | 0x3FF0000000000000ULL) - (1.0 - std::ldexp(1.0, -53));
}

}  // namespace

// The BLAKE3 hash of the message becomes the ChaCha20 key, so the whole stream is a function of
// the message and different purposes need different messages.
NormalStream::NormalStream(std::span<const std::uint8_t> message) {
  std::uint8_t key[BLAKE3_OUT_LEN];
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, message.data(), message.size());
  blake3_hasher_finalize(&hasher, key, sizeof(key));
  // OpenSSL's 16-byte IV is the last four state words: block counter then nonce, all zero here,
  // which is the 64-bit counter / 64-bit nonce layout at its start.
  const std::uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here. Freeing
    // null is allowed.
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("ChaCha20 is not available");
  }
  ctx_ = ctx;
}

NormalStream::~NormalStream() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

// Encrypting zeros yields the bare keystream. The context keeps its position, so successive calls
// continue the stream instead of repeating it.
void NormalStream::refill() {
  static const std::array<std::uint8_t, 1024> zeros{};
  int outl = 0;
  EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), buf_.data(), &outl, zeros.data(),
                    static_cast<int>(zeros.size()));
  pos_ = 0;
}

// Assembles the bytes least significant first, which gives the same word on any host.
std::uint32_t NormalStream::word() {
  if (pos_ + 4 > buf_.size()) refill();
  std::uint32_t w = static_cast<std::uint32_t>(buf_[pos_]) |
                    (static_cast<std::uint32_t>(buf_[pos_ + 1]) << 8) |
                    (static_cast<std::uint32_t>(buf_[pos_ + 2]) << 16) |
                    (static_cast<std::uint32_t>(buf_[pos_ + 3]) << 24);
  pos_ += 4;
  return w;
}

// The two reads are separate statements because their order matters: the low half must come first,
// and operands of a single expression have no fixed order.
std::uint64_t NormalStream::draw() {
  const std::uint64_t lo = word();
  const std::uint64_t hi = word();
  return lo | (hi << 32);
}

// Draws one standard normal sample by the ziggurat method. The number of draws varies with
// rejections, so adding, removing or reordering a draw shifts every later sample.
double NormalStream::next() {
  const ZigTables& t = zig();
  for (;;) {
    const std::uint64_t d = draw();
    // The low 8 bits choose the layer and the top 52 give the position, so the two do not share
    // bits.
    const std::size_t i = d & 0xff;
    // The exponent bits place the number in [2, 4); subtracting 3 gives [-1, 1), which carries the
    // sign as well.
    const double u = bits_to_double((d >> 12) | 0x4000000000000000ULL) - 3.0;
    const double x = u * t.x[i];
    // The common case: inside the next, narrower edge the point lies under the curve for certain,
    // so no exponential is needed.
    if (std::fabs(x) < t.x[i + 1]) return x;
    // Beyond kZigR in the base layer the sample comes from the tail. `a` and `y` are logarithms
    // and so negative, and a pair is kept once a*a <= -2y. The result then lies at kZigR or
    // further out, on the side given by the sign of `u`.
    if (i == 0) {
      double a;
      for (;;) {
        a = std::log(open01(draw())) / kZigR;
        const double y = std::log(open01(draw()));
        if (!(a * a > -2.0 * y)) break;
      }
      return u < 0.0 ? a - kZigR : kZigR - a;
    }
    // In the wedge between two edges, a random height between their densities is compared with the
    // true density. A rejected point starts again with a new layer.
    const double c = static_cast<double>(draw() >> 11) * std::ldexp(1.0, -53);
    if (t.f[i + 1] + c * (t.f[i] - t.f[i + 1]) < std::exp(-x * x / 2.0)) return x;
  }
}

// ---------------------------------------------------------------------------------------------
// Hyperplanes. Each plane is the first n samples of its own stream, so a plane computed once
// for a long vector serves every shorter one; the planes of a seed are kept for reuse.

namespace {

// Immutable once published in the cache, so threads can read it without the lock.
struct Planes {
  std::size_t length = 0;
  std::vector<float> rows;  // 128 rows of `length` samples
};

// Returns planes of at least `n` samples. The lock is not held while they are generated, so other
// seeds are not held up; two threads may compute the same planes, which costs time but gives the
// same values.
std::shared_ptr<const Planes> planes_for(std::uint64_t seed, std::size_t n) {
  static std::mutex mu;
  static std::map<std::uint64_t, std::shared_ptr<const Planes>> cache;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(seed);
    // A longer set will do, because its rows begin with the samples a shorter one would have.
    if (it != cache.end() && it->second->length >= n) return it->second;
  }
  auto planes = std::make_shared<Planes>();
  planes->length = n;
  planes->rows.resize(128 * n);
  for (int i = 0; i < 128; ++i) {
    std::uint8_t msg[9];
    // The message is the seed, least significant byte first, then the plane number, which gives
    // each plane its own stream.
    for (int b = 0; b < 8; ++b) msg[b] = static_cast<std::uint8_t>(seed >> (8 * b));
    msg[8] = static_cast<std::uint8_t>(i);
    NormalStream stream(msg);
    for (std::size_t k = 0; k < n; ++k) planes->rows[i * n + k] = static_cast<float>(stream.next());
  }
  std::lock_guard lock(mu);
  if (cache.size() >= 16) cache.clear();  // a handful of seeds in practice; bound it anyway
  auto& slot = cache[seed];
  // Another thread may have stored a longer set in the meantime; that one is kept. The caller
  // still gets its own set, which is long enough.
  if (!slot || slot->length < n) slot = planes;
  return planes;
}

}  // namespace

// Bit i records on which side of plane i the vector lies, so vectors pointing in similar
// directions differ in few bits. An empty vector gives 0.
unsigned __int128 hyperplane_simhash(std::span<const float> v, std::uint64_t seed) {
  if (v.empty()) return 0;
  const auto planes = planes_for(seed, v.size());
  // The rows may be longer than the vector, so the stride must come from the planes and not from
  // `v.size()`.
  const std::size_t len = planes->length;
  unsigned __int128 out = 0;
  for (int i = 0; i < 128; ++i) {
    const float* row = planes->rows.data() + i * len;
    float w = 0.0f;
    // Summed in single precision and index order. Another order or precision could flip the sign
    // of a sum near zero, and with it a bit of the code.
    for (std::size_t k = 0; k < v.size(); ++k) w = w + v[k] * row[k];
    // Strictly greater, so a dot product of exactly zero leaves the bit clear.
    if (w > 0.0f) out |= static_cast<unsigned __int128>(1) << i;
  }
  return out;
}

// The most significant byte comes first, so bit 127 of the value is the top bit of out[0].
std::array<std::uint8_t, 16> to_be_bytes(unsigned __int128 v) {
  std::array<std::uint8_t, 16> out{};
  for (int b = 0; b < 16; ++b) out[15 - b] = static_cast<std::uint8_t>(v >> (8 * b));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Encoders.

namespace {

float round_half_away(float q) {
  return std::round(q);
}

// Maps each coordinate from [-1, 1] onto the integers 0 to 2^bits - 1. With 2 bits, -1 gives 0, 1
// gives 3, and 0 gives 1.5, which rounds to 2. Coordinates past the end of the vector count as 0.
ElidResult<std::vector<std::uint16_t>> quantise_coordinates(std::span<const float> v,
                                                            std::uint8_t dims, std::uint8_t bits) {
  if (dims < 1 || dims > 32) return std::unexpected(ElidError::invalid_dimension(dims, 1, 32));
  if (bits < 1 || bits > 16) return std::unexpected(ElidError::invalid_dimension(bits, 1, 16));
  const float top = static_cast<float>((1u << bits) - 1);
  std::vector<std::uint16_t> out;
  for (std::size_t k = 0; k < dims; ++k) {
    const float c = k < v.size() ? v[k] : 0.0f;
    float q = ((c + 1.0f) * 0.5f) * top;
    // Normalisation can leave a coordinate a rounding error beyond 1; clamping keeps it within
    // `bits` bits.
    q = std::clamp(q, 0.0f, top);
    out.push_back(static_cast<std::uint16_t>(round_half_away(q)));
  }
  return out;
}

// Interleaves the coordinates: bit k of coordinate d lands at position k * dims + d. With two
// 2-bit coordinates 1 and 2, bits 0 and 3 are set, giving 9. The caller must keep dims * bits
// within 128.
unsigned __int128 morton_code(const std::vector<std::uint16_t>& q, unsigned bits) {
  const unsigned dims = static_cast<unsigned>(q.size());
  unsigned __int128 code = 0;
  for (unsigned k = 0; k < bits; ++k)
    for (unsigned d = 0; d < dims; ++d)
      if ((q[d] >> k) & 1u) code |= static_cast<unsigned __int128>(1) << (k * dims + d);
  return code;
}

// Works from the top bit level down, adding one bit per coordinate to the index at each level. A
// rotation and a flip mask carry over from level to level, so the order of the levels cannot
// change. Two dimensions have their own branch with a different state update.
unsigned __int128 hilbert_index(const std::vector<std::uint16_t>& q, unsigned bits) {
  const unsigned n = static_cast<unsigned>(q.size());
  unsigned __int128 h = 0;
  if (n == 2) {
    unsigned r = 0, e = 0;
    for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
      unsigned l = ((q[0] >> i) & 1u) | (((q[1] >> i) & 1u) << 1);
      // With two bits a rotation is a swap, so only the parity of `r` matters here.
      if (r & 1u) l = ((l & 1u) << 1) | (l >> 1);
      const unsigned w = l ^ e;
      const unsigned g = w ^ (w >> 1);
      if (g == 0) {
        r = (r + 1) % 4;
        e ^= 3;
      } else if (g == 3) {
        r = (r + 3) % 4;
        e ^= 3;
      }
      // Appends the low bit of `w` before the high one: with 1-bit coordinates 1 and 0, `w` is 1
      // and the index is 2.
      h = (h << 2) | ((w & 1u) << 1) | (w >> 1);
    }
    return h;
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const std::uint64_t mask = n == 64 ? ~0ULL : ((1ULL << n) - 1);
  unsigned d = 0;
  std::uint64_t e = 0;
  for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
    std::uint64_t l = 0;
    for (unsigned j = 0; j < n; ++j) l |= static_cast<std::uint64_t>((q[j] >> i) & 1u) << j;
    // Rotates left within n bits; the mask removes what moves past the top.
    if (d != 0) l = ((l << d) | (l >> (n - d))) & mask;
    const std::uint64_t w = l ^ e;
    for (unsigned j = 0; j < n; ++j) h = (h << 1) | ((w >> j) & 1u);
    const std::uint32_t g = static_cast<std::uint32_t>(w ^ (w >> 1));
    // A zero `g` has no lowest set bit, so 32 stands in. Both uses reduce it modulo n: for n = 3
    // it acts as 2.
    const unsigned t = g == 0 ? 32u : static_cast<unsigned>(std::countr_zero(g));
    d = (d + t) % n;
    if ((g & 1u) == 0) e ^= (1ULL << (t % n));
  }
  return h;
}

// Rounds to the nearest half float, ties to even. 1.0 has exponent 127, which becomes 15 and gives
// 0x3C00.
std::uint16_t float_to_half(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t exp = (x >> 23) & 0xffu;
  std::uint32_t mant = x & 0x7fffffu;
  // Infinity keeps its sign; a NaN becomes a single quiet pattern and loses its payload.
  if (exp == 0xff) return static_cast<std::uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0u));
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (e <= 0) {
    // Below 2^-25, less than half the smallest subnormal, the result is a signed zero.
    if (e < -10) return static_cast<std::uint16_t>(sign);
    // Subnormals have no implicit bit, so the leading one is made explicit before the shift.
    mant |= 0x800000u;
    const unsigned shift = static_cast<unsigned>(14 - e);
    std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1fffu;
  // The carry runs on into the exponent, which is the correct next value: 65520 is a tie above the
  // largest finite half, 65504, and becomes infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into infinity
  return static_cast<std::uint16_t>(sign | half);
}

// Each output is the dot product of the input with its own row of scaled normal samples. The
// caller must refuse a target of 0, which would make the scale infinite.
ElidResult<std::vector<float>> random_projection(std::span<const float> v, std::uint16_t target,
                                                 std::uint64_t seed) {
  const auto m = static_cast<std::uint16_t>(v.size());
  if (target > m)
    return std::unexpected(ElidError::projection_error(
        fmt::format("Cannot project to higher dimensions: {} -> {}", m, target)));
  const float scale = 1.0f / std::sqrt(static_cast<float>(target));
  std::vector<float> out(target);
  for (std::uint16_t j = 0; j < target; ++j) {
    std::uint8_t msg[14];
    for (int b = 0; b < 8; ++b) msg[b] = static_cast<std::uint8_t>(seed >> (8 * b));
    // Both lengths and the row number go into the message, so changing either length gives
    // unrelated rows, not a prefix of the old ones.
    msg[8] = static_cast<std::uint8_t>(m);
    msg[9] = static_cast<std::uint8_t>(m >> 8);
    msg[10] = static_cast<std::uint8_t>(target);
    msg[11] = static_cast<std::uint8_t>(target >> 8);
    msg[12] = static_cast<std::uint8_t>(j);
    msg[13] = static_cast<std::uint8_t>(j >> 8);
    NormalStream stream(msg);
    // Negative zero is the true neutral start: adding -0 to it keeps -0, where +0 would lose the
    // sign, and the sign shows in the stored bits.
    float sum = -0.0f;
    for (std::size_t k = 0; k < m; ++k) {
      const float r = static_cast<float>(stream.next()) * scale;
      sum = sum + v[k] * r;
    }
    out[j] = sum;
  }
  return out;
}

// The codes together with the range they were scaled by; a reader needs both ends to undo the
// scaling.
struct MinMax {
  std::vector<std::uint32_t> values;
  float min = 0, max = 0;
};

ElidResult<MinMax> quantise_min_max(std::span<const float> c, unsigned bits) {
  if (bits < 1 || bits > 32)
    return std::unexpected(
        ElidError::invalid_precision(fmt::format("Bits must be 1-32, got {}", bits)));
  MinMax out;
  // Returns before the dereferences below, which need at least one element.
  if (c.empty()) return out;
  out.min = *std::min_element(c.begin(), c.end());
  out.max = *std::max_element(c.begin(), c.end());
  const float range = out.max - out.min;
  const double top = std::ldexp(1.0, static_cast<int>(bits)) - 1.0;
  for (float x : c) {
    // With all values equal there is no range to divide by, so each gets the middle code, such as
    // 128 for 8 bits.
    if (range == 0.0f) {
      out.values.push_back(static_cast<std::uint32_t>(1ULL << (bits - 1)));
      continue;
    }
    const float q = ((x - out.min) / range) * static_cast<float>(top);
    double r = std::round(static_cast<double>(q));
    // At 32 bits the float form of `top` rounds up to 2^32, so the largest value would land one
    // past the last code without this clamp.
    r = std::clamp(r, 0.0, top);
    out.values.push_back(r >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(r));
  }
  return out;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int b = 3; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

// Appends ten bytes describing the vector and then its values. The settings are checked and the
// projection done before the first append.
ElidResult<void> encode_full_vector(std::span<const float> v, const FullVector& p,
                                    std::vector<std::uint8_t>& out) {
  const VectorPrecision& prec = p.precision;
  if (prec.kind == VectorPrecisionKind::QuantBits && (prec.bits < 1 || prec.bits > 32))
    return std::unexpected(
        ElidError::invalid_precision(fmt::format("Bits must be 1-32, got {}", prec.bits)));
  const auto m = static_cast<std::uint16_t>(v.size());
  std::vector<float> kept(v.begin(), v.end());
  std::uint16_t target = 0;
  if (p.dimensions.kind == DimensionModeKind::Reduce) {
    target = p.dimensions.target;
    if (target == 0) return std::unexpected(ElidError::invalid_dimension(0, 1, m));
    // Stricter than the check in `random_projection`, which would accept an equal length.
    if (target >= m)
      return std::unexpected(ElidError::projection_error(
          fmt::format("Target dims {} must be less than input dims {}", target, m)));
    auto r = random_projection(v, target, p.seed);
    if (!r) return std::unexpected(r.error());
    kept = std::move(*r);
  } else if (p.dimensions.kind == DimensionModeKind::Common) {
    target = p.dimensions.target;
    if (target == 0) return std::unexpected(ElidError::invalid_dimension(0, 1, 2048));
    std::vector<float> wide(v.begin(), v.end());
    // Padding to a common length makes the projection rows the same for all input sizes, so
    // vectors of different lengths can be compared afterwards.
    wide.resize(2048, 0.0f);
    auto r = random_projection(wide, target, p.seed);
    if (!r) return std::unexpected(r.error());
    kept = std::move(*r);
  }
  out.push_back(static_cast<std::uint8_t>(m >> 8));
  out.push_back(static_cast<std::uint8_t>(m));
  std::uint8_t pcode = 0;
  switch (prec.kind) {
    case VectorPrecisionKind::Full32:
      pcode = 0;
      break;
    case VectorPrecisionKind::Half16:
      pcode = 1;
      break;
    case VectorPrecisionKind::Quant8:
      pcode = 2;
      break;
    case VectorPrecisionKind::QuantBits:
      // Gives 3 to 34, clear of the fixed codes: 8 bits chosen this way is stored as 10, while
      // Quant8 is 2.
      pcode = static_cast<std::uint8_t>(prec.bits + 2);
      break;
  }
  out.push_back(pcode);
  // The enumerator's numeric value is part of the encoded form, so reordering DimensionModeKind
  // changes the codes.
  out.push_back(static_cast<std::uint8_t>(p.dimensions.kind));
  out.push_back(static_cast<std::uint8_t>(target >> 8));
  out.push_back(static_cast<std::uint8_t>(target));
  put_be32(out, static_cast<std::uint32_t>(p.seed));
  switch (prec.kind) {
    case VectorPrecisionKind::Full32:
      for (float c : kept) put_be32(out, std::bit_cast<std::uint32_t>(c));
      break;
    case VectorPrecisionKind::Half16:
      for (float c : kept) {
        const std::uint16_t h = float_to_half(c);
        out.push_back(static_cast<std::uint8_t>(h >> 8));
        out.push_back(static_cast<std::uint8_t>(h));
      }
      break;
    case VectorPrecisionKind::Quant8:
    case VectorPrecisionKind::QuantBits: {
      const unsigned bits = prec.kind == VectorPrecisionKind::Quant8 ? 8 : prec.bits;
      auto q = quantise_min_max(kept, bits);
      if (!q) return std::unexpected(q.error());
      put_be32(out, std::bit_cast<std::uint32_t>(q->min));
      put_be32(out, std::bit_cast<std::uint32_t>(q->max));
      std::uint64_t acc = 0;
      unsigned nbits = 0;
      for (std::uint32_t value : q->values) {
        // Shifting a 32-bit one by 32 is undefined, so full-width values skip the mask. At most 7
        // bits are pending, so 39 bits at the widest fit the accumulator.
        acc = (acc << bits) | (bits == 32 ? value : (value & ((1u << bits) - 1)));
        nbits += bits;
        while (nbits >= 8) {
          out.push_back(static_cast<std::uint8_t>(acc >> (nbits - 8)));
          nbits -= 8;
        }
        acc &= (nbits == 0) ? 0 : ((1ULL << nbits) - 1);
      }
      // The last byte is filled with zeros on the right: the 3-bit values 5 and 1 give 10100100,
      // or 0xA4.
      if (nbits > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - nbits)));
      break;
    }
  }
  return {};
}

}  // namespace

ElidResult<std::string> elid_encode(std::span<const float> vector, const ElidProfile& profile) {
  const std::size_t n = vector.size();
  // The upper limit also lets the encoders hold the length in 16 bits.
  if (n < 64 || n > 2048) return std::unexpected(ElidError::invalid_dimension(n, 64, 2048));
  for (float c : vector)
    if (!std::isfinite(c)) return std::unexpected(ElidError::invalid_embedding_value());

  std::vector<std::uint8_t> code;
  // Handled before normalisation, so this profile stores the vector with its original magnitudes.
  if (const auto* full = std::get_if<FullVector>(&profile)) {
    code = {0x04, 0x00};
    if (auto r = encode_full_vector(vector, *full, code); !r) return std::unexpected(r.error());
    return base32hex_encode(code);
  }

  std::vector<float> v(vector.begin(), vector.end());
  float s = 0.0f;
  for (float c : v) s = s + c * c;
  // A zero vector cannot be scaled to unit length and goes on unchanged.
  if (s > 0.0f) {
    const float root = std::sqrt(s);
    for (float& c : v) c = c / root;
  }

  if (const auto* mini = std::get_if<Mini128>(&profile)) {
    code = {0x01, 0x00};
    const auto payload = to_be_bytes(hyperplane_simhash(v, mini->seed));
    code.insert(code.end(), payload.begin(), payload.end());
    return base32hex_encode(code);
  }

  const bool hilbert = std::holds_alternative<Hilbert>(profile);
  std::optional<std::uint16_t> transform;
  std::uint8_t dims = 0, bits = 0;
  if (hilbert) {
    const auto& p = std::get<Hilbert>(profile);
    transform = p.transform, dims = p.dims, bits = p.bits;
  } else {
    const auto& p = std::get<Morton>(profile);
    transform = p.transform, dims = p.dims, bits = p.bits;
  }
  // No transforms are registered here, so any id is reported as not found.
  if (transform) return std::unexpected(ElidError::transform_not_found(*transform));
  auto q = quantise_coordinates(v, dims, bits);
  if (!q) return std::unexpected(q.error());
  const unsigned total = static_cast<unsigned>(dims) * bits;
  // Wider codes do not fit the 128-bit index; refused before anything is built.
  if (total > 128) return std::unexpected(ElidError::invalid_dimension(total, 1, 128));
  const unsigned __int128 value = hilbert ? hilbert_index(*q, bits) : morton_code(*q, bits);
  code = {static_cast<std::uint8_t>(hilbert ? 0x03 : 0x02), 0x00};
  const auto be = to_be_bytes(value);
  // Keeps just the low bytes that can hold the index: 4 dimensions of 10 bits take 5 bytes, and a
  // 10-bit total takes 2.
  const std::size_t len = (total + 7) / 8;
  code.insert(code.end(), be.end() - static_cast<std::ptrdiff_t>(len), be.end());
  return base32hex_encode(code);
}

// Counts the differing payload bits, from 0 to 128. Both codes must be of the Mini128 type.
ElidResult<std::uint32_t> elid_hamming_distance(std::string_view a, std::string_view b) {
  auto da = base32hex_decode(a);
  if (!da) return std::unexpected(ElidError::invalid_encoding());
  auto db = base32hex_decode(b);
  if (!db) return std::unexpected(ElidError::invalid_encoding());
  // A text of fewer than two bytes has no header to read.
  if (da->size() < 2 || db->size() < 2) return std::unexpected(ElidError::invalid_header());
  // The type is in the low four bits of the first byte; the high bits are ignored.
  const unsigned ca = (*da)[0] & 0x0f, cb = (*db)[0] & 0x0f;
  // Tested first on both sides, so a full vector on either side gives a header error and not a
  // profile mismatch.
  if (ca == 4 || cb == 4) return std::unexpected(ElidError::invalid_header());
  if (ca != 1)
    return std::unexpected(ElidError::profile_mismatch("Mini128", fmt::format("Type {:#x}", ca)));
  if (cb != 1)
    return std::unexpected(ElidError::profile_mismatch("Mini128", fmt::format("Type {:#x}", cb)));
  // Two header bytes and sixteen of payload; the loop below relies on this size.
  if (da->size() != 18 || db->size() != 18) return std::unexpected(ElidError::invalid_encoding());
  std::uint32_t d = 0;
  for (int i = 2; i < 18; ++i)
    d += static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>((*da)[i] ^ (*db)[i])));
  return d;
}

// Returns the payload as two big-endian halves, the first holding bits 127 to 64. Any kind of bad
// input gives an empty result without saying which.
std::optional<std::array<std::uint64_t, 2>> mini128_payload(std::string_view elid) {
  for (char c : elid)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'))) return std::nullopt;
  auto d = base32hex_decode(elid);
  if (!d || d->size() != 18 || ((*d)[0] & 0x0f) != 1) return std::nullopt;
  std::array<std::uint64_t, 2> out{};
  for (int i = 0; i < 16; ++i)
    out[static_cast<std::size_t>(i / 8)] =
        (out[static_cast<std::size_t>(i / 8)] << 8) | (*d)[static_cast<std::size_t>(2 + i)];
  return out;
}

// Splits the hash into equal bands and encodes each on its own, so two hashes that agree on a band
// share that string at the same position. The count must divide 16, otherwise the result is empty;
// 4 gives four strings of 7 symbols.
std::vector<std::string> simhash_bands(std::span<const std::uint8_t, 16> simhash,
                                       std::uint8_t count) {
  std::vector<std::string> out;
  if (count == 0 || 16 % count != 0) return out;
  const std::size_t w = 16 / count;
  for (std::size_t k = 0; k < count; ++k)
    out.push_back(base32hex_encode(simhash.subspan(k * w, w)));
  return out;
}

}  // namespace vornex::memory
