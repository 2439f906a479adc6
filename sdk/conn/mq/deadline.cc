/*
 * Fixes a time limit as a point on the context's clock, so that repeated waits share it rather
 * than restart it.
 */
#include "sdk/conn/mq/deadline.h"

#include <algorithm>

#include "base/fmt.h"

namespace mq {

Deadline OperationDeadline(const base::Context& ctx, std::chrono::nanoseconds fallback) {
  // Wins even when later than the fallback.
  if (auto d = ctx.Deadline()) return d;
  if (fallback.count() > 0) return base::Context::Clock::now() + fallback;
  return std::nullopt;
}

Deadline DeadlineAfter(std::chrono::nanoseconds timeout) {
  // Past a century the sum could overflow the clock.
  if (timeout > std::chrono::hours(24 * 365 * 100)) return std::nullopt;
  return base::Context::Clock::now() + timeout;
}

std::chrono::milliseconds Remaining(const Deadline& d, std::chrono::milliseconds cap) {
  if (!d) return cap;
  // Rounded up: 0.3 ms left gives 1, so zero means the deadline has really come.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - base::Context::Clock::now());
  // `cap` must not be negative: clamp needs ordered bounds.
  return std::clamp(left, std::chrono::milliseconds(0), cap);
}

base::Error TimeoutError(std::string_view op, std::string_view topic, const base::Context& ctx) {
  base::Error cause = ctx.Err();
  // The fallback limit can run out while the context is still live.
  if (!cause) cause = base::Error::New("context deadline exceeded");
  return base::Errorf("%s超时,topic:%s,错误:%w", op, topic, cause);
}

}  // namespace mq
