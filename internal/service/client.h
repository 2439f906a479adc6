// One accepted device connection: its receive loop (framing, checks,
// answers), the serialized writes, the command serial counter and the set of
// device addresses heard on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <vector>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "internal/model/devices.h"
#include "internal/service/options.h"
#include "logger/logger.h"
#include "pkg/protocol/dataunit.h"
#include "pkg/protocol/pdu.h"
#include "sdk/driver/app.h"

namespace service {

using ConnectionCloseHandler = std::function<void(const std::string& clientId)>;

// Decoded frames of all connections confirmed to their devices and not yet
// through the output.
int64_t PendingOutput();

class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  // `conn` must belong to `io` (the I/O thread that will serve it). `root`
  // seeds the logging context (group id, project).
  static std::shared_ptr<TcpClient> NewClient(std::string id, asio::ip::tcp::socket conn, asio::io_context& io,
                                              driver::App& app, model::SharedDevices devices,
                                              ConnectionCloseHandler closeHandler,
                                              const base::Context& root = base::Context(),
                                              std::shared_ptr<const ServerOptions> opts = nullptr);
  ~TcpClient();

  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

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
  // Next command serial number: 1, 2, ... 65535, 0, 1, ...
  uint16_t nextSeq();

  // Writes a command frame for the platform's command `serialNo`.
  base::Error sendCommand(const base::Context& ctx, const std::string& serialNo, const std::string& tableId,
                          const std::string& deviceId, const protocol::PDU& pdu);

  // Point and event output of one decoded frame; runs on a worker.
  void sendPoints(const protocol::PDU& pdu, const protocol::Entries& entries);

  const std::string& id() const { return id_; }
  const std::string& remoteAddr() const { return remoteAddr_; }
  bool connected() const;
  // Memory held by frames waiting to be written (answers and commands).
  size_t queuedBytes() const;

  // Checks the connection's deadlines (stalled writes, unfinished frame,
  // idle) and writes held-back log summaries. Called about once a second
  // on the client's I/O thread.
  void sweep(std::chrono::steady_clock::time_point now);

  // Decoded frames of this connection waiting for output.
  int outputBacklog() const { return outputPending_.load(std::memory_order_relaxed); }
  // Resumes reading once the output backlog has drained (I/O thread).
  void resumeIfOutputDrained();

 private:
  TcpClient(std::string id, asio::ip::tcp::socket conn, asio::io_context& io, driver::App& app,
            model::SharedDevices devices, ConnectionCloseHandler closeHandler, const base::Context& root,
            std::shared_ptr<const ServerOptions> opts);

  // A writer waiting for its frame: done once the first `end` bytes ever
  // queued on this connection have been written.
  struct Waiter {
    uint64_t end;
    std::function<void(const asio::error_code&)> done;
  };
  // Record kinds held back when they repeat (see LogLimiter).
  enum LimitedKind { kBadFrame, kBadChecksum, kBadUnit, kSendFailed, kLimitedKinds };

  // ---- receive loop (I/O thread)
  void readMore();
  void onRead(const asio::error_code& ec, size_t n);
  // Cuts and handles every complete frame held; false when the connection
  // must end (oversized token).
  bool drain(bool atEof);
  void handleFrame(protocol::BytesView frame);
  void reply(const protocol::PDU& pdu, protocol::Command cmd);
  // Ends the connection once: logs, closes, tells the server.
  void endConnection(const asio::error_code& ec, bool tooLong);
  void closeSocket(bool fromReceive);
  // Takes this connection out of the open count, once.
  void uncountOpen();
  // Writes (or holds back) a record of a kind that floods when it repeats.
  void limitedError(LimitedKind kind, const std::string& text);
  void flushLimited(std::chrono::steady_clock::time_point now, bool force);

  // ---- writes
  // Appends one frame to the queue (whole: frames never interleave).
  // Returns false when nothing was queued because the queue is full.
  bool enqueueLocked(base::BytesView data) REQUIRES(sendLock);
  size_t queuedCostLocked() const REQUIRES(sendLock);
  // Starts writing the queue unless a write is in flight (I/O thread).
  void writeQueued();
  void onWritten(const asio::error_code& ec, size_t n);
  // Hands a decoded frame to the output and counts it in the backlogs.
  void output(const protocol::PDU& pdu, protocol::Entries entries);
  // Pauses reading when the output backlog is at its bound (I/O thread).
  bool pauseForOutput();
  void readIfNotPaused();
  void restartClocks();

  base::Context loggerCtx;
  logger::Logger log_;  // records of loggerCtx, derived once
  std::string id_;
  std::string remoteAddr_;
  std::atomic<uint64_t> seq{0};
  asio::io_context& io_;
  asio::ip::tcp::socket conn;
  driver::App& app;
  model::SharedDevices devices;
  ConnectionCloseHandler closeHandler;
  std::shared_ptr<const ServerOptions> opts_;
  metrics::Metrics* const metrics_;  // opts_->metrics; may be null
  std::atomic<bool> countedOpen_{false};  // counted in connectionsOpen, not yet taken back

  // Lock order: the server's clientLock may be held when either of these is
  // taken; a client never takes the server's lock while holding one of its
  // own, and never holds sendLock and recvDeviceLock together.

  // sendLock guards the connection state and the write queue. Frames are
  // appended whole to one contiguous buffer and written in order from
  // another, so concurrent writers never interleave and a queued answer
  // costs its own bytes, not an allocation of its own.
  mutable base::Mutex sendLock;
  bool open_ GUARDED_BY(sendLock) = true;
  bool writing_ GUARDED_BY(sendLock) = false;  // `inFlight_` is being written
  base::Bytes queued_ GUARDED_BY(sendLock);     // appended to, not yet written
  base::Bytes inFlight_ GUARDED_BY(sendLock);   // handed to the socket
  // Sizes of the frames in each buffer, for the records of their outcome.
  std::vector<uint32_t> queuedFrames_ GUARDED_BY(sendLock);
  std::vector<uint32_t> inFlightFrames_ GUARDED_BY(sendLock);
  uint64_t appended_ GUARDED_BY(sendLock) = 0;  // bytes ever queued
  uint64_t written_ GUARDED_BY(sendLock) = 0;   // bytes ever written
  std::vector<Waiter> waiters_ GUARDED_BY(sendLock);

  mutable base::SharedMutex recvDeviceLock;
  std::set<std::string> recvDeviceAddress GUARDED_BY(recvDeviceLock);

  size_t outputLane_;  // the worker lane of this connection's output
  std::atomic<int> outputPending_{0};  // decoded frames handed to output, not yet done

  // ---- the I/O thread's own state (no lock: only that thread touches it)
  // Scanner buffer: allocated once, 2048 bytes, frames counted from "@@".
  std::unique_ptr<uint8_t[]> buf_;
  size_t held_ = 0;
  bool ended_ = false;
  // Reading stops while the device does not take its answers, and while
  // its decoded frames wait for output; it goes on when neither holds.
  bool paused_ = false;  // answers
  std::chrono::steady_clock::time_point pausedSince_{};
  std::atomic<bool> outputPaused_{false};  // read by the output workers
  std::string lastSource_;                 // the device named in pause records
  std::chrono::steady_clock::time_point lastRead_{};
  std::chrono::steady_clock::time_point frameStarted_{};  // epoch: no frame begun
  LogLimiter limits_[kLimitedKinds];
};

}  // namespace service
