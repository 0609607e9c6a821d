// Blocking pool: on-demand threads with a keep-alive, named after their runtime.
#include "runtime/blocking_pool.h"

#include <pthread.h>

#include <system_error>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/thread_state.h"
#include "runtime/time.h"

namespace vornex::rt::detail {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

BlockingPool::BlockingPool(Runtime& owner, std::string thread_name, std::size_t max_threads,
                           std::chrono::milliseconds keep_alive)
    : owner_(owner), thread_name_(std::move(thread_name)), max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::deque<Job> dropped;
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  for (Job& job : dropped) {
    job.fn = nullptr;  // its destructor reports the job as cancelled
    if (job.counted) busy_end();
  }
  {
    std::lock_guard lock(mu_);
    threads.splice(threads.end(), threads_);
  }
  for (std::thread& t : threads) t.join();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  const bool counted = busy_begin();
  std::lock_guard lock(mu_);
  if (shutdown_) {
    job = nullptr;
    if (counted) busy_end();
    return;
  }
  queue_.push_back(Job{std::move(job), counted});
  if (idle_ > 0) cv_.notify_one();
  // Idle threads (waiting, starting, or back from a job) each take one queued job: a thread more is
  // needed only when the queue outgrows them. So the pool never holds more threads than jobs that
  // run or wait, and callers that bound their jobs (plain steps' turns) bound its threads.
  if (queue_.size() <= idle_ || live_ >= max_threads_) return;
  if (!start_thread_locked() && live_ == 0) retry_later_locked();
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(mu_);
  return live_;
}

bool BlockingPool::start_thread_locked() {
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  try {
    if (failing_thread_starts.load(std::memory_order_relaxed) > 0 &&
        failing_thread_starts.fetch_sub(1, std::memory_order_relaxed) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // The new thread waits for this lock before it looks at the queue.
    *self = std::thread([this, self] { thread_main(self); });
  } catch (const std::system_error&) {
    // Out of threads for now (a process or memory limit): the job stays queued, it does not fail.
    threads_.erase(self);
    starved_ = true;
    return false;
  }
  ++live_;
  ++idle_;  // until it takes its first job
  return true;
}

void BlockingPool::retry_later_locked() {
  if (retry_pending_ || shutdown_) return;
  retry_pending_ = true;
  // A runtime task, not a thread: a thread is what the system just refused. Cancelled with the
  // runtime.
  owner_.spawn([](BlockingPool* pool) -> awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(pool->mu_);
    pool->retry_pending_ = false;
    if (pool->shutdown_ || pool->queue_.empty() || pool->live_ > 0) co_return;
    if (!pool->start_thread_locked()) pool->retry_later_locked();
  }(this));
}

void BlockingPool::thread_main(std::list<std::thread>::iterator self) {
  set_thread_name(thread_name_);
  this_thread_state.runtime = &owner_;
  std::unique_lock lock(mu_);
  // Counted in idle_ whenever it holds no job: from its start, while it waits, and from the end of
  // each job on.
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      job.fn();
      // Letting go of the job may let its caller submit the next one (a permit it held, say): this
      // thread is idle again before that, so the next job needs no new thread.
      lock.lock();
      ++idle_;
      lock.unlock();
      job.fn = nullptr;
      if (job.counted) busy_end();
      lock.lock();
      // Jobs that queued while the system refused threads get more threads as soon as it gives them
      // again.
      if (starved_ && queue_.size() > idle_ && live_ < max_threads_) (void)start_thread_locked();
      continue;
    }
    starved_ = false;  // the backlog is gone
    if (shutdown_) break;
    if (!cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || shutdown_; }))
      break;  // idle too long
  }
  --idle_;
  --live_;
  if (!shutdown_) {
    // Retired while the pool lives on: nobody will join this thread (the shared runtime lives to
    // the process's end), so it lets go of itself; past the unlock it touches nothing of the
    // pool's.
    self->detach();
    threads_.erase(self);
  }
}

}  // namespace vornex::rt::detail
