// Settings of the device side ("server." keys) and the helpers that apply
// them to the process and to each connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "internal/service/allow.h"


namespace metrics {
class Metrics;
}  // namespace metrics
namespace journal {
class Journal;
}  // namespace journal
namespace capture {
class Writer;
}  // namespace capture

namespace service {

class Intake;
class Presence;
class StatusBoard;

// When a frame is confirmed to its device (output.ack).
enum class AckMode {
  kImmediate,  // at once, as the protocol has it
  kDelivered,  // once everything it produced has been acknowledged
  kJournal,    // once it is durable in the local journal
};

struct ServerOptions {
  // A device that does not read its answers for this long is disconnected.
  std::chrono::nanoseconds writeStallTimeout = std::chrono::seconds(60);
  // A frame whose start marker has come but not the rest within this long
  // ends the connection (a dripping peer holds a connection for nothing).
  std::chrono::nanoseconds frameTimeout = std::chrono::seconds(30);
  // Connections that send nothing at all for this long are closed; 0: never
  // (a silent device stays connected, as it always has).
  std::chrono::nanoseconds idleTimeout{0};
  // TCP keepalive probes: peers that vanished without closing (power loss)
  // are found and their connections closed. Live devices answer the probes
  // from their TCP stack however quiet they are.
  std::chrono::seconds keepAliveIdle{60};
  std::chrono::seconds keepAliveInterval{10};
  int keepAliveCount = 4;
  // Connections beyond this are accepted and closed at once; 0: the
  // descriptor limit minus kDescriptorReserve.
  int maxConnections = 0;
  // Output refused for a reason that may pass is tried again, in order per
  // device, instead of being dropped (journal mode always retries).
  bool retryOutput = false;
  AckMode ack = AckMode::kImmediate;
  // The journal of journal mode (owned by the process); null otherwise.
  journal::Journal* journal = nullptr;
  // Where the device side counts what it does; none: nothing is counted.
  metrics::Metrics* metrics = nullptr;
  // Where the connections tell the status page what they hear; none:
  // nothing is told.
  StatusBoard* status = nullptr;
  // Told each time a server starts listening (at its start, or when a port
  // that was taken comes free): the process is ready then.
  std::function<void()> listening;
  // Networks devices may connect from; empty: everyone. Others are closed
  // before anything is read.
  AllowList allow;
  // Every connection begins with a PROXY header (v1 or v2) and comes from
  // one of `trustedProxies`: the header names the device, for `allow`, the
  // records and the status page. Anything else is closed unread.
  bool proxyProtocol = false;
  AllowList trustedProxies;
  // Asked right before every confirmation is written: while it says no,
  // no frame is confirmed and the devices keep their frames. Empty: always
  // yes.
  std::function<bool()> confirmGate;
  // Set by the driver: where the connections hand their decoded frames.
  Intake* intake = nullptr;
  // Set by the driver: which device addresses are heard on open connections.
  Presence* presence = nullptr;

  // ---- what the operators learn of their devices (off by default here;
  // the process's settings turn them on)
  // After a start, configured devices with an `online` tag not heard
  // within this long are said offline once.
  std::chrono::nanoseconds presenceGrace = std::chrono::minutes(3);
  // A frame whose own time lies further than this from its arrival is said
  // once per connection (and at most every kClockWarningEvery); 0: never.
  std::chrono::nanoseconds clockSkewWarning{0};
  // With a skew beyond clockSkewWarning the device's clock is set at once,
  // then this often while it stays connected; 0: never.
  std::chrono::nanoseconds timeSync{0};
  // A frame equal to one output within this long (source, serial number,
  // time, application data unit; on any connection) is confirmed again and
  // not output again; 0: every frame is output.
  std::chrono::nanoseconds dedupWindow{0};
  // Answers carry the data unit type and a count of 0; false: an empty
  // application data unit (30 bytes), as other centres answer.
  bool answerDataUnit = true;
  // Frames of a data unit type that is not decoded are confirmed (counted,
  // their objects said in a device log message) instead of denied.
  bool confirmUnknownUnits = false;
  // Where every frame received and sent is kept (owned by the process);
  // none: nothing is kept.
  capture::Writer* capture = nullptr;
};

// The ack mode a setting names ("immediate", "delivered", "journal", any
// case); an error naming the text for anything else.
base::Error ParseAckMode(std::string_view text, AckMode& out);
const char* AckModeName(AckMode m);

// Descriptors kept free for the gateway link, the log files and the
// publisher when the device side is full.
constexpr size_t kDescriptorReserve = 64;

// Raises the soft descriptor limit to the hard one (once per process) and
// returns the limit in force.
size_t RaiseDescriptorLimit();

// The connection limit `opts` asks for, resolved against the descriptor limit.
size_t ConnectionLimit(const ServerOptions& opts);

// Lets the first record of a kind through, then holds back the same kind
// for a window and reports how many were held back with the next one
// written (or when flushed). One per connection and kind, used on the
// connection's I/O thread only.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(10);

  struct Decision {
    bool write = false;
    uint32_t heldBack = 0;  // records held back before this one
  };
  Decision Note(Clock::time_point now);
  // Records held back whose window has passed (or all, with `force`);
  // 0 when there is nothing to report.
  uint32_t Flush(Clock::time_point now, bool force);

 private:
  Clock::time_point windowStart_{};
  uint32_t heldBack_ = 0;
  bool seen_ = false;
};

}  // namespace service
