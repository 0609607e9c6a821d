// The n-dimensional arrays of the ONNX engine: an element type, a shape, and shared storage
// (32-bit floats for the float types, 64-bit integers for the integer and boolean types), so
// reshapes and identities never copy.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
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
  /// Storage for `shape` that the caller overwrites entirely: taken from the arena of the run
  /// on this thread, if any, with whatever it held.
  static Tensor empty(DType type, std::vector<std::int64_t> shape);
  /// The same storage under another shape (same element count).
  Tensor reshaped(std::vector<std::int64_t> new_shape) const;
};

/// Storage kept from one run of a graph for the next: a run's tensors are freed after their last
/// reader and their buffers are taken again by later operators and runs, so steady runs neither
/// page in fresh memory nor clear it. Idle buffers are held up to the most a run had in use at
/// once. Safe to share between threads; buffers outliving the arena are simply freed.
class Arena : public std::enable_shared_from_this<Arena> {
 public:
  std::shared_ptr<std::vector<float>> floats(std::size_t n);
  std::shared_ptr<std::vector<std::int64_t>> ints(std::size_t n);
  /// Bytes held idle (for tests).
  std::size_t idle_bytes() const;

 private:
  template <class T>
  struct Shelf {
    std::multimap<std::size_t, std::unique_ptr<std::vector<T>>> idle;  // by capacity
  };
  template <class T>
  std::shared_ptr<std::vector<T>> take(Shelf<T>& shelf, std::size_t n);
  template <class T>
  void give_back(Shelf<T>& shelf, std::vector<T>* v);
  template <class T>
  void trim(Shelf<T>& shelf);

  mutable std::mutex mu_;
  Shelf<float> floats_;
  Shelf<std::int64_t> ints_;
  std::size_t idle_ = 0, live_ = 0, peak_ = 0;
};

/// While alive, `Tensor::empty` and `Tensor::zeros` on this thread take storage from `arena`.
class ArenaScope {
 public:
  explicit ArenaScope(Arena* arena);
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  Arena* previous_;
};

/// Thrown by `charge_storage` for storage beyond the budget of the thread.
struct StorageBudgetExceeded : std::exception {
  const char* what() const noexcept override { return "tensor storage beyond its budget"; }
};

/// While alive, the tensor storage made on this thread (by `Tensor::empty`, `zeros`, `make_float`,
/// `make_int` and the operators that fill their own vectors) adds up, freed or not, against
/// `bytes`; storage beyond them is refused with StorageBudgetExceeded before it is allocated.
/// What a graph computes at load runs under one.
class StorageBudget {
 public:
  explicit StorageBudget(std::size_t bytes);
  ~StorageBudget();
  StorageBudget(const StorageBudget&) = delete;
  StorageBudget& operator=(const StorageBudget&) = delete;

  std::size_t limit() const { return limit_; }

 private:
  friend void charge_storage(std::size_t bytes);
  StorageBudget* previous_;
  std::size_t limit_, used_ = 0;
};

/// Counts `bytes` of tensor storage about to be made on this thread against its budget, if it
/// has one; throws StorageBudgetExceeded when they do not fit.
void charge_storage(std::size_t bytes);
/// The bytes of `count` elements of `type` as the engine stores them (saturating).
std::size_t storage_bytes(DType type, std::size_t count);

/// The product of `shape`, or nothing when a dimension is negative or the product overflows
/// `limit`.
bool element_count(std::span<const std::int64_t> shape, std::size_t limit, std::size_t& count);

}  // namespace vornex::onnx
