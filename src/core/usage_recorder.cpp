// The usage totals of a run and the recorders that count into them.
#include "core/usage_recorder.h"

namespace vornex::core {

namespace detail {
const rt::TaskLocal<std::shared_ptr<UsageRecorder>> current_usage;
}

// Both totals change under one lock, so `totals` cannot return an event's tokens without its cost.
void UsageAccount::add(const UsageEvent& event) {
  std::lock_guard lock(mu_);
  totals_.usage_total += event.usage;
  if (event.cost_usd) totals_.cost_total_usd += *event.cost_usd;
}

UsageSnapshot UsageAccount::totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

void UsageRecorder::record(UsageEvent event) {
  if (!event.run_id) event.run_id = run_id_;
  account_->add(event);
  // Marks the whole chain of parents, while the account above was charged just once. The event is
  // moved into the stream last, after its other uses.
  for (UsageRecorder* r = this; r != nullptr; r = r->parent_.get())
    r->recorded_.store(true, std::memory_order_release);
  (void)stream_.send(std::make_shared<const UsageEvent>(std::move(event)));
}

// The new recorder shares the account and stream, and its pointer keeps this one alive.
// shared_from_this needs this recorder to be owned by a shared_ptr already.
std::shared_ptr<UsageRecorder> UsageRecorder::for_call() {
  auto call = std::make_shared<UsageRecorder>(account_, stream_, run_id_);
  call->parent_ = shared_from_this();
  return call;
}

std::shared_ptr<UsageRecorder> current_usage_recorder() {
  const auto* r = detail::current_usage.get();
  return r != nullptr ? *r : nullptr;
}

bool record_usage(const UsageEvent& event) {
  const auto* r = detail::current_usage.get();
  if (r == nullptr || *r == nullptr) return false;
  (*r)->record(event);
  return true;
}

}  // namespace vornex::core
