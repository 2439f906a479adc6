#include "internal/service/output_flow.h"

#include <utility>
#include <vector>

namespace service {

int64_t OutputBacklog::finished() {
  const int64_t total = total_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (total == kOutputBacklogTotal / 2) {
    // The total has halved: whoever waits for it may read again.
    std::map<uint64_t, std::function<void()>> waiting;
    {
      base::MutexLock lock(mu_);
      waiting.swap(waiting_);
    }
    for (auto& [id, wake] : waiting) wake();
  }
  return total;
}

void OutputBacklog::waitForDrain(uint64_t id, std::function<void()> wake) {
  base::MutexLock lock(mu_);
  waiting_.emplace(id, std::move(wake));
}

void OutputBacklog::forget(uint64_t id) {
  base::MutexLock lock(mu_);
  waiting_.erase(id);
}

bool OutputFlow::drained() const {
  return pending_.load(std::memory_order_acquire) <= kOutputBacklogPerConnection / 2 &&
         backlog_.total() <= kOutputBacklogTotal / 2;
}

void OutputFlow::finished() {
  pending_.fetch_sub(1, std::memory_order_acq_rel);
  backlog_.finished();
  if (paused_.load(std::memory_order_acquire) && drained()) wake_();
}

bool OutputFlow::pause(bool& newlyPaused) {
  newlyPaused = false;
  if (pending_.load(std::memory_order_acquire) < kOutputBacklogPerConnection &&
      backlog_.total() < kOutputBacklogTotal) {
    return false;
  }
  if (paused_.exchange(true, std::memory_order_acq_rel)) return true;
  newlyPaused = true;
  backlog_.waitForDrain(id_, wake_);
  // Whatever finished meanwhile has not seen the flag.
  if (drained()) wake_();
  return true;
}

bool OutputFlow::resume() {
  if (!paused_.load(std::memory_order_acquire)) return false;
  if (!drained()) {
    // Still waiting: for its own backlog (its next finished frame looks)
    // or for the total (the waiting list is emptied when the total halves;
    // join it again).
    backlog_.waitForDrain(id_, wake_);
    return false;
  }
  paused_.store(false, std::memory_order_release);
  return true;
}

}  // namespace service
