// Request-scoped context: cancellation, an optional deadline and a set of
// values (the log fields among them). Cheap to copy and to derive; safe to
// share across threads. Derivation never changes the parent.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

struct CancelState;
struct ContextNode;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty root context: never cancelled, no deadline, no values.
  Context() = default;
  static Context Background() { return Context(); }

  // Values. Keys are plain texts; lookups walk from the newest value back.
  Context WithValue(std::string key, std::any value) const;
  const std::any* Lookup(std::string_view key) const;
  template <class T>
  const T* Get(std::string_view key) const {
    const std::any* a = Lookup(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // Cancellation. Done() is true once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" or "context deadline exceeded"; no error while live.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Sleeps up to `d`; returns early (true) when the context ends.
  bool SleepFor(std::chrono::nanoseconds d) const;
  // Blocks until the context ends (forever for a context that cannot end).
  void Wait() const;

  // The same values without the cancellation of this context.
  Context WithoutCancel() const;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);

 private:
  std::shared_ptr<const ContextNode> values_;
  std::shared_ptr<CancelState> cancel_;
};

std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
inline std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

}  // namespace base
