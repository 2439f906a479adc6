#include "internal/service/client.h"

#include <cstring>
#include <future>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "base/fmt.h"
#include "internal/service/executors.h"

namespace service {

namespace {

// A device that stops reading must not make us hold its answers forever.
constexpr size_t kMaxQueuedBytes = 1 << 20;
// Kernel send buffer of a device connection (the kernel doubles it):
// some thousand answers.
constexpr int kSendBufferBytes = 64 * 1024;

std::string PeerText(const asio::ip::tcp::socket& s) {
  asio::error_code ec;
  asio::ip::tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return std::string();
  asio::ip::address a = ep.address();
  // Dual-stack listener: IPv4 peers arrive as ::ffff:a.b.c.d.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// `cause` names the failure when it is not the socket's own (a deadline).
base::Error WriteError(const std::string& peer, const base::Bytes& data, const asio::error_code& ec,
                       const base::Error& cause = nullptr) {
  return base::Errorf("向客户端 '%s' 发送数据失败, %+v, %+v", peer, data, cause ? cause : base::Error::New(ec.message()));
}

size_t NextLane() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<TcpClient> TcpClient::NewClient(std::string id, asio::ip::tcp::socket conn, asio::io_context& io,
                                                driver::App& app, model::SharedDevices devices,
                                                ConnectionCloseHandler closeHandler, const base::Context& root) {
  return std::shared_ptr<TcpClient>(
      new TcpClient(std::move(id), std::move(conn), io, app, std::move(devices), std::move(closeHandler), root));
}

TcpClient::TcpClient(std::string id, asio::ip::tcp::socket conn, asio::io_context& io, driver::App& app,
                     model::SharedDevices devices, ConnectionCloseHandler closeHandler, const base::Context& root)
    : loggerCtx(logger::WithModule(root, "客户端")),
      log_(logger::WithContext(loggerCtx)),
      id_(std::move(id)),
      io_(io),
      conn(std::move(conn)),
      app(app),
      devices(std::move(devices)),
      closeHandler(std::move(closeHandler)),
      outputLane_(NextLane()),
      buf_(new uint8_t[protocol::kMaxTokenSize]) {
  remoteAddr_ = PeerText(this->conn);
}

TcpClient::~TcpClient() = default;

bool TcpClient::connected() const {
  base::MutexLock lock(sendLock);
  return open_;
}

size_t TcpClient::queuedBytes() const {
  base::MutexLock lock(sendLock);
  return queuedBytes_;
}

void TcpClient::start(const base::Context&) {
  // The logging fields (group, project, module) come from the root context
  // given at creation; the server passes an empty context here.
  asio::post(io_, [self = shared_from_this()] {
    self->log_.Infof("接收数据: 客户端=%s. 开始接收数据", self->remoteAddr_);
    // Answers are written straight from the receive loop when nothing is
    // queued; a full socket buffer must then not block the I/O thread.
    asio::error_code ignored;
    self->conn.non_blocking(true, ignored);
    // Answers are small and each one is awaited by the device: do not let
    // them wait for the acknowledgement of the previous one.
    self->conn.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Frames on this link are small; the kernel would otherwise grow the
    // send buffer of a device that stops reading to megabytes. Past this,
    // our own bounded queue and the stall handling take over.
    self->conn.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
    self->readMore();
  });
}

// ---------------------------------------------------------------- receiving

void TcpClient::readMore() {
  conn.async_read_some(asio::buffer(buf_.get() + held_, protocol::kMaxTokenSize - held_),
                       [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->onRead(ec, n); });
}

void TcpClient::onRead(const asio::error_code& ec, size_t n) {
  if (!ec) {
    held_ += n;
    if (!drain(false)) {
      endConnection(ec, true);
      return;
    }
    readMore();
    return;
  }
  if (ec == asio::error::eof) {
    held_ += n;
    drain(true);
  }
  endConnection(ec, false);
}

bool TcpClient::drain(bool atEof) {
  size_t off = 0;
  while (off < held_) {
    protocol::SplitResult r = protocol::Split(protocol::BytesView(buf_.get() + off, held_ - off), atEof);
    if (r.frame) handleFrame(*r.frame);
    off += r.consumed;
    if (!r.frame && r.consumed == 0) break;
  }
  if (off > 0) {
    std::memmove(buf_.get(), buf_.get() + off, held_ - off);
    held_ -= off;
  }
  if (atEof) {
    held_ = 0;  // what is left is no complete frame
    return true;
  }
  // The buffer is full and holds a start marker with no end: the frame is
  // longer than any frame we accept.
  return held_ < protocol::kMaxTokenSize;
}

void TcpClient::handleFrame(protocol::BytesView frame) {
  log_.Debugf("接收数据: 客户端=%s. 从客户端接收到数据, %+v", remoteAddr_, frame);

  auto [pdu, err] = protocol::Unmarshal(frame);
  if (err) {
    log_.Errorf("接收数据: 客户端=%s. 解析客户端数据失败, %+v, %+v", remoteAddr_, frame, err);
    return;
  }
  if (!pdu.CheckPass()) {
    log_.Errorf("接收数据: 客户端=%s. 解析客户端数据失败, 校验码不匹配, 期望校验码 %d, 实际为 %d. %+v", remoteAddr_,
                pdu.Checksum, pdu.GotChecksum, frame);
    return;
  }

  {
    // Commands find their connection by these addresses. Most frames come
    // from an address already heard: check under the read side first.
    std::string addr = base::ToUpper(pdu.Control.SourceAddress);
    bool known;
    {
      base::ReaderLock lock(recvDeviceLock);
      known = recvDeviceAddress.count(addr) != 0;
    }
    if (!known) {
      base::WriterLock lock(recvDeviceLock);
      recvDeviceAddress.insert(std::move(addr));
    }
  }

  switch (pdu.Control.Command) {
    case protocol::Command::SendData:
    case protocol::Command::Response: {
      if (protocol::IsHeartbeat(pdu)) {
        // An empty application data unit: the device keeps its link alive.
        // It carries nothing to output; the device expects the usual
        // confirmation.
        log_.Debugf("接收数据: 客户端=%s. 接收到客户端的链路心跳报文, %+v", remoteAddr_, frame);
        reply(pdu, protocol::Command::Confirm);
        return;
      }
      auto [entries, derr] = protocol::DecodeDataUnit(pdu);
      if (derr) {
        log_.Errorf("接收数据: 客户端=%s. 解析客户端数据中的应用数据单元信息失败, %+v. %+v", remoteAddr_, frame, derr);
        reply(pdu, protocol::Command::Deny);
        return;
      }
      log_.Debugf("接收数据: 客户端=%s. 解析客户端数据中的应用数据单元信息完成, %+v, %+v", remoteAddr_, frame, entries);
      // The output may block on the platform: it runs on a worker, beside
      // the answer and the next frames.
      Executors::Get().Output(outputLane_, [self = shared_from_this(), owned = protocol::OwnedPDU(pdu),
                                            entries = std::move(entries)] {
        try {
          self->sendPoints(owned.pdu(), entries);
        } catch (const std::exception& e) {
          self->log_.Errorf("发送数据: 客户端=%s. 处理数据异常, %+v", self->remoteAddr_, std::string(e.what()));
        }
      });
      reply(pdu, protocol::Command::Confirm);
      return;
    }
    case protocol::Command::Confirm:
      log_.Infof("接收数据: 客户端=%s. 接收到客户端序号为 %d 的控制命令的确认报文", remoteAddr_, pdu.Control.Seq);
      return;
    case protocol::Command::Deny:
      log_.Infof("接收数据: 客户端=%s. 接收到客户端序号为 %d 的控制命令的否认报文", remoteAddr_, pdu.Control.Seq);
      return;
    default:
      return;  // control and request frames are ours to send, not to answer
  }
}

void TcpClient::reply(const protocol::PDU& pdu, protocol::Command cmd) {
  auto [answer, err] = protocol::BuildAnswer(pdu.Control, pdu.Data.Identifier, cmd);
  if (err) {
    // Only a received major version other than 0 and 1 gets here: the
    // builder will not echo it. The frame itself was valid, so its data has
    // already gone to the output; the device just gets no answer.
    log_.Errorf("BUG: 构建响应数据包失败, %+v", err);
    return;
  }
  const protocol::PDU& a = answer.pdu();
  log_.Debugf("接收数据: 客户端=%s. 向客户端发送响应数据包, %+v", remoteAddr_, a.Raw);
  base::Bytes bytes(a.Raw.begin(), a.Raw.end());
  auto onDone = [self = shared_from_this(), bytes](const asio::error_code& ec) {
    if (ec) {
      self->log_.Errorf("接收数据: 客户端=%s. 向客户端发送响应数据包失败, %+v", self->remoteAddr_,
                        WriteError(self->remoteAddr_, bytes, ec));
      return;
    }
    self->log_.Infof("发送数据: 向客户端 '%s' 发送数据完成", self->remoteAddr_);
  };
  base::Error failure;
  bool startWrite = false;
  {
    base::MutexLock lock(sendLock);
    if (!open_) {
      failure = base::Error::New("客户端连接已断开");
    } else if (queuedBytes_ + bytes.size() > kMaxQueuedBytes) {
      failure = WriteError(remoteAddr_, bytes, asio::error::no_buffer_space);
    } else {
      log_.Infof("发送数据: 开始向客户端 '%s' 发送数据: %+v", remoteAddr_, bytes);
      size_t written = 0;
      if (!writing_) {
        // Nothing queued and the socket is this thread's: write at once.
        // An answer nearly always fits the socket buffer whole.
        asio::error_code ec;
        written = conn.write_some(asio::buffer(bytes), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
          failure = WriteError(remoteAddr_, bytes, ec);
        } else if (written == bytes.size()) {
          log_.Infof("发送数据: 向客户端 '%s' 发送数据完成", remoteAddr_);
          return;
        }
      }
      if (!failure) {
        // The rest waits its turn behind the frames already queued.
        base::Bytes rest(bytes.begin() + static_cast<long>(written), bytes.end());
        enqueueLocked(std::move(rest), onDone, startWrite);
      }
    }
  }
  if (startWrite) startWriting();
  if (failure) log_.Errorf("接收数据: 客户端=%s. 向客户端发送响应数据包失败, %+v", remoteAddr_, failure);
}

void TcpClient::endConnection(const asio::error_code& ec, bool tooLong) {
  if (tooLong) {
    base::Error err = base::Error::New("bufio.Scanner: token too long");
    logger::WithContext(logger::NewErrorContext(loggerCtx, err))
        .Errorf("接收数据: 客户端=%s. 从客户端读取数据异常", remoteAddr_);
  } else if (ec && ec != asio::error::eof) {
    base::Error err = base::Error::New(ec.message());
    logger::WithContext(logger::NewErrorContext(loggerCtx, err))
        .Errorf("接收数据: 客户端=%s. 从客户端读取数据异常", remoteAddr_);
  }
  log_.Errorf("接收数据: 客户端=%s. 与客户端的连接已断开", remoteAddr_);
  closeSocket(true);
  // The server's table lock is only ever held briefly (a command takes its
  // client out of the table before writing), so this runs here, on the I/O
  // thread: never behind output that may be waiting on the platform.
  if (closeHandler) {
    ConnectionCloseHandler h = std::move(closeHandler);
    closeHandler = nullptr;
    h(id_);
  }
}

// ---------------------------------------------------------------- closing

void TcpClient::closeSocket(bool fromReceive) {
  {
    base::MutexLock lock(sendLock);
    if (!open_) return;
    open_ = false;
  }
  asio::error_code ignored;
  conn.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  asio::error_code ec;
  conn.close(ec);
  if (!ec) return;
  base::Error err = base::Error::New(ec.message());
  if (fromReceive) {
    log_.Warnf("接收数据: 客户端=%s. 关闭与客户端的连接失败, %+v", remoteAddr_, err);
  } else {
    logger::WithContext(logger::NewErrorContext(loggerCtx, err)).Warnf("关闭与客户端 '%s' 的连接失败", remoteAddr_);
  }
}

void TcpClient::close() {
  if (io_.get_executor().running_in_this_thread()) {
    closeSocket(false);
    return;
  }
  {
    base::MutexLock lock(sendLock);
    if (!open_) return;
    // Later sends fail from now on; the socket itself belongs to the I/O
    // thread, which closes it (ending a read or write in progress there).
    open_ = false;
  }
  asio::post(io_, [self = shared_from_this()] {
    asio::error_code ignored;
    self->conn.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    asio::error_code ec;
    self->conn.close(ec);
    if (ec) {
      base::Error err = base::Error::New(ec.message());
      logger::WithContext(logger::NewErrorContext(self->loggerCtx, err))
          .Warnf("关闭与客户端 '%s' 的连接失败", self->remoteAddr_);
    }
  });
}

// ---------------------------------------------------------------- writing

bool TcpClient::enqueueLocked(base::Bytes data, std::function<void(const asio::error_code&)> done, bool& startWrite) {
  startWrite = false;
  if (!open_) return false;
  queuedBytes_ += data.size();
  writeQueue_.push_back(PendingWrite{std::move(data), std::move(done)});
  if (!writing_) {
    writing_ = true;
    startWrite = true;
  }
  return true;
}

void TcpClient::startWriting() {
  // dispatch: on the I/O thread (an answer) the write starts at once,
  // elsewhere it is handed to the I/O thread.
  asio::dispatch(io_, [self = shared_from_this()] { self->writeNext(); });
}

void TcpClient::writeNext() {
  const base::Bytes* data;
  {
    base::MutexLock lock(sendLock);
    data = &writeQueue_.front().data;  // deque: stays put while others push
  }
  asio::async_write(conn, asio::buffer(*data),
                    [self = shared_from_this()](const asio::error_code& ec, size_t) { self->onWritten(ec); });
}

void TcpClient::onWritten(const asio::error_code& ec) {
  std::deque<PendingWrite> finished;
  bool more = false;
  {
    base::MutexLock lock(sendLock);
    finished.push_back(std::move(writeQueue_.front()));
    writeQueue_.pop_front();
    queuedBytes_ -= finished.back().data.size();
    if (ec) {
      // The connection is broken: whatever waits behind fails the same way.
      while (!writeQueue_.empty()) {
        queuedBytes_ -= writeQueue_.front().data.size();
        finished.push_back(std::move(writeQueue_.front()));
        writeQueue_.pop_front();
      }
    }
    more = !writeQueue_.empty();
    writing_ = more;
  }
  for (auto& w : finished) {
    if (w.done) w.done(ec);
  }
  if (more) writeNext();
}

base::Error TcpClient::send(const base::Bytes& data, const base::Context& ctx) {
  const bool onIoThread = io_.get_executor().running_in_this_thread();
  auto result = std::make_shared<std::promise<asio::error_code>>();
  std::future<asio::error_code> outcome = result->get_future();
  bool startWrite = false;
  {
    base::MutexLock lock(sendLock);
    if (!open_) return base::Error::New("客户端连接已断开");
    if (queuedBytes_ + data.size() > kMaxQueuedBytes) return WriteError(remoteAddr_, data, asio::error::no_buffer_space);
    log_.Infof("发送数据: 开始向客户端 '%s' 发送数据: %+v", remoteAddr_, data);
    if (onIoThread) {
      enqueueLocked(data, [self = shared_from_this(), data](const asio::error_code& ec) {
        if (ec) {
          self->log_.Errorf("发送数据: %+v", WriteError(self->remoteAddr_, data, ec));
          return;
        }
        self->log_.Infof("发送数据: 向客户端 '%s' 发送数据完成", self->remoteAddr_);
      }, startWrite);
    } else {
      enqueueLocked(data, [result](const asio::error_code& ec) { result->set_value(ec); }, startWrite);
    }
  }
  if (startWrite) startWriting();
  if (onIoThread) return nullptr;
  if (std::optional<base::Context::Clock::time_point> deadline = ctx.Deadline()) {
    if (outcome.wait_until(*deadline) != std::future_status::ready) {
      // The device does not take what we write. The frame cannot be taken
      // back from the queue (part of it may be on the wire already), so
      // the connection goes: the device reconnects and is heard afresh.
      close();
      return WriteError(remoteAddr_, data, asio::error::timed_out, ctx.Err());
    }
  }
  asio::error_code ec = outcome.get();
  if (ec) return WriteError(remoteAddr_, data, ec);
  log_.Infof("发送数据: 向客户端 '%s' 发送数据完成", remoteAddr_);
  return nullptr;
}

// ---------------------------------------------------------------- commands

bool TcpClient::containsDevice(const std::string& deviceAddress) const {
  std::string addr = base::ToUpper(deviceAddress);
  base::ReaderLock lock(recvDeviceLock);
  return recvDeviceAddress.count(addr) != 0;
}

uint16_t TcpClient::nextSeq() { return static_cast<uint16_t>(seq.fetch_add(1, std::memory_order_relaxed) + 1); }

base::Error TcpClient::sendCommand(const base::Context& ctx, const std::string& serialNo, const std::string& tableId,
                                   const std::string& deviceId, const protocol::PDU& pdu) {
  logger::WithContext(ctx).Infof("发送指令: 设备表=%s,设备=%s,serialNo=%s. 向客户端 '%s' 发送数据 %+v", tableId,
                                 deviceId, serialNo, remoteAddr_, pdu);
  base::Error err = send(base::Bytes(pdu.Raw.begin(), pdu.Raw.end()), ctx);
  if (err) {
    logger::WithContext(logger::NewErrorContext(ctx, err))
        .Errorf("发送指令: 设备表=%s,设备=%s,serialNo=%s. 向客户端 '%s' 发送数据失败, %+v", tableId, deviceId,
                serialNo, remoteAddr_, pdu);
    return err;
  }
  return nullptr;
}

}  // namespace service
