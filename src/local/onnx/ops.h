// The operators of the ONNX engine (the set that transformer encoders are exported with), by
// name. Internal to the component.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local/onnx/tensor.h"

namespace vornex::onnx {

struct Attribute {
  std::int64_t i = 0;
  float f = 0;
  std::string s;
  std::vector<std::int64_t> ints;
  std::vector<float> floats;
  std::optional<Tensor> t;
};

/// A node's attributes, with the graph's operator-set version (some operators changed meaning).
struct Attributes {
  std::unordered_map<std::string, Attribute> map;
  std::int64_t opset = 17;

  bool has(const std::string& name) const { return map.contains(name); }
  std::int64_t i(const std::string& name, std::int64_t fallback) const;
  float f(const std::string& name, float fallback) const;
  const std::vector<std::int64_t>* ints(const std::string& name) const;
  const Tensor* tensor(const std::string& name) const;
};

/// An operator: inputs by position (null for an omitted optional input), `outputs` the number
/// of outputs the node declares.
using OpResult = std::expected<std::vector<Tensor>, std::string>;
using OpFn = OpResult (*)(const Attributes& attrs, std::span<const Tensor* const> inputs,
                          std::size_t outputs);

/// The operator of the default domain named `op_type`, or null.
OpFn find_op(std::string_view op_type);
/// MatMul(a, b) + bias (inputs a, b, bias; bias one value per column), for fused plans.
OpFn matmul_add_op();

/// Elements one tensor may hold: a graph must not make the engine allocate without bound.
inline constexpr std::size_t kMaxElements = std::size_t{1} << 30;

}  // namespace vornex::onnx
