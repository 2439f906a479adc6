#include "internal/service/executors.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/mutex.h"
#include "logger/logger.h"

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

// The threads live as long as the process. Named so that an operator can
// tell them apart in top -H or a profile.
template <typename Fn>
void StartThread(const char* name, Fn fn) {
  std::thread([name, fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name);
    fn();
  }).detach();
}

// Output workers are throughput work: a batch thread does not preempt the
// I/O thread that is waking to answer a device, which is what a confirmation
// waits on when the host is busy. Where the policy is refused the worker
// simply keeps the normal one.
void MakeBatchThread() {
  sched_param param{};
  param.sched_priority = 0;
  sched_setscheduler(0, SCHED_BATCH, &param);
}

}  // namespace

struct Lane {
  base::Mutex mu;
  std::vector<std::function<void()>> jobs GUARDED_BY(mu);
  bool scheduled GUARDED_BY(mu) = false;  // a worker has the lane, or is about to be given it
};

namespace {

// Handlers run per round at most, so that held log records and output are
// not kept back for long under a steady load.
constexpr int kRoundHandlers = 64;

// An I/O thread wakes a worker for its output at most this often, one
// worker for all the lanes it gave jobs to meanwhile. Waking a worker per
// frame costs two context switches, and on a busy host the woken worker
// takes the core from the I/O thread that is answering the next frame; the
// output waits at most this long for a worker.
constexpr auto kWakeInterval = std::chrono::milliseconds(1);

// A worker that has spent this long on a group of lanes (a slow platform
// call) hands the lanes it has not come to yet to another worker.
constexpr auto kGroupSlice = std::chrono::milliseconds(1);

// The output an I/O thread produces during one round of ready handlers,
// per lane. It goes to the lanes when the round ends: one hand-over per lane
// and round instead of per frame.
struct IoThreadState {
  bool active = false;
  std::vector<std::pair<Lane*, std::vector<std::function<void()>>>> round;
  // Lanes given jobs but no worker yet, woken by the timer below.
  std::vector<Lane*> unwoken;
  std::chrono::steady_clock::time_point lastWake{};
  asio::steady_timer* timer = nullptr;
  bool timerArmed = false;
};
thread_local IoThreadState tIo;

// Runs the jobs the lane holds now. False when it held none and is idle
// again; true when it had some (it stays scheduled: the caller comes back).
bool DrainOnce(Lane* lane, std::vector<std::function<void()>>& batch) {
  {
    base::MutexLock lock(lane->mu);
    if (lane->jobs.empty()) {
      lane->scheduled = false;
      return false;
    }
    batch.swap(lane->jobs);
  }
  for (auto& job : batch) job();
  batch.clear();
  return true;
}

// Appends `jobs` to the lane; true when the caller must see that a Drain
// gets posted (the lane was idle).
bool Append(Lane* l, std::vector<std::function<void()>>& jobs) {
  base::MutexLock lock(l->mu);
  if (l->jobs.empty()) {
    l->jobs.swap(jobs);
  } else {
    for (auto& j : jobs) l->jobs.push_back(std::move(j));
  }
  jobs.clear();
  if (l->scheduled) return false;
  l->scheduled = true;
  return true;
}

}  // namespace

struct Executors::Impl {
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<size_t> next{0};
  asio::io_context workers;
  asio::executor_work_guard<asio::io_context::executor_type> workersGuard = asio::make_work_guard(workers);

  // Drains `lanes` (all scheduled) in turns until each is idle.
  void Post(std::vector<Lane*> lanes) {
    asio::post(workers, [this, lanes = std::move(lanes)]() mutable { DrainGroup(std::move(lanes)); });
  }
  void DrainGroup(std::vector<Lane*> lanes) {
    std::vector<std::function<void()>> batch;
    const auto start = std::chrono::steady_clock::now();
    while (!lanes.empty()) {
      std::vector<Lane*> busy;
      for (size_t i = 0; i < lanes.size(); ++i) {
        if (DrainOnce(lanes[i], batch)) busy.push_back(lanes[i]);
        if (std::chrono::steady_clock::now() - start < kGroupSlice) continue;
        std::vector<Lane*> rest = busy;
        rest.insert(rest.end(), lanes.begin() + static_cast<long>(i) + 1, lanes.end());
        if (rest.size() > 1) {
          Post(std::move(rest));
          return;
        }
      }
      lanes.swap(busy);
    }
  }
  void WakeUnwoken() {
    Post(std::move(tIo.unwoken));
    tIo.unwoken.clear();
    tIo.lastWake = std::chrono::steady_clock::now();
  }
  void EndRound();
  void RunIo(asio::io_context& ctx);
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
  Impl* impl = impl_;
  for (size_t i = 0; i < n_workers; ++i) {
    impl->lanes.push_back(std::make_unique<Lane>());
    StartThread("gbt-output", [impl] {
      MakeBatchThread();
      impl->workers.run();
    });
  }
  for (size_t i = 0; i < n_io; ++i) {
    asio::io_context* ctx = impl->io[i].get();
    StartThread("gbt-io", [impl, ctx] { impl->RunIo(*ctx); });
  }
}

asio::io_context& Executors::NextIo() {
  const size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->io.size();
  return *impl_->io[i];
}

size_t Executors::io_threads() const { return impl_->io.size(); }

size_t Executors::lanes() const { return impl_->lanes.size(); }

void Executors::Output(size_t lane, std::function<void()> fn) {
  Lane* l = impl_->lanes[lane % impl_->lanes.size()].get();
  if (tIo.active) {
    for (auto& [held, jobs] : tIo.round) {
      if (held == l) {
        jobs.push_back(std::move(fn));
        return;
      }
    }
    tIo.round.emplace_back(l, std::vector<std::function<void()>>{}).second.push_back(std::move(fn));
    return;
  }
  std::vector<std::function<void()>> one;
  one.push_back(std::move(fn));
  if (Append(l, one)) impl_->Post({l});
}

void Executors::Impl::EndRound() {
  for (auto& [l, jobs] : tIo.round) {
    if (!jobs.empty() && Append(l, jobs)) tIo.unwoken.push_back(l);
  }
  if (tIo.unwoken.empty() || tIo.timerArmed) return;
  const auto due = tIo.lastWake + kWakeInterval;
  if (std::chrono::steady_clock::now() >= due) {
    WakeUnwoken();
    return;
  }
  tIo.timerArmed = true;
  tIo.timer->expires_at(due);
  tIo.timer->async_wait([this](const asio::error_code&) {
    tIo.timerArmed = false;
    WakeUnwoken();
  });
}

void Executors::Impl::RunIo(asio::io_context& ctx) {
  asio::steady_timer timer(ctx);
  tIo.timer = &timer;
  tIo.active = true;
  for (;;) {
    logger::BatchScope logs;
    // Blocks until something is ready, then takes what else is ready now.
    if (ctx.run_one() == 0) break;  // stopped
    for (int i = 1; i < kRoundHandlers && ctx.poll_one() != 0; ++i) {
    }
    EndRound();
  }
  tIo.active = false;
  tIo.timer = nullptr;
}

}  // namespace service
