// Output that the platform did not take for a reason that may pass (the
// broker restarting, the gateway link down, a publish timed out) is tried
// again when retrying is on, in place: the connection's later frames wait
// behind it, so their order holds, and its backlog grows until reading
// pauses at the backlog bound. The device then keeps what it has not had
// confirmed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/mutex.h"

namespace service {

// Ends every wait between retries when shutdown gives up on what is left.
class OutputGate {
 public:
  // Waits `d`; false at once, or as soon as, output is given up.
  bool Wait(std::chrono::nanoseconds d);
  void GiveUp();
  // Read once per frame by every output worker: no lock.
  bool givenUp() const { return flag_.load(std::memory_order_acquire); }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool givenUp_ GUARDED_BY(mu_) = false;
  std::atomic<bool> flag_{false};
};

struct RetryPolicy {
  bool enabled = false;
  OutputGate* gate = nullptr;  // required when enabled
  std::chrono::nanoseconds first = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max = std::chrono::seconds(5);
};

struct Delivery {
  base::Error err;   // the last attempt's
  int attempts = 0;
};

// Calls `attempt` until it succeeds, fails for a reason retrying cannot
// mend (an error not marked transient), or the gate gives up; the wait
// doubles from `first` up to `max`. With retrying off, one attempt.
// `onFirstFailure` is told of the first transient failure that will be
// retried (one record per outage, not one per attempt).
Delivery Deliver(const std::function<base::Error()>& attempt, const RetryPolicy& policy,
                 const std::function<void(const base::Error&)>& onFirstFailure = nullptr);

}  // namespace service
