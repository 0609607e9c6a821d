// The worker pool behind parallel_for: started on first use, one thread per core the process may
// use, less the caller.
#include "local/onnx/parallel.h"

#include <cblas.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/cpus.h"

// OpenBLAS's threaded build: stops its worker threads (they start again only for a call that asks
// for more than one thread).
extern "C" void blas_thread_shutdown_(void);

namespace vornex::onnx {
namespace {

unsigned cores() {
  return static_cast<unsigned>(rt::usable_cpus());
}

// Work posted from a pool thread runs there alone: waiting on the pool from inside it could
// leave every worker waiting.
thread_local bool in_pool = false;

class Pool {
 public:
  Pool() {
    const unsigned n = cores();
    for (unsigned k = 1; k < n; ++k) {
      threads_.emplace_back([this] {
        in_pool = true;
        work();
      });
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::size_t size() const { return threads_.size() + 1; }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

void keep_blas_single_threaded() {
  static const bool once = [] {
    openblas_set_num_threads(1);
    blas_thread_shutdown_();
    return true;
  }();
  (void)once;
}

std::size_t parallelism() {
  return pool().size();
}

void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body,
                  std::size_t grain) {
  grain = std::max<std::size_t>(grain, 1);
  Pool& p = pool();
  if (n <= grain || in_pool) {
    if (n > 0) body(0, n);
    return;
  }
  const std::size_t chunks = std::min(p.size(), (n + grain - 1) / grain);
  const std::size_t per = (n + chunks - 1) / chunks;
  std::latch done(static_cast<std::ptrdiff_t>(chunks - 1));
  for (std::size_t c = 1; c < chunks; ++c) {
    const std::size_t from = c * per, to = std::min(n, from + per);
    p.post([&body, &done, from, to] {
      if (from < to) body(from, to);
      done.count_down();
    });
  }
  body(0, std::min(n, per));
  done.wait();
}

}  // namespace vornex::onnx
