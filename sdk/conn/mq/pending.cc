/*
 * Add files a waiter under a new id, Finish removes it and wakes it, and Wait blocks until then or
 * the deadline.
 */
#include "sdk/conn/mq/pending.h"

#include <utility>

namespace mq {

void Call::Finish(CallResult r) {
  base::MutexLock lock(mu_);
  done_ = true;
  result_ = std::move(r);
  cv_.NotifyAll();
}

bool Call::Wait(const Deadline& deadline, CallResult& out) {
  base::MutexLock lock(mu_);
  while (!done_) {
    if (!deadline) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, *deadline) && !done_) {
      // Reached only with done_ still unset: a result that arrived right at the deadline wins.
      return false;
    }
  }
  out = result_;
  return true;
}

uint64_t CallBook::Add(std::shared_ptr<Call> call) {
  base::MutexLock lock(mu_);
  // Ids count from 1, leaving 0 free.
  const uint64_t id = ++next_;
  calls_.emplace(id, std::move(call));
  return id;
}

void CallBook::Finish(uint64_t id, CallResult r) {
  std::shared_ptr<Call> call;
  {
    base::MutexLock lock(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    call = std::move(it->second);
    calls_.erase(it);
  }
  // Outside the book's lock, so the two locks never nest.
  call->Finish(std::move(r));
}

void CallBook::Forget(uint64_t id) {
  base::MutexLock lock(mu_);
  calls_.erase(id);
}

}  // namespace mq
