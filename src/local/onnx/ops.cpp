// The operators: element-wise arithmetic with broadcasting, shape operators, gathers and slices,
// reductions, softmax, layer normalisation, and matrix products on OpenBLAS.
#include "local/onnx/ops.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "local/onnx/kernels.h"
#include "local/onnx/parallel.h"

namespace vornex::onnx {

// An absent attribute yields the caller's fallback, so a caller cannot tell "absent" from "present
// with the fallback's value"; op_constant therefore asks `has` before it reads `value_int` or
// `value_float`. A present attribute returns its integer field without checking which kind of
// value was stored.
std::int64_t Attributes::i(const std::string& name, std::int64_t fallback) const {
  auto it = map.find(name);
  return it == map.end() ? fallback : it->second.i;
}
float Attributes::f(const std::string& name, float fallback) const {
  auto it = map.find(name);
  return it == map.end() ? fallback : it->second.f;
}
// Null means the attribute is absent, which lets callers tell a missing list from an empty one.
// The pointer refers into the map, so it must not outlive the Attributes or a change to this
// entry.
const std::vector<std::int64_t>* Attributes::ints(const std::string& name) const {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second.ints;
}
// Gives null both when the name is absent and when the attribute exists but carries no tensor, so
// one test covers both. The result points into the map and shares its lifetime.
const Tensor* Attributes::tensor(const std::string& name) const {
  auto it = map.find(name);
  return it == map.end() || !it->second.t ? nullptr : &*it->second.t;
}

namespace {

using Shape = std::vector<std::int64_t>;
using Err = std::unexpected<std::string>;

// Used for error messages only: {2, 3} becomes "[2, 3]" and a scalar's empty shape becomes "[]".
std::string shape_text(const Shape& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

/// A required input, or an error naming its position.
std::expected<const Tensor*, std::string> input(std::span<const Tensor* const> in, std::size_t k) {
  // An omitted operand can appear in two ways, as a list that ends early or as a null entry in the
  // middle, and both are refused here. Operators with optional inputs make the same two tests
  // themselves instead of calling this.
  if (k >= in.size() || in[k] == nullptr) return Err("missing input " + std::to_string(k));
  return in[k];
}

// Declares `var` as a reference to input k, or returns the error from the enclosing function. It
// relies on a parameter named `in` and on a return type that an unexpected string converts to. It
// expands to several statements, so it cannot be the body of an unbraced `if`, and it also claims
// the name `var_r`.
#define VX_INPUT(var, k)                     \
  auto var##_r = input(in, (k));             \
  if (!var##_r) return Err(var##_r.error()); \
  const Tensor& var = **var##_r;

/// An axis in [-rank, rank) made non-negative.
std::expected<std::size_t, std::string> axis_of(std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  // For rank 3 the accepted axes are -3 to 2, and -1 becomes 2. At rank 0 the range is empty, so
  // every axis is refused and callers may index the shape with the result.
  if (axis < -r || axis >= r)
    return Err("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

/// The values of an integer tensor (shape operands).
std::expected<std::vector<std::int64_t>, std::string> int_values(const Tensor& t) {
  // Float operands are refused and not rounded. The values are copied out, so callers may rewrite
  // them, as op_reshape does with its 0 and -1 entries.
  if (!t.i) return Err("expected an integer tensor");
  return std::vector<std::int64_t>(t.i->begin(), t.i->end());
}

// Computes the common shape of two operands by the usual ONNX rule: dimensions are aligned from
// the right, and a pair must be equal or contain a 1. For example [8, 1, 4] with [3, 1] gives [8,
// 3, 4]. The rule works in both directions, so either operand may be the one that is stretched.
std::expected<Shape, std::string> broadcast(const Shape& a, const Shape& b) {
  Shape out(std::max(a.size(), b.size()));
  for (std::size_t k = 0; k < out.size(); ++k) {
    // The shorter shape is treated as if it had leading 1s. With ranks 3 and 2 the second shape
    // reads as 1 at k = 0, and its own dimension 0 is used at k = 1.
    const std::int64_t da = k < out.size() - a.size() ? 1 : a[k - (out.size() - a.size())];
    const std::int64_t db = k < out.size() - b.size() ? 1 : b[k - (out.size() - b.size())];
    if (da != db && da != 1 && db != 1)
      return Err("shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
    // Taking the other side when one is 1, and not the larger of the two, keeps empty dimensions
    // right: 1 against 0 gives 0.
    out[k] = da == 1 ? db : da;
  }
  return out;
}

/// Strides of `in` within the broadcast `out` shape: 0 along broadcast dimensions.
std::vector<std::size_t> aligned_strides(const Shape& in, const Shape& out) {
  // Leading axes that `in` does not have keep stride 0, so its data repeats along them. The caller
  // must pass an `out` that `in` broadcasts to, with at least as many axes; otherwise the index
  // shift below would wrap.
  std::vector<std::size_t> strides(out.size(), 0);
  std::size_t s = 1;
  for (std::size_t k = in.size(); k-- > 0;) {
    const std::size_t ok = k + out.size() - in.size();
    // A dimension of 1 gets stride 0 so that moving along it in the output stays on the same input
    // element. For in [3, 1] and out [2, 3, 4] the strides are [0, 1, 0].
    strides[ok] = in[k] == 1 ? 0 : s;
    s *= static_cast<std::size_t>(in[k]);
  }
  return strides;
}

/// Calls `row(out_offset, offsets, inner, inner_strides)` for every run along the last axis of
/// `out`, with each input's offset at the run's start. The runs are spread over the pool unless
/// `Parallel` is false (for rows that write to shared places).
template <std::size_t N, bool Parallel = true, class Row>
void for_each_row(const Shape& out, const std::array<std::vector<std::size_t>, N>& strides,
                  Row row) {
  const std::size_t rank = out.size();
  // A scalar output has no last axis and is handled as one run of one element, with inner strides
  // of 0.
  const std::size_t inner = rank == 0 ? 1 : static_cast<std::size_t>(out[rank - 1]);
  std::size_t total = 1;
  for (auto d : out) total *= static_cast<std::size_t>(d);
  // This return has to come before the code below: with every dimension nonzero, the division by
  // `inner` and the remainders by `dim` are well defined.
  if (total == 0) return;
  std::array<std::size_t, N> inner_strides{};
  for (std::size_t k = 0; k < N; ++k) inner_strides[k] = rank == 0 ? 0 : strides[k][rank - 1];
  auto rows = [&](std::size_t from, std::size_t to) {
    // The index of row `from` along the leading axes, and the inputs' offsets there.
    std::vector<std::size_t> index(rank == 0 ? 0 : rank - 1, 0);
    std::array<std::size_t, N> offsets{};
    // Each block of runs starts on its own, so the run number is split into a multi-index, last
    // leading axis first. For out [2, 3, 4] and from = 4: 4 % 3 = 1 on axis 1, then 4 / 3 = 1 on
    // axis 0, so the block starts at index (1, 1).
    for (std::size_t d = index.size(), rest = from; d-- > 0;) {
      const auto dim = static_cast<std::size_t>(out[d]);
      index[d] = rest % dim;
      rest /= dim;
      for (std::size_t k = 0; k < N; ++k) offsets[k] += strides[k][d] * index[d];
    }
    for (std::size_t r = from; r < to; ++r) {
      row(r * inner, offsets, inner, inner_strides);
      // Steps to the next run like an odometer. The last leading axis advances and every input
      // moves by its stride; if the axis is not yet full the loop stops there. Only a full axis
      // carries on to the one before it, so most steps touch a single axis.
      for (std::size_t d = index.size(); d-- > 0;) {
        ++index[d];
        for (std::size_t k = 0; k < N; ++k) offsets[k] += strides[k][d];
        if (index[d] < static_cast<std::size_t>(out[d])) break;
        // On a carry the index equals the dimension, so stride times index is exactly the distance
        // walked along this axis. Taking it back returns the offset to the axis's start, and it
        // must happen before the index is cleared.
        for (std::size_t k = 0; k < N; ++k) offsets[k] -= strides[k][d] * index[d];
        index[d] = 0;
      }
    }
  };
  if constexpr (Parallel) {
    // The grain is counted in runs, chosen so that a block covers about 16384 elements: runs of
    // 384 give 16384 / 384 = 42 runs. Runs longer than 16384 fall back to a grain of 1.
    parallel_for(total / inner, rows, std::max<std::size_t>(1, 16384 / inner));
  } else {
    // Everything stays on the calling thread and in order, which `reduce` needs because several
    // runs add into the same output elements.
    rows(0, total / inner);
  }
}

// Applies `op` to each pair of broadcast elements. The common layouts are tried first, since they
// need no offset bookkeeping, and the general strided walk comes last. `so` must be the broadcast
// of `sa` and `sb`, and `out` must hold that many elements. `op` is called from several threads at
// once, so it must not change shared state.
template <class T, class R, class Op>
void binary_loop(const T* a, const T* b, R* out, const Shape& sa, const Shape& sb, const Shape& so,
                 Op op) {
  const std::size_t n = [&] {
    std::size_t t = 1;
    for (auto d : so) t *= static_cast<std::size_t>(d);
    return t;
  }();
  // Equal shapes mean equal memory order, so one index serves all three arrays whatever the rank.
  if (sa == so && sb == so) {
    parallel_for(n, [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) out[k] = op(a[k], b[k]);
    });
    return;
  }
  std::size_t nb = 1, na = 1;
  for (auto d : sb) nb *= static_cast<std::size_t>(d);
  for (auto d : sa) na *= static_cast<std::size_t>(d);
  // One repeated value on the right, such as a division by a constant. The test is on the element
  // count, so a `b` of shape [1, 1] qualifies as well as a scalar. The value is read once, outside
  // the loop.
  if (sa == so && nb == 1) {
    const T v = b[0];
    parallel_for(n, [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) out[k] = op(a[k], v);
    });
    return;
  }
  // `b` must equal the trailing dimensions of the output exactly: [384] against [8, 128, 384]
  // qualifies, with 1024 repeats, while [1, 384] does not and goes to the general walk. Because
  // `sa` equals `so`, `sb` is never the longer shape, so the step back from so.end() stays in
  // range. The test nb > 0 comes before the remainder to keep it defined.
  if (sa == so && nb > 0 && n % nb == 0 &&
      std::equal(sb.begin(), sb.end(), so.end() - static_cast<std::ptrdiff_t>(sb.size()))) {
    // b repeats along the leading axes (a bias over the last axes).
    parallel_for(n / nb, [&](std::size_t from, std::size_t to) {
      for (std::size_t r = from; r < to; ++r) {
        for (std::size_t k = 0; k < nb; ++k) out[r * nb + k] = op(a[r * nb + k], b[k]);
      }
    });
    return;
  }
  // The mirror of the single-value case, written apart because `op` need not be commutative: the
  // constant has to stay the left operand for a subtraction or a comparison.
  if (sb == so && na == 1) {
    const T v = a[0];
    parallel_for(n, [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) out[k] = op(v, b[k]);
    });
    return;
  }
  // What is left has a broadcast axis somewhere inside, for example [8, 1, 4] with [1, 3, 4], or
  // both sides stretched. Strides of 0 make the repeated elements come up again without copying
  // them.
  const std::array<std::vector<std::size_t>, 2> strides{aligned_strides(sa, so),
                                                        aligned_strides(sb, so)};
  for_each_row<2>(so, strides,
                  [&](std::size_t o, const std::array<std::size_t, 2>& off, std::size_t inner,
                      const std::array<std::size_t, 2>& st) {
                    for (std::size_t k = 0; k < inner; ++k)
                      out[o + k] = op(a[off[0] + k * st[0]], b[off[1] + k * st[1]]);
                  });
}

// Shared body of the arithmetic operators: fixes the result shape, checks its size, then runs the
// float or the integer functor. The operands must both be float or both be integer, as there is no
// implicit conversion; an integer result takes the element type of the first operand.
template <class FloatOp, class IntOp>
OpResult binary(std::span<const Tensor* const> in, FloatOp fop, IntOp iop) {
  VX_INPUT(a, 0);
  VX_INPUT(b, 1);
  auto shape = broadcast(a.shape, b.shape);
  if (!shape) return Err(shape.error());
  std::size_t n;
  // Two modest operands can broadcast to a huge result, [100000, 1] with [1, 100000] for instance,
  // so the count is checked before anything is allocated. `n` is only the place the count is
  // written to.
  if (!element_count(*shape, kMaxElements, n)) return Err("result too large");
  if (a.f && b.f) {
    Tensor out = Tensor::empty(DType::F32, *shape);
    binary_loop(a.f->data(), b.f->data(), out.f->data(), a.shape, b.shape, *shape, fop);
    return std::vector<Tensor>{std::move(out)};
  }
  if (a.i && b.i) {
    Tensor out = Tensor::empty(a.type, *shape);
    binary_loop(a.i->data(), b.i->data(), out.i->data(), a.shape, b.shape, *shape, iop);
    return std::vector<Tensor>{std::move(out)};
  }
  return Err("operands of different element types");
}

/// A comparison or logical operator: the result is Bool.
template <class Op>
OpResult compare(std::span<const Tensor* const> in, Op op) {
  VX_INPUT(a, 0);
  VX_INPUT(b, 1);
  auto shape = broadcast(a.shape, b.shape);
  if (!shape) return Err(shape.error());
  std::size_t n;
  if (!element_count(*shape, kMaxElements, n)) return Err("result too large");
  Tensor out = Tensor::empty(DType::Bool, *shape);
  if (a.f && b.f) {
    // Comparisons read either element type but store integers, since Bool tensors live in the
    // integer array. The wrapping lambdas turn each answer into exactly 1 or 0.
    binary_loop(a.f->data(), b.f->data(), out.i->data(), a.shape, b.shape, *shape,
                [&](float x, float y) -> std::int64_t { return op(x, y) ? 1 : 0; });
  } else if (a.i && b.i) {
    binary_loop(a.i->data(), b.i->data(), out.i->data(), a.shape, b.shape, *shape,
                [&](std::int64_t x, std::int64_t y) -> std::int64_t { return op(x, y) ? 1 : 0; });
  } else {
    return Err("operands of different element types");
  }
  return std::vector<Tensor>{std::move(out)};
}

// Applies a per-element function to a float tensor of any shape, working on the flat array. `op`
// is shared by the pool's threads and must not keep state between calls.
template <class Op>
OpResult unary_float(std::span<const Tensor* const> in, Op op) {
  VX_INPUT(x, 0);
  if (!x.f) return Err("expected a float tensor");
  Tensor out = Tensor::empty(DType::F32, x.shape);
  const float* src = x.f->data();
  float* dst = out.f->data();
  parallel_for(x.f->size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) dst[k] = op(src[k]);
  });
  return std::vector<Tensor>{std::move(out)};
}

/// A float operator whose loop is one of the vectorised kernels.
OpResult unary_kernel(std::span<const Tensor* const> in,
                      void (*kernel)(const float*, float*, std::size_t)) {
  VX_INPUT(x, 0);
  if (!x.f) return Err("expected a float tensor");
  Tensor out = Tensor::empty(DType::F32, x.shape);
  const float* src = x.f->data();
  float* dst = out.f->data();
  parallel_for(x.f->size(), [&](std::size_t from, std::size_t to) {
    // Each block is given to the kernel as its own small array. That is valid because the exp, erf
    // and gelu kernels treat every element independently, so the cut points do not matter to the
    // definition of the result.
    kernel(src + from, dst + from, to - from);
  });
  return std::vector<Tensor>{std::move(out)};
}

// Arithmetic ---------------------------------------------------------------------------------

OpResult op_add(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return binary(
      in, [](float a, float b) { return a + b; },
      [](std::int64_t a, std::int64_t b) { return a + b; });
}
OpResult op_sub(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return binary(
      in, [](float a, float b) { return a - b; },
      [](std::int64_t a, std::int64_t b) { return a - b; });
}
OpResult op_mul(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return binary(
      in, [](float a, float b) { return a * b; },
      [](std::int64_t a, std::int64_t b) { return a * b; });
}
OpResult op_div(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  // Integer division by zero gives 0, because in C++ it would be undefined and can stop the
  // process. Floats need no such case: IEEE division gives an infinity or NaN. Integer quotients
  // are cut towards zero, so -7 / 2 is -3.
  return binary(
      in, [](float a, float b) { return a / b; },
      [](std::int64_t a, std::int64_t b) { return b == 0 ? std::int64_t{0} : a / b; });
}
OpResult op_pow(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(a, 0);
  VX_INPUT(b, 1);
  if (!a.f) return Err("Pow: expected a float base");
  // A single exponent is read once, from either element type, and the common powers 2, 0.5 and 3
  // avoid the much slower std::pow. The equality tests on floats are exact on purpose: an exponent
  // that is merely close to 2 must take the general route.
  if (b.numel() == 1) {
    const float e = b.f ? (*b.f)[0] : static_cast<float>((*b.i)[0]);
    if (e == 2.0f) return unary_float(in, [](float x) { return x * x; });
    if (e == 0.5f) return unary_float(in, [](float x) { return std::sqrt(x); });
    if (e == 3.0f) return unary_float(in, [](float x) { return x * x * x; });
    return unary_float(in, [e](float x) { return std::pow(x, e); });
  }
  if (!b.f) return Err("Pow: exponent of another element type");
  // The base is known to be float, and the line above leaves only float exponents, so `binary`
  // takes its float path. The integer functor is there to complete the template and is never run.
  return binary(
      in, [](float x, float y) { return std::pow(x, y); },
      [](std::int64_t, std::int64_t) { return std::int64_t{0}; });
}

/// Max and Min over any number of inputs.
template <bool IsMax>
OpResult extreme(std::span<const Tensor* const> in) {
  if (in.empty() || in[0] == nullptr) return Err("missing input 0");
  // The accumulator starts as the first input, so a single input comes back unchanged. Each
  // further input is folded in with full broadcasting, which means the result's shape can grow:
  // [3] with [2, 1] becomes [2, 3].
  std::vector<Tensor> acc{*in[0]};
  for (std::size_t k = 1; k < in.size(); ++k) {
    // Later inputs that are null are skipped; only the first is required.
    if (in[k] == nullptr) continue;
    const Tensor* pair[2] = {&acc[0], in[k]};
    auto r = binary(
        std::span<const Tensor* const>(pair, 2),
        [](float a, float b) { return IsMax ? std::max(a, b) : std::min(a, b); },
        [](std::int64_t a, std::int64_t b) { return IsMax ? std::max(a, b) : std::min(a, b); });
    if (!r) return r;
    // `pair` points at acc[0], so the result is built completely in `r` and replaces the
    // accumulator only after `binary` has finished reading it.
    acc = std::move(*r);
  }
  return acc;
}
OpResult op_max(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return extreme<true>(in);
}
OpResult op_min(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return extreme<false>(in);
}

OpResult op_equal(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return compare(in, [](auto a, auto b) { return a == b; });
}
OpResult op_less(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return compare(in, [](auto a, auto b) { return a < b; });
}
OpResult op_greater(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return compare(in, [](auto a, auto b) { return a > b; });
}
OpResult op_less_equal(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return compare(in, [](auto a, auto b) { return a <= b; });
}
OpResult op_greater_equal(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return compare(in, [](auto a, auto b) { return a >= b; });
}
OpResult op_and(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  // Operands are tested against 0 instead of being combined bitwise, so integers other than 0 and
  // 1 also count as true: 2 and 1 give true, although 2 & 1 is 0.
  return compare(in, [](auto a, auto b) { return a != 0 && b != 0; });
}
OpResult op_or(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return compare(in, [](auto a, auto b) { return a != 0 || b != 0; });
}
OpResult op_xor(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return compare(in, [](auto a, auto b) { return (a != 0) != (b != 0); });
}
OpResult op_not(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  if (!x.i) return Err("Not: expected a boolean tensor");
  Tensor out = Tensor::empty(DType::Bool, x.shape);
  for (std::size_t k = 0; k < x.i->size(); ++k) (*out.i)[k] = (*x.i)[k] == 0;
  return std::vector<Tensor>{std::move(out)};
}

OpResult op_sqrt(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return unary_float(in, [](float x) { return std::sqrt(x); });
}
OpResult op_erf(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return unary_kernel(in, kernels::erf);
}
OpResult op_tanh(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return unary_float(in, [](float x) { return std::tanh(x); });
}
OpResult op_exp(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return unary_kernel(in, kernels::exp);
}
OpResult op_log(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return unary_float(in, [](float x) { return std::log(x); });
}
OpResult op_reciprocal(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return unary_float(in, [](float x) { return 1.0f / x; });
}
OpResult op_relu(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return unary_float(in, [](float x) { return x > 0 ? x : 0.0f; });
}
OpResult op_sigmoid(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  // For strongly negative x the exponential overflows to infinity and the quotient becomes 0,
  // which is the correct limit, so no range check is needed.
  return unary_float(in, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
}
OpResult op_floor(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return unary_float(in, [](float x) { return std::floor(x); });
}
OpResult op_ceil(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return unary_float(in, [](float x) { return std::ceil(x); });
}
OpResult op_gelu(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  // The `approximate` attribute selects the formula: "tanh" uses the tanh approximation, and an
  // absent attribute or another value uses the erf form in the kernel. The two differ slightly, so
  // a model must run with the one it names.
  auto it = attrs.map.find("approximate");
  if (it != attrs.map.end() && it->second.s == "tanh") {
    return unary_float(in, [](float x) {
      return 0.5f * x * (1.0f + std::tanh(0.7978845608028654f * (x + 0.044715f * x * x * x)));
    });
  }
  return unary_kernel(in, kernels::gelu);
}
OpResult op_neg(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  // Integers are handled here and not passed on, because unary_float accepts float tensors only.
  if (x.i) {
    Tensor out = Tensor::zeros(x.type, x.shape);
    for (std::size_t k = 0; k < x.i->size(); ++k) (*out.i)[k] = -(*x.i)[k];
    return std::vector<Tensor>{std::move(out)};
  }
  return unary_float(in, [](float v) { return -v; });
}
OpResult op_abs(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  if (x.i) {
    Tensor out = Tensor::zeros(x.type, x.shape);
    for (std::size_t k = 0; k < x.i->size(); ++k) (*out.i)[k] = std::abs((*x.i)[k]);
    return std::vector<Tensor>{std::move(out)};
  }
  return unary_float(in, [](float v) { return std::fabs(v); });
}
OpResult op_clip(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  if (!x.f) return Err("Clip: expected a float tensor");
  // The bounds come from attributes in older operator sets and from inputs in newer ones. Both are
  // read, and a one-element float input overrides its attribute. With neither, the infinite
  // defaults leave that side open.
  float lo = attrs.f("min", -std::numeric_limits<float>::infinity());
  float hi = attrs.f("max", std::numeric_limits<float>::infinity());
  if (in.size() > 1 && in[1] != nullptr && in[1]->f && in[1]->numel() == 1) lo = (*in[1]->f)[0];
  if (in.size() > 2 && in[2] != nullptr && in[2]->f && in[2]->numel() == 1) hi = (*in[2]->f)[0];
  // The upper bound is applied last, so it wins if the bounds cross: lo = 5 and hi = 3 turn every
  // number into 3. NaN passes through, since both comparisons with it are false and std::max and
  // std::min then return their first argument.
  return unary_float(in, [lo, hi](float v) { return std::min(std::max(v, lo), hi); });
}

OpResult op_where(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(c, 0);
  VX_INPUT(x, 1);
  VX_INPUT(y, 2);
  if (!c.i) return Err("Where: condition must be boolean");
  // Three shapes are broadcast in two steps, condition with x and then that result with y. For [4,
  // 1], [3] and [2, 1, 1] this gives [4, 3] and then [2, 4, 3].
  auto s1 = broadcast(c.shape, x.shape);
  if (!s1) return Err(s1.error());
  auto shape = broadcast(*s1, y.shape);
  if (!shape) return Err(shape.error());
  std::size_t n;
  if (!element_count(*shape, kMaxElements, n)) return Err("result too large");
  // A single output array cannot hold both element kinds, so both branches have to be float or
  // both integer. This check also guarantees that the pointers dereferenced in the two calls of
  // `run` are set.
  if ((x.f == nullptr) != (y.f == nullptr))
    return Err("Where: branches of different element types");
  Tensor out = Tensor::empty(x.type, *shape);
  const std::array<std::vector<std::size_t>, 3> strides{aligned_strides(c.shape, *shape),
                                                        aligned_strides(x.shape, *shape),
                                                        aligned_strides(y.shape, *shape)};
  // Generic over the element type so one loop serves float and integer branches. The condition is
  // read from the integer array in either case.
  auto run = [&](auto* dst, const auto* xs, const auto* ys) {
    const std::int64_t* cs = c.i->data();
    for_each_row<3>(*shape, strides,
                    [&](std::size_t o, const std::array<std::size_t, 3>& off, std::size_t inner,
                        const std::array<std::size_t, 3>& st) {
                      for (std::size_t k = 0; k < inner; ++k) {
                        dst[o + k] = cs[off[0] + k * st[0]] != 0 ? xs[off[1] + k * st[1]]
                                                                 : ys[off[2] + k * st[2]];
                      }
                    });
  };
  if (x.f) {
    run(out.f->data(), x.f->data(), y.f->data());
  } else {
    run(out.i->data(), x.i->data(), y.i->data());
  }
  return std::vector<Tensor>{std::move(out)};
}

// Types and shapes ---------------------------------------------------------------------------

OpResult op_cast(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  const auto to = static_cast<DType>(attrs.i("to", 1));
  if (!is_supported(to)) return Err("Cast to an unsupported element type");
  Tensor out;
  out.type = to;
  out.shape = x.shape;
  if (is_float(to)) {
    if (x.f) {
      // Where the element representation stays the same, the result shares the input's buffer and
      // nothing is copied. Code that writes to a tensor's elements in place has to take this into
      // account.
      out.f = x.f;
    } else {
      // Storage allocated by hand is charged first, with the size for the target type. The
      // branches that share a buffer allocate nothing and charge nothing.
      charge_storage(storage_bytes(to, x.i->size()));
      out.f = std::make_shared<std::vector<float>>(x.i->begin(), x.i->end());
    }
  } else if (x.i) {
    // A cast to Bool cannot share the integers, since the stored values must become 0 or 1: an
    // input of 5 is written as 1.
    if (to == DType::Bool) {
      charge_storage(storage_bytes(to, x.i->size()));
      out.i = std::make_shared<std::vector<std::int64_t>>(x.i->size());
      for (std::size_t k = 0; k < x.i->size(); ++k) (*out.i)[k] = (*x.i)[k] != 0;
    } else {
      out.i = x.i;
    }
  } else {
    charge_storage(storage_bytes(to, x.f->size()));
    out.i = std::make_shared<std::vector<std::int64_t>>(x.f->size());
    for (std::size_t k = 0; k < x.f->size(); ++k) {
      // Infinity and NaN have no integer value and converting them would be undefined, so they
      // become 0. Finite values are cut towards zero, 2.7 to 2 and -2.7 to -2. For Bool anything
      // other than 0 is true, NaN included, because NaN != 0 holds.
      const float v = (*x.f)[k];
      (*out.i)[k] = to == DType::Bool  ? (v != 0)
                    : std::isfinite(v) ? static_cast<std::int64_t>(v)
                                       : 0;
    }
  }
  return std::vector<Tensor>{std::move(out)};
}

OpResult op_shape(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  const auto r = static_cast<std::int64_t>(x.rank());
  std::int64_t start = attrs.i("start", 0), end = attrs.i("end", r);
  // Negative bounds count from the end, and then both are clamped, `end` to no less than `start`.
  // For shape [2, 3, 4], start = -2 gives [3, 4], and start = 2 with end = 1 gives an empty list,
  // not an error. The clamps also keep the iterator arithmetic below inside the shape.
  if (start < 0) start += r;
  if (end < 0) end += r;
  start = std::clamp<std::int64_t>(start, 0, r);
  end = std::clamp<std::int64_t>(end, start, r);
  std::vector<std::int64_t> dims(x.shape.begin() + start, x.shape.begin() + end);
  const auto n = static_cast<std::int64_t>(dims.size());
  return std::vector<Tensor>{Tensor::make_int({n}, std::move(dims))};
}

OpResult op_size(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  return std::vector<Tensor>{Tensor::make_int({}, {static_cast<std::int64_t>(x.numel())})};
}

OpResult op_identity(const Attributes&, std::span<const Tensor* const> in, std::size_t outputs) {
  VX_INPUT(x, 0);
  std::vector<Tensor> out{x};
  if (outputs > 1) out.push_back(Tensor::zeros(DType::Bool, x.shape));  // Dropout's mask
  return out;
}

OpResult op_reshape(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  VX_INPUT(s, 1);
  auto dims = int_values(s);
  if (!dims) return Err("Reshape: " + dims.error());
  const bool allow_zero = attrs.i("allowzero", 0) != 0;
  // Resolves the requested shape in one pass. A 0 copies the input's dimension at the same
  // position unless `allowzero` is set, a single -1 is left to be worked out, and the rest
  // multiply into `known`. For x [2, 3, 4] and a request of [0, -1], the 0 becomes 2, `known` is
  // 2, and the -1 becomes 24 / 2 = 12.
  Shape out(dims->begin(), dims->end());
  std::int64_t infer = -1;
  std::size_t known = 1;
  for (std::size_t k = 0; k < out.size(); ++k) {
    // The 0 is replaced before the tests below, so a copied dimension is counted in `known` like
    // one that was written out.
    if (out[k] == 0 && !allow_zero) {
      if (k >= x.rank()) return Err("Reshape: 0 past the input's rank");
      out[k] = x.shape[k];
    }
    if (out[k] == -1) {
      if (infer >= 0) return Err("Reshape: two dimensions to infer");
      infer = static_cast<std::int64_t>(k);
    } else if (out[k] < 0) {
      return Err("Reshape: negative dimension");
    } else {
      known *= static_cast<std::size_t>(out[k]);
    }
  }
  const std::size_t n = x.numel();
  if (infer >= 0) {
    // A `known` of 0 would divide by zero, and any size would fit the missing dimension, so it is
    // refused. A remainder means no whole number fits: 24 elements cannot become [5, -1].
    if (known == 0 || n % known != 0)
      return Err("Reshape: cannot infer a dimension of " + shape_text(out) + " for " +
                 shape_text(x.shape));
    out[static_cast<std::size_t>(infer)] = static_cast<std::int64_t>(n / known);
  } else if (known != n) {
    return Err("Reshape: " + shape_text(x.shape) + " cannot become " + shape_text(out));
  }
  return std::vector<Tensor>{x.reshaped(std::move(out))};
}

std::expected<std::vector<std::int64_t>, std::string> axes_of(const Attributes& attrs,
                                                              std::span<const Tensor* const> in,
                                                              std::size_t input) {
  // Newer operator sets pass the axes as an input and older ones as an attribute; the input wins
  // if both are there. An empty list is returned when neither exists, and its meaning is left to
  // the caller: op_squeeze drops every dimension of 1, while `reduce` takes all axes or none.
  if (in.size() > input && in[input] != nullptr) return int_values(*in[input]);
  if (const auto* a = attrs.ints("axes")) return *a;
  return std::vector<std::int64_t>{};
}

OpResult op_unsqueeze(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  auto axes = axes_of(attrs, in, 1);
  if (!axes) return Err(axes.error());
  // Axes refer to positions in the result, so they are checked against the result's rank. For x
  // [3, 4] and axes [0, -1] that rank is 4, -1 means position 3, and the shape becomes [1, 3, 4,
  // 1].
  const std::size_t rank = x.rank() + axes->size();
  std::vector<bool> inserted(rank, false);
  for (auto a : *axes) {
    auto k = axis_of(a, rank);
    if (!k) return Err("Unsqueeze: " + k.error());
    inserted[*k] = true;
  }
  Shape out;
  std::size_t from = 0;
  for (std::size_t k = 0; k < rank; ++k) out.push_back(inserted[k] ? 1 : x.shape[from++]);
  if (from != x.rank()) return Err("Unsqueeze: repeated axis");
  return std::vector<Tensor>{x.reshaped(std::move(out))};
}

OpResult op_squeeze(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  auto axes = axes_of(attrs, in, 1);
  if (!axes) return Err(axes.error());
  std::vector<bool> drop(x.rank(), false);
  // Without axes every dimension of 1 is dropped. This makes the result's rank depend on the
  // data's shape, unlike a call with explicit axes, where naming a dimension other than 1 is an
  // error.
  if (axes->empty()) {
    for (std::size_t k = 0; k < x.rank(); ++k) drop[k] = x.shape[k] == 1;
  }
  for (auto a : *axes) {
    auto k = axis_of(a, x.rank());
    if (!k) return Err("Squeeze: " + k.error());
    if (x.shape[*k] != 1) return Err("Squeeze: dimension " + std::to_string(*k) + " is not 1");
    drop[*k] = true;
  }
  Shape out;
  for (std::size_t k = 0; k < x.rank(); ++k) {
    if (!drop[k]) out.push_back(x.shape[k]);
  }
  return std::vector<Tensor>{x.reshaped(std::move(out))};
}

OpResult op_flatten(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  std::int64_t axis = attrs.i("axis", 1);
  if (axis < 0) axis += static_cast<std::int64_t>(x.rank());
  // `axis` may equal the rank here, which axis_of would refuse, so the range is checked by hand.
  // For [2, 3, 4], axis 1 gives [2, 12], axis 0 gives [1, 24] and axis 3 gives [24, 1]; an empty
  // product counts as 1.
  if (axis < 0 || axis > static_cast<std::int64_t>(x.rank()))
    return Err("Flatten: axis out of range");
  std::int64_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < x.rank(); ++k)
    (static_cast<std::int64_t>(k) < axis ? outer : inner) *= x.shape[k];
  return std::vector<Tensor>{x.reshaped({outer, inner})};
}

/// Copies `x` into a new tensor of the same type whose element k is x's element index(k).
template <class Index>
Tensor gather_elements(const Tensor& x, Shape shape, std::size_t n, Index index) {
  Tensor out = Tensor::empty(x.type, std::move(shape));
  if (x.f) {
    const float* src = x.f->data();
    float* dst = out.f->data();
    // Both copying loops run in ascending k on the calling thread. `n` has to match the element
    // count of `shape`, and `index` must return a position inside `x`, since neither is checked.
    // With n = 0 `index` is never called, which callers rely on when their formulas divide by an
    // empty dimension.
    for (std::size_t k = 0; k < n; ++k) dst[k] = src[index(k)];
  } else {
    const std::int64_t* src = x.i->data();
    std::int64_t* dst = out.i->data();
    for (std::size_t k = 0; k < n; ++k) dst[k] = src[index(k)];
  }
  return out;
}

OpResult op_transpose(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  const std::size_t r = x.rank();
  std::vector<std::size_t> perm(r);
  if (const auto* p = attrs.ints("perm")) {
    if (p->size() != r) return Err("Transpose: perm of another rank");
    std::vector<bool> seen(r, false);
    for (std::size_t k = 0; k < r; ++k) {
      // Having r entries that are all in range and all different makes `perm` a true permutation,
      // so each input axis is used exactly once.
      auto a = axis_of((*p)[k], r);
      if (!a || seen[*a]) return Err("Transpose: bad perm");
      seen[*a] = true;
      perm[k] = *a;
    }
  } else {
    // Without `perm` the axes are reversed, the ONNX default; a matrix is simply transposed.
    for (std::size_t k = 0; k < r; ++k) perm[k] = r - 1 - k;
  }
  Shape out_shape(r);
  std::vector<std::size_t> in_strides(r, 1), strides(r);
  for (std::size_t k = r; k-- > 1;)
    in_strides[k - 1] = in_strides[k] * static_cast<std::size_t>(x.shape[k]);
  // Output axis k walks input axis perm[k], so it takes over that axis's size and stride. For x
  // [2, 3] with perm [1, 0] the input strides are [3, 1], the output shape is [3, 2] and the
  // strides used are [1, 3]: the first output row reads elements 0 and 3.
  for (std::size_t k = 0; k < r; ++k) {
    out_shape[k] = x.shape[perm[k]];
    strides[k] = in_strides[perm[k]];
  }
  Tensor out = Tensor::empty(x.type, out_shape);
  const std::array<std::vector<std::size_t>, 1> st{strides};
  auto copy = [&](auto* dst, const auto* src) {
    for_each_row<1>(out_shape, st,
                    [&](std::size_t o, const std::array<std::size_t, 1>& off, std::size_t inner,
                        const std::array<std::size_t, 1>& is) {
                      for (std::size_t k = 0; k < inner; ++k) dst[o + k] = src[off[0] + k * is[0]];
                    });
  };
  if (x.f) {
    copy(out.f->data(), x.f->data());
  } else {
    copy(out.i->data(), x.i->data());
  }
  return std::vector<Tensor>{std::move(out)};
}

OpResult op_expand(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  VX_INPUT(s, 1);
  auto dims = int_values(s);
  if (!dims) return Err("Expand: " + dims.error());
  // The shapes are broadcast in both directions, so a 1 in the request keeps x's dimension: [3, 4]
  // expanded to [2, 1, 1] gives [2, 3, 4]. The result shape can therefore differ from the one
  // requested.
  auto shape = broadcast(x.shape, Shape(dims->begin(), dims->end()));
  if (!shape) return Err("Expand: " + shape.error());
  std::size_t n;
  if (!element_count(*shape, kMaxElements, n)) return Err("Expand: result too large");
  Tensor out = Tensor::empty(x.type, *shape);
  const std::array<std::vector<std::size_t>, 1> st{aligned_strides(x.shape, *shape)};
  auto copy = [&](auto* dst, const auto* src) {
    for_each_row<1>(*shape, st,
                    [&](std::size_t o, const std::array<std::size_t, 1>& off, std::size_t inner,
                        const std::array<std::size_t, 1>& is) {
                      for (std::size_t k = 0; k < inner; ++k) dst[o + k] = src[off[0] + k * is[0]];
                    });
  };
  if (x.f) {
    copy(out.f->data(), x.f->data());
  } else {
    copy(out.i->data(), x.i->data());
  }
  return std::vector<Tensor>{std::move(out)};
}

OpResult op_tile(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  VX_INPUT(r, 1);
  auto reps = int_values(r);
  if (!reps || reps->size() != x.rank()) return Err("Tile: repeats must match the rank");
  Shape out_shape(x.rank());
  for (std::size_t k = 0; k < x.rank(); ++k) {
    if ((*reps)[k] < 0) return Err("Tile: negative repeat");
    out_shape[k] = x.shape[k] * (*reps)[k];
  }
  std::size_t n;
  if (!element_count(out_shape, kMaxElements, n)) return Err("Tile: result too large");
  std::vector<std::size_t> in_strides(x.rank(), 1);
  for (std::size_t k = x.rank(); k-- > 1;)
    in_strides[k - 1] = in_strides[k] * static_cast<std::size_t>(x.shape[k]);
  // The output position is peeled into coordinates from the last axis, and each coordinate is
  // wrapped by the input's dimension. For x [2, 3] with repeats [1, 2], position 10 in [2, 6] has
  // column 4, which wraps to 1, and row 1, so the source is 1 * 3 + 1 = 4.
  return std::vector<Tensor>{gather_elements(x, out_shape, n, [&](std::size_t o) {
    std::size_t src = 0;
    for (std::size_t k = x.rank(); k-- > 0;) {
      const auto d = static_cast<std::size_t>(out_shape[k]);
      src += (o % d) % static_cast<std::size_t>(x.shape[k]) * in_strides[k];
      o /= d;
    }
    return src;
  })};
}

OpResult op_concat(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  std::vector<const Tensor*> parts;
  for (const Tensor* t : in) {
    if (t != nullptr) parts.push_back(t);
  }
  if (parts.empty()) return Err("Concat: no inputs");
  const Tensor& first = *parts[0];
  auto axis = axis_of(attrs.i("axis", 0), first.rank());
  if (!axis) return Err("Concat: " + axis.error());
  Shape out_shape = first.shape;
  // The axis starts at 0 and adds up the parts as they are checked. All other dimensions must
  // agree with the first input, without broadcasting.
  out_shape[*axis] = 0;
  for (const Tensor* t : parts) {
    if (t->rank() != first.rank() || (t->f == nullptr) != (first.f == nullptr))
      return Err("Concat: inputs differ in rank or type");
    for (std::size_t k = 0; k < first.rank(); ++k) {
      if (k != *axis && t->shape[k] != first.shape[k])
        return Err("Concat: shapes differ off the axis");
    }
    out_shape[*axis] += t->shape[*axis];
  }
  std::size_t outer = 1;
  for (std::size_t k = 0; k < *axis; ++k) outer *= static_cast<std::size_t>(first.shape[k]);
  Tensor out = Tensor::empty(first.type, out_shape);
  // Writes the output front to back: for each index over the axes before `axis`, one contiguous
  // chunk from every part in turn. Joining [2, 3] and [2, 1] on axis 1 gives outer = 2 and chunks
  // of 3 and 1, copied in the order 3, 1, 3, 1. The pointer to member selects the float or integer
  // array.
  auto copy = [&](auto* dst, auto member) {
    std::size_t at = 0;
    for (std::size_t o = 0; o < outer; ++o) {
      for (const Tensor* t : parts) {
        const std::size_t chunk = outer == 0 ? 0 : t->numel() / outer;
        const auto* src = ((*t).*member)->data() + o * chunk;
        std::copy(src, src + chunk, dst + at);
        at += chunk;
      }
    }
  };
  if (first.f) {
    copy(out.f->data(), &Tensor::f);
  } else {
    copy(out.i->data(), &Tensor::i);
  }
  return std::vector<Tensor>{std::move(out)};
}

OpResult op_split(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t outputs) {
  VX_INPUT(x, 0);
  auto axis = axis_of(attrs.i("axis", 0), x.rank());
  if (!axis) return Err("Split: " + axis.error());
  const std::int64_t dim = x.shape[*axis];
  std::vector<std::int64_t> sizes;
  if (in.size() > 1 && in[1] != nullptr) {
    auto v = int_values(*in[1]);
    if (!v) return Err("Split: " + v.error());
    sizes = *v;
  } else if (const auto* s = attrs.ints("split")) {
    sizes = *s;
  } else {
    const auto n = static_cast<std::int64_t>(outputs);
    if (n == 0) return Err("Split: no outputs");
    // Without given sizes the dimension is cut into equal parts, rounded up, and the end takes
    // what is left: 7 over 3 outputs gives 3, 3, 1. The clamp to 0 is for cases where the
    // dimension runs out early: 4 over 4 parts of 1 is even, but 5 over 4 gives 2, 2, 1, 0.
    const std::int64_t each = (dim + n - 1) / n;
    for (std::int64_t k = 0, left = dim; k < n; ++k, left -= each)
      sizes.push_back(std::max<std::int64_t>(0, std::min(each, left)));
  }
  // There must be one size per output and they must cover the dimension exactly, which together
  // with the sign check below keeps every part inside the input.
  if (sizes.size() != outputs ||
      std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0}) != dim) {
    return Err("Split: sizes do not add up to the dimension");
  }
  std::vector<Tensor> out;
  std::size_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < *axis; ++k) outer *= static_cast<std::size_t>(x.shape[k]);
  for (std::size_t k = *axis + 1; k < x.rank(); ++k) inner *= static_cast<std::size_t>(x.shape[k]);
  std::int64_t start = 0;
  for (std::int64_t size : sizes) {
    if (size < 0) return Err("Split: negative size");
    Shape s = x.shape;
    s[*axis] = size;
    const std::size_t part = static_cast<std::size_t>(size) * inner,
                      whole = static_cast<std::size_t>(dim) * inner;
    const std::size_t offset = static_cast<std::size_t>(start) * inner;
    // k / part is the outer block and k % part the place within it. For x [2, 5] split on axis 1
    // into 2 and 3, the second output has part = 3, whole = 5 and offset = 2, so its element 4
    // comes from 1 * 5 + 2 + 1 = 8. A part of size 0 has no elements, so the division by it is not
    // reached.
    out.push_back(gather_elements(
        x, s, outer * part, [&](std::size_t k) { return (k / part) * whole + offset + k % part; }));
    start += size;
  }
  return out;
}

OpResult op_slice(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  std::vector<std::int64_t> starts, ends, axes, steps;
  // Newer operator sets give the bounds as inputs and older ones as attributes. The attribute form
  // has no steps, so these stay empty and become 1 below.
  if (in.size() > 2 && in[1] != nullptr && in[2] != nullptr) {
    auto s = int_values(*in[1]), e = int_values(*in[2]);
    if (!s || !e) return Err("Slice: starts and ends must be integers");
    starts = *s;
    ends = *e;
    if (in.size() > 3 && in[3] != nullptr) axes = *int_values(*in[3]);
    if (in.size() > 4 && in[4] != nullptr) steps = *int_values(*in[4]);
  } else {
    if (attrs.ints("starts") == nullptr || attrs.ints("ends") == nullptr)
      return Err("Slice: missing starts or ends");
    starts = *attrs.ints("starts");
    ends = *attrs.ints("ends");
    if (const auto* a = attrs.ints("axes")) axes = *a;
  }
  // Omitted axes mean the leading ones in order, one per start. Axes not named keep begin 0, step
  // 1 and their full size.
  if (axes.empty()) {
    for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
  }
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() ||
      steps.size() != starts.size()) {
    return Err("Slice: starts, ends, axes and steps differ in length");
  }
  const std::size_t r = x.rank();
  std::vector<std::int64_t> begin(r, 0), step(r, 1);
  Shape out_shape = x.shape;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    auto a = axis_of(axes[k], r);
    if (!a) return Err("Slice: " + a.error());
    const std::int64_t d = x.shape[*a];
    const std::int64_t st = steps[k];
    if (st == 0) return Err("Slice: step 0");
    std::int64_t b = starts[k], e = ends[k];
    // Negative bounds count from the end and are shifted once, before clamping. The clamp then
    // absorbs the very large values that models use to say "to the end".
    if (b < 0) b += d;
    if (e < 0) e += d;
    if (st > 0) {
      b = std::clamp<std::int64_t>(b, 0, d);
      e = std::clamp<std::int64_t>(e, 0, d);
    } else {
      b = std::clamp<std::int64_t>(b, 0, d - 1);
      // When walking backwards the end is exclusive on the low side, so -1 must stay possible
      // after clamping; otherwise element 0 could never be included.
      e = std::clamp<std::int64_t>(e, -1, d - 1);
    }
    // The element count is the distance divided by the step, rounded up, and 0 if the bounds are
    // crossed. With d = 5, start 1, end 5 and step 2 it is (5 - 1 + 1) / 2 = 2, elements 1 and 3.
    // With start 4, a clamped end of -1 and step -2 it is (4 + 1 + 1) / 2 = 3, elements 4, 2 and
    // 0.
    const std::int64_t count = st > 0 ? std::max<std::int64_t>(0, (e - b + st - 1) / st)
                                      : std::max<std::int64_t>(0, (b - e + (-st) - 1) / (-st));
    begin[*a] = b;
    step[*a] = st;
    out_shape[*a] = count;
  }
  std::vector<std::size_t> in_strides(r, 1);
  for (std::size_t k = r; k-- > 1;)
    in_strides[k - 1] = in_strides[k] * static_cast<std::size_t>(x.shape[k]);
  std::size_t n = 1;
  for (auto d : out_shape) n *= static_cast<std::size_t>(d);
  return std::vector<Tensor>{gather_elements(x, out_shape, n, [&](std::size_t o) {
    // The sum is signed because a negative step contributes negative terms; the finished position
    // is back inside the input and is converted only at the end.
    std::int64_t src = 0;
    for (std::size_t k = r; k-- > 0;) {
      const auto d = static_cast<std::size_t>(out_shape[k]);
      src += (begin[k] + static_cast<std::int64_t>(o % d) * step[k]) *
             static_cast<std::int64_t>(in_strides[k]);
      o /= d;
    }
    return static_cast<std::size_t>(src);
  })};
}

OpResult op_gather(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  VX_INPUT(idx, 1);
  if (!idx.i) return Err("Gather: indices must be integers");
  auto axis = axis_of(attrs.i("axis", 0), x.rank());
  if (!axis) return Err("Gather: " + axis.error());
  const std::int64_t dim = x.shape[*axis];
  std::size_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < *axis; ++k) outer *= static_cast<std::size_t>(x.shape[k]);
  for (std::size_t k = *axis + 1; k < x.rank(); ++k) inner *= static_cast<std::size_t>(x.shape[k]);
  // All indices are checked and made non-negative before any copying, so the parallel loop needs
  // no error path. With a dimension of 5, -1 becomes 4, while 5 and -6 are refused.
  std::vector<std::size_t> picks(idx.i->size());
  for (std::size_t k = 0; k < picks.size(); ++k) {
    std::int64_t v = (*idx.i)[k];
    if (v < 0) v += dim;
    if (v < 0 || v >= dim)
      return Err("Gather: index " + std::to_string((*idx.i)[k]) + " out of range for dimension " +
                 std::to_string(dim));
    picks[k] = static_cast<std::size_t>(v);
  }
  // The gathered axis is replaced by the whole shape of the indices. For x [10, 8] on axis 0 with
  // indices [2, 3] the result is [2, 3, 8]; a scalar index removes the axis.
  Shape out_shape(x.shape.begin(), x.shape.begin() + static_cast<std::ptrdiff_t>(*axis));
  out_shape.insert(out_shape.end(), idx.shape.begin(), idx.shape.end());
  out_shape.insert(out_shape.end(), x.shape.begin() + static_cast<std::ptrdiff_t>(*axis) + 1,
                   x.shape.end());
  std::size_t n;
  if (!element_count(out_shape, kMaxElements, n)) return Err("Gather: result too large");
  Tensor out = Tensor::empty(x.type, out_shape);
  auto copy = [&](auto* dst, const auto* src) {
    parallel_for(
        outer * picks.size(),
        [&](std::size_t from, std::size_t to) {
          for (std::size_t r = from; r < to; ++r) {
            // Output row r belongs to outer block `o` and pick `p`. Each row is `inner` contiguous
            // elements, so a lookup along axis 0 of an embedding table copies whole vectors. Rows
            // do not overlap, so threads can write them side by side.
            const std::size_t o = r / picks.size(), p = r % picks.size();
            const auto* row = src + (o * static_cast<std::size_t>(dim) + picks[p]) * inner;
            std::copy(row, row + inner, dst + r * inner);
          }
        },
        std::max<std::size_t>(1, 16384 / std::max<std::size_t>(inner, 1)));
  };
  if (x.f) {
    copy(out.f->data(), x.f->data());
  } else {
    copy(out.i->data(), x.i->data());
  }
  return std::vector<Tensor>{std::move(out)};
}

OpResult op_constant(const Attributes& attrs, std::span<const Tensor* const>, std::size_t) {
  // Tries the possible attributes in a fixed order and uses the first one present, a full tensor
  // before scalars and lists. `value_float` and `value_int` make rank 0 tensors, and the list
  // forms make rank 1.
  if (const Tensor* t = attrs.tensor("value")) return std::vector<Tensor>{*t};
  if (attrs.has("value_float"))
    return std::vector<Tensor>{Tensor::make_float({}, {attrs.f("value_float", 0)})};
  if (attrs.has("value_int"))
    return std::vector<Tensor>{Tensor::make_int({}, {attrs.i("value_int", 0)})};
  if (const auto* v = attrs.ints("value_ints")) {
    return std::vector<Tensor>{Tensor::make_int({static_cast<std::int64_t>(v->size())}, *v)};
  }
  auto it = attrs.map.find("value_floats");
  if (it != attrs.map.end()) {
    return std::vector<Tensor>{Tensor::make_float(
        {static_cast<std::int64_t>(it->second.floats.size())}, it->second.floats)};
  }
  return Err("Constant: no value");
}

OpResult op_constant_of_shape(const Attributes& attrs, std::span<const Tensor* const> in,
                              std::size_t) {
  VX_INPUT(s, 0);
  auto dims = int_values(s);
  if (!dims) return Err("ConstantOfShape: " + dims.error());
  Shape shape(dims->begin(), dims->end());
  std::size_t n;
  if (!element_count(shape, kMaxElements, n)) return Err("ConstantOfShape: result too large");
  const Tensor* value = attrs.tensor("value");
  // Starts from zeros, float unless `value` gives another type, so an absent `value` needs no
  // further work. The output takes its type from `value`, so the array filled below is the one
  // that `value` also holds.
  Tensor out = Tensor::zeros(value != nullptr ? value->type : DType::F32, shape);
  if (value != nullptr && value->numel() == 1) {
    if (out.f) std::fill(out.f->begin(), out.f->end(), (*value->f)[0]);
    if (out.i) std::fill(out.i->begin(), out.i->end(), (*value->i)[0]);
  }
  return std::vector<Tensor>{std::move(out)};
}

OpResult op_range(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(start, 0);
  VX_INPUT(limit, 1);
  VX_INPUT(delta, 2);
  if (start.numel() != 1 || limit.numel() != 1 || delta.numel() != 1)
    return Err("Range: scalars expected");
  if (start.f) {
    const double s = (*start.f)[0], l = (*limit.f)[0], d = (*delta.f)[0];
    if (d == 0) return Err("Range: delta 0");
    // The count is worked out in double and checked before it is turned into a size, so an
    // infinite or huge count is refused instead of converted. For start 0, limit 5 and delta 2 it
    // is ceil(2.5) = 3, giving 0, 2, 4. A delta that points away from the limit gives a negative
    // quotient and so an empty result.
    const double count = std::max(0.0, std::ceil((l - s) / d));
    if (!(count <= static_cast<double>(kMaxElements))) return Err("Range: result too large");
    Tensor out = Tensor::empty(DType::F32, {static_cast<std::int64_t>(count)});
    auto& v = *out.f;
    // Each value is computed from its index, not by repeated addition, so rounding errors do not
    // build up along a long range.
    for (std::size_t k = 0; k < v.size(); ++k)
      v[k] = static_cast<float>(s + static_cast<double>(k) * d);
    return std::vector<Tensor>{std::move(out)};
  }
  const std::int64_t s = (*start.i)[0], l = (*limit.i)[0], d = (*delta.i)[0];
  if (d == 0) return Err("Range: delta 0");
  // The bounds are converted to double before the subtraction, because l - s could overflow in
  // 64-bit integers.
  const double count = std::max(
      0.0, std::ceil((static_cast<double>(l) - static_cast<double>(s)) / static_cast<double>(d)));
  if (!(count <= static_cast<double>(kMaxElements))) return Err("Range: result too large");
  Tensor out = Tensor::empty(start.type, {static_cast<std::int64_t>(count)});
  auto& v = *out.i;
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = s + static_cast<std::int64_t>(k) * d;
  return std::vector<Tensor>{std::move(out)};
}

OpResult op_cumsum(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  VX_INPUT(a, 1);
  if (!a.i || a.numel() != 1) return Err("CumSum: axis must be an integer scalar");
  auto axis = axis_of((*a.i)[0], x.rank());
  if (!axis) return Err("CumSum: " + axis.error());
  const bool exclusive = attrs.i("exclusive", 0) != 0, reverse = attrs.i("reverse", 0) != 0;
  std::size_t outer = 1, inner = 1;
  const auto dim = static_cast<std::size_t>(x.shape[*axis]);
  for (std::size_t k = 0; k < *axis; ++k) outer *= static_cast<std::size_t>(x.shape[k]);
  for (std::size_t k = *axis + 1; k < x.rank(); ++k) inner *= static_cast<std::size_t>(x.shape[k]);
  Tensor out = Tensor::empty(x.type, x.shape);
  auto run = [&](auto* dst, const auto* src) {
    for (std::size_t o = 0; o < outer; ++o) {
      for (std::size_t i = 0; i < inner; ++i) {
        // Each line along the axis has its own accumulator in the input's element type. For [1, 2,
        // 3] the results are 1, 3, 6; with `exclusive` 0, 1, 3; with `reverse` 6, 5, 3; and with
        // both 5, 3, 0. `reverse` changes only the visiting order, so values still land at their
        // own positions.
        std::remove_cvref_t<decltype(*src)> acc{};
        for (std::size_t s = 0; s < dim; ++s) {
          const std::size_t k = reverse ? dim - 1 - s : s;
          const std::size_t at = (o * dim + k) * inner + i;
          if (exclusive) {
            dst[at] = acc;
            acc += src[at];
          } else {
            acc += src[at];
            dst[at] = acc;
          }
        }
      }
    }
  };
  if (x.f) {
    run(out.f->data(), x.f->data());
  } else {
    run(out.i->data(), x.i->data());
  }
  return std::vector<Tensor>{std::move(out)};
}

// Reductions and normalisation -----------------------------------------------------------------

/// ReduceMean/Sum/Max/Min. Axes come from the attribute before the operator set that moved them
/// to an input (13 for ReduceSum, 18 for the others).
template <bool IsSum = false, class Init, class Step, class Finish>
OpResult reduce(const Attributes& attrs, std::span<const Tensor* const> in, Init init, Step step,
                Finish finish) {
  VX_INPUT(x, 0);
  if (!x.f) return Err("expected a float tensor");
  auto axes = axes_of(attrs, in, 1);
  if (!axes) return Err(axes.error());
  const bool keep = attrs.i("keepdims", 1) != 0;
  // An empty axis list means "reduce everything" unless `noop_with_empty_axes` is set, in which
  // case the next line returns the input as it is.
  std::vector<bool> reduced(x.rank(), axes->empty() && attrs.i("noop_with_empty_axes", 0) == 0);
  if (axes->empty() && attrs.i("noop_with_empty_axes", 0) != 0) return std::vector<Tensor>{x};
  for (auto a : *axes) {
    auto k = axis_of(a, x.rank());
    if (!k) return Err(k.error());
    reduced[*k] = true;
  }
  // The work is done in a shape of the input's rank with 1 for every reduced axis, even if
  // `keepdims` is off, because the strides below depend on it. `count` is the number of inputs
  // folded into each output and is needed by the mean.
  Shape kept_shape(x.rank());
  std::size_t count = 1;
  for (std::size_t k = 0; k < x.rank(); ++k) {
    kept_shape[k] = reduced[k] ? 1 : x.shape[k];
    if (reduced[k]) count *= static_cast<std::size_t>(x.shape[k]);
  }
  Tensor out = Tensor::empty(DType::F32, kept_shape);
  // The output itself is the accumulator on the general path, so it must hold `init` first. If the
  // input is empty, that value is what reaches `finish`: 0 for a sum, an infinity for max and min.
  std::fill(out.f->begin(), out.f->end(), init);
  float* dst = out.f->data();
  const float* src = x.f->data();
  // Reducing the last axis alone: contiguous rows.
  const bool last_only = x.rank() > 0 && reduced[x.rank() - 1] &&
                         std::count(reduced.begin(), reduced.end(), true) == 1;
  if (last_only) {
    const std::size_t row = static_cast<std::size_t>(x.shape[x.rank() - 1]);
    parallel_for(
        out.f->size(),
        [&](std::size_t from, std::size_t to) {
          for (std::size_t r = from; r < to; ++r) {
            // Sums use the vectorised kernel, and `step` is not called on this path. A reduction
            // marked IsSum must therefore have addition as its step and 0 as its start.
            if constexpr (IsSum) {
              dst[r] = kernels::sum(src + r * row, row);
            } else {
              float acc = init;
              for (std::size_t k = 0; k < row; ++k) acc = step(acc, src[r * row + k]);
              dst[r] = acc;
            }
          }
        },
        std::max<std::size_t>(1, 16384 / std::max<std::size_t>(row, 1)));
  } else {
    // Here the roles are turned round: the walk covers the input, and the strides belong to the
    // output, being 0 along reduced axes. For x [2, 3] reduced over axis 0 they are [0, 1], so
    // both rows add into the same three elements. That sharing is why the walk is not parallel.
    const std::array<std::vector<std::size_t>, 1> st{aligned_strides(kept_shape, x.shape)};
    for_each_row<1, false>(x.shape, st,
                           [&](std::size_t o, const std::array<std::size_t, 1>& off,
                               std::size_t inner, const std::array<std::size_t, 1>& is) {
                             for (std::size_t k = 0; k < inner; ++k)
                               dst[off[0] + k * is[0]] = step(dst[off[0] + k * is[0]], src[o + k]);
                           });
  }
  for (float& v : *out.f) v = finish(v, count);
  if (!keep) {
    Shape s;
    for (std::size_t k = 0; k < x.rank(); ++k) {
      if (!reduced[k]) s.push_back(x.shape[k]);
    }
    // Dropping the 1s does not move any element, so changing the shape is enough.
    out.shape = std::move(s);
  }
  return std::vector<Tensor>{std::move(out)};
}

OpResult op_reduce_mean(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  return reduce<true>(
      attrs, in, 0.0f, [](float a, float v) { return a + v; },
      [](float a, std::size_t n) {
        // The mean of no elements is NaN, stated outright instead of left to a division of 0 by 0.
        return n == 0 ? std::numeric_limits<float>::quiet_NaN() : a / static_cast<float>(n);
      });
}
OpResult op_reduce_sum(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  return reduce<true>(
      attrs, in, 0.0f, [](float a, float v) { return a + v; },
      [](float a, std::size_t) { return a; });
}
OpResult op_reduce_max(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  return reduce(
      attrs, in, -std::numeric_limits<float>::infinity(),
      [](float a, float v) { return std::max(a, v); }, [](float a, std::size_t) { return a; });
}
OpResult op_reduce_min(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  return reduce(
      attrs, in, std::numeric_limits<float>::infinity(),
      [](float a, float v) { return std::min(a, v); }, [](float a, std::size_t) { return a; });
}

OpResult op_softmax(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(x, 0);
  if (!x.f) return Err("Softmax: expected a float tensor");
  auto axis =
      axis_of(attrs.i("axis", attrs.opset < 13 ? 1 : -1), std::max<std::size_t>(x.rank(), 1));
  if (!axis) return Err("Softmax: " + axis.error());
  // Before operator set 13 the input is seen as 2-D, [outer, everything from the axis on].
  std::size_t outer = 1, dim = 1, inner = 1;
  // Sorts the dimensions into those before the axis, the axis, and those after it. For [2, 3, 4]
  // on axis 1 this gives outer 2, dim 3, inner 4 from operator set 13 on, but outer 2, dim 12,
  // inner 1 before it, where the last two axes are normalised together.
  for (std::size_t k = 0; k < x.rank(); ++k) {
    const auto d = static_cast<std::size_t>(x.shape[k]);
    if (k < *axis) {
      outer *= d;
    } else if (k == *axis || attrs.opset < 13) {
      dim *= d;
    } else {
      inner *= d;
    }
  }
  Tensor out = Tensor::empty(DType::F32, x.shape);
  const float* src = x.f->data();
  float* dst = out.f->data();
  // With nothing after the axis each group is a contiguous row, so the vectorised kernel applies.
  // This always holds before operator set 13.
  if (inner == 1) {
    parallel_for(
        outer,
        [&](std::size_t from, std::size_t to) {
          kernels::softmax_rows(src + from * dim, dst + from * dim, to - from, dim);
        },
        std::max<std::size_t>(1, 16384 / std::max<std::size_t>(dim, 1)));
    return std::vector<Tensor>{std::move(out)};
  }
  parallel_for(outer * inner, [&](std::size_t from, std::size_t to) {
    for (std::size_t r = from; r < to; ++r) {
      // Each r is one line along the axis, with its elements `inner` apart. Lines interleave in
      // memory but share no element, so threads can process them independently.
      const std::size_t o = r / inner, i = r % inner;
      const float* s = src + o * dim * inner + i;
      float* d = dst + o * dim * inner + i;
      // Subtracting the largest value first makes the biggest exponent 0, so std::exp cannot
      // overflow on finite input; the factor cancels in the division. Scores of 1000 and 1000
      // become 0 and 0 and give 0.5 each.
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t k = 0; k < dim; ++k) m = std::max(m, s[k * inner]);
      float sum = 0;
      for (std::size_t k = 0; k < dim; ++k) {
        d[k * inner] = std::exp(s[k * inner] - m);
        sum += d[k * inner];
      }
      for (std::size_t k = 0; k < dim; ++k) d[k * inner] /= sum;
    }
  });
  return std::vector<Tensor>{std::move(out)};
}

OpResult op_layer_norm(const Attributes& attrs, std::span<const Tensor* const> in,
                       std::size_t outputs) {
  VX_INPUT(x, 0);
  VX_INPUT(scale, 1);
  if (!x.f || !scale.f) return Err("LayerNormalization: expected float tensors");
  const Tensor* bias = in.size() > 2 ? in[2] : nullptr;
  auto axis = axis_of(attrs.i("axis", -1), x.rank());
  if (!axis) return Err("LayerNormalization: " + axis.error());
  const float eps = attrs.f("epsilon", 1e-5f);
  std::size_t rows = 1, width = 1;
  // All axes from `axis` on are normalised together as one row. For [8, 128, 384] the default -1
  // gives 1024 rows of 384, and axis 1 would give 8 rows of 49152.
  for (std::size_t k = 0; k < x.rank(); ++k)
    (k < *axis ? rows : width) *= static_cast<std::size_t>(x.shape[k]);
  // The kernel reads `width` values of scale and bias for every row without checks of its own, so
  // their sizes must be settled here.
  if (scale.numel() != width || (bias != nullptr && (!bias->f || bias->numel() != width))) {
    return Err("LayerNormalization: scale and bias must have the normalised shape");
  }
  Tensor out = Tensor::empty(DType::F32, x.shape);
  Shape stat_shape = x.shape;
  for (std::size_t k = *axis; k < x.rank(); ++k) stat_shape[k] = 1;
  // The statistics have one value per row, stored with 1s for the normalised axes. They are
  // computed even if the node asks only for the main output, and are appended below on request.
  // The third is the inverse standard deviation, not the variance.
  Tensor mean = Tensor::empty(DType::F32, stat_shape), inv = Tensor::empty(DType::F32, stat_shape);
  const float* src = x.f->data();
  const float* g = scale.f->data();
  const float* b = bias != nullptr ? bias->f->data() : nullptr;
  float* dst = out.f->data();
  parallel_for(
      rows,
      [&](std::size_t from, std::size_t to) {
        kernels::layer_norm_rows(src + from * width, dst + from * width, to - from, width, g, b,
                                 eps, mean.f->data() + from, inv.f->data() + from);
      },
      std::max<std::size_t>(1, 16384 / std::max<std::size_t>(width, 1)));
  std::vector<Tensor> result{std::move(out)};
  if (outputs > 1) result.push_back(std::move(mean));
  if (outputs > 2) result.push_back(std::move(inv));
  return result;
}

// Matrix products ------------------------------------------------------------------------------

/// MatMul, with `bias` (null, or one value per column) added to every row of the result.
OpResult matmul(std::span<const Tensor* const> in, const Tensor* bias) {
  VX_INPUT(a0, 0);
  VX_INPUT(b0, 1);
  if (!a0.f || !b0.f) return Err("MatMul: expected float tensors");
  if (a0.rank() == 0 || b0.rank() == 0) return Err("MatMul: scalar operand");
  // Vectors become matrices, and the added axis is dropped from the result.
  const Tensor a = a0.rank() == 1 ? a0.reshaped({1, a0.shape[0]}) : a0;
  // A vector on the right becomes a column and one on the left a row. From here on only a and b
  // are used for the arithmetic; a0 and b0 are kept to tell which axes to drop at the end and to
  // word the errors.
  const Tensor b = b0.rank() == 1 ? b0.reshaped({b0.shape[0], 1}) : b0;
  const std::int64_t m = a.shape[a.rank() - 2], k = a.shape[a.rank() - 1];
  const std::int64_t k2 = b.shape[b.rank() - 2], n = b.shape[b.rank() - 1];
  if (k != k2) return Err("MatMul: " + shape_text(a0.shape) + " x " + shape_text(b0.shape));
  Shape batch_a(a.shape.begin(), a.shape.end() - 2), batch_b(b.shape.begin(), b.shape.end() - 2);
  auto batch = broadcast(batch_a, batch_b);
  if (!batch) return Err("MatMul: " + batch.error());
  Shape out_shape = *batch;
  out_shape.push_back(m);
  out_shape.push_back(n);
  std::size_t total;
  if (!element_count(out_shape, kMaxElements, total)) return Err("MatMul: result too large");
  if (bias != nullptr && (!bias->f || bias->numel() != static_cast<std::size_t>(n)))
    return Err("MatMul: the bias must have one value per column");
  Tensor out = Tensor::empty(DType::F32, out_shape);
  // Done before any product is handed to the pool, which does the splitting of the work here.
  keep_blas_single_threaded();
  const float* pa = a.f->data();
  const float* pb = b.f->data();
  float* pc = out.f->data();
  std::size_t batches = 1;
  for (auto d : *batch) batches *= static_cast<std::size_t>(d);
  // When b is one matrix, the batches of a lie one after another in memory and can be read as a
  // single tall matrix: [8, 128, 384] times [384, 384] is one product of 1024 rows. This also
  // covers batch dimensions of b that are all 1.
  if (batch_b.empty() ||
      std::all_of(batch_b.begin(), batch_b.end(), [](auto d) { return d == 1; })) {
    // One weight matrix for every row: the batch's rows as one product, cut into blocks that
    // the pool's threads multiply side by side: blocks of rows, or for a few rows (a short
    // query) blocks of columns, so every thread has a share either way.
    const std::size_t rows = batches * static_cast<std::size_t>(m);
    const auto cols = static_cast<std::size_t>(n), inner = static_cast<std::size_t>(k);
    // C[r0:r1, c0:c1] = bias + A[r0:r1, :] B[:, c0:c1] (bias, or zeros without one).
    auto block = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
      float* c = pc + r0 * cols + c0;
      // sgemm computes C = A B + beta C. With a bias, the block is first filled with it and beta
      // is 1; without one, beta is 0 and BLAS ignores what the buffer held. At k = 0 there is no
      // product to run, so the block must be filled here, with the bias or with zeros.
      if (bias != nullptr || k == 0) {
        for (std::size_t r = 0; r < r1 - r0; ++r) {
          if (bias != nullptr) {
            std::copy(bias->f->begin() + static_cast<std::ptrdiff_t>(c0),
                      bias->f->begin() + static_cast<std::ptrdiff_t>(c1), c + r * cols);
          } else {
            std::fill(c + r * cols, c + r * cols + (c1 - c0), 0.0f);
          }
        }
      }
      if (k > 0) {
        // The block is a window into larger matrices: the sizes are the block's own, while the
        // leading dimensions remain those of the full arrays, k for A and n for B and C. Blocks
        // cover separate parts of C, so threads can write without locks.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(r1 - r0),
                    static_cast<blasint>(c1 - c0), static_cast<blasint>(k), 1.0f, pa + r0 * inner,
                    static_cast<blasint>(k), pb + c0, static_cast<blasint>(n),
                    bias != nullptr ? 1.0f : 0.0f, c, static_cast<blasint>(n));
      }
    };
    // The grain aims at about 2^18 multiply-adds per block but is at least 16 rows. For 384
    // columns and an inner size of 384, 262144 / 147457 is 1, so the grain is 16. The + 1 avoids a
    // division by zero.
    const std::size_t row_grain = std::max<std::size_t>(16, (1u << 18) / (cols * inner + 1));
    if (rows == 0 || cols == 0) {
      // nothing to compute
    } else if (rows >= parallelism() * row_grain || cols < 128) {
      parallel_for(
          rows, [&](std::size_t from, std::size_t to) { block(from, to, 0, cols); }, row_grain);
    } else {
      parallel_for(
          cols, [&](std::size_t from, std::size_t to) { block(0, rows, from, to); },
          std::max<std::size_t>(32, (1u << 18) / (rows * inner + 1)));
    }
  } else {
    // b has real batches, so each output matrix is its own product. The strides count whole
    // matrices, not elements, and are 0 where an operand's batch is repeated.
    const auto sa = aligned_strides(batch_a, *batch), sb = aligned_strides(batch_b, *batch);
    const std::size_t mat_a = static_cast<std::size_t>(m * k),
                      mat_b = static_cast<std::size_t>(k * n),
                      mat_c = static_cast<std::size_t>(m * n);
    parallel_for(
        batches,
        [&](std::size_t from, std::size_t to) {
          for (std::size_t t = from; t < to; ++t) {
            std::size_t oa = 0, ob = 0, rest = t;
            // Turns the batch number into a multi-index and each operand's matrix number. For
            // batches [2, 1] and [1, 3] the result has [2, 3]; t = 4 has index (1, 1), which
            // selects matrix 1 of a and matrix 1 of b.
            for (std::size_t d = batch->size(); d-- > 0;) {
              const auto dim = static_cast<std::size_t>((*batch)[d]);
              const std::size_t idx = rest % dim;
              rest /= dim;
              oa += idx * sa[d];
              ob += idx * sb[d];
            }
            float* c = pc + t * mat_c;
            // Prepares C in the same way as the single-matrix path: the bias is copied in to be
            // added to by sgemm, and zeros are needed only when k = 0 means that no product will
            // be run.
            for (std::size_t r = 0; r < static_cast<std::size_t>(m); ++r) {
              float* row = c + r * static_cast<std::size_t>(n);
              if (bias != nullptr) {
                std::copy(bias->f->begin(), bias->f->end(), row);
              } else if (k == 0) {
                std::fill(row, row + n, 0.0f);
              }
            }
            if (m > 0 && n > 0 && k > 0) {
              cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(m),
                          static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, pa + oa * mat_a,
                          static_cast<blasint>(k), pb + ob * mat_b, static_cast<blasint>(n),
                          bias != nullptr ? 1.0f : 0.0f, c, static_cast<blasint>(n));
            }
          }
        },
        1);
  }
  // Removes the axes that were added for vectors, which changes the shape but not the data. Two
  // plain vectors end with an empty shape, a scalar holding their dot product.
  if (a0.rank() == 1 || b0.rank() == 1) {
    Shape s = *batch;
    if (a0.rank() != 1) s.push_back(m);
    if (b0.rank() != 1) s.push_back(n);
    out.shape = std::move(s);
  }
  return std::vector<Tensor>{std::move(out)};
}

OpResult op_matmul(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  return matmul(in, nullptr);
}

OpResult op_matmul_add(const Attributes&, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(bias, 2);
  // Reading input 2 first guarantees that at least three inputs are present, so first(2) is within
  // bounds. The bias must hold one value per column, which `matmul` checks; it does not broadcast
  // like a general Add.
  return matmul(in.first(2), &bias);
}

OpResult op_gemm(const Attributes& attrs, std::span<const Tensor* const> in, std::size_t) {
  VX_INPUT(a, 0);
  VX_INPUT(b, 1);
  if (!a.f || !b.f || a.rank() != 2 || b.rank() != 2) return Err("Gemm: expected float matrices");
  const bool ta = attrs.i("transA", 0) != 0, tb = attrs.i("transB", 0) != 0;
  const float alpha = attrs.f("alpha", 1.0f), beta = attrs.f("beta", 1.0f);
  // m, k and n are the sizes after transposition. A stored as [3, 5] with transA set acts as 5 x
  // 3, so m = 5 and k = 3.
  const std::int64_t m = ta ? a.shape[1] : a.shape[0], k = ta ? a.shape[0] : a.shape[1];
  const std::int64_t k2 = tb ? b.shape[1] : b.shape[0], n = tb ? b.shape[0] : b.shape[1];
  if (k != k2) return Err("Gemm: inner dimensions differ");
  Tensor out = Tensor::zeros(DType::F32, {m, n});  // Gemm is rare in encoders: kept simple
  keep_blas_single_threaded();
  float c_beta = 0.0f;
  if (in.size() > 2 && in[2] != nullptr) {
    const Tensor& c = *in[2];
    if (!c.f) return Err("Gemm: C must be float");
    // C may be stretched to the result, but the result may not be stretched to C, so the broadcast
    // shape must equal [m, n]. A C of shape [n] or [m, 1] is accepted.
    auto s = broadcast(c.shape, out.shape);
    if (!s || *s != out.shape) return Err("Gemm: C does not broadcast to the result");
    const std::array<std::vector<std::size_t>, 1> st{aligned_strides(c.shape, out.shape)};
    float* dst = out.f->data();
    const float* src = c.f->data();
    // sgemm both scales and overwrites its C argument, so C is first written out in full into the
    // result buffer. `beta` is then applied by BLAS; without a C the factor stays 0.
    for_each_row<1>(out.shape, st,
                    [&](std::size_t o, const std::array<std::size_t, 1>& off, std::size_t inner,
                        const std::array<std::size_t, 1>& is) {
                      for (std::size_t j = 0; j < inner; ++j) dst[o + j] = src[off[0] + j * is[0]];
                    });
    c_beta = beta;
  }
  if (m > 0 && n > 0 && k > 0) {
    // The leading dimensions are the stored column counts, shape[1], whether or not a matrix is
    // transposed, because they describe the memory layout and not the logical shape.
    cblas_sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), alpha,
                a.f->data(), static_cast<blasint>(a.shape[1]), b.f->data(),
                static_cast<blasint>(b.shape[1]), c_beta, out.f->data(), static_cast<blasint>(n));
  }
  return std::vector<Tensor>{std::move(out)};
}

struct Entry {
  std::string_view name;
  OpFn fn;
};

// Maps ONNX operator names to their functions. To add an operator, write its function above and
// enter it here; the order does not affect the lookup. Names must match the model's spelling
// exactly, including case.
constexpr Entry kOps[] = {
    {"Abs", op_abs},
    {"Add", op_add},
    {"And", op_and},
    {"Cast", op_cast},
    {"Ceil", op_ceil},
    {"Clip", op_clip},
    {"Concat", op_concat},
    {"Constant", op_constant},
    {"ConstantOfShape", op_constant_of_shape},
    {"CumSum", op_cumsum},
    {"Div", op_div},
    {"Dropout", op_identity},
    {"Equal", op_equal},
    {"Erf", op_erf},
    {"Exp", op_exp},
    {"Expand", op_expand},
    {"Flatten", op_flatten},
    {"Floor", op_floor},
    {"Gather", op_gather},
    {"Gelu", op_gelu},
    {"Gemm", op_gemm},
    {"Greater", op_greater},
    {"GreaterOrEqual", op_greater_equal},
    {"Identity", op_identity},
    {"LayerNormalization", op_layer_norm},
    {"Less", op_less},
    {"LessOrEqual", op_less_equal},
    {"Log", op_log},
    {"MatMul", op_matmul},
    {"Max", op_max},
    {"Min", op_min},
    {"Mul", op_mul},
    {"Neg", op_neg},
    {"Not", op_not},
    {"Or", op_or},
    {"Pow", op_pow},
    {"Range", op_range},
    {"Reciprocal", op_reciprocal},
    {"ReduceMax", op_reduce_max},
    {"ReduceMean", op_reduce_mean},
    {"ReduceMin", op_reduce_min},
    {"ReduceSum", op_reduce_sum},
    {"Relu", op_relu},
    {"Reshape", op_reshape},
    {"Shape", op_shape},
    {"Sigmoid", op_sigmoid},
    {"Size", op_size},
    {"Slice", op_slice},
    {"Softmax", op_softmax},
    {"Split", op_split},
    {"Sqrt", op_sqrt},
    {"Squeeze", op_squeeze},
    {"Sub", op_sub},
    {"Tanh", op_tanh},
    {"Tile", op_tile},
    {"Transpose", op_transpose},
    {"Unsqueeze", op_unsqueeze},
    {"Where", op_where},
    {"Xor", op_xor},
};

}  // namespace

// A linear search that returns null for an operator not in the table, so callers must test the
// result before calling it.
OpFn find_op(std::string_view op_type) {
  for (const auto& e : kOps) {
    if (e.name == op_type) return e.fn;
  }
  return nullptr;
}

// Gives access to the combined product and bias, which has no entry in the table and so cannot be
// reached by a name through find_op. Its inputs are the two factors followed by the bias.
OpFn matmul_add_op() {
  return op_matmul_add;
}

}  // namespace vornex::onnx
