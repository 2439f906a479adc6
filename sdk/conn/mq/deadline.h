// The time limit of one broker operation. Callers set it on the context
// (mq.timeout); a context without one gets the configured mq.timeout, so a
// broker that stops taking data never holds a caller for good.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace mq {

using Deadline = std::optional<base::Context::Clock::time_point>;

// The context's deadline, else now + `fallback` when that is positive,
// else none (wait without limit).
Deadline OperationDeadline(const base::Context& ctx, std::chrono::nanoseconds fallback);

// now + `timeout`; none for a timeout of nanoseconds::max() (no limit),
// or one too long to tell apart from that.
Deadline DeadlineAfter(std::chrono::nanoseconds timeout);

// Time left until `d` (zero when past); `cap` when there is no deadline.
std::chrono::milliseconds Remaining(const Deadline& d, std::chrono::milliseconds cap);

// "<op>超时,topic:<topic>,错误:context deadline exceeded" (the context's own
// error when it has ended), keeping the cause attached.
base::Error TimeoutError(std::string_view op, std::string_view topic, const base::Context& ctx);

}  // namespace mq
