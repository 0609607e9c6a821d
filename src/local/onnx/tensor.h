// The n-dimensional arrays of the ONNX engine: an element type, a shape, and shared storage
// (32-bit floats for the float types, 64-bit integers for the integer and boolean types), so
// reshapes and identities never copy.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vornex::onnx {

/// Element types, numbered as the ONNX format numbers them.
enum class DType : std::int32_t {
  Undefined = 0,
  F32 = 1,
  U8 = 2,
  I8 = 3,
  U16 = 4,
  I16 = 5,
  I32 = 6,
  I64 = 7,
  String = 8,
  Bool = 9,
  F16 = 10,
  F64 = 11,
  U32 = 12,
  U64 = 13,
  BF16 = 16,
};

/// The short name of an element type ("F32", "I64", ...).
std::string_view dtype_name(DType t);
bool is_float(DType t);
/// Whether the engine computes with this type (floats as F32, integers and booleans as I64).
bool is_supported(DType t);

struct Tensor {
  DType type = DType::F32;
  std::vector<std::int64_t> shape;
  std::shared_ptr<std::vector<float>> f;         // float types
  std::shared_ptr<std::vector<std::int64_t>> i;  // integer and boolean types

  std::size_t rank() const { return shape.size(); }
  std::size_t numel() const;
  std::span<const float> floats() const { return {f->data(), f->size()}; }
  std::span<const std::int64_t> ints() const { return {i->data(), i->size()}; }

  static Tensor make_float(std::vector<std::int64_t> shape, std::vector<float> data);
  static Tensor make_int(std::vector<std::int64_t> shape, std::vector<std::int64_t> data,
                         DType type = DType::I64);
  /// Zero-filled storage for `shape`.
  static Tensor zeros(DType type, std::vector<std::int64_t> shape);
  /// The same storage under another shape (same element count).
  Tensor reshaped(std::vector<std::int64_t> new_shape) const;
};

/// The product of `shape`, or nothing when a dimension is negative or the product overflows
/// `limit`.
bool element_count(std::span<const std::int64_t> shape, std::size_t limit, std::size_t& count);

}  // namespace vornex::onnx
