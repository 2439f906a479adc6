/*
 * Reads and names ack modes, settles how many connections to take and thins out repeated log
 * records. A positive configured maximum wins outright; otherwise ConnectionLimit raises the
 * descriptor limit and derives its figure from the result. LogLimiter's Note and Flush share one
 * count, so whichever reports the held-back records zeroes it.
 */
#include "internal/service/options.h"

#include <sys/resource.h>

#include <cctype>
#include <mutex>
#include <string>

#include "base/fmt.h"

namespace service {

base::Error ParseAckMode(std::string_view text, AckMode& out) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "immediate") {
    out = AckMode::kImmediate;
  } else if (t == "delivered") {
    out = AckMode::kDelivered;
  } else if (t == "journal") {
    out = AckMode::kJournal;
  } else {
    // `out` keeps its earlier value here.
    return base::Errorf("'%s' 不是 immediate, delivered 或 journal", std::string(text));
  }
  return nullptr;
}

const char* AckModeName(AckMode m) {
  switch (m) {
    case AckMode::kImmediate: return "immediate";
    case AckMode::kDelivered: return "delivered";
    case AckMode::kJournal: return "journal";
  }
  return "immediate";
}

size_t RaiseDescriptorLimit() {
  static const size_t limit = [] {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return static_cast<size_t>(1024);
    if (r.rlim_cur < r.rlim_max) {
      rlimit raised = r;
      raised.rlim_cur = r.rlim_max;
      // A refused raise leaves `r` at the soft limit already in force.
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    return r.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(1) << 20 : static_cast<size_t>(r.rlim_cur);
  }();
  return limit;
}

size_t ConnectionLimit(const ServerOptions& opts) {
  if (opts.maxConnections > 0) return static_cast<size_t>(opts.maxConnections);
  const size_t fds = RaiseDescriptorLimit();
  // The test keeps the unsigned subtraction from wrapping: 1024 descriptors give 960 connections,
  // 100 give 50.
  return fds > 2 * kDescriptorReserve ? fds - kDescriptorReserve : fds / 2;
}

LogLimiter::Decision LogLimiter::Note(Clock::time_point now) {
  if (!seen_ || now - windowStart_ >= kWindow) {
    Decision d{true, heldBack_};
    seen_ = true;
    heldBack_ = 0;
    windowStart_ = now;
    return d;
  }
  ++heldBack_;
  return {};
}

uint32_t LogLimiter::Flush(Clock::time_point now, bool force) {
  if (heldBack_ == 0 || (!force && now - windowStart_ < kWindow)) return 0;
  const uint32_t n = heldBack_;
  heldBack_ = 0;
  // Restarts the window, so a record 3 s after a flush is held back again.
  windowStart_ = now;
  return n;
}

}  // namespace service
