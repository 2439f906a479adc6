// The threads the device service runs on, owned by one object that the
// process's entry point (or a test) creates, hands to the driver and stops
// last: Stop joins every thread it started.
//
// I/O threads: one io_context per thread, so every handler of a connection
// runs on the thread that owns its socket and needs no strand. They never
// block: no App call that may wait, no wait on the server's client table.
//
// The dispatcher's thread: the queues of the output of decoded frames
// (dispatch.h), which hand points to the publisher asynchronously. The
// gateway's threads: platform calls, which block (one event of a device at a
// time). Nothing that a device's answer or a connection's bookkeeping needs
// ever waits for either.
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
#include <asio/thread_pool.hpp>

#include <atomic>

namespace service {

class Runtime;

// What an I/O thread looks at about once a second (a connection's
// deadlines). Called on the thread it was watched on.
class Swept {
 public:
  virtual ~Swept() = default;
  virtual void sweep(std::chrono::steady_clock::time_point now) = 0;
};

// An io_context whose pending handlers can be destroyed on demand. The
// runtime destroys the handlers of all its contexts before it destroys any
// context: a handler may hold the last reference to a connection whose
// socket belongs to another thread's context, and that socket must go
// while its context still exists.
class IoContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void DestroyHandlers() { shutdown(); }
};

// One I/O thread with its io_context. Its members other than io() are
// used on the thread itself only.
class IoThread {
 public:
  asio::io_context& io() { return io_; }
  // Whether the caller runs on this thread.
  bool current() const { return const_cast<IoContext&>(io_).get_executor().running_in_this_thread(); }

  // Calls `s->sweep(now)` about once a second while `s` lives: one timer
  // per thread instead of timers re-armed on every frame. On this thread.
  void Watch(std::weak_ptr<Swept> s);

  // Runs `fn` once the handlers of this thread's current round have run,
  // before it waits for more: what a round makes for another thread goes
  // over in one hand-over, not one per frame. On this thread.
  void AfterRound(std::function<void()> fn) { afterRound_.push_back(std::move(fn)); }
  // Runs `fn` at the end of a round, at once when the last such hand-over
  // is kGatherDelay old, else once it is: what no one waits for goes over
  // at most once per kGatherDelay. At a steady rate over many connections
  // a round holds one or two frames, and a hand-over per round (a wake-up
  // of another thread, a write of the log) cost more than the frames
  // themselves; at a low rate nothing waits. The thread's log records are
  // gathered the same way. On this thread.
  void Gathered(std::function<void()> fn);
  static constexpr std::chrono::microseconds kGatherDelay{1000};

  // This thread's place among the runtime's I/O threads, 0 to ioThreads()-1.
  size_t index() const { return index_; }

 private:
  friend class Runtime;
  explicit IoThread(size_t index) : index_(index) {}
  void run();
  void sweepTick(const asio::error_code& ec);
  // After each round: runs what was gathered once it is due, or arms the
  // timer that will.
  void afterRound(bool stopping);
  void flushGathered();

  IoContext io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
  const size_t index_;

  // ---- this thread's own state
  std::vector<std::function<void()>> afterRound_;
  std::vector<std::function<void()>> gathered_;
  std::chrono::steady_clock::time_point lastGathered_{};  // the last hand-over of what was gathered
  bool gathering_ = false;
  asio::steady_timer gatherTimer_{io_};
  bool gatherArmed_ = false;
  asio::steady_timer sweepTimer_{io_};
  std::vector<std::weak_ptr<Swept>> swept_;
  bool sweepArmed_ = false;
};

class Runtime {
 public:
  struct Options {
    size_t ioThreads = 0;       // 0: one per core
    size_t gatewayThreads = 0;  // 0: 4
  };
  // GBT_IO_THREADS / GBT_GATEWAY_THREADS override the defaults (benchmarks,
  // constrained hosts).
  static Options FromEnvironment();

  explicit Runtime(Options o = FromEnvironment());
  // Stops, if that has not happened.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Ends every thread and joins it: the I/O threads first (no new output
  // is made), then the gateway's threads once their calls have returned,
  // then the dispatcher's. Handlers still queued are destroyed without
  // running. Idempotent; not from one of the runtime's own threads.
  void Stop();

  // Whether every I/O thread and the dispatcher's run a handler posted now
  // within `within` (a liveness probe). Any thread but the runtime's own.
  bool Responsive(std::chrono::milliseconds within);

  // The next I/O thread (round robin).
  IoThread& NextIo();
  // The I/O thread the caller runs on; null on any other thread.
  IoThread* CurrentIo();
  size_t ioThreads() const { return io_.size(); }

  // The dispatcher's thread (one: its state needs no lock).
  asio::io_context& dispatchIo() { return dispatch_; }
  // The threads that make platform calls.
  asio::thread_pool& gatewayPool() { return *gateway_; }

 private:
  std::vector<std::unique_ptr<IoThread>> io_;
  std::atomic<size_t> nextIo_{0};
  IoContext dispatch_{1};
  asio::executor_work_guard<asio::io_context::executor_type> dispatchGuard_ = asio::make_work_guard(dispatch_);
  std::thread dispatchThread_;
  std::unique_ptr<asio::thread_pool> gateway_;
  std::atomic<bool> stopped_{false};
};

}  // namespace service
