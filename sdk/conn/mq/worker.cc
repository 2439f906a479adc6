/*
 * Runs tasks in posting order on one thread: Post fills a queue under mu_, Run empties it, and
 * Stop lets it drain before joining.
 */
#include "sdk/conn/mq/worker.h"

#include <pthread.h>

#include <utility>

namespace mq {

Worker::Worker(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { Run(); });
}

Worker::~Worker() { Stop(); }

void Worker::Post(std::function<void()> task) {
  base::MutexLock lock(mu_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  cv_.NotifyOne();
}

void Worker::Stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    cv_.NotifyOne();
  }
  // The destructor calls Stop again, and joining twice would throw.
  std::call_once(join_once_, [this] { thread_.join(); });
}

void Worker::Run() {
  // Linux allows 15 characters.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(mu_);
      while (tasks_.empty() && !stopping_) cv_.Wait(mu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Called without the lock, so a task may itself Post.
    task();
  }
}

}  // namespace mq
