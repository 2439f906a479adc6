// One named thread that runs posted tasks in order. The publishers run user
// code (handlers, connect and lost callbacks) here rather than on a client
// library's own thread: user code may call back into the publisher and wait
// for the broker, which would deadlock on the thread that reads the answers.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace mq {

class Worker {
 public:
  explicit Worker(std::string name);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `task`; dropped once Stop has begun.
  void Post(std::function<void()> task);
  // Runs what is queued, then ends the thread. Idempotent; not from a task.
  void Stop();

 private:
  void Run();

  std::string name_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::once_flag join_once_;
  std::thread thread_;
};

}  // namespace mq
