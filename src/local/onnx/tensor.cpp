// Element types and tensor storage.
#include "local/onnx/tensor.h"

namespace vornex::onnx {

std::string_view dtype_name(DType t) {
  switch (t) {
    case DType::F32:
      return "F32";
    case DType::U8:
      return "U8";
    case DType::I8:
      return "I8";
    case DType::U16:
      return "U16";
    case DType::I16:
      return "I16";
    case DType::I32:
      return "I32";
    case DType::I64:
      return "I64";
    case DType::String:
      return "String";
    case DType::Bool:
      return "Bool";
    case DType::F16:
      return "F16";
    case DType::F64:
      return "F64";
    case DType::U32:
      return "U32";
    case DType::U64:
      return "U64";
    case DType::BF16:
      return "BF16";
    case DType::Undefined:
      break;
  }
  return "Undefined";
}

bool is_float(DType t) {
  return t == DType::F32 || t == DType::F16 || t == DType::F64 || t == DType::BF16;
}

bool is_supported(DType t) {
  switch (t) {
    case DType::F32:
    case DType::F16:
    case DType::F64:
    case DType::BF16:
    case DType::U8:
    case DType::I8:
    case DType::U16:
    case DType::I16:
    case DType::I32:
    case DType::I64:
    case DType::Bool:
    case DType::U32:
    case DType::U64:
      return true;
    default:
      return false;
  }
}

bool element_count(std::span<const std::int64_t> shape, std::size_t limit, std::size_t& count) {
  std::size_t n = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return false;
    if (d != 0 && n > limit / static_cast<std::size_t>(d)) return false;
    n *= static_cast<std::size_t>(d);
  }
  if (n > limit) return false;
  count = n;
  return true;
}

std::size_t Tensor::numel() const {
  std::size_t n = 1;
  for (std::int64_t d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

Tensor Tensor::make_float(std::vector<std::int64_t> shape, std::vector<float> data) {
  Tensor t;
  t.type = DType::F32;
  t.shape = std::move(shape);
  t.f = std::make_shared<std::vector<float>>(std::move(data));
  return t;
}

Tensor Tensor::make_int(std::vector<std::int64_t> shape, std::vector<std::int64_t> data,
                        DType type) {
  Tensor t;
  t.type = type;
  t.shape = std::move(shape);
  t.i = std::make_shared<std::vector<std::int64_t>>(std::move(data));
  return t;
}

Tensor Tensor::zeros(DType type, std::vector<std::int64_t> shape) {
  Tensor t;
  t.type = type;
  t.shape = std::move(shape);
  const std::size_t n = t.numel();
  if (is_float(type)) {
    t.f = std::make_shared<std::vector<float>>(n);
  } else {
    t.i = std::make_shared<std::vector<std::int64_t>>(n);
  }
  return t;
}

Tensor Tensor::reshaped(std::vector<std::int64_t> new_shape) const {
  Tensor t = *this;
  t.shape = std::move(new_shape);
  return t;
}

}  // namespace vornex::onnx
