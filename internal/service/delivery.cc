/*
 * Repeats a transiently failing output attempt on the calling thread, pausing between tries on a
 * gate that another thread can end.
 */
#include "internal/service/delivery.h"

#include <algorithm>

namespace service {

bool OutputGate::Wait(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  base::MutexLock lock(mu_);
  while (!givenUp_) {
    // The deadline is fixed, so an early wake-up does not lengthen the wait.
    if (!cv_.WaitUntil(mu_, until)) return !givenUp_;
  }
  return false;
}

void OutputGate::GiveUp() {
  {
    base::MutexLock lock(mu_);
    givenUp_ = true;
    flag_.store(true, std::memory_order_release);
  }
  cv_.NotifyAll();
}

Delivery Deliver(const std::function<base::Error()>& attempt, const RetryPolicy& policy,
                 const std::function<void(const base::Error&)>& onFirstFailure) {
  Delivery d;
  d.err = attempt();
  d.attempts = 1;
  if (!policy.enabled || policy.gate == nullptr) return d;
  std::chrono::nanoseconds wait = policy.first;
  while (d.err && base::IsTransient(d.err)) {
    if (d.attempts == 1 && onFirstFailure) onFirstFailure(d.err);
    // Giving up leaves the last transient error in d.err.
    if (!policy.gate->Wait(wait)) break;
    d.err = attempt();
    ++d.attempts;
    // With the defaults: 100, 200, 400, 800, 1600, 3200 ms, then 5 s each.
    wait = std::min(wait * 2, policy.max);
  }
  return d;
}

}  // namespace service
