// Runtime threads: workers that run the io_context, hand-off while a worker blocks, shutdown.
#include "runtime/runtime.h"

#include "runtime/log.h"

#include <algorithm>

namespace vornex::rt {

namespace {

// Thrown by a handler to end exactly one worker thread (the one that runs it).
struct RetireWorker {};

constexpr std::chrono::seconds kShutdownGrace{5};

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      workers_wanted_(options_.worker_threads != 0 ? options_.worker_threads
                                                   : std::max(1u, std::thread::hardware_concurrency())),
      // A hint of 1 would let asio keep work posted by a worker in that worker's private queue,
      // where no other thread sees it while the worker blocks in block_on.
      io_(static_cast<int>(std::max<std::size_t>(2, workers_wanted_))),
      scheduler_(&boost::asio::use_service<boost::asio::detail::scheduler>(io_)),
      blocking_(std::make_unique<detail::BlockingPool>(*this, options_.blocking_thread_name,
                                                       options_.max_blocking_threads,
                                                       options_.blocking_keep_alive)) {
  work_.emplace(io_.get_executor());
  for (std::size_t i = 0; i < workers_wanted_; ++i) start_worker();
}

Runtime::~Runtime() {
  std::vector<detail::TaskRef> live;
  for (LiveShard& shard : live_) {
    std::lock_guard lock(shard.mu);
    for (detail::TaskCore& core : shard.tasks) live.emplace_back(&core);
  }
  for (auto& core : live) core->abort();
  live.clear();
  {
    std::unique_lock lock(live_mu_);
    if (!live_cv_.wait_for(lock, kShutdownGrace, [&] { return live_count_.load() == 0; }))
      VX_WARN("vornex::runtime", "tasks still running at runtime shutdown are dropped");
  }
  // Jobs already running finish (waking their joiners); queued ones are dropped as cancelled.
  blocking_.reset();
  // Workers leave once everything queued has run, so no task piece is destroyed unrun.
  work_.reset();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(threads_mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  // Frames still held by the io_context are destroyed with it; their tasks finish as cancelled.
  for (LiveShard& shard : live_) {
    std::lock_guard lock(shard.mu);
    shard.tasks.clear();
  }
}

void Runtime::register_task(detail::TaskCore& core) {
  live_count_.fetch_add(1, std::memory_order_relaxed);
  LiveShard& shard = shard_of(core);
  std::lock_guard lock(shard.mu);
  shard.tasks.push_back(core);
}

void Runtime::unregister_task(detail::TaskCore& core) {
  {
    LiveShard& shard = shard_of(core);
    std::lock_guard lock(shard.mu);
    if (!core.live_hook.is_linked()) return;
    shard.tasks.erase(shard.tasks.iterator_to(core));
  }
  if (live_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(live_mu_);
    live_cv_.notify_all();
  }
}

void Runtime::start_worker() {
  std::lock_guard lock(threads_mu_);
  // Join the threads that retired after a block_on hand-off before adding another.
  for (std::thread::id id : retired_) {
    auto it = std::find_if(workers_.begin(), workers_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != workers_.end()) {
      it->join();
      workers_.erase(it);
    }
  }
  retired_.clear();
  workers_.emplace_back([this] { worker_main(); });
}

void Runtime::worker_main() {
  detail::set_thread_name(options_.thread_name);
  detail::this_thread_state.runtime = this;
  detail::this_thread_state.worker = true;
  for (;;) {
    try {
      // Block until something runs, drain what is ready, then spin a little before blocking
      // again: work posted shortly after is picked up without a kernel wake.
      for (;;) {
        if (io_.run_one() == 0) return;
        while (io_.poll_one() != 0) {
        }
        spin_for_work();
      }
    } catch (const RetireWorker&) {
      std::lock_guard lock(threads_mu_);
      retired_.push_back(std::this_thread::get_id());
      return;
    } catch (const std::exception& e) {
      VX_ERROR("vornex::runtime", "exception escaped a runtime handler: {}", e.what());
    } catch (...) {
      VX_ERROR("vornex::runtime", "unknown exception escaped a runtime handler");
    }
  }
}

void Runtime::spin_for_work() {
  std::size_t spinning = spinning_.load(std::memory_order_relaxed);
  do {
    if (spinning >= max_spinning_) return;
  } while (!spinning_.compare_exchange_weak(spinning, spinning + 1, std::memory_order_relaxed));
  struct Release {
    std::atomic<std::size_t>& n;
    ~Release() { n.fetch_sub(1, std::memory_order_relaxed); }
  } release{spinning_};
  const auto until = std::chrono::steady_clock::now() + kIdleSpin;
  for (;;) {
    // Space the polls out so spinners don't keep the scheduler's lock from the posters.
    for (int i = 0; i < 32; ++i) cpu_relax();
    if (io_.poll_one() != 0 || io_.stopped() || std::chrono::steady_clock::now() >= until) return;
  }
}

void Runtime::begin_block_in_place() { start_worker(); }

void Runtime::end_block_in_place() {
  boost::asio::post(io_, [] { throw RetireWorker{}; });
}

Runtime& shared_runtime() {
  // Never destroyed: worker threads may still run while the process exits.
  static Runtime* const runtime = new Runtime(RuntimeOptions{});
  return *runtime;
}

Runtime& blocking_runtime() {
  static Runtime* const runtime = [] {
    RuntimeOptions options;
    options.thread_name = "vornex-blocking";
    options.blocking_thread_name = "vornex-blocking";
    return new Runtime(std::move(options));
  }();
  return *runtime;
}

namespace detail {

BlockingRegion::BlockingRegion(Runtime& target) : saved_(this_thread_state) {
  ThreadState& ts = this_thread_state;
  if (ts.worker && !ts.blocked && ts.runtime != nullptr) {
    handed_off_ = ts.runtime;
    handed_off_->begin_block_in_place();
  }
  ts.runtime = &target;
  ts.blocked = true;
  ts.worker = false;
}

BlockingRegion::~BlockingRegion() {
  this_thread_state = saved_;
  if (handed_off_ != nullptr) handed_off_->end_block_in_place();
}

}  // namespace detail
}  // namespace vornex::rt
