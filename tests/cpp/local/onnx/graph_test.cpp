// The ONNX engine on refused and hostile model files, and its run-time errors. (Agreement with
// onnxruntime: crosscheck.py; mutated real models: the tool's fuzz mode, run by crosscheck.py.)
#include "local/onnx/graph.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "onnx.pb.h"

namespace vornex::onnx {
namespace {

/// A model of one node `op` over float inputs `x` (and `y`) with output `z`.
::onnx::ModelProto one_node(const std::string& op, int inputs = 1) {
  ::onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(17);
  auto* g = m.mutable_graph();
  auto* n = g->add_node();
  n->set_op_type(op);
  n->add_output("z");
  // Takes 1 or 2 inputs, as there are only two names. A test that wants a constant operand asks
  // for one input and adds the second to the node itself, backed by an initializer.
  for (int k = 0; k < inputs; ++k) {
    const std::string name = k == 0 ? "x" : "y";
    n->add_input(name);
    auto* in = g->add_input();
    in->set_name(name);
    in->mutable_type()->mutable_tensor_type()->set_elem_type(1);
  }
  g->add_output()->set_name("z");
  return m;
}

std::expected<Graph, LoadError> load(const ::onnx::ModelProto& m,
                                     const std::filesystem::path& dir = {}) {
  // Goes through the serialized bytes, so each test model takes the same path as a file's
  // contents. The directory matters only to tensors whose data lies in external files.
  return Graph::from_bytes(m.SerializeAsString(), dir);
}

::onnx::TensorProto* add_initializer(::onnx::ModelProto& m, const std::string& name,
                                     std::vector<std::int64_t> dims) {
  // The tensor belongs to the model, so the pointer is valid only while the model lives. It has a
  // shape and the type float but no data yet: the caller adds raw, typed or external data, or
  // leaves it inconsistent on purpose.
  auto* t = m.mutable_graph()->add_initializer();
  t->set_name(name);
  t->set_data_type(1);
  for (auto d : dims) t->add_dims(d);
  return t;
}

TEST(Graph, RefusesWhatItCannotRead) {
  auto garbage = Graph::from_bytes("\x0a\xff\xff\xff\xff\x0f", "");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().stage, LoadError::Stage::Parse);

  auto empty = Graph::from_bytes("", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "the model holds no graph");

  // An operator the engine does not know is refused at load, in the stage after parsing, so a
  // caller never gets a graph that could only fail when run.
  auto unknown = load(one_node("FancyAttention"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().stage, LoadError::Stage::Optimize);
  EXPECT_NE(unknown.error().message.find("unsupported operator `FancyAttention`"),
            std::string::npos);

  auto m = one_node("Relu");
  // Renames only the node's input; the graph still declares `x`. The node now reads a value that
  // no input, initializer or earlier node provides.
  m.mutable_graph()->mutable_node(0)->set_input(0, "nowhere");
  auto dangling = load(m);
  ASSERT_FALSE(dangling.has_value());
  EXPECT_NE(dangling.error().message.find("reads `nowhere`"), std::string::npos);
}

TEST(Graph, TensorDataMustMatchItsShapeBeforeAnythingIsAllocated) {
  struct Case {
    std::vector<std::int64_t> dims;
    std::string raw;
    const char* error;
  };
  // A 2x2 float tensor needs 16 bytes and gets 12. The second shape means 2^60 elements, the third
  // has a negative dimension, and 3037000500 squared is just above 2^63 - 1, so a plain 64-bit
  // product of the dimensions would overflow. These three must be refused for the shape itself,
  // before it is used to work out a size.
  const Case cases[] = {
      {{2, 2}, std::string(12, '\0'), "raw data does not match its shape"},
      {{1 << 30, 1 << 30}, std::string(4, '\0'), "has a bad shape"},
      {{-1}, "", "has a bad shape"},
      {{3037000500, 3037000500}, "", "has a bad shape"},
  };
  for (const auto& c : cases) {
    auto m = one_node("Add", 1);
    // `w` is not a graph input, so its value can come only from the initializer, and the load has
    // to read the bad tensor.
    m.mutable_graph()->mutable_node(0)->add_input("w");
    add_initializer(m, "w", c.dims)->set_raw_data(c.raw);
    auto g = load(m);
    ASSERT_FALSE(g.has_value()) << c.error;
    EXPECT_NE(g.error().message.find(c.error), std::string::npos) << g.error().message;
  }
}

TEST(Graph, ExternalDataStaysInTheModelDirectory) {
  // A folder of this process's own: test runs side by side must not share or delete each other's.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vornex-onnx-external-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern holds the real folder name only after this
  // call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  {
    // The length is given because the data contains zero bytes. The stream is a temporary, closed
    // at the end of the statement, so the file is complete before any model reads it.
    std::ofstream(dir / "weights.bin", std::ios::binary)
        .write("\0\0\x80\x3f\0\0\0\x40", 8);  // 1.0f, 2.0f
  }
  // Builds x + w with the two floats of `w` kept in an external file. ONNX gives the place as key
  // and value strings, which is why the length is passed as text.
  auto with_location = [&](const std::string& location, const char* length) {
    auto m = one_node("Add", 1);
    m.mutable_graph()->mutable_node(0)->add_input("w");
    auto* t = add_initializer(m, "w", {2});
    t->set_data_location(::onnx::TensorProto::EXTERNAL);
    auto* e = t->add_external_data();
    e->set_key("location");
    e->set_value(location);
    auto* l = t->add_external_data();
    l->set_key("length");
    l->set_value(length);
    return load(m, dir);
  };
  auto good = with_location("weights.bin", "8");
  ASSERT_TRUE(good.has_value()) << good.error().message;
  // 10 + 1 and 20 + 2: the right sums show that the bytes were read from the file in the right
  // order.
  auto out = good->run({Tensor::make_float({2}, {10, 20})});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*(*out)[0].f, (std::vector<float>{11, 22}));

  // Three ways out of the folder: a parent step at the start, an absolute path, and a path that
  // enters a subfolder and then climbs two levels, which a check of the first part alone would
  // miss.
  for (const char* bad : {"../weights.bin", "/etc/passwd", "sub/../../x"}) {
    auto g = with_location(bad, "8");
    ASSERT_FALSE(g.has_value()) << bad;
  }
  // The model claims 16 bytes of a file that has 8, so the length it states must not be taken at
  // its word.
  auto short_file = with_location("weights.bin", "16");
  EXPECT_FALSE(short_file.has_value());
  std::filesystem::remove_all(dir);
}

TEST(Graph, RunErrorsNameTheNode) {
  auto g = load(one_node("Add", 2));
  ASSERT_TRUE(g.has_value());
  auto wrong_count = g->run({Tensor::make_float({1}, {1})});
  ASSERT_FALSE(wrong_count.has_value());
  EXPECT_EQ(wrong_count.error(), "Wrong number of inputs for model. Expected 2 got 1");
  // The shapes of inputs are known only when the graph runs, so this is an error of run() and not
  // of the load. Sizes 2 and 3 do not broadcast because neither is 1.
  auto mismatch = g->run({Tensor::make_float({2}, {1, 2}), Tensor::make_float({3}, {1, 2, 3})});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().find("(Add): shapes [2] and [3] do not broadcast"), std::string::npos);

  auto gather = one_node("Gather", 1);
  gather.mutable_graph()->mutable_node(0)->add_input("i");
  // The index is a constant 64-bit integer, but the data it selects from is an input. The load
  // therefore succeeds, and index 5 is found to be out of range only when an `x` of 2 elements
  // arrives.
  auto* idx = gather.mutable_graph()->add_initializer();
  idx->set_name("i");
  idx->set_data_type(7);
  idx->add_dims(1);
  idx->add_int64_data(5);
  auto gg = load(gather);
  ASSERT_TRUE(gg.has_value());
  auto out = gg->run({Tensor::make_float({2}, {1, 2})});
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("index 5 out of range for dimension 2"), std::string::npos);
}

TEST(Graph, ConstantPartsAreComputedAtLoad) {
  // z = x + (c * 2), where c * 2 is computed once.
  auto m = one_node("Add", 1);
  m.mutable_graph()->mutable_node(0)->add_input("c2");
  auto* mul = m.mutable_graph()->add_node();
  mul->set_op_type("Mul");
  // Both operands are `c`, so c2 = {3 * 3, 4 * 4} = {9, 16}, and adding x = {1, 1} gives the
  // expected {10, 17}.
  mul->add_input("c");
  mul->add_input("c");
  mul->add_output("c2");
  // Nodes must come in order: move Mul first.
  m.mutable_graph()->mutable_node()->SwapElements(0, 1);
  auto* c = add_initializer(m, "c", {2});
  c->add_float_data(3);
  c->add_float_data(4);
  auto g = load(m);
  ASSERT_TRUE(g.has_value()) << g.error().message;
  // Only `x` is passed: initializers and values computed from them are not counted as inputs of
  // the model.
  auto out = g->run({Tensor::make_float({2}, {1, 1})});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*(*out)[0].f, (std::vector<float>{10, 17}));
}

/// A graph of constant nodes only (all computed at load), each node given as op, inputs, output.
struct ConstNode {
  std::string op;
  std::vector<std::string> inputs;
  std::string output;
  // 0 means that no attribute is written; it is not a usable target, since ONNX keeps 0 for an
  // undefined type. The cases use 1 for float and 7 for 64-bit integers.
  int cast_to = 0;         // Cast's "to"
  bool int_value = false;  // ConstantOfShape filled with a 64-bit integer
};

::onnx::ModelProto constant_graph(
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& int_inits,
    const std::vector<ConstNode>& nodes) {
  ::onnx::ModelProto m;
  // Declares no graph inputs, so each node depends on initializers or earlier nodes alone and
  // run() takes an empty list.
  m.set_ir_version(8);
  m.add_opset_import()->set_version(17);
  auto* g = m.mutable_graph();
  for (const auto& [name, values] : int_inits) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(7);
    // Each initializer becomes a one-dimensional tensor as long as its list of values, the form in
    // which shapes are passed to the operators used here.
    t->add_dims(static_cast<std::int64_t>(values.size()));
    for (auto v : values) t->add_int64_data(v);
  }
  for (const auto& c : nodes) {
    auto* n = g->add_node();
    n->set_op_type(c.op);
    for (const auto& in : c.inputs) n->add_input(in);
    n->add_output(c.output);
    if (c.cast_to != 0) {
      auto* a = n->add_attribute();
      a->set_name("to");
      a->set_type(::onnx::AttributeProto::INT);
      a->set_i(c.cast_to);
    }
    if (c.int_value) {
      auto* a = n->add_attribute();
      a->set_name("value");
      a->set_type(::onnx::AttributeProto::TENSOR);
      // ConstantOfShape takes both its element type and its fill value from this one-element
      // tensor. Without the attribute it fills with float zeros, at 4 bytes an element instead of
      // 8.
      a->mutable_t()->set_data_type(7);
      a->mutable_t()->add_dims(1);
      a->mutable_t()->add_int64_data(7);
    }
  }
  // The last node gives the graph's output, so the list of nodes must not be empty and its order
  // matters.
  g->add_output()->set_name(nodes.back().output);
  return m;
}

TEST(Graph, WhatLoadComputesIsBoundedByTheModelsSize) {
  // Each graph is a few hundred bytes; computing its constants would take more than the bound
  // of such a file (its size times 8, at least 256 MiB), though no tensor passes the element
  // limit. The load fails at the node that would pass the bound, before it allocates.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> inits;
    std::vector<ConstNode> nodes;
    // The nodes are given no names, so the label carries the node's output name instead, with the
    // operator in brackets.
    const char* failing;  // the label of the node refused
  };
  // 100 * 2^18 = 26214400 floats, at 4 bytes each 104857600 bytes.
  const std::int64_t mib100 = 100 << 18;  // floats in 100 MiB
  // The first four cases pass 256 MiB with a single tensor: 2^30 floats are 4 GiB, 2^27 integers
  // of 8 bytes are 1 GiB, filled or as a range, and 2^28 expanded integers are 2 GiB. The last two
  // check that the bound is on the sum: 100 + 100 MiB pass and the third tensor would make 300;
  // 128 MiB of floats pass and the cast would add 256.
  const Case cases[] = {
      {"4 GiB of zeros",
       {{"shape", {1, 16384, 65536}}},
       {{"ConstantOfShape", {"shape"}, "z"}},
       "node `z` (ConstantOfShape)"},
      {"1 GiB of integers",
       {{"shape", {1 << 27}}},
       {{.op = "ConstantOfShape", .inputs = {"shape"}, .output = "z", .int_value = true}},
       "node `z` (ConstantOfShape)"},
      {"a range of 2^27",
       {{"start", {0}}, {"limit", {1 << 27}}, {"delta", {1}}},
       {{"Range", {"start", "limit", "delta"}, "z"}},
       "node `z` (Range)"},
      {"one value expanded",
       {{"one", {1}}, {"shape", {1 << 28}}},
       {{"Expand", {"one", "shape"}, "z"}},
       "node `z` (Expand)"},
      {"three tensors of 100 MiB",
       {{"shape", {mib100}}},
       {{"ConstantOfShape", {"shape"}, "a"},
        {"ConstantOfShape", {"shape"}, "b"},
        {"ConstantOfShape", {"shape"}, "z"}},
       "node `z` (ConstantOfShape)"},
      {"128 MiB of floats cast to 256 MiB of integers",
       {{"shape", {1 << 25}}},
       {{"ConstantOfShape", {"shape"}, "f"},
        {.op = "Cast", .inputs = {"f"}, .output = "z", .cast_to = 7}},
       "node `z` (Cast)"},
  };
  for (const auto& c : cases) {
    const std::string bytes = constant_graph(c.inits, c.nodes).SerializeAsString();
    auto g = Graph::from_bytes(bytes, "");
    ASSERT_FALSE(g.has_value()) << c.name;
    EXPECT_EQ(g.error().stage, LoadError::Stage::Optimize) << c.name;
    // Eight times a few hundred bytes is far below 256 MiB, so the minimum applies in each case
    // and the bound in the text is the same. Only the size of the model varies, hence the
    // serialized bytes are kept.
    EXPECT_EQ(g.error().message, std::string(c.failing) +
                                     ": the constants computed at load would take more than "
                                     "268435456 bytes, the bound for a model of " +
                                     std::to_string(bytes.size()) + " bytes")
        << c.name;
  }
  // Under the bound, the same kind of graph loads and gives its constants.
  auto small = Graph::from_bytes(
      constant_graph({{"shape", {2, 3}}, {"start", {0}}, {"limit", {6}}, {"delta", {1}}},
                     {{"ConstantOfShape", {"shape"}, "c"},
                      {"Range", {"start", "limit", "delta"}, "r"},
                      {"Cast", {"r"}, "f", 1},
                      {"Reshape", {"f", "shape"}, "rf"},
                      {"Add", {"c", "rf"}, "z"}})
          .SerializeAsString(),
      "");
  ASSERT_TRUE(small.has_value()) << small.error().message;
  // `c` is a 2x3 tensor of zeros and `r` the integers 0 to 5. They are cast to float and reshaped
  // to 2x3, so the sum is 0 to 5 again, and a mistake in any of the five nodes would show.
  auto out = small->run({});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ((*out)[0].shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(*(*out)[0].f, (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

TEST(Graph, MatrixProductsAreRightWhenTheRowBlocksRunSideBySide) {
  // The row blocks of one product are multiplied on several threads at once; a BLAS that is not
  // safe for concurrent calls gives wrong rows now and then (most readily when the sizes change
  // from one product to the next), so products of several sizes are checked, many times each,
  // against plain ones.
  auto g = load(one_node("MatMul", 2));
  ASSERT_TRUE(g.has_value()) << g.error().message;
  // A fixed seed gives the same matrices in each run of the test, so a failure that comes and goes
  // is due to the threads and not to the data.
  std::uint32_t seed = 1;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^24 give a value from 0 to just below 1, moved to the range
    // from -0.5 to 0.5. A float holds 24 bits exactly, so the conversion does not round.
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  struct Case {
    std::int64_t rows, inner, cols;
    std::vector<float> x, y;
    // Summed in double, so that the rounding of the reference is negligible beside the tolerance
    // allowed to the engine's float sums.
    std::vector<double> want;
  };
  std::vector<Case> cases;
  for (auto [rows, inner, cols] :
       {std::array<std::int64_t, 3>{40, 384, 384}, std::array<std::int64_t, 3>{40, 384, 1536},
        std::array<std::int64_t, 3>{40, 1536, 384}, std::array<std::int64_t, 3>{13, 32, 64},
        std::array<std::int64_t, 3>{200, 384, 384}}) {
    Case c{rows,
           inner,
           cols,
           std::vector<float>(rows * inner),
           std::vector<float>(inner * cols),
           std::vector<double>(rows * cols, 0.0)};
    for (float& v : c.x) v = next();
    for (float& v : c.y) v = next();
    // Worked out once for each size, outside the rounds. With j innermost, both the row of `y` and
    // the row of the result are walked in memory order, which keeps the larger products
    // affordable.
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t k = 0; k < inner; ++k)
        for (std::int64_t j = 0; j < cols; ++j)
          c.want[r * cols + j] += double(c.x[r * inner + k]) * double(c.y[k * cols + j]);
    cases.push_back(std::move(c));
  }
  // The sizes alternate inside each round, so each product follows one of another size: 300 rounds
  // of 5 make 1500 products.
  for (int round = 0; round < 300; ++round) {
    for (const Case& c : cases) {
      auto out = g->run(
          {Tensor::make_float({c.rows, c.inner}, c.x), Tensor::make_float({c.inner, c.cols}, c.y)});
      ASSERT_TRUE(out.has_value()) << out.error();
      const std::vector<float>& got = *(*out)[0].f;
      // The first wrong value ends the test, and i / cols names its row, which shows which block
      // of rows went wrong.
      for (std::size_t i = 0; i < c.want.size(); ++i)
        ASSERT_NEAR(got[i], c.want[i], 1e-3) << "round " << round << ", " << c.rows << "x"
                                             << c.inner << "x" << c.cols << ", row " << i / c.cols;
    }
  }
}

/// Softmax(x * y): a product, an element-wise operator and a row operator, whose buffers the
/// runs of one graph share.
::onnx::ModelProto product_softmax() {
  ::onnx::ModelProto m = one_node("MatMul", 2);
  auto* g = m.mutable_graph();
  // The product now writes `p`, and Softmax takes over `z`, the name already declared as the
  // graph's output. Softmax gets no axis, which in opset 17 means the last one, so each row is
  // normalized by itself.
  g->mutable_node(0)->set_output(0, "p");
  auto* sm = g->add_node();
  sm->set_op_type("Softmax");
  sm->add_input("p");
  sm->add_output("z");
  return m;
}

std::vector<float> product_softmax_reference(const std::vector<float>& x,
                                             const std::vector<float>& y, std::int64_t rows,
                                             std::int64_t inner, std::int64_t cols) {
  // Computes the same function with plain loops on one thread, in double until the last step, so
  // it shares no code or buffers with the engine.
  std::vector<float> out(rows * cols);
  for (std::int64_t r = 0; r < rows; ++r) {
    std::vector<double> p(cols, 0.0);
    double m = -1e300, sum = 0;
    for (std::int64_t j = 0; j < cols; ++j) {
      for (std::int64_t k = 0; k < inner; ++k) p[j] += double(x[r * inner + k]) * y[k * cols + j];
      m = std::max(m, p[j]);
    }
    // Subtracting the row's maximum makes the largest term exp(0) = 1, so the exponential cannot
    // overflow. The quotients do not change, because the common factor cancels. The expression
    // replaces each value and adds it to the sum in one step.
    for (double& v : p) sum += (v = std::exp(v - m));
    for (std::int64_t j = 0; j < cols; ++j) out[r * cols + j] = static_cast<float>(p[j] / sum);
  }
  return out;
}

TEST(Graph, OutputsKeptByTheCallerAreNotReusedByLaterRuns) {
  // A run's buffers go back to the graph for later runs once freed; an output the caller still
  // holds is not freed, whatever runs follow, of the same sizes or others.
  auto g = load(product_softmax());
  ASSERT_TRUE(g.has_value()) << g.error().message;
  std::vector<std::vector<Tensor>> kept;
  std::vector<std::vector<float>> want;
  for (int run = 0; run < 12; ++run) {
    // Runs 0, 3, 6 and 9 have 64 rows and the others 96, so freed buffers meet requests of both
    // the same size and another.
    const std::int64_t rows = run % 3 == 0 ? 64 : 96, inner = 48, cols = 80;
    std::vector<float> x(rows * inner), y(inner * cols);
    // The run number shifts the inputs, so each run has different results and an overwritten
    // output cannot pass for the right one.
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::sin(0.37f * k + run);
    for (std::size_t k = 0; k < y.size(); ++k) y[k] = std::cos(0.11f * k - run);
    want.push_back(product_softmax_reference(x, y, rows, inner, cols));
    auto out = g->run({Tensor::make_float({rows, inner}, x), Tensor::make_float({inner, cols}, y)});
    ASSERT_TRUE(out.has_value()) << out.error();
    if (run % 2 == 0) kept.push_back(std::move(*out));  // the others are dropped at once
  }
  // Compared only after the last run, when later runs have had every chance to write into a buffer
  // that is still held.
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::vector<float>& got = *kept[k][0].f;
    // There is a reference for each run but only the even runs were kept, so kept[k] belongs to
    // run 2 * k: kept[3] is run 6.
    const std::vector<float>& ref = want[2 * k];
    ASSERT_EQ(got.size(), ref.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], ref[i], 1e-5) << "run " << 2 * k;
  }
}

TEST(Graph, RunsOnSeveralThreadsAtOnceGetTheirOwnResults) {
  // One graph, four threads, each with its own sizes: the threads share the graph's buffers and
  // the engine's pool.
  auto g = load(product_softmax());
  ASSERT_TRUE(g.has_value()) << g.error().message;
  // Each thread writes only its own slot, so no lock is needed. The main thread reads them after
  // the joins and makes the assertions there.
  std::array<std::string, 4> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // What is captured by reference outlives them, as they are joined in this same scope.
    threads.emplace_back([&, t] {
      // From 40x32x64 for thread 0 to 112x56x112 for thread 3: no two threads use the same sizes,
      // so a buffer handed to two runs at once would give visibly wrong values.
      const std::int64_t rows = 40 + 24 * t, inner = 32 + 8 * t, cols = 64 + 16 * t;
      std::vector<float> x(rows * inner), y(inner * cols);
      for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::sin(0.29f * k + t);
      for (std::size_t k = 0; k < y.size(); ++k) y[k] = std::cos(0.13f * k + t);
      const std::vector<float> want = product_softmax_reference(x, y, rows, inner, cols);
      // Stops at the first failure, so the message kept is the one that came first.
      for (int round = 0; round < 40 && failures[t].empty(); ++round) {
        auto out =
            g->run({Tensor::make_float({rows, inner}, x), Tensor::make_float({inner, cols}, y)});
        if (!out) {
          failures[t] = out.error();
          break;
        }
        const std::vector<float>& got = *(*out)[0].f;
        for (std::size_t i = 0; i < want.size(); ++i) {
          if (std::fabs(got[i] - want[i]) > 1e-5) {
            failures[t] = "round " + std::to_string(round) + ", value " + std::to_string(i) + ": " +
                          std::to_string(got[i]) + " != " + std::to_string(want[i]);
            // Leaves only the loop over the values; the message just stored then ends the rounds
            // through their condition.
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(Graph, RefusesAFileThatIsNotRegularAtOnce) {
  // A FIFO nobody writes would be waited on, a link to /dev/zero read without end.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vornex-onnx-special-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The link itself is harmless to look at, so the load must judge the file it points to: the
  // expected text names the character device and not a link.
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_directory(dir / "folder");
  const std::pair<const char*, const char*> cases[] = {
      {"fifo", "a FIFO, not a regular file"},
      {"zero", "a character device, not a regular file"},
      {"folder", "Is a directory"},
  };
  // No time limit is set here, so a load that opened the FIFO and waited would show as a test that
  // never ends, not as a failed assertion.
  for (const auto& [name, text] : cases) {
    auto graph = Graph::load(dir / name);
    ASSERT_FALSE(graph.has_value()) << name;
    EXPECT_NE(graph.error().message.find(text), std::string::npos) << graph.error().message;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornex::onnx
