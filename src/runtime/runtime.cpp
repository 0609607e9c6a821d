// Runtime threads: workers that run the ready queue and the io_context's handlers, the hand-off
// while a worker blocks, shutdown.
#include "runtime/runtime.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>

#include "runtime/cpus.h"
#include "runtime/log.h"

namespace vornex::rt {

namespace {

// Thrown by a handler to end exactly one worker thread (the one that runs it).
struct RetireWorker {};

// Whether this thread is the worker waiting inside the io_context.
thread_local bool waiting_in_io = false;

constexpr std::chrono::seconds kShutdownGrace{5};

}  // namespace

std::size_t usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      workers_wanted_(options_.worker_threads != 0 ? options_.worker_threads : usable_cpus()),
      // A hint of 1 would let asio keep work posted by a worker in that worker's private queue,
      // where no other thread sees it while the worker blocks in block_on.
      io_(static_cast<int>(std::max<std::size_t>(2, workers_wanted_))),
      blocking_(std::make_unique<detail::BlockingPool>(*this, options_.blocking_thread_name,
                                                       options_.max_blocking_threads,
                                                       options_.blocking_keep_alive)) {
  work_.emplace(io_.get_executor());
  for (std::size_t i = 0; i < workers_wanted_; ++i) start_worker();
}

Runtime::~Runtime() {
  // From here on a new task is cancelled as it starts, so tasks that keep spawning successors end too.
  closing_.store(true, std::memory_order_seq_cst);
  std::vector<detail::TaskRef> live;
  for (LiveShard& shard : live_) {
    std::lock_guard lock(shard.mu);
    for (detail::TaskCore& core : shard.tasks) live.emplace_back(&core);
  }
  // Every task is marked first, so one that sees an operation it waits for cancelled (a block_on
  // inside it) already knows it is cancelled itself rather than failing.
  for (auto& core : live) core->abort_requested_.store(true, std::memory_order_release);
  for (auto& core : live) core->emit_cancel();
  live.clear();
  {
    std::unique_lock lock(live_mu_);
    if (!live_cv_.wait_for(lock, kShutdownGrace, [&] { return live_empty(); }))
      VX_WARN("vornex::runtime", "tasks still running at runtime shutdown are dropped");
  }
  // Jobs already running finish (waking their joiners); queued ones are dropped as cancelled.
  blocking_.reset();
  // Workers leave once the io_context has run out of work and nothing is queued for them.
  {
    std::lock_guard lock(park_mu_);
    shutdown_ = true;
  }
  park_cv_.notify_all();
  work_.reset();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(threads_mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  // Tasks queued after that are dropped unrun (discarding one can queue another).
  while (detail::TaskCore* core = pop_ready(true)) detail::TaskRef(core, false)->discard();
  // Frames still held by the io_context are destroyed with it; their tasks finish as cancelled.
  for (LiveShard& shard : live_) {
    std::lock_guard lock(shard.mu);
    shard.tasks.clear();
  }
}

void Runtime::register_task(detail::TaskCore& core) {
  static std::atomic<unsigned> next_shard{0};
  unsigned char& mine = detail::this_thread_state.live_shard;
  if (mine == detail::ThreadState::kNoShard) mine = next_shard.fetch_add(1, std::memory_order_relaxed) % kLiveShards;
  core.live_shard_ = mine;
  {
    LiveShard& shard = live_[mine];
    std::lock_guard lock(shard.mu);
    shard.tasks.push_back(core);
  }
  // Either the shutdown's sweep of the shards finds this task, or this sees the shutdown: if the sweep took
  // the shard's lock first, the shutdown's store happened before this load.
  if (closing_.load(std::memory_order_seq_cst)) core.abort_requested_.store(true, std::memory_order_release);
}

void Runtime::unregister_task(detail::TaskCore& core) {
  {
    LiveShard& shard = live_[core.live_shard_];
    std::lock_guard lock(shard.mu);
    if (!core.live_hook.is_linked()) return;
    shard.tasks.erase(shard.tasks.iterator_to(core));
  }
  // Either the shutdown sees this shard without the task when it next looks, or this sees the shutdown and
  // wakes it (by the same argument as in register_task).
  if (closing_.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(live_mu_);
    live_cv_.notify_all();
  }
}

bool Runtime::live_empty() {
  for (LiveShard& shard : live_) {
    std::lock_guard lock(shard.mu);
    if (!shard.tasks.empty()) return false;
  }
  return true;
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
      run_worker();
      return;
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

// A worker's place among the searchers. The last searcher to find work wakes another sleeper when
// more is queued, so a burst of tasks spreads over the workers without its poster paying for the
// wake-ups.
class Runtime::Searcher {
 public:
  explicit Searcher(Runtime& rt) : rt_(rt) {}
  ~Searcher() { leave(); }
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  /// Joins the searchers unless enough already spin; whether this worker is one now.
  bool enter() {
    if (active_) return true;
    std::size_t n = rt_.spinning_.load(std::memory_order_relaxed);
    do {
      if (n >= rt_.max_spinning_) return false;
    } while (!rt_.spinning_.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst));
    active_ = true;
    return true;
  }
  /// Counts as a searcher already: the waker counted it.
  void woken() { active_ = true; }
  void leave() {
    if (!active_) return;
    active_ = false;
    if (rt_.spinning_.fetch_sub(1, std::memory_order_seq_cst) == 1 && rt_.has_ready()) rt_.notify_work();
  }

 private:
  Runtime& rt_;
  bool active_ = false;
};

namespace {

// Asio recycles coroutine frames and handler memory through a per-thread cache that it finds on its
// own call stack, which exists only inside io_context::run. Workers run tasks outside it, so they
// put a cache of their own on that stack.
class FrameCache : boost::asio::detail::thread_context {
 public:
  FrameCache() : entry_(this, info_) {}

 private:
  boost::asio::detail::thread_info_base info_;
  thread_call_stack::context entry_;
};

// Spinning pays only when new work comes within the spin (a chain of tasks handed between workers,
// a burst of socket events); otherwise it burns a core for nothing, and on a loaded machine takes
// it from the threads that do work. So a worker whose spin ran out leaves out its next spin, after
// each further miss twice as many, up to kMaxSkips; a spin that finds work brings the worker back
// to spinning every time.
class SpinBackoff {
 public:
  bool should_spin() {
    if (skips_left_ == 0) return true;
    --skips_left_;
    return false;
  }
  void found() { skip_after_miss_ = 0; }
  void missed() {
    skip_after_miss_ = skip_after_miss_ == 0 ? 1 : std::min(skip_after_miss_ * 2, kMaxSkips);
    skips_left_ = skip_after_miss_;
  }

 private:
  static constexpr unsigned kMaxSkips = 32;
  unsigned skip_after_miss_ = 0;
  unsigned skips_left_ = 0;
};

}  // namespace

void Runtime::run_worker() {
  FrameCache frames;
  struct KeptStates {  // gone before its blocks are freed
    detail::BlockCache cache;
    KeptStates() { detail::this_thread_state.blocks = &cache; }
    ~KeptStates() { detail::this_thread_state.blocks = nullptr; }
  } states;
  Searcher search(*this);
  struct ReleaseNext {  // a worker that leaves hands its next task to the others
    Runtime& rt;
    ~ReleaseNext() { rt.release_next(); }
  } release{*this};
  Turns turns;
  SpinBackoff backoff;
  for (;;) {
    if (run_ready(search, turns)) continue;
    // Nothing ready: spin a little, then sleep.
    if (backoff.should_spin() && search.enter()) {
      if (spin_for_work()) {
        backoff.found();
        continue;
      }
      backoff.missed();
    }
    search.leave();
    if (has_ready()) continue;  // queued while this worker was leaving the searchers
    if (!park(search)) return;
  }
}

bool Runtime::run_ready(Searcher& search, Turns& turns) {
  // The io_context's own handlers get a turn after every few tasks, so neither side starves; an
  // idle worker looks at them while it spins.
  constexpr int kTasksPerPoll = 16;
  // Tasks that keep waking each other on one worker take turns with the shared queue after a few rounds, so
  // that queued tasks never wait on such a chain while every worker is busy.
  constexpr int kMaxNextStreak = 16;
  if (turns.since_poll >= kTasksPerPoll) {
    turns.since_poll = 0;
    if (io_.poll_one() != 0) {
      search.leave();
      return true;
    }
  }
  detail::TaskCore* core = std::exchange(detail::this_thread_state.next, nullptr);
  if (core != nullptr && ++turns.next_streak > kMaxNextStreak && has_ready()) {
    post_ready(*core);
    core = nullptr;
  }
  if (core == nullptr) {
    turns.next_streak = 0;
    core = pop_ready();
  }
  if (core == nullptr) return false;
  ++turns.since_poll;
  search.leave();
  detail::TaskRef(core, false)->run();  // adopts the queue's reference
  return true;
}

void Runtime::post_ready(detail::TaskCore& core, bool here) {
  detail::ThreadState& ts = detail::this_thread_state;
  // A worker outside a task is running an io_context handler: it goes back to its loop, and so to
  // `next`, as soon as the handler returns.
  if (here && ts.worker && ts.runtime == this) {
    detail::TaskCore* displaced = std::exchange(ts.next, &core);
    if (displaced == nullptr) return;
    post_ready(*displaced);
    return;
  }
  // A lent thread keeps them all, in order, up to a bound: a fan-out's steps start there as well.
  constexpr std::size_t kMaxLentQueue = 1024;
  if (here && ts.lent != nullptr && ts.runtime == this && ts.lent->size < kMaxLentQueue) {
    detail::LentQueue& q = *ts.lent;
    core.next_ready_ = nullptr;
    (q.tail != nullptr ? q.tail->next_ready_ : q.head) = &core;
    q.tail = &core;
    ++q.size;
    return;
  }
  {
    std::lock_guard lock(ready_mu_);
    core.next_ready_ = nullptr;
    (ready_tail_ != nullptr ? ready_tail_->next_ready_ : ready_head_) = &core;
    ready_tail_ = &core;
    ready_count_.fetch_add(1, std::memory_order_seq_cst);
  }
  notify_work();
}

detail::TaskCore* Runtime::pop_ready(bool wait_for_lock) {
  // A worker that finds the queue busy lets the other taker have it rather than queueing behind it;
  // it comes back through its spin, which only ends once the count is zero.
  if (ready_count_.load(std::memory_order_relaxed) == 0) return nullptr;
  if (wait_for_lock) {
    ready_mu_.lock();
  } else if (!ready_mu_.try_lock()) {
    return nullptr;
  }
  std::lock_guard lock(ready_mu_, std::adopt_lock);
  detail::TaskCore* core = ready_head_;
  if (core == nullptr) return nullptr;
  ready_head_ = core->next_ready_;
  if (ready_head_ == nullptr) ready_tail_ = nullptr;
  ready_count_.fetch_sub(1, std::memory_order_relaxed);
  return core;
}

bool Runtime::spin_for_work() {
  const auto until = std::chrono::steady_clock::now() + kIdleSpin;
  for (;;) {
    // The io_context is looked at less often: its poll takes a lock the posters need.
    for (int i = 0; i < 256; ++i) {
      if (ready_count_.load(std::memory_order_relaxed) != 0) return true;
      cpu_relax();
    }
    if (io_.poll_one() != 0) return true;
    if (io_.stopped() || std::chrono::steady_clock::now() >= until) return false;
  }
}

// Sleeps until woken for queued work or an io_context handler has run; false when the worker
// should leave (the runtime shuts down and nothing is left for it).
bool Runtime::park(Searcher& search) {
  std::unique_lock lock(park_mu_);
  if (shutdown_) {
    lock.unlock();
    if (io_.stopped()) return has_ready();
    io_.run_one();  // returns once the io_context runs out of work
    return true;
  }
  // Waits inside the io_context as its one watcher (counted in idle_ already).
  auto watch_io = [&] {
    io_waiting_ = true;
    lock.unlock();
    struct Leave {
      Runtime& rt;
      ~Leave() {
        std::lock_guard lock(rt.park_mu_);
        rt.io_waiting_ = false;
        rt.idle_.fetch_sub(1, std::memory_order_seq_cst);
        // Nobody waits in the io_context any more: a sleeper takes over that watch.
        if (rt.parked_ > 0) rt.park_cv_.notify_one();
      }
    } leave{*this};
    if (has_ready()) return true;
    waiting_in_io = true;
    struct Reset {
      ~Reset() { waiting_in_io = false; }
    } reset;
    io_.run_one();
    return true;
  };
  if (!io_waiting_) {
    idle_.fetch_add(1, std::memory_order_seq_cst);
    return watch_io();
  }
  ++parked_;
  idle_.fetch_add(1, std::memory_order_seq_cst);
  if (has_ready()) {
    --parked_;
    idle_.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }
  // A sleeper wakes for queued work, for a vacant watch over the io_context, or at shutdown.
  // Whichever it takes, one notification may have been meant for the other: pass that one on.
  park_cv_.wait(lock, [&] { return wakeups_ > 0 || !io_waiting_ || shutdown_; });
  if (wakeups_ > 0) {
    --wakeups_;
    search.woken();
    if (!io_waiting_) park_cv_.notify_one();
    return true;
  }
  --parked_;
  if (!io_waiting_) return watch_io();
  idle_.fetch_sub(1, std::memory_order_seq_cst);
  return true;
}

void Runtime::notify_work() {
  // Pairs with the re-checks of the queue that searchers and sleepers make after announcing
  // themselves: either they see the new task or this sees them.
  if (spinning_.load(std::memory_order_seq_cst) != 0 || idle_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lock(park_mu_);
  wake_one_locked();
}

void Runtime::wake_one_locked() {
  if (parked_ > 0) {
    --parked_;
    idle_.fetch_sub(1, std::memory_order_seq_cst);
    ++wakeups_;
    spinning_.fetch_add(1, std::memory_order_seq_cst);  // the woken worker searches first
    park_cv_.notify_one();
  } else if (io_waiting_ && !io_poked_) {
    io_poked_ = true;
    boost::asio::post(io_, [this] {
      std::lock_guard lock(park_mu_);
      io_poked_ = false;
      // A busy worker polling the io_context took the wake-up meant for the io waiter, which
      // still sleeps: poke it again while work is queued.
      if (!waiting_in_io && has_ready()) wake_one_locked();
    });
  }
}

void Runtime::begin_block_in_place() { start_worker(); }

void Runtime::release_next() {
  if (detail::TaskCore* core = std::exchange(detail::this_thread_state.next, nullptr)) post_ready(*core);
}

void Runtime::run_lent(detail::LentQueue& queue, std::size_t max_tasks) {
  for (std::size_t ran = 0; queue.head != nullptr && ran < max_tasks; ++ran) {
    detail::TaskCore* core = queue.head;
    queue.head = core->next_ready_;
    if (queue.head == nullptr) queue.tail = nullptr;
    --queue.size;
    detail::TaskRef(core, false)->run();  // adopts the queue's reference
  }
  release_lent(queue);
}

void Runtime::release_lent(detail::LentQueue& queue) {
  while (detail::TaskCore* core = queue.head) {
    queue.head = core->next_ready_;
    post_ready(*core);
  }
  queue.tail = nullptr;
  queue.size = 0;
}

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

LendThread::LendThread(Runtime& runtime) noexcept {
  detail::ThreadState& ts = detail::this_thread_state;
  if (ts.worker || ts.lent != nullptr || ts.blocked) return;
  runtime_ = &runtime;
  saved_runtime_ = std::exchange(ts.runtime, &runtime);
  ts.lent = &queue_;
}

LendThread::~LendThread() {
  if (runtime_ == nullptr) return;
  detail::ThreadState& ts = detail::this_thread_state;
  runtime_->release_lent(queue_);
  ts.lent = nullptr;
  ts.runtime = saved_runtime_;
}

void LendThread::run(std::size_t max_tasks) {
  if (runtime_ != nullptr) runtime_->run_lent(queue_, max_tasks);
}

namespace detail {

BlockingRegion::BlockingRegion(Runtime& target) : saved_(this_thread_state) {
  ThreadState& ts = this_thread_state;
  // What a lent thread holds must not wait for it to unblock either.
  if (ts.lent != nullptr) {
    ts.runtime->release_lent(*ts.lent);
    ts.lent = nullptr;
  }
  if (ts.worker && !ts.blocked && ts.runtime != nullptr) {
    handed_off_ = ts.runtime;
    // The worker's next task must not wait for this thread to unblock.
    handed_off_->release_next();
    saved_.next = nullptr;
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
