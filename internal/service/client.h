// One accepted device connection: its receive loop (framing, checks,
// answers), the serialized writes, the command serial counter and the set of
// device addresses heard on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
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
  base::Error send(const base::Bytes& data);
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
  // connection. Call with sendLock held.
  // `startWrite` tells the caller to call startWriting() once the lock is
  // released.
  bool enqueueLocked(base::Bytes data, std::function<void(const asio::error_code&)> done, bool& startWrite);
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

  // sendLock guards the connection state and the write queue: a frame is
  // queued whole and written with one write operation before the next one
  // starts, so frames never interleave.
  mutable std::mutex sendLock;
  bool open_ = true;
  bool writing_ = false;
  size_t queuedBytes_ = 0;
  std::deque<PendingWrite> writeQueue_;

  std::set<std::string> recvDeviceAddress;
  mutable std::shared_mutex recvDeviceLock;

  size_t outputLane_;  // the worker lane of this connection's output

  // Scanner buffer: allocated once, 2048 bytes, frames counted from "@@".
  std::unique_ptr<uint8_t[]> buf_;
  size_t held_ = 0;
};

}  // namespace service
