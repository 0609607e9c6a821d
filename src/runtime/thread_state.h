// Per-thread facts of the runtime: which runtime a thread serves and which task runs on it now.
#pragma once

namespace vornex::rt {
class Runtime;
namespace detail {
class TaskCore;

struct ThreadState {
  Runtime* runtime = nullptr;  // the runtime this thread works for, or waits on inside block_on
  TaskCore* core = nullptr;    // the task whose code runs on this thread at this moment
  bool worker = false;         // a worker thread of `runtime`
  bool blocked = false;        // inside block_on: blocking again must not hand off work twice
  TaskCore* next = nullptr;    // a worker's task to run right after the current piece (queue's reference)
  static constexpr unsigned char kNoShard = 0xff;
  unsigned char live_shard = kNoShard;  // where a runtime keeps the unfinished tasks this thread spawns
};

inline thread_local ThreadState this_thread_state;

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
