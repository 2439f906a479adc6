// One accepted device connection. It composes the pieces that each keep one
// concern: the receive loop (framing, checks, answers) here, the write
// queue (WriteQueue), its account at the intake, which decides when a frame
// is confirmed and when reading waits for output (Intake), and the
// deadlines looked at by its I/O thread's sweep (ConnectionClock). It also
// keeps the command serial counter and the device addresses heard on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "internal/model/devices.h"
#include "internal/service/options.h"
#include "internal/service/intake.h"
#include "internal/service/runtime.h"
#include "internal/service/sweep.h"
#include "internal/service/write_queue.h"
#include "logger/logger.h"
#include "pkg/protocol/dataunit.h"
#include "pkg/protocol/pdu.h"
#include "sdk/driver/app.h"

namespace service {

using ConnectionCloseHandler = std::function<void(const std::string& clientId)>;
// Told on the connection's I/O thread when a device address is first heard
// on a connection.
using DeviceHeardHandler = std::function<void(const std::string& clientId, const std::string& deviceAddress)>;
// Builds the clock-synchronisation frame for the device `target` (six
// address bytes) with the serial number `seq`, as the centre the
// connection was accepted for.
using TimeSyncFrame = std::function<std::pair<protocol::OwnedPDU, base::Error>(uint16_t seq, const base::Bytes& target)>;

class ConnectionStatus;

class TcpClient : public Swept, public std::enable_shared_from_this<TcpClient> {
 public:
  // `conn` must belong to `io` (the I/O thread that will serve it). `root`
  // seeds the logging context (group id, project). `remote` names the peer
  // (ip:port) in records and on the status page; empty: the socket's own.
  static std::shared_ptr<TcpClient> NewClient(std::string id, asio::ip::tcp::socket conn, IoThread& io,
                                              Intake& intake, model::SharedDevices devices,
                                              ConnectionCloseHandler closeHandler,
                                              const base::Context& root = base::Context(),
                                              std::shared_ptr<const ServerOptions> opts = nullptr,
                                              std::string remote = std::string(), base::Bytes initial = {});
  ~TcpClient() override;

  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Set before start().
  void onDeviceHeard(DeviceHeardHandler h) { deviceHeard = std::move(h); }
  // Needed for opts->timeSync; without it no device clock is set.
  void onTimeSync(TimeSyncFrame f) { timeSyncFrame_ = std::move(f); }
  // Starts the receive loop on the client's I/O thread and returns at once.
  void start(const base::Context& ctx);

  // Writes one frame and waits until it is on the wire (or failed). Frames
  // of concurrent writers never interleave. On the client's own I/O thread
  // the frame is queued and its outcome only logged (waiting there would
  // wait on itself).
  base::Error send(const base::Bytes& data) { return send(data, base::Context()); }
  // The same, waiting at most until `ctx` ends: a device that stops reading
  // must not hold the caller. A write given up this way closes the
  // connection (the frame may already be half on the wire).
  base::Error send(const base::Bytes& data, const base::Context& ctx);
  // Drops the connection; a write in progress fails, later sends get
  // "客户端连接已断开". Safe from any thread, any number of times.
  void close();

  // Whether a frame from this source address (either letter case) has been
  // received on this connection.
  bool containsDevice(const std::string& deviceAddress) const;
  // The device addresses heard on this connection (upper case).
  std::vector<std::string> heardAddresses() const;
  // Next command serial number: 1, 2, ... 65535, 0, 1, ...
  uint16_t nextSeq();

  // Writes a command frame for the platform's command `serialNo`.
  base::Error sendCommand(const base::Context& ctx, const std::string& serialNo, const std::string& tableId,
                          const std::string& deviceId, const protocol::PDU& pdu);

  const std::string& id() const { return id_; }
  const std::string& remoteAddr() const { return remoteAddr_; }
  bool connected() const { return queue_.open(); }
  // Memory held by frames waiting to be written (answers and commands).
  size_t queuedBytes() const { return queue_.queuedBytes(); }
  // Decoded frames of this connection holding credits at the intake.
  int outputBacklog() const { return account_->held(); }

  // Checks the connection's deadlines (stalled writes, unfinished frame,
  // idle) and writes held-back log summaries (I/O thread).
  void sweep(std::chrono::steady_clock::time_point now) override;

 private:
  TcpClient(std::string id, asio::ip::tcp::socket conn, IoThread& io, Intake& intake,
            model::SharedDevices devices, ConnectionCloseHandler closeHandler, const base::Context& root,
            std::shared_ptr<const ServerOptions> opts, std::string remote, base::Bytes initial);

  // A device whose clock is off is told once per connection, and again at
  // most this often while it stays off.
  static constexpr std::chrono::hours kClockWarningEvery{1};
  // A clock-synchronisation frame not confirmed within this long counts
  // as unanswered.
  static constexpr std::chrono::seconds kSyncAnswerWait{30};
  // Device addresses of one connection whose clock is followed; a peer
  // that sends from more is not followed for the rest.
  static constexpr size_t kClocksPerConnection = 256;

  // Record kinds held back when they repeat (see LogLimiter).
  enum LimitedKind { kBadFrame, kBadChecksum, kBadUnit, kSendFailed, kBadVersion, kLimitedKinds };

  // ---- receive loop (I/O thread)
  void readMore();
  void onRead(const asio::error_code& ec, size_t n);
  // Cuts and handles every complete frame held; false when the connection
  // must end (oversized token).
  bool drain(bool atEof);
  void handleFrame(protocol::BytesView frame);
  void reply(const protocol::ControlPDU& control, protocol::DataUnitType type, protocol::Command cmd);
  // Ends the connection once: logs, closes, tells the server.
  void endConnection(const asio::error_code& ec, bool tooLong);
  void closeSocket(bool fromReceive);
  // Takes this connection out of the open count, once.
  void uncountOpen();
  // Writes (or holds back) a record of a kind that floods when it repeats.
  void limitedError(LimitedKind kind, const std::string& text);
  void limitedWarning(LimitedKind kind, const std::string& text);
  void flushLimited(std::chrono::steady_clock::time_point now, bool force);

  // ---- device clocks (I/O thread)
  // Looks at a checked frame's own time against its arrival.
  void checkClock(const protocol::PDU& pdu, protocol::BytesView frame, std::chrono::seconds skew);
  void syncClock(const std::string& address, std::chrono::steady_clock::time_point now);
  // Counts and logs a clock-synchronisation frame as answered or not.
  void syncAnswered(uint16_t seq);
  void syncsDue(std::chrono::steady_clock::time_point now, bool ending);

  // ---- capture
  void captured(bool fromDevice, protocol::BytesView bytes);

  // ---- writes
  // Starts writing the queue unless a write is in flight (I/O thread).
  void writeQueued();
  void onWritten(const asio::error_code& ec);

  // ---- output
  // Hands a decoded data frame to the intake, which confirms it when its
  // ack mode says so.
  void take(const protocol::PDU& pdu, const protocol::Entries& entries);
  // The intake's credits came back (I/O thread).
  void resumeIfOutputDrained();
  void readIfNotPaused();

  void assertIoThread() const;

  base::Context loggerCtx;
  logger::Logger log_;  // records of loggerCtx, derived once
  logger::Logger decodeLog_;  // the decoding's own records (module 协议解析)
  std::string id_;
  std::string remoteAddr_;
  std::atomic<uint64_t> seq{0};
  IoThread& io_;
  asio::ip::tcp::socket conn;  // used on the I/O thread only
  model::SharedDevices devices;
  ConnectionCloseHandler closeHandler;  // I/O thread
  DeviceHeardHandler deviceHeard;      // I/O thread; may be empty
  std::shared_ptr<const ServerOptions> opts_;
  metrics::Metrics* const metrics_;  // opts_->metrics; may be null
  std::atomic<bool> countedOpen_{false};  // counted in connectionsOpen, not yet taken back
  std::shared_ptr<ConnectionStatus> status_;  // this connection's part of the status page; may be null

  // Lock order: the server's clientLock may be held when the queue's lock
  // or recvDeviceLock is taken (declared on clientLock); a client never
  // takes the server's lock while holding one of its own, and never holds
  // its two together.
  friend class TcpServer;
  WriteQueue queue_;
  mutable base::SharedMutex recvDeviceLock;
  std::set<std::string> recvDeviceAddress GUARDED_BY(recvDeviceLock);
  std::string lastHeard_;  // the source of the last frame (I/O thread), in recvDeviceAddress

  Intake& intake_;
  std::shared_ptr<Intake::Account> account_;  // set once by NewClient

  // ---- the I/O thread's own state (no lock: only that thread touches it;
  // assertIoThread checks it in debug builds)
  // Scanner buffer: allocated once, 2048 bytes, frames counted from "@@".
  std::unique_ptr<uint8_t[]> buf_;
  size_t held_ = 0;
  bool ended_ = false;
  // Reading stops while the device does not take its answers, and while
  // the intake says so; it goes on when neither holds.
  bool paused_ = false;  // answers
  // While a read's second and later frames are handled: their answers are
  // queued, and written together once the read is through.
  bool corked_ = false;
  bool corkedWrite_ = false;
  ConnectionClock clock_;
  LogLimiter limits_[kLimitedKinds];
  TimeSyncFrame timeSyncFrame_;
  struct DeviceClock {
    base::Bytes address;  // six bytes, for the synchronisation frame
    std::chrono::seconds skew{0};  // of its latest frame: arrival - its own time
    bool warned = false;
    std::chrono::steady_clock::time_point warnedAt{};
    bool synced = false;  // synchronised on this connection: again at nextSync
    std::chrono::steady_clock::time_point nextSync{};
  };
  std::unordered_map<std::string, DeviceClock> clocks_;  // by source address as the frames have it
  struct PendingSync {
    std::string address;
    std::chrono::steady_clock::time_point sentAt;
  };
  std::map<uint16_t, PendingSync> syncs_;  // by serial number
  // The connection's ends as the capture writes them (with capture on).
  asio::ip::tcp::endpoint captureDevice_, captureLocal_;
};

}  // namespace service
