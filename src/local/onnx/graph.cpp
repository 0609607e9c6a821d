// Reading an ONNX model (protobuf), preparing its plan (value slots, constant folding, the
// order of nodes) and running it.
#include "local/onnx/graph.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "base/file.h"
#include "local/onnx/ops.h"
#include "onnx.pb.h"

namespace vornex::onnx {

// One step of the prepared plan. Loading turns each protobuf node into such a step, with value
// names replaced by slot numbers; constant folding then removes the steps it can compute, the
// Fuser merges known chains, and Graph::run executes what is left in order. The steps must stay in
// an order where each slot is written before it is read, since the run does no sorting of its own.
struct PlanNode {
  std::string op;  // the operator's name
  OpFn fn = nullptr;
  Attributes attrs;
  std::vector<int> inputs;  // value slots, -1 for an omitted optional input
  std::vector<int> outputs;
  std::string label;  // "name (OpType)" for errors
};

// What a graph keeps between runs. Each named value has one slot, and `constants` has an entry for
// every slot, empty for values known only during a run, so its size is also the number of slots. A
// run reads the plan and keeps its own values in a separate vector of the same size.
struct GraphPlan {
  std::vector<std::string> input_names;
  std::vector<int> input_slots;
  std::vector<DType> input_types;
  std::vector<int> output_slots;
  std::vector<std::optional<Tensor>> constants;  // by slot
  std::vector<PlanNode> nodes;
  std::vector<int> last_use;  // by slot: the last node that reads it (-1: none, or an output)
  std::shared_ptr<Arena> arena = std::make_shared<Arena>();  // buffers shared by the runs
};

namespace {

/// What constant folding may allocate for a model of `model_bytes` (its file and external data):
/// folded values are weights reshaped, transposed or widened (half or 8-bit to float) and shape
/// arithmetic, a few times the model at most; small models get a floor for tables computed once.
std::size_t fold_budget(std::size_t model_bytes) {
  // The floor is 256 MiB: a 10 MiB model would get 80 MiB from the multiple and is raised to 256,
  // while a 100 MiB model gets 800. Dividing SIZE_MAX first keeps the product from wrapping.
  constexpr std::size_t kMultiple = 8, kFloor = std::size_t{256} << 20;
  return std::max(kFloor, model_bytes > SIZE_MAX / kMultiple ? SIZE_MAX : model_bytes * kMultiple);
}

LoadError parse_error(std::string message) {
  return {LoadError::Stage::Parse, std::move(message)};
}
LoadError optimize_error(std::string message) {
  return {LoadError::Stage::Optimize, std::move(message)};
}

// Bytes per element as stored in the file, not in memory, where integers are widened to 64 bits
// and floats held as 32. Unlisted types give 0, so callers check is_supported first.
std::size_t element_size(DType t) {
  switch (t) {
    case DType::F32:
    case DType::I32:
    case DType::U32:
      return 4;
    case DType::F64:
    case DType::I64:
    case DType::U64:
      return 8;
    case DType::F16:
    case DType::BF16:
    case DType::I16:
    case DType::U16:
      return 2;
    case DType::I8:
    case DType::U8:
    case DType::Bool:
      return 1;
    default:
      return 0;
  }
}

// Widens an IEEE half to a float by moving its bit fields. 0x3C00 has exponent 15, which becomes
// 15 + 112 = 127, so the result is 1.0; 0xC000 gives -2.0 in the same way.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal halves have no implicit leading one and are worth mant * 2^-24, so 0x0001
      // becomes 2^-24. As a float this is a normal number, hence the arithmetic instead of a bit
      // shift.
      float v = std::ldexp(static_cast<float>(mant), -24);
      return sign ? -v : v;
    }
  } else if (exp == 31) {
    // Infinity and NaN: the exponent becomes all ones, and the mantissa is kept so that a NaN does
    // not turn into infinity.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    // 112 is the difference of the two exponent biases, 127 - 15; 13 is the difference of the
    // mantissa widths, 23 - 10.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  }
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

/// Decodes `count` little-endian elements of type `t` from `bytes` into the tensor's storage.
void decode_raw(DType t, const char* bytes, std::size_t count, Tensor& out) {
  // `sample` only carries the type to read. The copy through memcpy allows bytes at any alignment;
  // it takes them in the host's order, so the host must be little-endian as the format is.
  auto read = [&](std::size_t k, auto sample) {
    decltype(sample) v;
    std::memcpy(&v, bytes + k * sizeof v, sizeof v);
    return v;
  };
  // Floating types go to `f` and the others to `i`; the caller has already allocated the matching
  // one with `count` elements.
  if (is_float(t)) {
    auto& f = *out.f;
    for (std::size_t k = 0; k < count; ++k) {
      switch (t) {
        case DType::F32:
          f[k] = read(k, float{});
          break;
        case DType::F64:
          f[k] = static_cast<float>(read(k, double{}));
          break;
        case DType::F16:
          f[k] = half_to_float(read(k, std::uint16_t{}));
          break;
        default: {  // BF16: the high half of an F32
          const std::uint32_t bits = static_cast<std::uint32_t>(read(k, std::uint16_t{})) << 16;
          std::memcpy(&f[k], &bits, 4);
        }
      }
    }
    return;
  }
  auto& v = *out.i;
  for (std::size_t k = 0; k < count; ++k) {
    switch (t) {
      case DType::I64:
        v[k] = read(k, std::int64_t{});
        break;
      case DType::U64:
        // The storage is signed 64-bit, so values from 2^63 upwards appear as negative numbers
        // with the same bits.
        v[k] = static_cast<std::int64_t>(read(k, std::uint64_t{}));
        break;
      case DType::I32:
        v[k] = read(k, std::int32_t{});
        break;
      case DType::U32:
        v[k] = read(k, std::uint32_t{});
        break;
      case DType::I16:
        v[k] = read(k, std::int16_t{});
        break;
      case DType::U16:
        v[k] = read(k, std::uint16_t{});
        break;
      case DType::I8:
        v[k] = read(k, std::int8_t{});
        break;
      default:
        v[k] = static_cast<unsigned char>(bytes[k]);
        break;  // U8, Bool
    }
  }
}

/// The bytes of an external tensor: a file beside the model, named relatively and staying in
/// its directory, read only as far as the tensor needs and the file holds.
std::expected<std::string, std::string> read_external(const ::onnx::TensorProto& p,
                                                      const std::filesystem::path& dir,
                                                      std::size_t want) {
  std::string location;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
  for (const auto& e : p.external_data()) {
    if (e.key() == "location") location = e.value();
    // std::stoull throws on text that is no number or does not fit, and this turns it into an
    // error naming the key.
    try {
      if (e.key() == "offset") offset = std::stoull(e.value());
      if (e.key() == "length") length = std::stoull(e.value());
    } catch (const std::exception&) {
      return std::unexpected("external data of `" + p.name() + "`: bad " + e.key());
    }
  }
  const std::filesystem::path rel(location);
  if (location.empty() || rel.is_absolute())
    return std::unexpected("external data of `" + p.name() + "`: bad location");
  for (const auto& part : rel) {
    // The check works on the path's parts, so `a/../b` is refused even though it would end up
    // inside the directory. An empty part comes from a trailing slash, which names no file.
    if (part == ".." || part.empty())
      return std::unexpected("external data of `" + p.name() +
                             "`: location leaves the model directory");
  }
  if (dir.empty())
    return std::unexpected("external data of `" + p.name() + "` without a model directory");
  const std::filesystem::path file = dir / rel;
  auto opened = base::ReadableFile::open(file);
  if (!opened)
    return std::unexpected("external data " + file.string() + ": " + opened.error().text());
  const std::uint64_t size = opened->size();
  // The length is optional in the format; when given it must agree with the size derived from
  // shape and type, which is what gets read.
  if (length && *length != want)
    return std::unexpected("external data of `" + p.name() + "`: length does not match its shape");
  // Testing the offset first keeps the unsigned subtraction from wrapping, and subtracting instead
  // of adding avoids overflow for huge offsets. With size 100, offset 90 and 20 bytes wanted, 10
  // are left and the tensor is refused.
  if (offset > size || size - offset < want)
    return std::unexpected("external data " + file.string() + " is too short");
  auto bytes = opened->read_range(offset, want);
  if (!bytes || bytes->size() != want)
    return std::unexpected("external data " + file.string() + ": read failed");
  return std::move(*bytes);
}

/// A tensor of the model; the bytes read from external data add to `external`.
std::expected<Tensor, std::string> tensor_from_proto(const ::onnx::TensorProto& p,
                                                     const std::filesystem::path& dir,
                                                     std::size_t& external) {
  const auto type = static_cast<DType>(p.data_type());
  if (!is_supported(type))
    return std::unexpected("tensor `" + p.name() + "` has unsupported element type " +
                           std::to_string(p.data_type()));
  std::vector<std::int64_t> shape(p.dims().begin(), p.dims().end());
  std::size_t count;
  // The shape is checked against the element limit before `count` is multiplied by the element
  // size or used to allocate.
  if (!element_count(shape, kMaxElements, count))
    return std::unexpected("tensor `" + p.name() + "` has a bad shape");
  const std::size_t size = element_size(type);
  const char* bytes = nullptr;
  std::string external_data;
  // Three places can hold the values. External and raw data both end as plain bytes for
  // decode_raw; without either, `bytes` stays null and the typed fields below are read.
  if (p.data_location() == ::onnx::TensorProto::EXTERNAL) {
    auto e = read_external(p, dir, count * size);
    if (!e) return std::unexpected(e.error());
    external_data = std::move(*e);
    external += external_data.size();
    bytes = external_data.data();
  } else if (p.has_raw_data()) {
    // The element count is checked against the bytes present before anything is allocated.
    if (p.raw_data().size() != count * size)
      return std::unexpected("tensor `" + p.name() + "`: raw data does not match its shape");
    bytes = p.raw_data().data();
  }
  Tensor t;
  t.type = type;
  t.shape = std::move(shape);
  if (bytes != nullptr) {
    if (is_float(type)) {
      t.f = std::make_shared<std::vector<float>>(count);
    } else {
      t.i = std::make_shared<std::vector<std::int64_t>>(count);
    }
    decode_raw(type, bytes, count, t);
    return t;
  }
  auto mismatch = [&] {
    return std::unexpected("tensor `" + p.name() + "`: data does not match its shape");
  };
  // Each case compares the length of its typed field with the shape before copying, so a tensor
  // with no data at all passes only if its shape holds zero elements.
  switch (type) {
    case DType::F32:
      if (static_cast<std::size_t>(p.float_data_size()) != count) return mismatch();
      t.f = std::make_shared<std::vector<float>>(p.float_data().begin(), p.float_data().end());
      break;
    case DType::F64:
      if (static_cast<std::size_t>(p.double_data_size()) != count) return mismatch();
      t.f = std::make_shared<std::vector<float>>(p.double_data().begin(), p.double_data().end());
      break;
    // The format keeps 16-bit floats as bit patterns in the low half of int32 entries, so they are
    // reinterpreted, not converted as numbers.
    case DType::F16:
    case DType::BF16:
      if (static_cast<std::size_t>(p.int32_data_size()) != count) return mismatch();
      t.f = std::make_shared<std::vector<float>>(count);
      for (std::size_t k = 0; k < count; ++k) {
        const auto bits = static_cast<std::uint16_t>(p.int32_data(static_cast<int>(k)));
        if (type == DType::F16) {
          (*t.f)[k] = half_to_float(bits);
        } else {
          const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
          std::memcpy(&(*t.f)[k], &wide, 4);
        }
      }
      break;
    case DType::I64:
      if (static_cast<std::size_t>(p.int64_data_size()) != count) return mismatch();
      t.i =
          std::make_shared<std::vector<std::int64_t>>(p.int64_data().begin(), p.int64_data().end());
      break;
    case DType::U32:
    case DType::U64:
      if (static_cast<std::size_t>(p.uint64_data_size()) != count) return mismatch();
      t.i = std::make_shared<std::vector<std::int64_t>>(p.uint64_data().begin(),
                                                        p.uint64_data().end());
      break;
    // I32 and the smaller integer types and Bool all share the int32 field.
    default:
      if (static_cast<std::size_t>(p.int32_data_size()) != count) return mismatch();
      t.i =
          std::make_shared<std::vector<std::int64_t>>(p.int32_data().begin(), p.int32_data().end());
      break;
  }
  return t;
}

std::expected<Attributes, std::string> read_attributes(const ::onnx::NodeProto& node,
                                                       std::int64_t opset,
                                                       const std::filesystem::path& dir,
                                                       std::size_t& external) {
  Attributes attrs;
  attrs.opset = opset;
  for (const auto& a : node.attribute()) {
    Attribute v;
    // Every field is copied whatever the attribute's declared type; the unset ones hold protobuf's
    // defaults, and an operator reads the field it expects.
    v.i = a.i();
    v.f = a.f();
    v.s = a.s();
    v.ints.assign(a.ints().begin(), a.ints().end());
    v.floats.assign(a.floats().begin(), a.floats().end());
    if (a.has_t()) {
      auto t = tensor_from_proto(a.t(), dir, external);
      if (!t) return std::unexpected(t.error());
      v.t = std::move(*t);
    }
    // Operators such as If and Loop carry their bodies as attributes; a plan is one flat list of
    // steps and has no place for them.
    if (a.type() == ::onnx::AttributeProto::GRAPH || a.type() == ::onnx::AttributeProto::GRAPHS) {
      return std::unexpected("subgraph attributes are not supported");
    }
    attrs.map[a.name()] = std::move(v);
  }
  return attrs;
}

/// Rewrites the chains of operators that exporters spell out for layer normalisation, GELU and
/// a linear layer's bias into one operator each, computed in one pass over the data (as
/// onnxruntime does). A chain is taken only when no other node and no graph output reads its
/// inner values, and its constants are what the fused operator assumes.
class Fuser {
 public:
  // Builds the two indexes that matching relies on: which node writes each slot, and how many
  // times it is read. A node that reads a slot twice counts twice.
  explicit Fuser(GraphPlan& plan)
      : p_(plan),
        producer_(plan.constants.size(), -1),
        readers_(plan.constants.size(), 0),
        dead_(plan.nodes.size()) {
    for (std::size_t k = 0; k < p_.nodes.size(); ++k) {
      for (int slot : p_.nodes[k].inputs) {
        if (slot >= 0) ++readers_[slot];
      }
      for (int slot : p_.nodes[k].outputs) {
        if (slot >= 0) producer_[slot] = static_cast<int>(k);
      }
    }
    // Single-reader checks need a count of 1, so adding 2 rules an output out. The Sub of a layer
    // norm is checked for 2, but its Div already reads it, so as an output it would count at least
    // 3.
    for (int slot : p_.output_slots) readers_[slot] += 2;  // never inner
  }

  void run() {
    // Each chain is matched from its last node backwards. The fused operator takes the place of
    // that last node, where all of its inputs have already been computed.
    for (std::size_t k = 0; k < p_.nodes.size(); ++k) {
      if (dead_[k]) continue;
      if (!layer_norm(k) && !gelu(k)) matmul_add(k);
    }
    // Dead nodes are dropped only after all matching is done, because producer_ and the pointers
    // passed to replace refer to positions in the unshortened list.
    std::vector<PlanNode> kept;
    for (std::size_t k = 0; k < p_.nodes.size(); ++k) {
      if (!dead_[k]) kept.push_back(std::move(p_.nodes[k]));
    }
    p_.nodes = std::move(kept);
  }

 private:
  /// The node that computes `slot` for `op` alone (read by `readers` nodes), or null.
  PlanNode* inner(int slot, std::string_view op, int readers = 1) {
    if (slot < 0 || readers_[slot] != readers) return nullptr;
    const int k = producer_[slot];
    if (k < 0 || dead_[k] || p_.nodes[k].op != op || p_.nodes[k].outputs.size() != 1)
      return nullptr;
    return &p_.nodes[k];
  }
  // Only float constants count; an integer constant or a value known only during a run gives null.
  // Since folding ran earlier, computed constants are found here as well.
  const Tensor* constant(int slot) const {
    if (slot < 0 || !p_.constants[slot] || !p_.constants[slot]->f) return nullptr;
    return &*p_.constants[slot];
  }
  std::optional<float> scalar(int slot) const {
    const Tensor* t = constant(slot);
    if (t == nullptr || t->numel() != 1) return std::nullopt;
    return (*t->f)[0];
  }
  // A single-element constant is left out, as its length would not show which axis it belongs to.
  bool vector(int slot) const {
    const Tensor* t = constant(slot);
    return t != nullptr && t->rank() == 1 && t->numel() > 1;
  }
  /// For a two-input node, the input that is not `other` (-1 if neither or both match).
  static int other_input(const PlanNode& n, auto&& matches) {
    if (n.inputs.size() != 2) return -1;
    const bool first = matches(n.inputs[0]), second = matches(n.inputs[1]);
    // If both inputs match, the roles are ambiguous and the chain is left alone. The -1 can be
    // passed on without a check, because the lookups refuse negative slots.
    if (first == second) return -1;
    return first ? n.inputs[1] : n.inputs[0];
  }
  /// ReduceMean over the last axis alone, keeping it.
  bool mean_of_last_axis(const PlanNode& n) const {
    // The axes are an attribute in older operator sets and a second input in newer ones, so both
    // forms are read. Only a literal -1 is accepted: the plan stores no ranks for computed values,
    // so an axis such as 2 cannot be recognised as the last.
    if (n.attrs.i("keepdims", 1) != 1) return false;
    if (n.inputs.size() > 1) {
      const Tensor* axes =
          n.inputs[1] >= 0 && p_.constants[n.inputs[1]] ? &*p_.constants[n.inputs[1]] : nullptr;
      return axes != nullptr && axes->i && axes->numel() == 1 && (*axes->i)[0] == -1;
    }
    const auto* axes = n.attrs.ints("axes");
    return axes != nullptr && *axes == std::vector<std::int64_t>{-1};
  }
  // Turns node k into the fused operator and marks the others dead. Its output slots are
  // untouched, so later readers need no change. The pointers in `gone` must point into the plan's
  // node list, as their positions are computed by subtraction.
  void replace(std::size_t k, OpFn fn, std::string op, Attributes attrs, std::vector<int> inputs,
               std::initializer_list<const PlanNode*> gone) {
    for (const PlanNode* g : gone) dead_[static_cast<std::size_t>(g - p_.nodes.data())] = true;
    PlanNode& n = p_.nodes[k];
    // The new attributes start without an operator set version, so the replaced node's version is
    // carried over.
    attrs.opset = n.attrs.opset;
    n.label += " (fused " + op + ")";
    n.op = std::move(op);
    n.fn = fn;
    n.attrs = std::move(attrs);
    n.inputs = std::move(inputs);
  }

  // Add(Mul(Div(x - mean(x), Sqrt(mean((x - mean(x))^2) + eps)), scale), bias)
  bool layer_norm(std::size_t k) {
    const PlanNode& add = p_.nodes[k];
    if (add.op != "Add") return false;
    const int bias = other_input(add, [&](int s) { return inner(s, "Mul") != nullptr; });
    if (!vector(bias)) return false;
    // Not null: other_input returned a slot, which means that exactly one input passed this same
    // test.
    const PlanNode* mul = inner(add.inputs[0] == bias ? add.inputs[1] : add.inputs[0], "Mul");
    const int scale = other_input(*mul, [&](int s) { return inner(s, "Div") != nullptr; });
    if (!vector(scale)) return false;
    const PlanNode* div = inner(mul->inputs[0] == scale ? mul->inputs[1] : mul->inputs[0], "Div");
    if (div->inputs.size() != 2) return false;
    // The centred value x - mean(x) is read twice, once by the Div and once by the Pow, so exactly
    // 2 readers are required.
    const PlanNode* sub = inner(div->inputs[0], "Sub", 2);
    const PlanNode* sqrt = inner(div->inputs[1], "Sqrt");
    if (sub == nullptr || sqrt == nullptr || sub->inputs.size() != 2) return false;
    const PlanNode* add_eps = inner(sqrt->inputs[0], "Add");
    if (add_eps == nullptr) return false;
    // Picks the side that is not the scalar, which makes the scalar epsilon. If neither or both
    // sides are scalars the slot is -1 and the next lookup fails.
    const int var_slot = other_input(*add_eps, [&](int s) { return scalar(s).has_value(); });
    const PlanNode* var = inner(var_slot, "ReduceMean");
    if (var == nullptr || !mean_of_last_axis(*var)) return false;
    const float eps =
        *scalar(add_eps->inputs[0] == var_slot ? add_eps->inputs[1] : add_eps->inputs[0]);
    const PlanNode* pow = inner(var->inputs[0], "Pow");
    // The Pow must square the same slot that the Div divides. An exponent that is no constant
    // gives an empty optional, which differs from 2 and so refuses the match too.
    if (pow == nullptr || pow->inputs.size() != 2 || pow->inputs[0] != div->inputs[0] ||
        scalar(pow->inputs[1]) != 2.0f)
      return false;
    const int x = sub->inputs[0];
    const PlanNode* mean = inner(sub->inputs[1], "ReduceMean");
    // The mean subtracted must be taken from the same x that enters the Sub; otherwise this is not
    // a normalisation of x.
    if (mean == nullptr || !mean_of_last_axis(*mean) || mean->inputs[0] != x) return false;
    if (p_.constants[scale]->numel() != p_.constants[bias]->numel()) return false;
    Attributes attrs;
    attrs.map["axis"].i = -1;
    attrs.map["epsilon"].f = eps;
    replace(k, find_op("LayerNormalization"), "LayerNormalization", std::move(attrs),
            {x, scale, bias}, {mul, div, sub, sqrt, add_eps, var, pow, mean});
    return true;
  }

  /// Erf(x / sqrt 2) + 1 (or x * 1/sqrt 2): the node, and x through `x`.
  const PlanNode* one_plus_erf(int slot, int& x) {
    const PlanNode* add = inner(slot, "Add");
    if (add == nullptr) return nullptr;
    const int erf_slot = other_input(*add, [&](int s) { return scalar(s) == 1.0f; });
    const PlanNode* erf = inner(erf_slot, "Erf");
    if (erf == nullptr) return nullptr;
    const PlanNode* scaled = inner(erf->inputs[0], "Div");
    // The tolerance accepts the usual roundings of sqrt 2. A divisor that is no constant reads as
    // 0 and fails the test.
    if (scaled != nullptr && scaled->inputs.size() == 2 &&
        std::fabs(scalar(scaled->inputs[1]).value_or(0) - 1.41421356f) < 1e-6f) {
      x = scaled->inputs[0];
    } else if ((scaled = inner(erf->inputs[0], "Mul")) != nullptr) {
      // Multiplication can have its constant on either side, so other_input finds x; a Div must
      // have the constant second.
      x = other_input(
          *scaled, [&](int s) { return std::fabs(scalar(s).value_or(0) - 0.70710678f) < 1e-7f; });
      if (x < 0) return nullptr;
    } else {
      return nullptr;
    }
    gone_[0] = add;
    gone_[1] = erf;
    gone_[2] = scaled;
    return add;
  }

  // Mul(Mul(x, 0.5), Erf(x / sqrt 2) + 1) or Mul(Mul(x, Erf(x / sqrt 2) + 1), 0.5)
  bool gelu(std::size_t k) {
    const PlanNode& out = p_.nodes[k];
    if (out.op != "Mul" || out.inputs.size() != 2) return false;
    // Exporters may write the factors in either order, so both assignments of a and b are tried.
    for (int side = 0; side < 2; ++side) {
      const int a = out.inputs[side], b = out.inputs[1 - side];
      int x = -1;
      if (one_plus_erf(a, x) != nullptr) {
        // the other factor is Mul(x, 0.5)
        const PlanNode* half = inner(b, "Mul");
        // The x found under the Erf must be the same slot that is halved, or the product would mix
        // two different values.
        if (half != nullptr && other_input(*half, [&](int s) { return scalar(s) == 0.5f; }) == x) {
          replace(k, find_op("Gelu"), "Gelu", {}, {x}, {gone_[0], gone_[1], gone_[2], half});
          return true;
        }
      }
      if (scalar(a) == 0.5f) {
        // the other factor is Mul(x, Erf(x / sqrt 2) + 1)
        const PlanNode* prod = inner(b, "Mul");
        if (prod == nullptr || prod->inputs.size() != 2) continue;
        for (int t = 0; t < 2; ++t) {
          // The inner product may also have its factors either way round, and the plain factor
          // must again be the x under the Erf.
          if (one_plus_erf(prod->inputs[t], x) != nullptr && prod->inputs[1 - t] == x) {
            replace(k, find_op("Gelu"), "Gelu", {}, {x}, {gone_[0], gone_[1], gone_[2], prod});
            return true;
          }
        }
      }
    }
    return false;
  }

  // Add(MatMul(a, W), bias) with W a constant matrix and bias one value per column.
  bool matmul_add(std::size_t k) {
    const PlanNode& add = p_.nodes[k];
    if (add.op != "Add") return false;
    const int bias = other_input(add, [&](int s) { return inner(s, "MatMul") != nullptr; });
    if (!vector(bias)) return false;
    const PlanNode* mm = inner(add.inputs[0] == bias ? add.inputs[1] : add.inputs[0], "MatMul");
    if (mm->inputs.size() != 2) return false;
    const Tensor* w = constant(mm->inputs[1]);
    // The bias must have one value per column of W: a 384 x 1536 matrix needs 1536 values. This
    // ties the bias to the last axis of the product.
    if (w == nullptr || w->rank() != 2 ||
        static_cast<std::size_t>(w->shape[1]) != p_.constants[bias]->numel())
      return false;
    replace(k, matmul_add_op(), "MatMulAdd", {}, {mm->inputs[0], mm->inputs[1], bias}, {mm});
    return true;
  }

  GraphPlan& p_;
  std::vector<int> producer_, readers_;
  std::vector<bool> dead_;
  const PlanNode* gone_[3] = {};
};

// Names are optional in the format, so a nameless node is labelled by its first output, or by `?`
// if it has none.
std::string label_of(const ::onnx::NodeProto& node) {
  return "node `" +
         (node.name().empty() ? node.output_size() > 0 ? node.output(0) : std::string("?")
                              : node.name()) +
         "` (" + node.op_type() + ")";
}

/// Runs one node on `values` (slots); the outputs go into `values` too.
std::expected<void, std::string> run_node(const PlanNode& n,
                                          std::vector<std::optional<Tensor>>& values,
                                          const std::vector<std::optional<Tensor>>& constants) {
  // An omitted optional input stays a null pointer, so the operator still sees every other input
  // at its proper position.
  std::vector<const Tensor*> in(n.inputs.size(), nullptr);
  for (std::size_t k = 0; k < n.inputs.size(); ++k) {
    const int slot = n.inputs[k];
    if (slot < 0) continue;
    // Constants are read in place from the plan, while everything else comes from the values of
    // this run.
    if (constants[slot]) {
      in[k] = &*constants[slot];
    } else if (values[slot]) {
      in[k] = &*values[slot];
    } else {
      return std::unexpected(n.label + ": input " + std::to_string(k) + " has no value");
    }
  }
  auto out = n.fn(n.attrs, in, n.outputs.size());
  if (!out) return std::unexpected(n.label + ": " + out.error());
  // An operator may return fewer tensors than the node names. The slots left over stay empty, and
  // a later reader reports the missing value instead of reading a stale one.
  for (std::size_t k = 0; k < n.outputs.size() && k < out->size(); ++k) {
    if (n.outputs[k] >= 0) values[n.outputs[k]] = std::move((*out)[k]);
  }
  return {};
}

}  // namespace

// The members that construct, move or destroy plan_ are defined here, where GraphPlan is a
// complete type, as std::unique_ptr needs for deleting it.
Graph::Graph(std::unique_ptr<GraphPlan> plan) : plan_(std::move(plan)) {}
Graph::Graph(Graph&&) noexcept = default;
Graph& Graph::operator=(Graph&&) noexcept = default;
Graph::~Graph() = default;

const std::vector<std::string>& Graph::input_names() const {
  return plan_->input_names;
}

std::expected<Graph, LoadError> Graph::load(const std::filesystem::path& model_file) {
  auto bytes = base::read_regular_file(model_file);
  if (!bytes)
    return std::unexpected(
        parse_error("cannot open " + model_file.string() + ": " + bytes.error().text()));
  // The model's own directory is passed on, since external tensor data is named relative to it.
  return from_bytes(*bytes, model_file.parent_path());
}

std::expected<Graph, LoadError> Graph::from_bytes(std::string_view bytes,
                                                  const std::filesystem::path& dir) {
  // ParseFromArray takes the size as an int, so a larger buffer has to be refused before the cast.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(parse_error("model file larger than 2 GiB"));
  }
  ::onnx::ModelProto model;
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(parse_error("not an ONNX model: the protobuf message does not parse"));
  }
  if (!model.has_graph()) return std::unexpected(parse_error("the model holds no graph"));
  const auto& g = model.graph();

  std::int64_t opset = 0;
  for (const auto& o : model.opset_import()) {
    if (o.domain().empty() || o.domain() == "ai.onnx") opset = o.version();
  }
  // A model that names no version for the default operator domain is treated as version 13.
  if (opset == 0) opset = 13;

  auto plan = std::make_unique<GraphPlan>();
  std::size_t external = 0;  // bytes of the model kept in files beside it
  std::unordered_map<std::string, int> slots;
  // Gives a name its slot, making a new one on first sight. The entry added to `constants` is what
  // keeps the next free number equal to its size.
  auto slot_of = [&](const std::string& name) {
    auto [it, fresh] = slots.try_emplace(name, static_cast<int>(plan->constants.size()));
    if (fresh) plan->constants.emplace_back();
    return it->second;
  };
  // Initializers come first, so that the loop over the inputs can tell which of them already have
  // a value and need none from the caller.
  for (const auto& init : g.initializer()) {
    auto t = tensor_from_proto(init, dir, external);
    if (!t) return std::unexpected(parse_error(t.error()));
    plan->constants[slot_of(init.name())] = std::move(*t);
  }
  for (const auto& input : g.input()) {
    if (slots.contains(input.name())) continue;  // an initializer listed as input
    // Names, slots and types are appended together and share an index, which is also the position
    // the caller's tensor must have in run.
    plan->input_names.push_back(input.name());
    plan->input_slots.push_back(slot_of(input.name()));
    const auto elem = input.type().has_tensor_type() ? input.type().tensor_type().elem_type() : 0;
    plan->input_types.push_back(static_cast<DType>(elem));
  }
  // Every slot made so far is an initializer or an input and so counts as defined; slots made for
  // node outputs are added through mark.
  std::vector<bool> defined(plan->constants.size(), true);
  auto mark = [&](int slot) {
    if (static_cast<std::size_t>(slot) >= defined.size()) defined.resize(slot + 1, false);
    defined[slot] = true;
  };

  // Nodes in order: each must read only values already defined (the format requires it).
  for (const auto& node : g.node()) {
    PlanNode n;
    n.label = label_of(node);
    if (!node.domain().empty() && node.domain() != "ai.onnx") {
      return std::unexpected(
          optimize_error(n.label + ": unsupported operator domain `" + node.domain() + "`"));
    }
    n.op = node.op_type();
    n.fn = find_op(node.op_type());
    if (n.fn == nullptr)
      return std::unexpected(
          optimize_error(n.label + ": unsupported operator `" + node.op_type() + "`"));
    auto attrs = read_attributes(node, opset, dir, external);
    if (!attrs) return std::unexpected(parse_error(n.label + ": " + attrs.error()));
    n.attrs = std::move(*attrs);
    // Inputs are resolved before the node's outputs are marked, so a node that reads its own
    // output is refused like one that reads a later value.
    for (const auto& name : node.input()) {
      if (name.empty()) {
        n.inputs.push_back(-1);
        continue;
      }
      auto it = slots.find(name);
      if (it == slots.end() || static_cast<std::size_t>(it->second) >= defined.size() ||
          !defined[it->second]) {
        return std::unexpected(optimize_error(
            n.label + " reads `" + name + "`, which no earlier node, input or initializer gives"));
      }
      n.inputs.push_back(it->second);
    }
    for (const auto& name : node.output()) {
      if (name.empty()) {
        n.outputs.push_back(-1);
        continue;
      }
      const int slot = slot_of(name);
      mark(slot);
      n.outputs.push_back(slot);
    }
    plan->nodes.push_back(std::move(n));
  }
  for (const auto& output : g.output()) {
    auto it = slots.find(output.name());
    if (it == slots.end())
      return std::unexpected(
          optimize_error("graph output `" + output.name() + "` is never computed"));
    plan->output_slots.push_back(it->second);
  }

  // Constant folding: nodes whose inputs are all constants are computed once, here. What they
  // make is bounded by the model's own size, so a small file cannot make the load allocate
  // without end (one ConstantOfShape can ask for gigabytes).
  const std::size_t model_bytes = bytes.size() + external;
  const std::size_t budget_bytes = fold_budget(model_bytes);
  StorageBudget budget(budget_bytes);
  std::vector<PlanNode> kept;
  std::vector<std::optional<Tensor>> scratch(plan->constants.size());
  // Results go straight into `constants`, so a chain of constant nodes folds in this single pass:
  // each one makes the next one's inputs constant.
  for (auto& n : plan->nodes) {
    // A node without inputs would pass the test below trivially, so only Constant is folded in
    // that case; others are left for each run to compute. An omitted input does not prevent
    // folding.
    bool constant = !n.inputs.empty() || n.fn == find_op("Constant");
    for (int slot : n.inputs)
      constant = constant && (slot < 0 || plan->constants[slot].has_value());
    if (!constant) {
      kept.push_back(std::move(n));
      continue;
    }
    std::expected<void, std::string> r;
    // Allocation failures are exceptions, and load promises an error value, so they are caught
    // here and reported with the node's label.
    try {
      r = run_node(n, scratch, plan->constants);
    } catch (const StorageBudgetExceeded&) {
      r = std::unexpected(n.label + ": the constants computed at load would take more than " +
                          std::to_string(budget_bytes) + " bytes, the bound for a model of " +
                          std::to_string(model_bytes) + " bytes");
    } catch (const std::bad_alloc&) {
      r = std::unexpected(n.label + ": out of memory");
    }
    if (!r) return std::unexpected(optimize_error(r.error()));
    for (int slot : n.outputs) {
      if (slot >= 0 && scratch[slot]) plan->constants[slot] = std::move(scratch[slot]);
    }
  }
  plan->nodes = std::move(kept);
  // Runs after folding, so that scales, biases and weights computed from other constants are
  // recognised, and before the last readers are found, because it changes the positions of the
  // nodes.
  Fuser(*plan).run();

  // Last readers, so a run frees what no later node needs.
  plan->last_use.assign(plan->constants.size(), -1);
  // Later nodes overwrite earlier ones, so the largest index remains: a slot read by nodes 3 and 7
  // ends with 7.
  for (std::size_t k = 0; k < plan->nodes.size(); ++k) {
    for (int slot : plan->nodes[k].inputs) {
      if (slot >= 0) plan->last_use[slot] = static_cast<int>(k);
    }
  }
  // No node has this index, so the run never frees a graph output, even one that nodes read as
  // well.
  for (int slot : plan->output_slots) plan->last_use[slot] = std::numeric_limits<int>::max();
  return Graph(std::move(plan));
}

std::expected<std::vector<Tensor>, std::string> Graph::run(std::vector<Tensor> inputs) const {
  const GraphPlan& p = *plan_;
  if (inputs.size() != p.input_slots.size()) {
    return std::unexpected("Wrong number of inputs for model. Expected " +
                           std::to_string(p.input_slots.size()) + " got " +
                           std::to_string(inputs.size()));
  }
  // The arena belongs to the plan, so successive runs draw on the same one. embed_with_tract holds
  // the graph's lock during a run, which keeps its runs from overlapping.
  ArenaScope scope(p.arena.get());
  std::vector<std::optional<Tensor>> values(p.constants.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    Tensor& t = inputs[k];
    const DType declared = p.input_types[k];
    // Integer inputs take the integer type the graph declares (storage is the same).
    if (t.i && declared != DType::Undefined && !is_float(declared) && is_supported(declared))
      t.type = declared;
    values[p.input_slots[k]] = std::move(t);
  }
  for (std::size_t k = 0; k < p.nodes.size(); ++k) {
    const PlanNode& n = p.nodes[k];
    std::expected<void, std::string> r;
    try {
      r = run_node(n, values, p.constants);
    } catch (const std::bad_alloc&) {
      return std::unexpected(n.label + ": out of memory");
    }
    if (!r) return std::unexpected(r.error());
    for (int slot : n.inputs) {
      // Releasing a value after its last reader keeps the memory of a run near what is still
      // needed. For a constant the entry in `values` is empty and the reset does nothing; a value
      // that no node reads stays until the run ends.
      if (slot >= 0 && p.last_use[slot] == static_cast<int>(k)) values[slot].reset();
    }
  }
  std::vector<Tensor> out;
  out.reserve(p.output_slots.size());
  for (int slot : p.output_slots) {
    // An output can be a constant when folding computed it at load, in which case no node of the
    // run writes its slot.
    if (p.constants[slot]) {
      out.push_back(*p.constants[slot]);
    } else if (values[slot]) {
      // Copied, not moved, so a slot listed twice among the outputs still holds its tensor the
      // second time.
      out.push_back(*values[slot]);
    } else {
      return std::unexpected("graph output was not computed");
    }
  }
  return out;
}

}  // namespace vornex::onnx
