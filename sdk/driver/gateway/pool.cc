#include "sdk/driver/gateway/pool.h"

#include <pthread.h>

#include <utility>

namespace gateway {

HandlerPool::HandlerPool(size_t max, std::chrono::milliseconds idle) : max_(max == 0 ? 1 : max), idle_(idle) {}

HandlerPool::~HandlerPool() {
  std::list<std::thread> all;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    cv_.NotifyAll();
    // A thread moves its own handle to ended_ as it leaves, so wait until
    // each has left before joining them all.
    while (!threads_.empty()) cv_.Wait(mu_);
    all.swap(ended_);
  }
  for (std::thread& t : all) t.join();
}

void HandlerPool::Submit(std::function<void()> task) {
  base::MutexLock lock(mu_);
  Reap();
  queue_.push_back(std::move(task));
  if (waiting_ >= queue_.size() || threads_.size() >= max_) {
    cv_.NotifyOne();
    return;
  }
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { Work(self); });
}

size_t HandlerPool::threads() const {
  base::MutexLock lock(mu_);
  return threads_.size();
}

void HandlerPool::Reap() {
  for (std::thread& t : ended_) t.join();
  ended_.clear();
}

void HandlerPool::Work(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), "gbt-gateway");
  base::MutexLock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++waiting_;
      const bool woken = cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + idle_);
      --waiting_;
      if (!woken && queue_.empty() && !stopping_) break;  // idle: the pool shrinks
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    mu_.Unlock();
    task();
    task = nullptr;  // what the task holds is released outside the lock too
    mu_.Lock();
  }
  // The handle cannot join its own thread: the next Submit or the
  // destructor does.
  ended_.splice(ended_.end(), threads_, self);
  cv_.NotifyAll();
}

}  // namespace gateway
