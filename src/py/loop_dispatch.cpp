// The per-loop dispatcher: a job queue, the eventfd that wakes the loop and the table of loops.
#include "py/loop_dispatch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <unordered_map>

#include "py/call.h"
#include "py/gil.h"
#include "py/lazy_import.h"
#include "runtime/runtime.h"

namespace vornex::py {
namespace {

/// The dispatchers by loop address; entries of finished dispatchers are removed by their destructor.
struct LoopTable {
  std::mutex mutex;
  std::unordered_map<PyObject*, std::weak_ptr<LoopDispatcher>> by_loop;
};
LoopTable& loop_table() {
  static auto* table = new LoopTable();  // lives as long as the process: dispatchers may end at exit
  return *table;
}

/// Closes the dispatcher when the last copy of the loop's reader callback goes, which is when the loop's
/// selector lets go of it (the loop closed or was collected).
struct CloseOnRelease {
  std::shared_ptr<LoopDispatcher> dispatcher;
  ~CloseOnRelease() { dispatcher->close(); }
};

/// The reader callback the loop calls when the eventfd is readable.
struct Reader {
  std::shared_ptr<CloseOnRelease> owner;
  void operator()() const { owner->dispatcher->drain(); }
};

void run_job(LoopDispatcher::Job& job) {
  try {
    job();
  } catch (nb::python_error& e) {
    e.restore();
    PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    // Jobs report their own failures; nothing may unwind into the loop.
  }
}

}  // namespace

LoopDispatcher::~LoopDispatcher() {
  if (fd_ >= 0) ::close(fd_);
  LoopTable& table = loop_table();
  std::lock_guard lock(table.mutex);
  auto it = table.by_loop.find(key_);
  if (it != table.by_loop.end() && it->second.expired()) table.by_loop.erase(it);
}

bool LoopDispatcher::post(Job job) {
  bool wake_slowly_now = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    bool was_empty = queue_.empty();
    queue_.push_back(std::move(job));
    if (was_empty && !waiting_) {
      if (fd_ >= 0) {
        signal_reader();
      } else {
        wake_slowly_now = true;
      }
    }
  }
  if (wake_slowly_now) wake_slowly();
  return true;
}

void LoopDispatcher::wake_slowly() {
  // The lock is taken on a blocking-pool thread, never on the caller's (it may be a runtime worker).
  rt::spawn_blocking([self = shared_from_this()] {
    GilScope gil;
    {
      nb::object drain = nb::cpp_function([self] { self->drain(); }, nb::name("_vornex_loop_wake"));
      nb::object scheduled = nb::steal(
          PyObject_CallMethod(self->loop_.get().ptr(), "call_soon_threadsafe", "O", drain.ptr()));
      if (!scheduled.is_valid()) {
        PyErr_Clear();  // the loop has closed: nobody is left to run the jobs
        self->close();
      }
    }
    release_deferred_objects();
  });
}

void LoopDispatcher::drain() {
  std::vector<Job> batch;
  {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
      std::uint64_t count = 0;
      ssize_t got = ::read(fd_, &count, sizeof count);
      (void)got;  // EAGAIN when a job posted after the last drain was already taken by it
    }
    batch.swap(queue_);
  }
  for (Job& job : batch) run_job(job);
  batch.clear();
  // Handles that runtime threads dropped meanwhile are released here, on a thread free of engine locks.
  release_deferred_objects();
}

void LoopDispatcher::hand_back_with(void (*send)(void*), void* arg) {
  bool lend = false;
  {
    std::lock_guard lock(mutex_);
    lend = !closed_ && fd_ >= 0 && !waiting_;
    waiting_ = waiting_ || lend;
  }
  if (!lend) {
    send(arg);
    return;
  }
  // Whatever happens, posts wake the loop again afterwards, and what came meanwhile runs: at once,
  // or through the reader callback when `send` failed.
  bool ended = false;
  auto end = [this, &ended] {
    bool caught = false;
    {
      std::lock_guard lock(mutex_);
      waiting_ = false;
      caught = !queue_.empty();  // also a job a worker posted meanwhile: it woke nobody
      if (caught && !ended && fd_ >= 0) signal_reader();
    }
    if (caught && ended) drain_while_waiting();
  };
  try {
    // Engine code runs here: handles it drops wait until it is done (their finalisers may need its
    // locks).
    EngineWaitScope engine_code;
    rt::LendThread lent(rt::current_runtime());
    {
      rt::RunWokenHere here;
      send(arg);
    }
    // A fan-out's steps all start here; past this many tasks the rest go to the workers.
    constexpr std::size_t kMaxTasksHere = 1024;
    lent.run(kMaxTasksHere);
  } catch (...) {
    end();
    throw;
  }
  ended = true;
  end();
}

void LoopDispatcher::drain_while_waiting() {
  // The jobs run inside the step task that handed its outcome back: give them the same empty
  // context the reader callback has.
  if (!wait_context_) {
    nb::object fresh = nb::steal(PyContext_New());
    if (fresh.is_valid()) wait_context_ = PyRef(fresh);
  }
  nb::object context = wait_context_.object();
  if (context.is_valid() && PyContext_Enter(context.ptr()) == 0) {
    drain();
    if (PyContext_Exit(context.ptr()) < 0) PyErr_Clear();
    return;
  }
  PyErr_Clear();
  // Left to the reader callback, woken the usual way.
  std::lock_guard lock(mutex_);
  if (fd_ >= 0 && !queue_.empty()) signal_reader();
}

void LoopDispatcher::signal_reader() {
  std::uint64_t one = 1;
  ssize_t written = ::write(fd_, &one, sizeof one);
  (void)written;  // only fails when the counter is already non-zero: the loop is being woken anyway
}

void LoopDispatcher::close() {
  std::vector<Job> dropped;
  std::unordered_map<const LoopWatcher*, std::shared_ptr<LoopWatcher>> watched;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    dropped.swap(queue_);
    watched.swap(watched_);
  }
  // Dropping a job closes its reply channel: whoever waits for it learns that the loop is gone. Work already
  // started on the loop (a task the closed loop will never finish) is told explicitly.
  for (auto& [key, watcher] : watched) watcher->loop_closed();
}

void LoopDispatcher::watch(std::shared_ptr<LoopWatcher> watcher) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      const LoopWatcher* key = watcher.get();
      watched_.emplace(key, std::move(watcher));
      return;
    }
  }
  watcher->loop_closed();
}

void LoopDispatcher::unwatch(const LoopWatcher& watcher) {
  std::shared_ptr<LoopWatcher> released;  // let go outside the lock
  std::lock_guard lock(mutex_);
  auto it = watched_.find(&watcher);
  if (it == watched_.end()) return;
  released = std::move(it->second);
  watched_.erase(it);
}

std::shared_ptr<LoopDispatcher> loop_dispatcher(nb::handle loop) {
  LoopTable& table = loop_table();
  std::shared_ptr<LoopDispatcher> found;  // released outside the table's lock: its destructor takes that lock
  {
    std::lock_guard lock(table.mutex);
    auto it = table.by_loop.find(loop.ptr());
    if (it != table.by_loop.end()) found = it->second.lock();
  }
  if (found) {
    std::lock_guard open(found->mutex_);
    if (!found->closed_) return found;
  }
  std::shared_ptr<LoopDispatcher> dispatcher(new LoopDispatcher());
  dispatcher->key_ = loop.ptr();
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    dispatcher->fd_ = fd;
    nb::object reader = nb::cpp_function(Reader{std::make_shared<CloseOnRelease>(dispatcher)},
                                         nb::name("_vornex_loop_wake"));
    // Registered from an empty context: the loop runs the callback in the context it captures here.
    nb::object fresh = nb::module_::import_("contextvars").attr("Context")();
    nb::object add_reader = nb::steal(PyObject_GetAttrString(loop.ptr(), "add_reader"));
    nb::object added;
    if (add_reader.is_valid()) {
      nb::object run = fresh.attr("run");
      added = nb::steal(PyObject_CallFunction(run.ptr(), "OiO", add_reader.ptr(), fd, reader.ptr()));
    }
    if (!added.is_valid()) {
      if (!PyErr_ExceptionMatches(PyExc_NotImplementedError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw nb::python_error();
      }
      PyErr_Clear();
      // Dropping `reader` closes the dispatcher; the slow path starts from a fresh one.
      reader = nb::object();
      dispatcher.reset(new LoopDispatcher());
      dispatcher->key_ = loop.ptr();
    }
  }
  if (dispatcher->fd_ < 0) dispatcher->loop_ = PyRef(loop);
  std::lock_guard lock(table.mutex);
  table.by_loop.insert_or_assign(loop.ptr(), dispatcher);
  return dispatcher;
}

std::shared_ptr<const TaskLocals> capture_task_locals() {
  static LazyImport copy_context("contextvars", "copy_context");
  nb::object loop = asyncio_module().attr("get_running_loop")();
  PyObject* copy = copy_context.get();
  if (copy == nullptr) throw nb::python_error();
  nb::object context = nb::steal(PyObject_CallNoArgs(copy));
  if (!context.is_valid()) throw nb::python_error();
  return std::make_shared<const TaskLocals>(
      TaskLocals{PyRef(loop), PyRef(context), loop_dispatcher(loop)});
}

}  // namespace vornex::py
