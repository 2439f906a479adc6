#include "internal/service/executors.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace service {

namespace {

// GBT_IO_THREADS / GBT_WORKER_THREADS override the defaults (for benchmarks
// and constrained hosts).
size_t ThreadsFromEnv(const char* name, size_t fallback) {
  if (const char* v = std::getenv(name); v != nullptr) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 1024) return static_cast<size_t>(n);
  }
  return fallback;
}

}  // namespace

struct Lane {
  std::mutex mu;
  std::vector<std::function<void()>> jobs;
  bool scheduled = false;
};

struct Executors::Impl {
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
  std::unique_ptr<asio::thread_pool> workers;
};

Executors& Executors::Get() {
  // Never destroyed: connections may still be served while the process
  // exits, and their handlers must not meet destroyed contexts.
  static Executors* instance = new Executors();
  return *instance;
}

Executors::Executors() : impl_(new Impl) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t n_io = ThreadsFromEnv("GBT_IO_THREADS", cores);
  // Output tasks mostly wait on the broker or the gateway; more threads than
  // cores keep one slow call from holding up the frames behind it.
  const size_t n_workers = ThreadsFromEnv("GBT_WORKER_THREADS", std::max<size_t>(4, 2 * cores));
  for (size_t i = 0; i < n_io; ++i) {
    impl_->io.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.push_back(asio::make_work_guard(*impl_->io.back()));
  }
  for (size_t i = 0; i < n_io; ++i) {
    asio::io_context* ctx = impl_->io[i].get();
    impl_->threads.emplace_back([ctx] { ctx->run(); });
    impl_->threads.back().detach();
  }
  impl_->workers = std::make_unique<asio::thread_pool>(n_workers);
  for (size_t i = 0; i < n_workers; ++i) impl_->lanes.push_back(std::make_unique<Lane>());
}

asio::io_context& Executors::NextIo() {
  const size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->io.size();
  return *impl_->io[i];
}

void Executors::Work(std::function<void()> fn) { asio::post(*impl_->workers, std::move(fn)); }

size_t Executors::io_threads() const { return impl_->io.size(); }

size_t Executors::lanes() const { return impl_->lanes.size(); }

namespace {

void Drain(Lane* lane) {
  std::vector<std::function<void()>> batch;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(lane->mu);
      if (lane->jobs.empty()) {
        lane->scheduled = false;
        return;
      }
      batch.swap(lane->jobs);
    }
    for (auto& job : batch) job();
    batch.clear();
  }
}

}  // namespace

void Executors::Output(size_t lane, std::function<void()> fn) {
  Lane* l = impl_->lanes[lane % impl_->lanes.size()].get();
  {
    std::lock_guard<std::mutex> lk(l->mu);
    l->jobs.push_back(std::move(fn));
    if (l->scheduled) return;
    l->scheduled = true;
  }
  asio::post(*impl_->workers, [l] { Drain(l); });
}

}  // namespace service
