// The threads the device service runs on, owned by one object that the
// process's entry point (or a test) creates, hands to the driver and stops
// last: Stop joins every thread it started.
//
// I/O threads: one io_context per thread, so every handler of a connection
// runs on the thread that owns its socket and needs no strand. They never
// block: no App call that may wait, no wait on the server's client table.
//
// Workers: a separate pool for the output of decoded frames, which may block
// (App calls reach the broker and the gateway). Nothing that a device's
// answer or a connection's bookkeeping needs ever waits for a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "internal/service/delivery.h"
#include "internal/service/output_flow.h"

namespace service {

class Runtime;
struct Lane;

// What an I/O thread looks at about once a second (a connection's
// deadlines). Called on the thread it was watched on.
class Swept {
 public:
  virtual ~Swept() = default;
  virtual void sweep(std::chrono::steady_clock::time_point now) = 0;
};

// One I/O thread with its io_context. Its members other than io() are
// used on the thread itself only.
class IoThread {
 public:
  asio::io_context& io() { return io_; }
  // Whether the caller runs on this thread.
  bool current() const { return const_cast<asio::io_context&>(io_).get_executor().running_in_this_thread(); }

  // Calls `s->sweep(now)` about once a second while `s` lives: one timer
  // per thread instead of timers re-armed on every frame. On this thread.
  void Watch(std::weak_ptr<Swept> s);

 private:
  friend class Runtime;
  explicit IoThread(Runtime& rt);
  void run();
  void endRound();
  void wakeUnwoken();
  void sweepTick(const asio::error_code& ec);

  Runtime& rt_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;

  // ---- this thread's own state
  asio::steady_timer sweepTimer_{io_};
  std::vector<std::weak_ptr<Swept>> swept_;
  bool sweepArmed_ = false;
  // The output this thread produced during one round of ready handlers,
  // per lane: handed over when the round ends, one hand-over per lane and
  // round instead of per frame.
  bool inRound_ = false;
  std::vector<std::pair<Lane*, std::vector<std::function<void()>>>> round_;
  // Lanes given jobs but no worker yet, woken by the timer below.
  std::vector<Lane*> unwoken_;
  std::chrono::steady_clock::time_point lastWake_{};
  asio::steady_timer wakeTimer_{io_};
  bool wakeArmed_ = false;
};

class Runtime {
 public:
  struct Options {
    size_t ioThreads = 0;  // 0: one per core
    size_t workers = 0;    // 0: twice the cores, at least 4
  };
  // GBT_IO_THREADS / GBT_WORKER_THREADS override the defaults (benchmarks,
  // constrained hosts).
  static Options FromEnvironment();

  explicit Runtime(Options o = FromEnvironment());
  // Stops, if that has not happened.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Ends every thread and joins it: the I/O threads first (no new output
  // is made), then the workers once the output handed to them has run.
  // Handlers still queued on an I/O thread are destroyed without running.
  // Idempotent; not from one of the runtime's own threads.
  void Stop();

  // The next I/O thread (round robin).
  IoThread& NextIo();
  size_t ioThreads() const { return io_.size(); }

  // A lane for a new connection's output (round robin over the lanes).
  size_t NewLane();
  size_t lanes() const { return lanes_.size(); }
  // Runs `fn` on a worker, after the jobs given earlier for the same lane
  // (a lane per connection keeps a device's output in order). Jobs that
  // arrive while a lane is busy are taken in one batch: under load a worker
  // is woken per batch, not per frame. From an I/O thread, the jobs are
  // held until the thread's current round of ready handlers ends and
  // handed over per lane together; one worker is woken for the lanes that
  // thread gave jobs to within a millisecond, and takes them in turns.
  void Output(size_t lane, std::function<void()> fn);

  // Decoded frames of all connections handed to output and not yet done.
  OutputBacklog& backlog() { return backlog_; }
  // Ends every wait between retries once shutdown gives up on the output
  // still pending (Stop gives up too).
  OutputGate& gate() { return gate_; }

 private:
  friend class IoThread;
  // Drains `lanes` (all scheduled) in turns until each is idle.
  void post(std::vector<Lane*> lanes);
  void drainGroup(std::vector<Lane*> lanes);

  OutputBacklog backlog_;
  OutputGate gate_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::unique_ptr<IoThread>> io_;
  std::atomic<size_t> nextIo_{0};
  std::atomic<size_t> nextLane_{0};
  asio::io_context workers_;
  asio::executor_work_guard<asio::io_context::executor_type> workersGuard_ = asio::make_work_guard(workers_);
  std::vector<std::thread> workerThreads_;
  std::atomic<bool> stopped_{false};
};

}  // namespace service
