// What the status page shows of the device side: per connected device, where
// it connects from, when it was last heard, how many frames it sent and the
// last few of them, and its latest fire alarm or fault. Connections report
// here from their I/O threads; the page reads a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "pkg/protocol/dataunit.h"
#include "pkg/protocol/pdu.h"

namespace metrics {
class Metrics;
}  // namespace metrics

namespace service {

// Whether an information object reports a fire alarm or a fault: the "fire"
// and "fault" bits of the state units (system state, component running
// state, the transmission device's running state). Anything else, an
// operation record of a manual alarm included, is neither.
struct AlarmBits {
  bool fire = false;
  bool fault = false;
  bool any() const { return fire || fault; }
};
AlarmBits AlarmOf(const protocol::Entry& e);

// One line about a decoded data unit: what each object is and which of its
// bits are set (values otherwise), cut to a readable length.
std::string EntriesSummary(const protocol::Entries& entries);

// The latest alarm of a device.
struct AlarmRecord {
  protocol::DataUnitType type = 0;
  protocol::EntryKind kind{};
  protocol::SystemType systemType = 0;
  uint8_t systemAddress = 0;
  protocol::ComponentType componentType = 0;
  std::string componentAddress;
  AlarmBits bits;
  base::Time time{};        // the object's own time, as the device gave it
  base::Time receivedAt{};  // when its frame arrived
};

// One received frame as the page lists it.
struct FrameRecord {
  base::Time time{};
  uint8_t command = 0;
  int dataUnitType = -1;  // -1: the frame carries no data unit
  std::string summary;
};

// One device address heard on one connection.
struct DeviceStatus {
  std::string address;  // 12 upper-case hex digits, as the tags give it
  std::string remote;   // the peer, ip:port
  base::Time connectedAt{};
  base::Time lastHeard{};
  uint64_t frames = 0;
  std::optional<AlarmRecord> lastAlarm;
  std::deque<FrameRecord> recent;  // oldest first
};

// One connection's part of the board. The connection reports to it
// directly: a frame takes this connection's own lock, never one that other
// connections share.
class ConnectionStatus {
 public:
  ConnectionStatus(std::string remote, base::Time connectedAt)
      : remote_(std::move(remote)), connectedAt_(connectedAt) {}
  ConnectionStatus(const ConnectionStatus&) = delete;
  ConnectionStatus& operator=(const ConnectionStatus&) = delete;

  // A frame that passed its checks arrived.
  void Heard(const protocol::PDU& pdu);
  // The data unit of the frame just reported decoded to `entries`.
  void Decoded(const protocol::PDU& pdu, const protocol::Entries& entries);
  // Appends copies of the devices heard so far.
  void CopyDevices(std::vector<DeviceStatus>& out) const;

 private:
  // The device of `pdu`'s source address; null once the connection follows
  // enough addresses already.
  DeviceStatus* deviceLocked(const protocol::PDU& pdu) REQUIRES(mu_);

  const std::string remote_;
  const base::Time connectedAt_;
  // A leaf.
  mutable base::Mutex mu_;
  std::map<std::string, DeviceStatus> devices_ GUARDED_BY(mu_);  // by address
};

class StatusBoard {
 public:
  // Frames kept per device, and addresses followed per connection: a peer
  // that sends from ever new addresses does not grow the board without end.
  static constexpr size_t kRecentFrames = 16;
  static constexpr size_t kAddressesPerConnection = 8;

  explicit StatusBoard(base::Time startedAt = base::Now()) : startedAt_(startedAt) {}
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // A connection was accepted (it is listed once a frame names its device);
  // it reports its frames to what this returns.
  std::shared_ptr<ConnectionStatus> Connected(const std::string& connectionId, const std::string& remote);
  void Closed(const std::string& connectionId);

  // The connected devices, ordered by address, then by connection time.
  std::vector<DeviceStatus> Devices() const;
  base::Time startedAt() const { return startedAt_; }

  // The hot standby's part of the document.
  struct HaView {
    std::string role;      // "leader" or "standby"
    std::string election;  // the leader key
    std::string leader;    // the leader's name ("" when none)
    std::string name;      // this instance
  };
  // The status document: the service's state (from `m`, and `ha` when the
  // instance runs as one of a pair) and the devices.
  std::string Json(const metrics::Metrics& m, std::string_view version, std::string_view brokerType,
                   const HaView* ha = nullptr) const;

 private:
  const base::Time startedAt_;
  // Lock order: mu_ is released before a connection's lock is taken; the
  // two are never held together.
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<ConnectionStatus>> connections_ GUARDED_BY(mu_);
};

}  // namespace service
