// Presence: which configured devices are heard on an open connection. A
// heartbeat publishes nothing and a connection that ends is silent, so an
// operator cannot tell a quiet building from a dead one; devices with an
// `online` tag (a UITD running-state tag, `uitdRunningState: online`) get a
// point of it: 1 when their address is first heard on a connection, 0 when
// the last connection that heard it ends.
//
// After a start (a restart, a crash, a take-over by the standby), what the
// previous process knew is gone: devices not heard within the grace are
// said offline once, so presence converges without state shared between
// processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include <asio/steady_timer.hpp>

#include "base/context.h"
#include "base/mutex.h"
#include "internal/model/devices.h"
#include "internal/service/dispatch.h"
#include "internal/service/runtime.h"

namespace metrics {
class Metrics;
}  // namespace metrics

namespace service {

// The field of the UITD running state that presence fills.
inline constexpr std::string_view kOnlineField = "online";

class Presence {
 public:
  Presence(Runtime& rt, Dispatcher& dispatcher, metrics::Metrics* m);
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // A start's registry and logging root; devices with an online tag not
  // heard within `grace` from now are said offline once.
  void Started(model::SharedDevices devices, const base::Context& root, std::chrono::nanoseconds grace);
  // A connection heard `address` (12 upper-case hex digits) for the first
  // time. Any thread.
  void Heard(const std::string& address);
  // A connection that had heard `address` ended. Any thread.
  void Lost(const std::string& address);
  // Addresses heard on an open connection.
  size_t online() const;
  // Whether `address` is heard on an open connection now.
  bool isOnline(const std::string& address) const;

 private:
  // The device's online point, when it has an online tag.
  void publish(const model::SharedDevices& devices, const base::Context& root, const std::string& address,
               bool online);
  void graceOver(uint64_t generation);

  // The grace timer lives on the dispatcher's thread and may outlive this
  // object there (a handler still queued): it is touched only on that
  // thread, and its handlers reach this object only while `alive`.
  struct Grace {
    explicit Grace(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    base::Mutex mu;  // before mu_
    bool alive GUARDED_BY(mu) = true;
  };

  Runtime& rt_;
  Dispatcher& dispatcher_;
  metrics::Metrics* const metrics_;
  const std::shared_ptr<Grace> grace_;

  // A leaf lock; publishing happens outside it.
  mutable base::Mutex mu_;
  std::unordered_map<std::string, int> open_ GUARDED_BY(mu_);  // address -> connections that heard it
  std::set<std::string> heardSinceStart_ GUARDED_BY(mu_);
  model::SharedDevices devices_ GUARDED_BY(mu_);
  base::Context root_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace service
