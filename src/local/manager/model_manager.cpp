// The model manager: the registry under one short-held lock, and loads and unloads run as tasks
// of their own that every interested caller waits for.
#include "local/manager/model_manager.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "runtime/log.h"
#include "runtime/rt.h"

namespace vornex::local {

// Keeps registered models in a table of phases and moves them between phases with detached tasks.
// A request takes the mutex, looks at the phase, and either answers at once, starts a load or
// unload, or picks up one in flight. It then waits with the lock released and, unless the outcome
// settles the request, looks at the table afresh. The task runs the model's operation without the
// lock, writes the new phase back, and only then publishes the outcome and wakes the waiters. Room
// counts as taken from the moment a load starts.
rt::awaitable<std::optional<std::uint64_t>> LocalModel::vram_bytes() {
  co_return std::nullopt;
}

std::uint64_t budget_from_gb(double gigabytes) {
  // Fractions work too: 1.5 gives 1610612736 bytes, and the final cast drops any part of a byte.
  double bytes = gigabytes * 1073741824.0;
  if (std::isnan(bytes) || bytes <= 0) return 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such values must be
  // caught before the cast.
  if (bytes >= 18446744073709551616.0) return kUnlimitedBudget;
  return static_cast<std::uint64_t>(bytes);
}

namespace {

enum class Phase : std::uint8_t { Unloaded, Loading, Loaded, Unloading };

/// A load or unload in flight: its outcome, then one permit that every waiter takes and returns.
struct Pending {
  rt::Semaphore done{0};
  llm::Result<void> outcome;
};

// `pending` is set exactly while the phase is Loading or Unloading; code that finds either phase
// relies on it being non-null.
struct Entry {
  LocalModelPtr model;
  std::uint64_t estimate = 0;
  Phase phase = Phase::Unloaded;
  // Set by a successful load and renewed by `load` on a loaded model; a successful unload clears
  // it, a failed one leaves it.
  std::optional<std::chrono::steady_clock::time_point> last_used;
  std::shared_ptr<Pending> pending;  // set while loading or unloading
  std::uint64_t generation = 0;      // tells a replaced entry's late outcome from the current one
};

llm::VornexError not_registered(const std::string& id) {
  return llm::VornexError::validation("model '" + id + "' is not registered");
}

/// Strictly earlier in use than `b`; a model never marked counts as earlier than any mark.
bool earlier(const Entry& a, const Entry& b) {
  if (!a.last_used) return b.last_used.has_value();
  return b.last_used && *a.last_used < *b.last_used;
}

// Takes the handle by value, because the finished task drops the entry's reference while waiters
// may still need the outcome.
rt::awaitable<llm::Result<void>> wait_for(std::shared_ptr<Pending> pending) {
  rt::Permit permit = co_await pending->done.acquire();
  co_return pending->outcome;  // the permit goes back to the next waiter
}

}  // namespace

// Shared by the manager and its running tasks, so a task can still record its result after the
// manager is gone.
struct ModelManager::State : std::enable_shared_from_this<ModelManager::State> {
  explicit State(std::uint64_t budget) : budget(budget) {}
  const std::uint64_t budget;
  mutable std::mutex mu;  // held for bookkeeping only, never across a wait
  std::unordered_map<std::string, Entry> entries;
  std::uint64_t next_generation = 1;

  // The caller must hold `mu`. Unsigned addition wraps, so a sum below the old total means
  // overflow and saturates: 2^64 - 10 plus 20 wraps to 10 and becomes the unlimited value.
  std::uint64_t reserved_locked() const {
    std::uint64_t used = 0;
    for (const auto& [id, entry] : entries)
      if (entry.phase != Phase::Unloaded)
        used = used + entry.estimate < used ? kUnlimitedBudget : used + entry.estimate;
    return used;
  }

  /// Starts `entry`'s load (or unload) as a task of its own and returns what to wait for.
  std::shared_ptr<Pending> start_locked(const std::string& id, Entry& entry, bool loading) {
    auto pending = std::make_shared<Pending>();
    // Phase and `pending` change under the caller's lock, so the next request sees the operation
    // in flight and joins it instead of starting another.
    entry.phase = loading ? Phase::Loading : Phase::Unloading;
    entry.pending = pending;
    rt::spawn(
        run(shared_from_this(), id, entry.generation, entry.model, pending, loading));  // detached
    return pending;
  }

  // Static with by-value parameters: the coroutine frame then owns the state, id and model for as
  // long as the task runs.
  static rt::awaitable<void> run(std::shared_ptr<State> self, std::string id,
                                 std::uint64_t generation, LocalModelPtr model,
                                 std::shared_ptr<Pending> pending, bool loading) {
    auto op = loading ? model->load() : model->unload();
    llm::Result<void> outcome = co_await std::move(op);
    {
      std::lock_guard lock(self->mu);
      auto it = self->entries.find(id);
      // The entry is looked up again because the lock was released during the operation; a missing
      // or different entry is left untouched.
      if (it != self->entries.end() && it->second.generation == generation) {
        Entry& entry = it->second;
        entry.pending.reset();
        if (loading) {
          // A failure returns the entry to the phase it started from, so a failed load gives its
          // reserved bytes back and a failed unload keeps them counted.
          entry.phase = outcome ? Phase::Loaded : Phase::Unloaded;
          if (outcome) entry.last_used = std::chrono::steady_clock::now();
        } else {
          entry.phase = outcome ? Phase::Unloaded : Phase::Loaded;
          if (outcome) entry.last_used.reset();
        }
      }
    }
    // The outcome is written before the permit is added, since a waiter reads it as soon as it
    // gets the permit. By then the phase is settled too.
    pending->outcome = std::move(outcome);
    pending->done.add_permits(1);
  }
};

std::shared_ptr<ModelManager> ModelManager::create(std::uint64_t budget_bytes) {
  return std::shared_ptr<ModelManager>(new ModelManager(budget_bytes));
}

ModelManager::ModelManager(std::uint64_t budget_bytes)
    : budget_(budget_bytes), state_(std::make_shared<State>(budget_bytes)) {}

ModelManager::~ModelManager() = default;

rt::awaitable<void> ModelManager::register_model(std::string id, LocalModelPtr model,
                                                 std::uint64_t vram_estimate) {
  // Lets the second pass replace a model that is still Loaded because its unload failed, instead
  // of trying again forever.
  bool unload_tried = false;
  while (true) {
    std::shared_ptr<Pending> wait;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->entries.find(id);
      bool replace_now = it == state_->entries.end() || it->second.phase == Phase::Unloaded ||
                         (unload_tried && it->second.phase == Phase::Loaded);
      if (replace_now) {
        Entry entry;
        // The move happens only on the path that returns, so `model` is still intact on every
        // further pass.
        entry.model = std::move(model);
        entry.estimate = vram_estimate;
        entry.generation = state_->next_generation++;
        state_->entries.insert_or_assign(id, std::move(entry));
        co_return;
      }
      Entry& old = it->second;
      if (old.phase == Phase::Loaded) {
        wait = state_->start_locked(id, old, false);
        unload_tried = true;
      } else {
        // An old model that is still loading is waited for first; the next pass finds it Loaded
        // and unloads it.
        wait = old.pending;
      }
    }
    auto waiting = wait_for(wait);
    llm::Result<void> outcome = co_await std::move(waiting);
    if (!outcome && unload_tried)
      VX_WARN("vornex::manager", "unloading the model registered before '{}' failed: {}", id,
              outcome.error().message());
  }
}

rt::awaitable<llm::Result<void>> ModelManager::load(std::string id) {
  while (true) {
    std::shared_ptr<Pending> wait;
    // True when the awaited operation is a load of `id` itself, whose outcome is the answer;
    // otherwise the wait only clears the way for another pass.
    bool ours = false;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->entries.find(id);
      if (it == state_->entries.end()) co_return std::unexpected(not_registered(id));
      Entry& entry = it->second;
      switch (entry.phase) {
        case Phase::Loaded:
          entry.last_used = std::chrono::steady_clock::now();
          co_return llm::Result<void>();
        case Phase::Loading:
          wait = entry.pending;
          ours = true;
          break;
        case Phase::Unloading:
          wait = entry.pending;
          break;
        case Phase::Unloaded: {
          const std::uint64_t need = entry.estimate;
          // Checked before any eviction, so a model that can never fit does not push others out.
          if (need > budget_)
            co_return std::unexpected(llm::VornexError::validation(
                "model '" + id + "' requires " + std::to_string(need) +
                " bytes but total budget is only " + std::to_string(budget_) + " bytes"));
          const std::uint64_t used = state_->reserved_locked();
          // Written as a subtraction so that `used + need` cannot overflow. With budget 10 and
          // used 6, a need of 5 fails against the remaining 4.
          if (used <= budget_ && need <= budget_ - used) {
            wait = state_->start_locked(id, entry, true);
            ours = true;
            break;
          }
          // Evict the least recently used loaded model; with none, wait for one in flight.
          std::string victim;
          // Points into the map, which stays valid because nothing is inserted or erased while the
          // lock is held.
          Entry* oldest = nullptr;
          std::shared_ptr<Pending> in_flight;
          for (auto& [other_id, other] : state_->entries) {
            if (other_id == id) continue;
            if (other.phase == Phase::Loaded) {
              if (oldest == nullptr || earlier(other, *oldest)) {
                oldest = &other;
                victim = other_id;
              }
            } else if (other.pending && !in_flight) {
              in_flight = other.pending;
            }
          }
          if (oldest != nullptr) {
            // One eviction per pass, then the room is measured again. With budget 10, two loaded
            // models of 4 and a need of 6, one unload leaves 4 used and the next pass starts the
            // load.
            wait = state_->start_locked(victim, *oldest, false);
          } else if (in_flight) {
            wait = in_flight;
          } else {
            co_return std::unexpected(llm::VornexError::validation(
                "cannot free enough VRAM to load model '" + id + "' (need " + std::to_string(need) +
                ", used " + std::to_string(used) + ", budget " + std::to_string(budget_) + ")"));
          }
          break;
        }
      }
    }
    auto waiting = wait_for(wait);
    llm::Result<void> outcome = co_await std::move(waiting);
    // A failed wait ends the call even when it was for another model; a successful one for another
    // operation loops to check again.
    if (ours || !outcome) co_return outcome;
  }
}

rt::awaitable<llm::Result<void>> ModelManager::unload(std::string id) {
  while (true) {
    std::shared_ptr<Pending> wait;
    bool ours = false;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->entries.find(id);
      if (it == state_->entries.end()) co_return std::unexpected(not_registered(id));
      Entry& entry = it->second;
      switch (entry.phase) {
        case Phase::Unloaded:
          co_return llm::Result<void>();
        case Phase::Loaded:
          wait = state_->start_locked(id, entry, false);
          ours = true;
          break;
        case Phase::Unloading:
          wait = entry.pending;
          ours = true;
          break;
        case Phase::Loading:
          // The load's outcome is not returned: if it succeeded the next pass unloads the model,
          // and if it failed the model is already Unloaded and the call succeeds.
          wait = entry.pending;
          break;
      }
    }
    auto waiting = wait_for(wait);
    llm::Result<void> outcome = co_await std::move(waiting);
    if (ours) co_return outcome;
  }
}

bool ModelManager::is_loaded(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(id);
  // False for an unknown id, and also while the model is loading or unloading.
  return it != state_->entries.end() && it->second.phase == Phase::Loaded;
}

std::uint64_t ModelManager::used_bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->reserved_locked();
}

std::uint64_t ModelManager::available_bytes() const {
  // `used_bytes` takes the lock itself, so it must not be held here; the mutex is not recursive.
  std::uint64_t used = used_bytes();
  return used >= budget_ ? 0 : budget_ - used;
}

std::vector<ModelStatus> ModelManager::status() const {
  // One lock covers the whole copy, so the rows describe a single moment. Their order is that of
  // the hash map, which is unspecified.
  std::lock_guard lock(state_->mu);
  std::vector<ModelStatus> out;
  out.reserve(state_->entries.size());
  for (const auto& [id, entry] : state_->entries)
    out.push_back({id, entry.phase == Phase::Loaded, entry.estimate});
  return out;
}

}  // namespace vornex::local
