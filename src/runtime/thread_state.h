// Per-thread facts of the runtime: which runtime a thread serves, which task runs on it now, and a
// worker's cache of freed blocks (task states and other small objects workers make at a high rate).
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace vornex::rt {
class Runtime;
namespace detail {
class TaskCore;

/// The tasks queued on a thread lent to a runtime (see LendThread), oldest first, linked through
/// the tasks.
struct LentQueue {
  TaskCore* head = nullptr;
  TaskCore* tail = nullptr;
  std::size_t size = 0;
};

/// Freed blocks (task states, BlockAllocator objects) that a worker keeps for its next ones of the same
/// size, so that spawning rarely reaches malloc: a LIFO list per size class (64-byte steps up to 1 KiB) of
/// at most 128 blocks. It lives on the worker's stack (see Runtime::run_worker); other threads allocate
/// directly.
class BlockCache {
 public:
  static constexpr std::size_t kStep = 64;
  static constexpr std::size_t kClasses = 16;
  static constexpr unsigned kKeep = 128;

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (Block* b = heads_[c]; b != nullptr;) ::operator delete(std::exchange(b, b->next), (c + 1) * kStep);
    }
  }

  /// What to allocate for `size` bytes, so that any block of a class serves any size in it.
  static constexpr std::size_t rounded(std::size_t size) noexcept {
    return size <= kStep * kClasses ? (size + kStep - 1) / kStep * kStep : size;
  }

  /// A kept block for `size` bytes, or null.
  void* take(std::size_t size) noexcept {
    const std::size_t c = (size - 1) / kStep;
    if (c >= kClasses || heads_[c] == nullptr) return nullptr;
    Block* b = heads_[c];
    heads_[c] = b->next;
    --counts_[c];
    return b;
  }

  /// Keeps the freed block `p`, allocated for `size` bytes (rounded up); false when it should go back to the heap.
  bool keep(void* p, std::size_t size) noexcept {
    const std::size_t c = (size - 1) / kStep;
    if (c >= kClasses || counts_[c] == kKeep) return false;
    heads_[c] = ::new (p) Block{heads_[c]};
    ++counts_[c];
    return true;
  }

 private:
  struct Block {
    Block* next;
  };
  Block* heads_[kClasses] = {};
  unsigned char counts_[kClasses] = {};
};

struct ThreadState {
  Runtime* runtime = nullptr;  // the runtime this thread works for, or waits on inside block_on
  TaskCore* core = nullptr;    // the task whose code runs on this thread at this moment
  bool worker = false;         // a worker thread of `runtime`
  bool blocked = false;        // inside block_on: blocking again must not hand off work twice
  TaskCore* next = nullptr;    // a worker's task to run right after the current piece (queue's reference)
  bool wake_here = false;      // tasks woken now become `next` (see RunWokenHere)
  LentQueue* lent = nullptr;   // a thread lent to `runtime`: its tasks to run here (see LendThread)
  static constexpr unsigned char kNoShard = 0xff;
  unsigned char live_shard = kNoShard;  // where a runtime keeps the unfinished tasks this thread spawns
  BlockCache* blocks = nullptr;         // a worker's kept blocks
};

inline thread_local ThreadState this_thread_state;

/// A block for `size` bytes: from the calling worker's BlockCache when it keeps one, else from the heap.
inline void* allocate_block(std::size_t size) {
  if (BlockCache* cache = this_thread_state.blocks) {
    if (void* p = cache->take(size)) return p;
  }
  return ::operator new(BlockCache::rounded(size));
}

/// Gives back a block that allocate_block made for `size` bytes, on any thread.
inline void free_block(void* p, std::size_t size) noexcept {
  if (BlockCache* cache = this_thread_state.blocks; cache != nullptr && cache->keep(p, size)) return;
  ::operator delete(p, BlockCache::rounded(size));
}

/// An allocator over allocate_block, for small objects that workers make and drop at a high rate
/// (`std::allocate_shared` with it costs a malloc and a free only when the worker keeps no block).
template <typename T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <typename U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks have the heap's default alignment");
    return static_cast<T*>(allocate_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_block(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

/// Sets the thread's current task for one scope and puts the previous one back after.
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(TaskCore* core) noexcept : saved_(this_thread_state.core) {
    this_thread_state.core = core;
  }
  ~CurrentTaskScope() { this_thread_state.core = saved_; }
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  TaskCore* saved_;
};

}  // namespace detail
}  // namespace vornex::rt
