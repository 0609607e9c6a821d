// Vectorisable inner loops. Each exported function is compiled twice on x86-64, for the baseline
// and for AVX2 with FMA, and the loader picks the copy the processor runs; the element functions
// are inlined into both. Reductions are marked `omp simd` (the file is built with -fopenmp-simd,
// no OpenMP runtime), which lets them be summed in vector lanes.
#include "local/onnx/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define VX_VECTOR_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
#else
#define VX_VECTOR_CLONES
#endif
#define VX_INLINE [[gnu::always_inline]] inline

namespace vornex::onnx::kernels {
namespace {

/// e^x: x = n ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts, so r is exact), e^r by its
/// Taylor series to degree 7 (truncation below 1e-8 relative), times 2^n built from the exponent
/// bits in two halves so that results down in the subnormal range come out right.
VX_INLINE float exp_one(float x) {
  const float xc = std::min(std::max(x, -104.0f), 89.0f);                   // NaN passes through
  const float n = (xc * 1.44269504088896341f + 12582912.0f) - 12582912.0f;  // round to integer
  float r = xc - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const auto e = static_cast<std::int32_t>(n == n ? n : 0.0f);
  const std::int32_t e1 = e >> 1, e2 = e - e1;
  const float s1 = std::bit_cast<float>((e1 + 127) << 23);
  const float s2 = std::bit_cast<float>((e2 + 127) << 23);
  return p * s1 * s2;
}

/// erf for |x| < 0.5: its Maclaurin series through x^13 (the rest is below 3e-8 relative).
VX_INLINE float erf_small(float x) {
  const float z = x * x;
  float s = 0.00012055332981789664f;
  s = s * z - 0.0008548327023450853f;
  s = s * z + 0.005223977625442188f;
  s = s * z - 0.026866170645131252f;
  s = s * z + 0.11283791670955126f;
  s = s * z - 0.37612638903183754f;
  s = s * z + 1.1283791670955126f;
  return x * s;
}

/// 1 - erf(a) for a >= 0.5 (Abramowitz and Stegun 7.1.26, within 1.5e-7).
VX_INLINE float erfc_large(float a) {
  const float t = 1.0f / (1.0f + 0.3275911f * a);
  float q = 1.061405429f;
  q = q * t - 1.453152027f;
  q = q * t + 1.421413741f;
  q = q * t - 0.284496736f;
  q = q * t + 0.254829592f;
  return q * t * exp_one(-a * a);
}

VX_INLINE float erf_one(float x) {
  const float a = std::fabs(x);
  const float large = std::copysign(1.0f - erfc_large(a), x);
  return a < 0.5f ? erf_small(x) : large;
}

VX_INLINE float gelu_one(float x) {
  const float u = x * 0.70710678118654752f;
  const float a = std::fabs(u);
  const float q = erfc_large(a);
  // 1 + erf(u), without cancellation for negative u.
  const float one_plus = a < 0.5f ? 1.0f + erf_small(u) : (u > 0 ? 2.0f - q : q);
  return 0.5f * x * one_plus;
}

VX_INLINE float row_sum(const float* in, std::size_t n) {
  float s = 0;
#pragma omp simd reduction(+ : s)
  for (std::size_t k = 0; k < n; ++k) s += in[k];
  return s;
}

}  // namespace

VX_VECTOR_CLONES void exp(const float* in, float* out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) out[k] = exp_one(in[k]);
}

VX_VECTOR_CLONES void erf(const float* in, float* out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) out[k] = erf_one(in[k]);
}

VX_VECTOR_CLONES void gelu(const float* in, float* out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) out[k] = gelu_one(in[k]);
}

VX_VECTOR_CLONES void softmax_rows(const float* in, float* out, std::size_t rows,
                                   std::size_t width) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* s = in + r * width;
    float* d = out + r * width;
    float m = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : m)
    for (std::size_t k = 0; k < width; ++k) m = s[k] > m ? s[k] : m;
    for (std::size_t k = 0; k < width; ++k) d[k] = exp_one(s[k] - m);
    const float inv = 1.0f / row_sum(d, width);
    for (std::size_t k = 0; k < width; ++k) d[k] *= inv;
  }
}

VX_VECTOR_CLONES void layer_norm_rows(const float* in, float* out, std::size_t rows,
                                      std::size_t width, const float* scale, const float* bias,
                                      float eps, float* mean, float* inv_std) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* s = in + r * width;
    float* d = out + r * width;
    const float m = row_sum(s, width) / static_cast<float>(width);
    float var = 0;
#pragma omp simd reduction(+ : var)
    for (std::size_t k = 0; k < width; ++k) var += (s[k] - m) * (s[k] - m);
    var /= static_cast<float>(width);
    const float is = 1.0f / std::sqrt(var + eps);
    if (bias != nullptr) {
      for (std::size_t k = 0; k < width; ++k) d[k] = (s[k] - m) * is * scale[k] + bias[k];
    } else {
      for (std::size_t k = 0; k < width; ++k) d[k] = (s[k] - m) * is * scale[k];
    }
    if (mean != nullptr) mean[r] = m;
    if (inv_std != nullptr) inv_std[r] = is;
  }
}

VX_VECTOR_CLONES float sum(const float* in, std::size_t n) {
  return row_sum(in, n);
}

}  // namespace vornex::onnx::kernels
