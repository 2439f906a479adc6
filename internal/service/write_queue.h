// The frames waiting to be written on one device connection: answers and
// commands, in one contiguous buffer, with the writers that wait for them.
// No socket here: the connection hands in the function that writes, so the
// queue's rules (order, the cap at real cost, waiters, failure of
// everything behind a broken write) are tested without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"

namespace service {

class WriteQueue {
 public:
  // Told the outcome of a frame someone waits for (a command).
  using Done = std::function<void(const std::error_code& ec)>;
  // Writes what it can of `data` at once without blocking; returns the
  // bytes written, or sets `ec` (would_block is not a failure).
  using TryWrite = std::function<size_t(base::BytesView data, std::error_code& ec)>;

  // What a connection may hold unsent, counted as the memory the queue
  // takes (buffers, frame sizes, waiters).
  static constexpr size_t kMaxCost = 1 << 20;

  enum class Outcome {
    kWritten,  // on the wire already
    kQueued,   // waits its turn; the caller starts a write when `startWrite`
    kClosed,   // the connection is closed
    kFull,     // over the cap: nothing queued
    kFailed,   // the immediate write failed (`ec`)
  };
  struct Appended {
    Outcome outcome = Outcome::kClosed;
    bool startWrite = false;  // no write in flight: the caller starts one
    std::error_code ec;
  };

  // An answer: written at once through `tryWrite` when nothing is queued
  // or in flight (the common case), otherwise queued. Reading pauses at the
  // cap, so answers go over it by one read's worth at most; twice the cap
  // only guards against a fault.
  Appended answer(base::BytesView frame, const TryWrite& tryWrite);
  // A frame whose writer waits: queued whole unless it would pass the cap;
  // `done` is told once it is written or has failed.
  Appended waited(base::BytesView frame, Done done);

  // Takes everything queued for one write; empty when a write is in
  // flight or nothing waits. The bytes stay put until `written`.
  base::BytesView take();

  // The write in flight ended. On failure everything queued behind it
  // fails the same way (the connection is broken).
  struct Written {
    std::vector<Done> finished;  // waiters to tell, outside the lock
    size_t answers = 0;          // answers written, or failed with `ec`
    base::Bytes firstFailed;     // the first failed answer, for its record
    size_t cost = 0;             // what the queue holds now
    bool more = false;           // more is queued: start the next write
  };
  Written written(const std::error_code& ec);

  // Later appends fail with kClosed; false when it was closed already.
  bool close();
  bool open() const;
  size_t cost() const;
  size_t queuedBytes() const;

 private:
  // Frame sizes carry this bit when the frame's writer waits for it.
  static constexpr uint32_t kWaitedFrame = 1u << 31;
  // Buffers grown by a burst are given back once it is written.
  static constexpr size_t kKeptCapacity = 64 * 1024;

  struct Waiter {
    uint64_t end;  // done once this many bytes ever queued are written
    Done done;
  };

  size_t costLocked() const REQUIRES(mu_);
  void appendLocked(base::BytesView data, bool waitedFor) REQUIRES(mu_);

  // A leaf: nothing else is taken while it is held.
  // Taken after the server's client table lock (declared there).
  friend class TcpServer;
  mutable base::Mutex mu_;
  bool open_ GUARDED_BY(mu_) = true;
  bool writing_ GUARDED_BY(mu_) = false;      // `inFlight_` is being written
  base::Bytes queued_ GUARDED_BY(mu_);         // appended to, not yet written
  base::Bytes inFlight_ GUARDED_BY(mu_);       // handed to the socket
  std::vector<uint32_t> queuedFrames_ GUARDED_BY(mu_);
  std::vector<uint32_t> inFlightFrames_ GUARDED_BY(mu_);
  uint64_t appended_ GUARDED_BY(mu_) = 0;  // bytes ever queued or written
  uint64_t written_ GUARDED_BY(mu_) = 0;   // bytes ever written
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);
};

}  // namespace service
