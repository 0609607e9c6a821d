// Element types and tensor storage.
#include "local/onnx/tensor.h"

#include <algorithm>
#include <cstdint>

namespace vornex::onnx {

// Makes the tensors' shared buffers, floats for the float types and 64-bit integers for the rest,
// and decides whether each may be made and where its memory comes from. A new tensor is first
// charged to the thread's current budget, then large ones from `empty` and `zeros` draw on the
// thread's current arena. Scope objects set both per thread and must end in reverse order of
// creation. When the last tensor sharing an arena buffer goes, its deleter shelves it for reuse.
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

// Dividing before multiplying keeps n from wrapping: with limit 10 and shape {4, 3}, 4 > 10 / 3
// refuses. An empty shape counts 1, and `count` is untouched on failure.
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

namespace {

// Null means unlimited. Pool threads start with null, so charges must be made on the thread that
// holds the budget.
thread_local StorageBudget* current_budget = nullptr;

}  // namespace

StorageBudget::StorageBudget(std::size_t bytes) : previous_(current_budget), limit_(bytes) {
  current_budget = this;
}
StorageBudget::~StorageBudget() {
  current_budget = previous_;
}

void charge_storage(std::size_t bytes) {
  StorageBudget* b = current_budget;
  if (b == nullptr) return;
  // used_ never exceeds limit_, so the subtraction cannot wrap. With limit 100 and 60 used, 50 is
  // refused and used_ stays 60.
  if (bytes > b->limit_ - b->used_) throw StorageBudgetExceeded();
  b->used_ += bytes;
}

std::size_t storage_bytes(DType type, std::size_t count) {
  const std::size_t size = is_float(type) ? sizeof(float) : sizeof(std::int64_t);
  // Saturating makes an overflowing size fail the budget check instead of wrapping to a small one.
  return count > SIZE_MAX / size ? SIZE_MAX : count * size;
}

Tensor Tensor::make_float(std::vector<std::int64_t> shape, std::vector<float> data) {
  charge_storage(storage_bytes(DType::F32, data.size()));
  Tensor t;
  t.type = DType::F32;
  t.shape = std::move(shape);
  t.f = std::make_shared<std::vector<float>>(std::move(data));
  return t;
}

Tensor Tensor::make_int(std::vector<std::int64_t> shape, std::vector<std::int64_t> data,
                        DType type) {
  charge_storage(storage_bytes(DType::I64, data.size()));
  Tensor t;
  t.type = type;
  t.shape = std::move(shape);
  t.i = std::make_shared<std::vector<std::int64_t>>(std::move(data));
  return t;
}

namespace {

thread_local Arena* current_arena = nullptr;

// Below this size a buffer is not worth a lock and a search.
constexpr std::size_t kArenaMinimum = 4096;

}  // namespace

ArenaScope::ArenaScope(Arena* arena) : previous_(current_arena) {
  current_arena = arena;
}
ArenaScope::~ArenaScope() {
  current_arena = previous_;
}

template <class T>
std::shared_ptr<std::vector<T>> Arena::take(Shelf<T>& shelf, std::size_t n) {
  std::unique_ptr<std::vector<T>> v;
  {
    std::lock_guard lock(mu_);
    // The smallest idle buffer that holds n without wasting more than a quarter of it.
    auto it = shelf.idle.lower_bound(n);
    // A capacity of 8000 serves n = 6000 (2000 spare) but not 5999. Larger buffers would waste
    // more, so one look is enough.
    if (it != shelf.idle.end() && it->first - n <= it->first / 4) {
      v = std::move(it->second);
      idle_ -= it->first * sizeof(T);
      shelf.idle.erase(it);
    }
  }
  if (v) {
    // n fits the capacity, so this never reallocates; old values remain.
    v->resize(n);
  } else {
    v = std::make_unique<std::vector<T>>(n);
  }
  {
    std::lock_guard lock(mu_);
    live_ += v->capacity() * sizeof(T);
    peak_ = std::max(peak_, live_);
  }
  // The weak pointer lets a buffer outlive the arena; `this` and `shelf` are used only once the
  // lock succeeds. An arena not owned by a shared_ptr gets no buffers back.
  std::weak_ptr<Arena> home = weak_from_this();
  return std::shared_ptr<std::vector<T>>(v.release(), [home, this, &shelf](std::vector<T>* p) {
    if (auto arena = home.lock()) {
      give_back(shelf, p);
    } else {
      delete p;
    }
  });
}

template <class T>
void Arena::give_back(Shelf<T>& shelf, std::vector<T>* v) {
  std::unique_ptr<std::vector<T>> owned(v);
  std::lock_guard lock(mu_);
  const std::size_t bytes = v->capacity() * sizeof(T);
  // Clamped because the vector's capacity may have changed while it was out.
  live_ -= std::min(live_, bytes);
  shelf.idle.emplace(v->capacity(), std::move(owned));
  idle_ += bytes;
  trim(floats_);
  trim(ints_);
}

// Call with mu_ held. idle_ spans both shelves, so integer buffers are dropped only once the float
// shelf is empty.
template <class T>
void Arena::trim(Shelf<T>& shelf) {
  // The smallest go first: the large buffers are the ones worth keeping.
  while (idle_ > peak_ && !shelf.idle.empty()) {
    idle_ -= shelf.idle.begin()->first * sizeof(T);
    shelf.idle.erase(shelf.idle.begin());
  }
}

std::shared_ptr<std::vector<float>> Arena::floats(std::size_t n) {
  return take(floats_, n);
}
std::shared_ptr<std::vector<std::int64_t>> Arena::ints(std::size_t n) {
  return take(ints_, n);
}
std::size_t Arena::idle_bytes() const {
  std::lock_guard lock(mu_);
  return idle_;
}

Tensor Tensor::empty(DType type, std::vector<std::int64_t> shape) {
  Tensor t;
  t.type = type;
  t.shape = std::move(shape);
  const std::size_t n = t.numel();
  charge_storage(storage_bytes(type, n));
  // The threshold counts elements, not bytes.
  Arena* arena = n >= kArenaMinimum ? current_arena : nullptr;
  if (is_float(type)) {
    t.f = arena != nullptr ? arena->floats(n) : std::make_shared<std::vector<float>>(n);
  } else {
    t.i = arena != nullptr ? arena->ints(n) : std::make_shared<std::vector<std::int64_t>>(n);
  }
  return t;
}

Tensor Tensor::zeros(DType type, std::vector<std::int64_t> shape) {
  // The condition below must match the arena choice in `empty`, or reused buffers would keep old
  // values.
  Tensor t = empty(type, std::move(shape));
  // Fresh vectors are zeroed already; reused ones hold an earlier tensor's values.
  if (current_arena != nullptr && t.numel() >= kArenaMinimum) {
    if (t.f) std::fill(t.f->begin(), t.f->end(), 0.0f);
    if (t.i) std::fill(t.i->begin(), t.i->end(), std::int64_t{0});
  }
  return t;
}

// Writes through either tensor show in both; nothing is charged, and the element count is not
// checked.
Tensor Tensor::reshaped(std::vector<std::int64_t> new_shape) const {
  Tensor t = *this;
  t.shape = std::move(new_shape);
  return t;
}

}  // namespace vornex::onnx
