// The engine's inner loops over float arrays: exponential, erf and GELU, softmax rows and layer
// normalisation rows, sums. Written so the compiler vectorises them (with an AVX2 copy chosen at
// load time where the processor has it); exp and erf are polynomial approximations accurate to a
// few units in the last place of a float, far inside the 1e-4 the engine is held to.
#pragma once

#include <cstddef>

namespace vornex::onnx::kernels {

/// out[k] = e^in[k] (in and out may be the same array).
void exp(const float* in, float* out, std::size_t n);
/// out[k] = erf(in[k]).
void erf(const float* in, float* out, std::size_t n);
/// out[k] = in[k] / 2 * (1 + erf(in[k] / sqrt 2)).
void gelu(const float* in, float* out, std::size_t n);
/// Softmax of each of `rows` contiguous rows of `width`.
void softmax_rows(const float* in, float* out, std::size_t rows, std::size_t width);
/// (x - mean) / sqrt(variance + eps) * scale + bias for each of `rows` rows of `width`; `bias`
/// may be null; `mean` and `inv_std` (may be null) receive each row's statistics.
void layer_norm_rows(const float* in, float* out, std::size_t rows, std::size_t width,
                     const float* scale, const float* bias, float eps, float* mean, float* inv_std);
/// The sum of n values.
float sum(const float* in, std::size_t n);

}  // namespace vornex::onnx::kernels
