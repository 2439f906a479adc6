// One accepted device connection: its receive loop (framing, checks,
// answers), the serialized writes, the command serial counter and the set of
// device addresses heard on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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
#include "logger/logger.h"
#include "pkg/protocol/dataunit.h"
#include "pkg/protocol/pdu.h"
#include "sdk/driver/app.h"

namespace service {

using ConnectionCloseHandler = std::function<void(const std::string& clientId)>;

class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  // `conn` must belong to `io` (the I/O thread that will serve it). `root`
  // seeds the logging context (group id, project).
  static std::shared_ptr<TcpClient> NewClient(std::string id, asio::ip::tcp::socket conn, asio::io_context& io,
                                              driver::App& app, model::SharedDevices devices,
                                              ConnectionCloseHandler closeHandler,
                                              const base::Context& root = base::Context());
  ~TcpClient();

  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Starts the receive loop on the client's I/O thread and returns at once.
  void start(const base::Context& ctx);

  // Writes one frame and waits until it is on the wire (or failed). Frames
  // of concurrent writers never interleave. Must not be called on the
  // client's own I/O thread (it would wait on itself); there the write is
  // queued and its outcome only logged.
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
  // Bytes of answers and commands waiting to be written.
  size_t queuedBytes() const;

 private:
  TcpClient(std::string id, asio::ip::tcp::socket conn, asio::io_context& io, driver::App& app,
            model::SharedDevices devices, ConnectionCloseHandler closeHandler, const base::Context& root);

  struct PendingWrite {
    base::Bytes data;
    std::function<void(const asio::error_code&)> done;
  };

  // ---- receive loop (I/O thread)
  void readMore();
  void onRead(const asio::error_code& ec, size_t n);
  // Cuts and handles every complete frame held; false when the connection
  // must end (oversized token).
  bool drain(bool atEof);
  void handleFrame(protocol::BytesView frame);
  void reply(const protocol::PDU& pdu, protocol::Command cmd);
  void endConnection(const asio::error_code& ec, bool tooLong);
  void closeSocket(bool fromReceive);

  // ---- writes
  // Queues one frame; `done` runs on the I/O thread when it is written or
  // failed. Returns false (nothing queued) when the client holds no
  // connection. `startWrite` tells the caller to call startWriting() once
  // the lock is released.
  bool enqueueLocked(base::Bytes data, std::function<void(const asio::error_code&)> done, bool& startWrite)
      REQUIRES(sendLock);
  void startWriting();
  void writeNext();  // I/O thread
  void onWritten(const asio::error_code& ec);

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

  // Lock order: the server's clientLock may be held when either of these is
  // taken; a client never takes the server's lock while holding one of its
  // own, and never holds sendLock and recvDeviceLock together.

  // sendLock guards the connection state and the write queue: a frame is
  // queued whole and written with one write operation before the next one
  // starts, so frames never interleave.
  mutable base::Mutex sendLock;
  bool open_ GUARDED_BY(sendLock) = true;
  bool writing_ GUARDED_BY(sendLock) = false;
  size_t queuedBytes_ GUARDED_BY(sendLock) = 0;
  std::deque<PendingWrite> writeQueue_ GUARDED_BY(sendLock);

  mutable base::SharedMutex recvDeviceLock;
  std::set<std::string> recvDeviceAddress GUARDED_BY(recvDeviceLock);

  size_t outputLane_;  // the worker lane of this connection's output

  // Scanner buffer: allocated once, 2048 bytes, frames counted from "@@".
  std::unique_ptr<uint8_t[]> buf_;
  size_t held_ = 0;
};

}  // namespace service
