#include "internal/service/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>

#include <asio/post.hpp>

#include "base/mutex.h"
#include "logger/logger.h"

namespace service {

struct Lane {
  base::Mutex mu;
  std::vector<std::function<void()>> jobs GUARDED_BY(mu);
  bool scheduled GUARDED_BY(mu) = false;  // a worker has the lane, or is about to be given it
};

namespace {

size_t ThreadsFromEnv(const char* name) {
  if (const char* v = std::getenv(name); v != nullptr) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 1024) return static_cast<size_t>(n);
  }
  return 0;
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

// Appends `jobs` to the lane; true when the caller must see that a drain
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

// ------------------------------------------------------------------ I/O threads

IoThread::IoThread(Runtime& rt) : rt_(rt) {}

void IoThread::run() {
  // Named so that an operator can tell the threads apart in top -H.
  pthread_setname_np(pthread_self(), "gbt-io");
  inRound_ = true;
  for (;;) {
    logger::BatchScope logs;
    // Blocks until something is ready, then takes what else is ready now.
    if (io_.run_one() == 0) break;  // stopped
    for (int i = 1; i < kRoundHandlers && io_.poll_one() != 0; ++i) {
    }
    endRound();
  }
  inRound_ = false;
}

void IoThread::endRound() {
  for (auto& [l, jobs] : round_) {
    if (!jobs.empty() && Append(l, jobs)) unwoken_.push_back(l);
  }
  if (unwoken_.empty() || wakeArmed_) return;
  const auto due = lastWake_ + kWakeInterval;
  if (std::chrono::steady_clock::now() >= due) {
    wakeUnwoken();
    return;
  }
  wakeArmed_ = true;
  wakeTimer_.expires_at(due);
  wakeTimer_.async_wait([this](const asio::error_code&) {
    wakeArmed_ = false;
    wakeUnwoken();
  });
}

void IoThread::wakeUnwoken() {
  if (unwoken_.empty()) return;
  rt_.post(std::move(unwoken_));
  unwoken_.clear();
  lastWake_ = std::chrono::steady_clock::now();
}

void IoThread::Watch(std::weak_ptr<Swept> s) {
  swept_.push_back(std::move(s));
  if (sweepArmed_) return;
  sweepArmed_ = true;
  sweepTimer_.expires_after(std::chrono::seconds(1));
  sweepTimer_.async_wait([this](const asio::error_code& ec) { sweepTick(ec); });
}

void IoThread::sweepTick(const asio::error_code& ec) {
  if (ec) return;
  const auto now = std::chrono::steady_clock::now();
  size_t kept = 0;
  for (size_t i = 0; i < swept_.size(); ++i) {
    std::shared_ptr<Swept> s = swept_[i].lock();
    if (!s) continue;
    swept_[kept++] = swept_[i];
    s->sweep(now);  // may end the connection; its entry goes next time
  }
  swept_.resize(kept);
  if (swept_.empty()) {
    sweepArmed_ = false;
    return;
  }
  sweepTimer_.expires_after(std::chrono::seconds(1));
  sweepTimer_.async_wait([this](const asio::error_code& e) { sweepTick(e); });
}

// ------------------------------------------------------------------ runtime

Runtime::Options Runtime::FromEnvironment() {
  Options o;
  o.ioThreads = ThreadsFromEnv("GBT_IO_THREADS");
  o.workers = ThreadsFromEnv("GBT_WORKER_THREADS");
  return o;
}

Runtime::Runtime(Options o) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t nIo = o.ioThreads > 0 ? o.ioThreads : cores;
  // Output tasks mostly wait on the broker or the gateway; more threads than
  // cores keep one slow call from holding up the frames behind it.
  const size_t nWorkers = o.workers > 0 ? o.workers : std::max<size_t>(4, 2 * cores);
  for (size_t i = 0; i < nWorkers; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (size_t i = 0; i < nIo; ++i) io_.push_back(std::unique_ptr<IoThread>(new IoThread(*this)));
  for (size_t i = 0; i < nWorkers; ++i) {
    workerThreads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "gbt-output");
      MakeBatchThread();
      workers_.run();
    });
  }
  for (auto& t : io_) {
    IoThread* io = t.get();
    io->thread_ = std::thread([io] { io->run(); });
  }
}

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto& t : io_) {
    t->guard_.reset();
    t->io_.stop();
  }
  for (auto& t : io_) {
    if (t->thread_.joinable()) t->thread_.join();
  }
  // The workers finish what they were given, without waits between
  // retries and without new attempts, and end when idle.
  gate_.GiveUp();
  workersGuard_.reset();
  for (std::thread& t : workerThreads_) {
    if (t.joinable()) t.join();
  }
}

IoThread& Runtime::NextIo() { return *io_[nextIo_.fetch_add(1, std::memory_order_relaxed) % io_.size()]; }

size_t Runtime::NewLane() { return nextLane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size(); }

void Runtime::Output(size_t lane, std::function<void()> fn) {
  Lane* l = lanes_[lane % lanes_.size()].get();
  for (auto& t : io_) {
    IoThread& io = *t;
    if (!io.inRound_ || !io.current()) continue;
    for (auto& [held, jobs] : io.round_) {
      if (held == l) {
        jobs.push_back(std::move(fn));
        return;
      }
    }
    io.round_.emplace_back(l, std::vector<std::function<void()>>{}).second.push_back(std::move(fn));
    return;
  }
  std::vector<std::function<void()>> one;
  one.push_back(std::move(fn));
  if (Append(l, one)) post({l});
}

void Runtime::post(std::vector<Lane*> lanes) {
  asio::post(workers_, [this, lanes = std::move(lanes)]() mutable { drainGroup(std::move(lanes)); });
}

void Runtime::drainGroup(std::vector<Lane*> lanes) {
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
        post(std::move(rest));
        return;
      }
    }
    lanes.swap(busy);
  }
}

}  // namespace service
