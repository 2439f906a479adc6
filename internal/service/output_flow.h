// Bounded output: decoded frames that have been confirmed to their device
// and wait for the platform (a slow or absent broker). At the bound a
// connection is not read until its backlog has halved; its device keeps
// further frames unconfirmed and sends them again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "base/mutex.h"

namespace service {

// A frame in the backlog costs about a kilobyte.
constexpr int kOutputBacklogPerConnection = 128;
constexpr int64_t kOutputBacklogTotal = 16384;

// The backlog of all connections, and the connections whose reading waits
// for that total to drain.
class OutputBacklog {
 public:
  int64_t total() const { return total_.load(std::memory_order_acquire); }

  void added() { total_.fetch_add(1, std::memory_order_relaxed); }
  // One frame through; when the total has just halved, every waiting
  // connection's wake-up is called (outside the lock).
  int64_t finished();
  // Registers a connection's wake-up for when the total halves (once per
  // `id`, until it is called).
  void waitForDrain(uint64_t id, std::function<void()> wake);
  // A connection that goes while it waits leaves the list.
  void forget(uint64_t id);
  uint64_t newId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> total_{0};
  std::atomic<uint64_t> nextId_{1};
  // A leaf lock.
  base::Mutex mu_;
  std::map<uint64_t, std::function<void()>> waiting_ GUARDED_BY(mu_);
};

// The output side of one connection: frames handed over and not yet
// through, and whether its reading waits for them. `started`, `pause` and
// `resume` run on the connection's I/O thread; `finished` on a worker.
class OutputFlow {
 public:
  // `wake` is posted to the I/O thread (it calls `resume`): given to the
  // shared backlog while paused, and called by `finished` once drained.
  // Or it is set once after construction, before the flow is used (a
  // connection hands in one that holds it weakly). It is called from other
  // threads and may outlive the flow in the backlog's hands, so it must not
  // refer to the flow's owner by a plain pointer.
  explicit OutputFlow(OutputBacklog& backlog, std::function<void()> wake = nullptr)
      : backlog_(backlog), wake_(std::move(wake)), id_(backlog.newId()) {}
  ~OutputFlow() { backlog_.forget(id_); }
  OutputFlow(const OutputFlow&) = delete;
  OutputFlow& operator=(const OutputFlow&) = delete;
  void setWake(std::function<void()> wake) { wake_ = std::move(wake); }

  void started() {
    pending_.fetch_add(1, std::memory_order_relaxed);
    backlog_.added();
  }
  // One frame through (worker).
  void finished();

  // Whether reading must pause now: true on the first call that finds a
  // bound reached (`newlyPaused` tells the caller to log it once).
  bool pause(bool& newlyPaused);
  // Whether a paused flow may read again now; when not, it stays listed
  // for the next wake-up.
  bool resume();

  bool paused() const { return paused_.load(std::memory_order_acquire); }
  int pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  bool drained() const;

  OutputBacklog& backlog_;
  std::function<void()> wake_;
  const uint64_t id_;
  std::atomic<int> pending_{0};
  std::atomic<bool> paused_{false};  // read by the workers
};

}  // namespace service
