#include "internal/service/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>

#include <asio/post.hpp>

#include "base/mutex.h"
#include "logger/logger.h"

namespace service {

namespace {

size_t ThreadsFromEnv(const char* name) {
  if (const char* v = std::getenv(name); v != nullptr) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 1024) return static_cast<size_t>(n);
  }
  return 0;
}

// Handlers run per round at most, so that held log records are not kept
// back for long under a steady load.
constexpr int kRoundHandlers = 64;

// Platform calls that may run at once: each holds a thread while the
// gateway answers (up to driverGrpc.timeout).
constexpr size_t kGatewayThreads = 4;

}  // namespace

// ------------------------------------------------------------------ I/O threads

// Runs `io` in rounds: blocks until something is ready, then takes what
// else is ready now; `after` (when given) runs once the round's handlers
// have, and once more when the context stops. The records of a round are
// written together.
static void RunInRounds(asio::io_context& io, const std::function<void(bool stopping)>& after = nullptr) {
  for (;;) {
    const bool stopped = io.run_one() == 0;
    if (!stopped) {
      for (int i = 1; i < kRoundHandlers && io.poll_one() != 0; ++i) {
      }
    }
    if (after) after(stopped);
    if (stopped) break;
  }
}

void IoThread::run() {
  // Named so that an operator can tell the threads apart in top -H.
  pthread_setname_np(pthread_self(), "gbt-io");
  // Log records are held across rounds and written with what is gathered.
  logger::BatchScope logs;
  RunInRounds(io_, [this](bool stopping) { afterRound(stopping); });
}

void IoThread::Gathered(std::function<void()> fn) {
  gathered_.push_back(std::move(fn));
  gathering_ = true;
}

void IoThread::afterRound(bool stopping) {
  // A hook that registers another has it run here too.
  std::vector<std::function<void()>> due;
  while (!afterRound_.empty()) {
    due.swap(afterRound_);
    for (auto& fn : due) fn();
    due.clear();
  }
  if (!gathering_ && logger::HeldBytes() > 0) gathering_ = true;
  if (!gathering_) return;
  const auto now = std::chrono::steady_clock::now();
  if (stopping || now - lastGathered_ >= kGatherDelay) {
    lastGathered_ = now;
    flushGathered();
    return;
  }
  if (gatherArmed_) return;
  gatherArmed_ = true;
  gatherTimer_.expires_at(lastGathered_ + kGatherDelay);
  gatherTimer_.async_wait([this](const asio::error_code&) {
    gatherArmed_ = false;
    // The round this ends runs afterRound, which finds it due.
  });
}

void IoThread::flushGathered() {
  gathering_ = false;
  std::vector<std::function<void()>> due;
  while (!gathered_.empty()) {
    due.swap(gathered_);
    for (auto& fn : due) fn();
    due.clear();
  }
  logger::FlushHeldRecords();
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
  o.gatewayThreads = ThreadsFromEnv("GBT_GATEWAY_THREADS");
  return o;
}

Runtime::Runtime(Options o) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t nIo = o.ioThreads > 0 ? o.ioThreads : cores;
  gateway_ = std::make_unique<asio::thread_pool>(o.gatewayThreads > 0 ? o.gatewayThreads : kGatewayThreads);
  for (size_t i = 0; i < nIo; ++i) io_.push_back(std::unique_ptr<IoThread>(new IoThread(i)));
  dispatchThread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "gbt-dispatch");
    // The records of a round are written together.
    logger::BatchScope logs;
    RunInRounds(dispatch_, [](bool) { logger::FlushHeldRecords(); });
  });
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
  // Platform calls in progress end within their deadline; the completions
  // they post to the dispatcher are not run.
  gateway_->stop();
  gateway_->join();
  dispatchGuard_.reset();
  dispatch_.stop();
  if (dispatchThread_.joinable()) dispatchThread_.join();
  // Every thread has ended: what is still queued is destroyed now, while
  // every context (and so every socket's service) still exists.
  for (auto& t : io_) t->io_.DestroyHandlers();
  dispatch_.DestroyHandlers();
}

bool Runtime::Responsive(std::chrono::milliseconds within) {
  if (stopped_.load()) return false;
  struct Answers {
    base::Mutex mu;
    base::CondVar cv;
    size_t left GUARDED_BY(mu) = 0;
  };
  auto answers = std::make_shared<Answers>();
  {
    base::MutexLock lock(answers->mu);
    answers->left = io_.size() + 1;
  }
  auto answer = [answers] {
    base::MutexLock lock(answers->mu);
    if (--answers->left == 0) answers->cv.NotifyAll();
  };
  for (auto& t : io_) asio::post(t->io_, answer);
  asio::post(dispatch_, answer);
  const auto deadline = std::chrono::steady_clock::now() + within;
  base::MutexLock lock(answers->mu);
  while (answers->left > 0) {
    if (!answers->cv.WaitUntil(answers->mu, deadline)) break;
  }
  return answers->left == 0;
}

IoThread& Runtime::NextIo() { return *io_[nextIo_.fetch_add(1, std::memory_order_relaxed) % io_.size()]; }

IoThread* Runtime::CurrentIo() {
  for (const auto& io : io_) {
    if (io->current()) return io.get();
  }
  return nullptr;
}

}  // namespace service
