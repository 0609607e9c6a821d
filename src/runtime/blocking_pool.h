// The blocking pool of a runtime: threads for file work, inference and other blocking calls,
// started on demand up to a limit and retired after an idle spell.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornex::rt {
class Runtime;

namespace detail {

class BlockingPool {
 public:
  BlockingPool(Runtime& owner, std::string thread_name, std::size_t max_threads,
               std::chrono::milliseconds keep_alive);
  /// Runs the jobs already started to their end, drops the queued ones and joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Queues a job; a job that is dropped unrun must clean up in its destructor. When the system
  /// cannot start a thread, the job waits in the queue for a thread that finishes its job, or for a
  /// later try.
  void submit(std::move_only_function<void()> job);

  /// Threads started and not yet retired.
  std::size_t thread_count();

  /// Tests only: how many coming thread starts fail as if the system had no thread to give.
  static inline std::atomic<int> failing_thread_starts{0};

 private:
  struct Job {
    std::move_only_function<void()> fn;
    bool counted;  // counted as runnable work for virtual time
  };
  void thread_main(std::list<std::thread>::iterator self);
  /// Starts one more thread; false when the system refused it.
  bool start_thread_locked();
  /// With jobs queued and no thread left to take them, tries again a little later.
  void retry_later_locked();

  Runtime& owner_;
  const std::string thread_name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::list<std::thread> threads_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
  bool retry_pending_ = false;
  bool starved_ = false;  // a thread start was refused since the queue last ran dry
};

/// Names the calling thread (at most 15 characters are kept, as Linux allows).
void set_thread_name(const std::string& name);

}  // namespace detail
}  // namespace vornex::rt
