// ELID codes: a short base32hex text standing for one embedding vector (a header byte pair and a
// payload), their comparison, the band texts cut from a 128-bit SimHash, and the seeded stream of
// normal samples the hyperplanes come from. Every result is bit-exact: stored codes are compared
// with codes computed later, in any process.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornex::memory {

class ElidError {
 public:
  enum class Kind : std::uint8_t {
    InvalidDimension,
    InvalidEmbeddingValue,
    InvalidEncoding,
    InvalidHeader,
    ProfileMismatch,
    TransformNotFound,
    InvalidPrecision,
    ProjectionError,
  };

  static ElidError invalid_dimension(std::uint64_t got, std::uint64_t lo, std::uint64_t hi);
  static ElidError invalid_embedding_value();
  static ElidError invalid_encoding();
  static ElidError invalid_header();
  static ElidError profile_mismatch(std::string expected, std::string got);
  static ElidError transform_not_found(std::uint16_t id);
  static ElidError invalid_precision(std::string text);
  static ElidError projection_error(std::string text);

  Kind kind() const { return kind_; }
  /// The display text ("Invalid base32hex encoding", ...).
  const std::string& message() const { return message_; }
  bool operator==(const ElidError&) const = default;

 private:
  ElidError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using ElidResult = std::expected<T, ElidError>;

enum class VectorPrecisionKind : std::uint8_t { Full32, Half16, Quant8, QuantBits };
struct VectorPrecision {
  VectorPrecisionKind kind = VectorPrecisionKind::Full32;
  std::uint8_t bits = 0;  // QuantBits only
};
enum class DimensionModeKind : std::uint8_t { Preserve, Reduce, Common };
struct DimensionMode {
  DimensionModeKind kind = DimensionModeKind::Preserve;
  std::uint16_t target = 0;  // Reduce and Common
};

struct Mini128 {
  std::uint64_t seed = 0;
};
struct Morton {
  std::optional<std::uint16_t> transform;
  std::uint8_t dims = 0;
  std::uint8_t bits = 0;
};
struct Hilbert {
  std::optional<std::uint16_t> transform;
  std::uint8_t dims = 0;
  std::uint8_t bits = 0;
};
struct FullVector {
  std::uint64_t seed = 0;
  VectorPrecision precision;
  DimensionMode dimensions;
};
using ElidProfile = std::variant<Mini128, Morton, Hilbert, FullVector>;

/// Lower-case base32hex without padding; trailing bits of the last symbol are zero.
std::string base32hex_encode(std::span<const std::uint8_t> bytes);
/// Strict decoding: only the 32 lower-case symbols, a possible unpadded length, zero leftover bits.
ElidResult<std::vector<std::uint8_t>> base32hex_decode(std::string_view text);

/// The ELID text of `vector` under `profile`.
ElidResult<std::string> elid_encode(std::span<const float> vector, const ElidProfile& profile);

/// Differing payload bits (0..128) of two Mini128 ELIDs.
ElidResult<std::uint32_t> elid_hamming_distance(std::string_view a, std::string_view b);

/// The 16-byte payload of a Mini128 ELID as two big-endian halves, when `elid_hamming_distance`
/// would accept the text (so that distances can be taken without decoding it again); else none.
std::optional<std::array<std::uint64_t, 2>> mini128_payload(std::string_view elid);

/// Band texts of a 16-byte SimHash cut into `count` equal byte ranges; empty unless `count`
/// divides 16.
std::vector<std::string> simhash_bands(std::span<const std::uint8_t, 16> simhash,
                                       std::uint8_t count);

/// A deterministic stream of standard normal samples keyed by a short message (BLAKE3 of the
/// message keys a ChaCha20 keystream; samples by the 256-layer ziggurat).
class NormalStream {
 public:
  explicit NormalStream(std::span<const std::uint8_t> message);
  ~NormalStream();
  NormalStream(const NormalStream&) = delete;
  NormalStream& operator=(const NormalStream&) = delete;

  double next();
  std::uint64_t draw();

 private:
  std::uint32_t word();
  void refill();

  void* ctx_;  // the cipher context
  std::array<std::uint8_t, 1024> buf_{};
  std::size_t pos_ = sizeof(buf_);
};

/// 128-bit hyperplane SimHash of `vector` as it is (bit i set when the dot product with
/// hyperplane i is positive). The hyperplanes come from NormalStream(seed LE ‖ i).
unsigned __int128 hyperplane_simhash(std::span<const float> vector, std::uint64_t seed);

namespace detail {
/// Entries of the ziggurat tables (X and F, 257 each).
double zig_x(std::size_t i);
double zig_f(std::size_t i);
}  // namespace detail

/// The 16 big-endian bytes of a 128-bit value.
std::array<std::uint8_t, 16> to_be_bytes(unsigned __int128 v);

}  // namespace vornex::memory
