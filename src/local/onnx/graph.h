// An ONNX graph prepared for runs: read from the model file with protobuf, checked, its
// constant parts computed once, its nodes in execution order. Runs are independent and may
// happen on several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local/onnx/tensor.h"

namespace vornex::onnx {

/// Where preparing a graph failed: reading the file, computing its constant parts and checking
/// its operators, or fixing its plan.
struct LoadError {
  enum class Stage { Parse, Optimize, Plan } stage;
  std::string message;
};

struct GraphPlan;

class Graph {
 public:
  /// Reads the model file; data kept outside it is read relative to its directory.
  static std::expected<Graph, LoadError> load(const std::filesystem::path& model_file);
  /// As `load`, from the file's bytes; external data is looked up in `dir`.
  static std::expected<Graph, LoadError> from_bytes(std::string_view bytes,
                                                    const std::filesystem::path& dir);

  /// The graph's declared inputs (initializers excluded), in order.
  const std::vector<std::string>& input_names() const;
  std::size_t input_count() const { return input_names().size(); }

  /// Runs the graph on `inputs`, bound by position; returns the declared outputs in order.
  std::expected<std::vector<Tensor>, std::string> run(std::vector<Tensor> inputs) const;

  Graph(Graph&&) noexcept;
  Graph& operator=(Graph&&) noexcept;
  ~Graph();

 private:
  explicit Graph(std::unique_ptr<GraphPlan> plan);
  std::unique_ptr<GraphPlan> plan_;
};

}  // namespace vornex::onnx
