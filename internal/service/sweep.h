// The times a connection's deadlines count from, and what the once-a-second
// sweep of its I/O thread makes of them. Plain values, so that the rules
// are tested without sockets or clocks.
#pragma once

#include <chrono>
#include <cstddef>

#include "internal/service/options.h"

namespace service {

class ConnectionClock {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  enum class Verdict {
    kNone,
    kWriteStall,    // the device has not taken its answers for writeStallTimeout
    kFrameTimeout,  // a frame begun has not come whole within frameTimeout
    kIdle,          // nothing at all for idleTimeout (when set)
  };

  // Bytes arrived.
  void read(TimePoint now) { lastRead_ = now; }
  // After cutting frames: `consumed` bytes were taken from the buffer and
  // `held` are left. What is left starts a frame that has not come whole
  // yet (or is a trailing '@'): its clock starts with the read.
  void framed(size_t consumed, size_t held) {
    if (consumed > 0) {
      frameStarted_ = held >= 2 ? lastRead_ : TimePoint{};
    } else if (held >= 2 && frameStarted_ == TimePoint{}) {
      frameStarted_ = lastRead_;
    }
  }
  // Reading paused because the device does not take its answers.
  void pausedForAnswers(TimePoint now) { pausedSince_ = now; }
  // Reading goes on after a pause: time spent paused is ours, not the
  // device's silence.
  void resumed(TimePoint now) {
    lastRead_ = now;
    if (frameStarted_ != TimePoint{}) frameStarted_ = now;
  }

  // What the sweep does at `now`. A connection whose reading is paused for
  // output is not read from, so its silence says nothing.
  Verdict check(TimePoint now, bool answersPaused, bool outputPaused, const ServerOptions& o) const {
    if (answersPaused) return now - pausedSince_ > o.writeStallTimeout ? Verdict::kWriteStall : Verdict::kNone;
    if (outputPaused) return Verdict::kNone;
    if (frameStarted_ != TimePoint{} && now - frameStarted_ > o.frameTimeout) return Verdict::kFrameTimeout;
    if (o.idleTimeout.count() > 0 && now - lastRead_ > o.idleTimeout) return Verdict::kIdle;
    return Verdict::kNone;
  }

 private:
  TimePoint lastRead_{};
  TimePoint frameStarted_{};  // epoch: no frame begun
  TimePoint pausedSince_{};
};

}  // namespace service
