// The threads that run the gateway's request handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "base/mutex.h"

namespace gateway {

// Starts a thread when a task arrives and every thread is busy, up to `max`
// threads; beyond that, tasks wait in arrival order for the next free
// thread. A driver operation may block for as long as the request's deadline
// (a command waiting on a device, a start replacing the TCP server), so one
// slow request must not hold up the others, yet a burst of requests from the
// gateway must not start a thread each. Threads that stay idle for
// `idle` end, so the pool shrinks back after a burst.
class HandlerPool {
 public:
  explicit HandlerPool(size_t max = 64, std::chrono::milliseconds idle = std::chrono::seconds(30));
  // Runs every task already given, then joins the threads.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Submit(std::function<void()> task);

  // Threads currently running (for tests and diagnostics).
  size_t threads() const;

 private:
  void Work(std::list<std::thread>::iterator self);
  // Joins the threads that have ended; their handles are kept until then.
  void Reap() REQUIRES(mu_);

  const size_t max_;
  const std::chrono::milliseconds idle_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::list<std::thread> ended_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;  // threads waiting for a task
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace gateway
