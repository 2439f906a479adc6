// What the status page shows of the device side: per connected device, where
// it connects from, when it was last heard, how many frames it sent and the
// last few of them, and its latest fire alarm or fault; and the configured
// devices that are not connected. Connections report here from their I/O
// threads; the page reads a snapshot, one page of the fleet at a time.
#pragma once

#include <chrono>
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
  // The device's clock against the arrival of its last frame with a time
  // tag (positive: the device is ahead); unset until one came.
  std::optional<int64_t> clockSkewSeconds;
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

  // A frame that passed its checks arrived; its time tag was `skew` from
  // its arrival, when known.
  void Heard(const protocol::PDU& pdu, std::optional<std::chrono::seconds> skew = std::nullopt);
  // The data unit of the frame just reported decoded to `entries`.
  void Decoded(const protocol::PDU& pdu, const protocol::Entries& entries);
  // Appends copies of the devices heard so far; without `recent`, their
  // frames are left out (the snapshot of the whole board does not need them).
  void CopyDevices(std::vector<DeviceStatus>& out, bool recent = true) const;
  // A copy of one device heard on this connection; nullopt if it was not.
  std::optional<DeviceStatus> CopyDevice(const std::string& address) const;

 private:
  friend class StatusBoard;  // names mu_ in its lock order
  // The device of `pdu`'s source address; null once the connection follows
  // enough addresses already.
  DeviceStatus* deviceLocked(const protocol::PDU& pdu) REQUIRES(mu_);

  const std::string remote_;
  const base::Time connectedAt_;
  // A leaf.
  mutable base::Mutex mu_;
  std::map<std::string, DeviceStatus> devices_ GUARDED_BY(mu_);  // by address
};

// What /status.json is asked for: one page of the device list, only the
// addresses that begin with `q` (in any case) when it is set. The process's
// composition root hands the diagnostics server's query over as this: the
// device side knows nothing of that server.
struct StatusQuery {
  static constexpr size_t kDefaultLimit = 100;
  static constexpr size_t kMaxLimit = 1000;  // a larger limit is taken as this
  size_t limit = kDefaultLimit;
  size_t offset = 0;
  std::string q;
};

class StatusBoard {
 public:
  // Frames kept per device, and addresses followed per connection: a peer
  // that sends from ever new addresses does not grow the board without end.
  static constexpr size_t kRecentFrames = 16;
  static constexpr size_t kAddressesPerConnection = 8;
  // How old the snapshot behind the document may be: however many readers
  // poll, the board is walked at most this often.
  static constexpr std::chrono::milliseconds kSnapshotMaxAge{500};

  explicit StatusBoard(base::Time startedAt = base::Now(),
                       std::chrono::milliseconds snapshotMaxAge = kSnapshotMaxAge)
      : startedAt_(startedAt), snapshotMaxAge_(snapshotMaxAge) {}
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // A connection was accepted (it is listed once a frame names its device);
  // it reports its frames to what this returns.
  std::shared_ptr<ConnectionStatus> Connected(const std::string& connectionId, const std::string& remote);
  void Closed(const std::string& connectionId);

  // The device addresses of the configuration, told by the driver at each
  // start (the list replaces the one before): those not connected are
  // listed as offline. Any case; repeats count once.
  void Configured(std::vector<std::string> addresses);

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
  // instance runs as one of a pair), a summary of the fleet and one page of
  // its devices:
  //   "summary": {"connected", "offline", "inAlarm"}: distinct addresses
  //     connected, configured and not connected, and connected that
  //     reported a fire alarm or fault since they connected;
  //   "snapshotAt": when the list was taken (ms);
  //   "total": the devices listed that match `query.q`; "offset", "limit":
  //     the page taken of them (the limit as clamped);
  //   "devices": that page. Devices in alarm come first, then the others by
  //     address. A connected device (one entry per connection it is heard
  //     on) has "connected": true and its details; a configured device that
  //     is not connected is listed among them with its address and
  //     "connected": false only.
  // The list, its order and the summary come from a snapshot at most
  // snapshotMaxAge old; the details of the devices on the page are read at
  // the request (newer by that much at most).
  std::string Json(const metrics::Metrics& m, std::string_view version, std::string_view brokerType,
                   const HaView* ha = nullptr, const StatusQuery& query = {}) const;

 private:
  struct Snapshot;
  // The snapshot, made anew when it is older than snapshotMaxAge_.
  std::shared_ptr<const Snapshot> Current() const;
  std::shared_ptr<const Snapshot> Take() const;

  const base::Time startedAt_;
  const std::chrono::steady_clock::duration snapshotMaxAge_;
  // Lock order: refreshMu_ may be held while taking mu_, snapMu_ or a
  // connection's lock, one at a time; mu_ is released before a
  // connection's lock is taken. mu_, snapMu_ and the connections' locks are
  // leaves. The I/O threads take only mu_ (a connection accepted or closed)
  // and their own connection's lock, each for a copy or a table change.
  // Held while a snapshot is made: readers that come meanwhile wait for it
  // instead of walking the board too.
  mutable base::Mutex refreshMu_ ACQUIRED_BEFORE(mu_, snapMu_, ConnectionStatus::mu_);
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<ConnectionStatus>> connections_ GUARDED_BY(mu_);
  // Sorted, upper case, no repeats; shared with the snapshots.
  std::shared_ptr<const std::vector<std::string>> configured_ GUARDED_BY(mu_);
  mutable base::Mutex snapMu_;
  mutable std::shared_ptr<const Snapshot> snap_ GUARDED_BY(snapMu_);
  mutable std::chrono::steady_clock::time_point snapAt_ GUARDED_BY(snapMu_);
};

}  // namespace service
