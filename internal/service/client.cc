#include "internal/service/client.h"

#include "internal/service/allow.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <cstdlib>
#include <future>
#include <span>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/fmt.h"
#include "internal/capture/capture.h"
#include "internal/service/status.h"
#include "metrics/metrics.h"

namespace service {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Kernel send buffer of a device connection (the kernel doubles it):
// some thousand answers.
constexpr int kSendBufferBytes = 64 * 1024;

// `cause` names the failure when it is not the socket's own (a deadline).
base::Error WriteError(const std::string& peer, base::BytesView data, const asio::error_code& ec,
                       const base::Error& cause = nullptr) {
  return base::Errorf("向客户端 '%s' 发送数据失败, %+v, %+v", peer, data, cause ? cause : base::Error::New(ec.message()));
}

int64_t Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

const ServerOptions& DefaultOptions() {
  static const ServerOptions defaults;
  return defaults;
}

const char* LimitedName(int kind) {
  static const char* const kNames[] = {"解析客户端数据失败", "解析客户端数据失败, 校验码不匹配",
                                        "解析客户端数据中的应用数据单元信息失败", "向客户端发送响应数据包失败",
                                        "不支持的协议版本"};
  return kNames[kind];
}

// The device's end of a connection as its records name it ("ip:port",
// "[ip6]:port"; behind a proxy, the address its header gave), for the
// capture's made-up headers; the socket's own peer when the text is none.
asio::ip::tcp::endpoint DeviceEndpoint(const std::string& text, const asio::ip::tcp::socket& s) {
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::error_code ec;
    const asio::ip::address a = asio::ip::make_address(host, ec);
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (!ec && end != text.c_str() + colon + 1 && *end == '\0' && port <= 65535) {
      return asio::ip::tcp::endpoint(a, static_cast<uint16_t>(port));
    }
  }
  asio::error_code ec;
  return s.remote_endpoint(ec);
}

}  // namespace

std::shared_ptr<TcpClient> TcpClient::NewClient(std::string id, asio::ip::tcp::socket conn, IoThread& io,
                                                Intake& intake, model::SharedDevices devices,
                                                ConnectionCloseHandler closeHandler, const base::Context& root,
                                                std::shared_ptr<const ServerOptions> opts, std::string remote,
                                                base::Bytes initial) {
  auto c = std::shared_ptr<TcpClient>(new TcpClient(std::move(id), std::move(conn), io, intake, std::move(devices),
                                                    std::move(closeHandler), root, std::move(opts),
                                                    std::move(remote), std::move(initial)));
  // The wake-up comes from the thread that gave the credits back, or from
  // the shared pool, which may still list it after the connection has
  // gone: it holds the connection weakly and only posts to the I/O thread
  // (which outlives connections).
  c->account_ = intake.Open(io, c->remoteAddr_, c->log_, [ioThread = &io, w = std::weak_ptr<TcpClient>(c)] {
    asio::post(ioThread->io(), [w] {
      if (auto self = w.lock()) self->resumeIfOutputDrained();
    });
  });
  return c;
}

TcpClient::TcpClient(std::string id, asio::ip::tcp::socket conn, IoThread& io, Intake& intake,
                     model::SharedDevices devices, ConnectionCloseHandler closeHandler, const base::Context& root,
                     std::shared_ptr<const ServerOptions> opts, std::string remote, base::Bytes initial)
    : loggerCtx(logger::WithModule(root, "客户端")),
      log_(logger::WithContext(loggerCtx)),
      decodeLog_(logger::WithContext(logger::WithModule(root, "协议解析"))),
      id_(std::move(id)),
      remoteAddr_(std::move(remote)),
      io_(io),
      conn(std::move(conn)),
      devices(std::move(devices)),
      closeHandler(std::move(closeHandler)),
      opts_(opts ? std::move(opts) : std::shared_ptr<const ServerOptions>(std::shared_ptr<void>(), &DefaultOptions())),
      metrics_(opts_->metrics),
      intake_(intake),
      buf_(new uint8_t[protocol::kMaxTokenSize]) {
  if (remoteAddr_.empty()) remoteAddr_ = PeerText(this->conn);
  // What came with the connection's first read behind its PROXY header.
  held_ = std::min(initial.size(), protocol::kMaxTokenSize);
  if (held_ > 0) std::memcpy(buf_.get(), initial.data(), held_);
  if (opts_->status) status_ = opts_->status->Connected(id_, remoteAddr_);
  if (opts_->capture) {
    captureDevice_ = DeviceEndpoint(remoteAddr_, this->conn);
    asio::error_code ec;
    captureLocal_ = this->conn.local_endpoint(ec);
  }
  if (metrics_) {
    metrics_->connectionsOpen.Inc();
    countedOpen_.store(true, std::memory_order_relaxed);
  }
}

// No lock here: the last reference may be dropped by a thread that holds one.
TcpClient::~TcpClient() {
  uncountOpen();
  if (opts_->status) opts_->status->Closed(id_);
}

void TcpClient::uncountOpen() {
  if (countedOpen_.exchange(false, std::memory_order_relaxed)) metrics_->connectionsOpen.Dec();
}

void TcpClient::assertIoThread() const { assert(io_.current()); }

void TcpClient::start(const base::Context&) {
  // The logging fields (group, project, module) come from the root context
  // given at creation; the server passes an empty context here.
  asio::post(io_.io(), [self = shared_from_this()] {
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
    self->conn.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = self->conn.native_handle();
    const int idle = static_cast<int>(self->opts_->keepAliveIdle.count());
    const int interval = static_cast<int>(self->opts_->keepAliveInterval.count());
    const int count = self->opts_->keepAliveCount;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    self->clock_.read(SteadyClock::now());
    self->io_.Watch(self);
    if (self->held_ > 0) {
      self->onRead(asio::error_code(), 0);  // frames that came with the PROXY header
    } else {
      self->readMore();
    }
  });
}

// ---------------------------------------------------------------- receiving

void TcpClient::readMore() {
  conn.async_read_some(asio::buffer(buf_.get() + held_, protocol::kMaxTokenSize - held_),
                       [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->onRead(ec, n); });
}

void TcpClient::onRead(const asio::error_code& ec, size_t n) {
  assertIoThread();
  if (ended_) return;  // closed by us meanwhile (a deadline)
  if (!ec) {
    const SteadyClock::time_point now = SteadyClock::now();
    clock_.read(now);
    held_ += n;
    if (!drain(false)) {
      endConnection(ec, true);
      return;
    }
    // A device that does not take its answers is not read from until it
    // has taken half of them: its frames wait in its own buffers, not in
    // our memory, and nothing is answered that cannot be sent.
    paused_ = queue_.cost() >= WriteQueue::kMaxCost;
    if (paused_) {
      clock_.pausedForAnswers(now);
      log_.Warnf("接收数据: 客户端=%s. 客户端未读取响应数据, 暂停接收", remoteAddr_);
    }
    readIfNotPaused();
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
  int frames = 0;
  while (off < held_) {
    protocol::SplitResult r = protocol::Split(protocol::BytesView(buf_.get() + off, held_ - off), atEof);
    if (r.frame) {
      // A read that brought several frames (a device, or the service,
      // catching up) has their answers written together: the first at
      // once, the rest in one write after the read. One write per answer
      // would cost more exactly when the service is behind.
      corked_ = ++frames > 1;
      handleFrame(*r.frame);
    }
    off += r.consumed;
    if (!r.frame && r.consumed == 0) break;
  }
  corked_ = false;
  if (corkedWrite_) {
    corkedWrite_ = false;
    writeQueued();
  }
  if (off > 0) {
    std::memmove(buf_.get(), buf_.get() + off, held_ - off);
    held_ -= off;
  }
  clock_.framed(off, held_);
  if (atEof) {
    held_ = 0;  // what is left is no complete frame
    return true;
  }
  // The buffer is full and holds a start marker with no end: the frame is
  // longer than any frame we accept.
  return held_ < protocol::kMaxTokenSize;
}

void TcpClient::limitedError(LimitedKind kind, const std::string& text) {
  const LogLimiter::Decision d = limits_[kind].Note(SteadyClock::now());
  if (!d.write) return;
  if (d.heldBack > 0) {
    log_.Errorf("接收数据: 客户端=%s. %s: 另有 %d 条同类记录未逐条写出", remoteAddr_, LimitedName(kind), d.heldBack);
  }
  log_.Errorf("%s", text);
}

void TcpClient::limitedWarning(LimitedKind kind, const std::string& text) {
  const LogLimiter::Decision d = limits_[kind].Note(SteadyClock::now());
  if (!d.write) return;
  if (d.heldBack > 0) {
    log_.Warnf("接收数据: 客户端=%s. %s: 另有 %d 条同类记录未逐条写出", remoteAddr_, LimitedName(kind), d.heldBack);
  }
  log_.Warnf("%s", text);
}

void TcpClient::flushLimited(SteadyClock::time_point now, bool force) {
  for (int k = 0; k < kLimitedKinds; ++k) {
    if (uint32_t n = limits_[k].Flush(now, force)) {
      log_.Errorf("接收数据: 客户端=%s. %s: 另有 %d 条同类记录未逐条写出", remoteAddr_, LimitedName(k), n);
    }
  }
}

void TcpClient::captured(bool fromDevice, protocol::BytesView bytes) {
  opts_->capture->Frame(fromDevice ? capture::Direction::kFromDevice : capture::Direction::kToDevice, captureDevice_,
                        captureLocal_, std::chrono::system_clock::now(),
                        std::span<const uint8_t>(bytes.data(), bytes.size()));
}

void TcpClient::handleFrame(protocol::BytesView frame) {
  log_.Debugf("接收数据: 客户端=%s. 从客户端接收到数据, %+v", remoteAddr_, frame);
  if (opts_->capture) captured(true, frame);
  // A peer that sends junk would otherwise have every byte of it written to
  // the log: the bytes of a bad frame are there at debug level (above).
  const bool debug = log_.Enabled(logger::Level::Debug);
  auto shown = [&]() -> base::Value {
    if (debug) return base::Value(base::Bytes(frame.begin(), frame.end()));
    return base::Value(base::Sprintf("(%d 字节)", static_cast<int>(frame.size())));
  };

  auto [pdu, err] = protocol::Unmarshal(frame);
  if (err) {
    limitedError(kBadFrame, base::Sprintf("接收数据: 客户端=%s. 解析客户端数据失败, %+v, %+v", remoteAddr_, shown(), err));
    return;
  }
  if (!pdu.CheckPass()) {
    if (metrics_) metrics_->checksumFailures.Inc();
    limitedError(kBadChecksum,
                 base::Sprintf("接收数据: 客户端=%s. 解析客户端数据失败, 校验码不匹配, 期望校验码 %d, 实际为 %d. %+v",
                               remoteAddr_, pdu.Checksum, pdu.GotChecksum, shown()));
    return;
  }
  if (metrics_) {
    metrics_->framesReceived.Inc(static_cast<uint8_t>(pdu.Control.Command),
                                 pdu.Control.DataLength >= 2 ? pdu.Data.Identifier : metrics::FrameCounters::kNoUnit);
  }

  if (pdu.Control.SourceAddress != lastHeard_) {
    // Commands find their connection by these addresses. A connection
    // nearly always carries one device: only a change of address looks
    // here, and then under the read side first.
    lastHeard_ = pdu.Control.SourceAddress;
    std::string addr = base::ToUpper(pdu.Control.SourceAddress);
    bool known;
    {
      base::ReaderLock lock(recvDeviceLock);
      known = recvDeviceAddress.count(addr) != 0;
    }
    if (!known) {
      {
        base::WriterLock lock(recvDeviceLock);
        recvDeviceAddress.insert(addr);
      }
      if (deviceHeard) deviceHeard(id_, addr);
    }
  }
  // Positive: the device is ahead. Both times are local times of the
  // configured zone: the device's as its bytes say, ours as we received it.
  const auto skew = std::chrono::duration_cast<std::chrono::seconds>(pdu.Control.Time - std::chrono::system_clock::now());
  if (status_) status_->Heard(pdu, skew);
  checkClock(pdu, frame, skew);

  switch (pdu.Control.Command) {
    case protocol::Command::SendData:
    case protocol::Command::Response: {
      if (protocol::IsHeartbeat(pdu)) {
        // An empty application data unit: the device keeps its link alive.
        // It carries nothing to output; the device expects the usual
        // confirmation.
        log_.Debugf("接收数据: 客户端=%s. 接收到客户端的链路心跳报文, %+v", remoteAddr_, frame);
        if (metrics_) metrics_->heartbeats.Inc();
        intake_.TakeEmpty(*account_, [this, control = pdu.Control, type = pdu.Data.Identifier] {
          reply(control, type, protocol::Command::Confirm);
        });
        return;
      }
      protocol::DecodedUnit unit = protocol::DecodeDataUnit(pdu);
      if (unit.unknownType && opts_->confirmUnknownUnits) {
        // A maker's own data unit: a denial would have the device send it
        // again forever. Its bytes go to the device's log instead.
        intake_.TakeUnknown(*account_, pdu, *devices, [this, control = pdu.Control, type = pdu.Data.Identifier] {
          reply(control, type, protocol::Command::Confirm);
        });
        return;
      }
      if (unit.err) {
        limitedError(kBadUnit, base::Sprintf("接收数据: 客户端=%s. 解析客户端数据中的应用数据单元信息失败, %+v. %+v",
                                             remoteAddr_, shown(), unit.err));
        reply(pdu.Control, pdu.Data.Identifier, protocol::Command::Deny);
        return;
      }
      if (unit.countMismatch()) {
        decodeLog_.Warnf("信息对象数目不匹配, 数据单元中的数据项数量为 %d 项, 实际解析结果为 %d 项", unit.declared,
                         static_cast<int>(unit.entries.size()));
      }
      log_.Debugf("接收数据: 客户端=%s. 解析客户端数据中的应用数据单元信息完成, %+v, %+v", remoteAddr_, frame,
                  unit.entries);
      if (status_) status_->Decoded(pdu, unit.entries);
      take(pdu, unit.entries);
      return;
    }
    case protocol::Command::Confirm:
      log_.Infof("接收数据: 客户端=%s. 接收到客户端序号为 %d 的控制命令的确认报文", remoteAddr_, pdu.Control.Seq);
      if (!syncs_.empty()) syncAnswered(pdu.Control.Seq);
      return;
    case protocol::Command::Deny:
      log_.Infof("接收数据: 客户端=%s. 接收到客户端序号为 %d 的控制命令的否认报文", remoteAddr_, pdu.Control.Seq);
      return;
    default:
      return;  // control and request frames are ours to send, not to answer
  }
}

void TcpClient::reply(const protocol::ControlPDU& control, protocol::DataUnitType type, protocol::Command cmd) {
  if (ended_) return;
  protocol::AnswerFrame answer;
  size_t size = 0;
  if (base::Error err = protocol::WriteAnswer(control, type, cmd, answer, size, opts_->answerDataUnit)) {
    // A major version other than 0 and 1, which the builder will not echo:
    // any peer can send one. The frame itself was valid, so its data goes to
    // the output; the device gets no answer.
    limitedWarning(kBadVersion, base::Sprintf("接收数据: 客户端=%s. 不支持的协议版本 %d.%d, 不予应答", remoteAddr_,
                                              static_cast<int>(control.MajorVersion),
                                              static_cast<int>(control.SubVersion)));
    return;
  }
  const base::BytesView bytes(answer.data(), size);
  log_.Debugf("接收数据: 客户端=%s. 向客户端发送响应数据包, %+v", remoteAddr_, bytes);
  // The records of the answer are made once it is written: the device
  // waits for the bytes, not for our log.
  const WriteQueue::Appended r = queue_.answer(bytes, [this](base::BytesView data, std::error_code& ec) -> size_t {
    if (corked_) {
      // Queued: written with the read's other answers.
      ec = asio::error::would_block;
      return 0;
    }
    // Nothing queued and the socket is this thread's: write at once.
    return conn.write_some(asio::buffer(data.data(), data.size()), ec);
  });
  if (r.outcome != WriteQueue::Outcome::kClosed) {
    log_.Infof("发送数据: 开始向客户端 '%s' 发送数据: %+v", remoteAddr_, bytes);
  }
  base::Error failure;
  switch (r.outcome) {
    case WriteQueue::Outcome::kWritten:
      log_.Infof("发送数据: 向客户端 '%s' 发送数据完成", remoteAddr_);
      break;
    case WriteQueue::Outcome::kQueued:
      break;
    case WriteQueue::Outcome::kClosed:
      failure = base::Error::New("客户端连接已断开");
      break;
    case WriteQueue::Outcome::kFull:
      failure = WriteError(remoteAddr_, bytes, asio::error::no_buffer_space);
      break;
    case WriteQueue::Outcome::kFailed:
      failure = WriteError(remoteAddr_, bytes, r.ec);
      break;
  }
  if (!failure) {
    if (metrics_) (cmd == protocol::Command::Confirm ? metrics_->confirmations : metrics_->denials).Inc();
    if (opts_->capture) captured(false, bytes);
  }
  if (r.startWrite) {
    if (corked_) {
      corkedWrite_ = true;
    } else {
      writeQueued();
    }
  }
  if (failure) {
    limitedError(kSendFailed, base::Sprintf("接收数据: 客户端=%s. 向客户端发送响应数据包失败, %+v", remoteAddr_, failure));
  }
}

void TcpClient::endConnection(const asio::error_code& ec, bool tooLong) {
  if (ended_) return;
  ended_ = true;
  // An ended connection is not resumed.
  account_->end();
  flushLimited(SteadyClock::now(), true);
  base::Error readError;
  if (tooLong) {
    readError = base::Error::New("bufio.Scanner: token too long");
  } else if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted) {
    readError = base::Error::New(ec.message());
  }
  if (readError && ec == asio::error::connection_reset) {
    // A reset is how many devices hang up: one record, with the cause.
    logger::WithContext(logger::NewErrorContext(loggerCtx, readError))
        .Errorf("接收数据: 客户端=%s. 与客户端的连接已断开", remoteAddr_);
  } else {
    if (readError) {
      logger::WithContext(logger::NewErrorContext(loggerCtx, readError))
          .Errorf("接收数据: 客户端=%s. 从客户端读取数据异常", remoteAddr_);
    }
    log_.Errorf("接收数据: 客户端=%s. 与客户端的连接已断开", remoteAddr_);
  }
  closeSocket(true);
  syncsDue(SteadyClock::now(), true);
  if (opts_->capture) opts_->capture->Closed(captureDevice_, captureLocal_);
  if (opts_->status) opts_->status->Closed(id_);
  // The server's table lock is only ever held briefly (a command takes its
  // client out of the table before writing), so this runs here, on the I/O
  // thread: never behind output that may be waiting on the platform.
  if (closeHandler) {
    ConnectionCloseHandler h = std::move(closeHandler);
    closeHandler = nullptr;
    h(id_);
  }
}

void TcpClient::sweep(SteadyClock::time_point now) {
  assertIoThread();
  if (ended_) return;
  flushLimited(now, false);
  if (!clocks_.empty() || !syncs_.empty()) syncsDue(now, false);
  if (account_->sweep(now)) {
    clock_.resumed(now);
    readIfNotPaused();
  }
  const ServerOptions& o = *opts_;
  switch (clock_.check(now, paused_, account_->paused(), o)) {
    case ConnectionClock::Verdict::kNone:
      return;
    case ConnectionClock::Verdict::kWriteStall:
      log_.Warnf("接收数据: 客户端=%s. 客户端 %d 秒内未读取响应数据, 关闭连接", remoteAddr_, Seconds(o.writeStallTimeout));
      break;
    case ConnectionClock::Verdict::kFrameTimeout:
      log_.Warnf("接收数据: 客户端=%s. 数据包 %d 秒内未接收完整, 关闭连接", remoteAddr_, Seconds(o.frameTimeout));
      break;
    case ConnectionClock::Verdict::kIdle:
      log_.Infof("接收数据: 客户端=%s. 客户端 %d 秒内未发送任何数据, 关闭连接", remoteAddr_, Seconds(o.idleTimeout));
      break;
  }
  // The reason is logged above; no read failed.
  endConnection(asio::error::operation_aborted, false);
}

// ---------------------------------------------------------------- device clocks

void TcpClient::checkClock(const protocol::PDU& pdu, protocol::BytesView frame, std::chrono::seconds skew) {
  const std::chrono::seconds off = skew < std::chrono::seconds(0) ? -skew : skew;
  if (metrics_) metrics_->clockSkew.Observe(off);
  const ServerOptions& o = *opts_;
  const std::string& address = pdu.Control.SourceAddress;
  auto it = clocks_.find(address);
  if (it != clocks_.end()) it->second.skew = skew;
  if (o.clockSkewWarning.count() <= 0 || off <= o.clockSkewWarning) return;
  if (it == clocks_.end()) {
    if (clocks_.size() >= kClocksPerConnection) return;
    DeviceClock c;
    c.address.assign(frame.begin() + 12, frame.begin() + 18);  // the source bytes of the control unit
    c.skew = skew;
    it = clocks_.emplace(address, std::move(c)).first;
  }
  DeviceClock& c = it->second;
  const SteadyClock::time_point now = SteadyClock::now();
  if (!c.warned || now - c.warnedAt >= kClockWarningEvery) {
    c.warned = true;
    c.warnedAt = now;
    const std::string text =
        base::Sprintf("设备时钟偏差: 设备地址=%s. 设备时间 %s 与接收时间相差 %d 秒, 超过 %d 秒", address,
                      protocol::GoTimeText(pdu.Control.Time), static_cast<int64_t>(skew.count()),
                      Seconds(o.clockSkewWarning));
    log_.Warnf("接收数据: 客户端=%s. %s", remoteAddr_, text);
    intake_.SayToDevice(*devices, address, logger::Level::Warn, text);
  }
  if (o.timeSync.count() > 0 && !c.synced && timeSyncFrame_) {
    c.synced = true;
    // After this handler: the frame's own answer goes first, as a device
    // that waits for it expects (in immediate mode it is queued by then).
    asio::post(io_.io(), [self = shared_from_this(), address] {
      if (!self->ended_) self->syncClock(address, SteadyClock::now());
    });
  }
}

void TcpClient::syncClock(const std::string& address, SteadyClock::time_point now) {
  DeviceClock& c = clocks_[address];
  c.synced = true;
  c.nextSync = now + opts_->timeSync;
  const uint16_t seq = nextSeq();
  auto [frame, err] = timeSyncFrame_(seq, c.address);
  if (err) {
    log_.Errorf("同步设备时间: 客户端=%s,设备地址=%s. 构建时间同步报文失败, %+v", remoteAddr_, address, err);
    return;
  }
  log_.Infof("同步设备时间: 客户端=%s,设备地址=%s. 发送时间同步报文 (序号 %d), 设备时钟偏差 %d 秒", remoteAddr_, address,
             static_cast<int>(seq), static_cast<int64_t>(c.skew.count()));
  const protocol::PDU pdu = frame.pdu();
  // On the I/O thread: queued, its outcome logged by send.
  if (base::Error e = send(base::Bytes(pdu.Raw.begin(), pdu.Raw.end()))) {
    log_.Errorf("同步设备时间: 客户端=%s,设备地址=%s. 发送时间同步报文失败, %+v", remoteAddr_, address, e);
    if (metrics_) metrics_->TimeSync("unanswered").Inc();
    return;
  }
  syncs_[seq] = PendingSync{address, now};
}

void TcpClient::syncAnswered(uint16_t seq) {
  auto it = syncs_.find(seq);
  if (it == syncs_.end()) return;
  log_.Infof("同步设备时间: 客户端=%s,设备地址=%s. 设备已确认时间同步报文 (序号 %d)", remoteAddr_, it->second.address,
             static_cast<int>(seq));
  if (metrics_) metrics_->TimeSync("confirmed").Inc();
  syncs_.erase(it);
}

void TcpClient::syncsDue(SteadyClock::time_point now, bool ending) {
  for (auto it = syncs_.begin(); it != syncs_.end();) {
    if (!ending && now - it->second.sentAt < kSyncAnswerWait) {
      ++it;
      continue;
    }
    log_.Warnf("同步设备时间: 客户端=%s,设备地址=%s. 设备未确认时间同步报文 (序号 %d)", remoteAddr_, it->second.address,
               static_cast<int>(it->first));
    if (metrics_) metrics_->TimeSync("unanswered").Inc();
    it = syncs_.erase(it);
  }
  if (ending || opts_->timeSync.count() <= 0 || !timeSyncFrame_) return;
  for (auto& [address, c] : clocks_) {
    if (c.synced && now >= c.nextSync) syncClock(address, now);
  }
}

// ---------------------------------------------------------------- output

void TcpClient::take(const protocol::PDU& pdu, const protocol::Entries& entries) {
  const Intake::Frame frame{pdu, entries, *devices, log_, loggerCtx};
  // The confirmation may be written later, from the I/O thread, once the
  // ack mode allows: it keeps the connection alive until then.
  intake_.Take(*account_, frame, [self = shared_from_this(), control = pdu.Control, type = pdu.Data.Identifier] {
    self->reply(control, type, protocol::Command::Confirm);
  });
}

void TcpClient::resumeIfOutputDrained() {
  assertIoThread();
  if (ended_ || !account_->wake()) return;
  clock_.resumed(SteadyClock::now());
  readIfNotPaused();
}

void TcpClient::readIfNotPaused() {
  if (!ended_ && !paused_ && !account_->paused()) readMore();
}

// ---------------------------------------------------------------- closing

void TcpClient::closeSocket(bool fromReceive) {
  if (!queue_.close()) return;
  uncountOpen();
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
  if (io_.current()) {
    closeSocket(false);
    return;
  }
  // Later sends fail from now on; the socket itself belongs to the I/O
  // thread, which closes it (ending a read or write in progress there).
  if (!queue_.close()) return;
  uncountOpen();
  asio::post(io_.io(), [self = shared_from_this()] {
    asio::error_code ignored;
    self->conn.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    asio::error_code ec;
    self->conn.close(ec);
    if (ec) {
      base::Error err = base::Error::New(ec.message());
      logger::WithContext(logger::NewErrorContext(self->loggerCtx, err))
          .Warnf("关闭与客户端 '%s' 的连接失败", self->remoteAddr_);
    }
    // A connection whose reading is paused has no read to fail: end it here.
    if (self->paused_ || self->account_->paused()) {
      self->endConnection(asio::error::operation_aborted, false);
    }
  });
}

// ---------------------------------------------------------------- writing

void TcpClient::writeQueued() {
  const base::BytesView data = queue_.take();
  if (data.empty()) return;
  asio::async_write(conn, asio::buffer(data.data(), data.size()),
                    [self = shared_from_this()](const asio::error_code& ec, size_t) { self->onWritten(ec); });
}

void TcpClient::onWritten(const asio::error_code& ec) {
  WriteQueue::Written w = queue_.written(ec);
  for (WriteQueue::Done& done : w.finished) done(ec);
  if (!ec) {
    for (size_t i = 0; i < w.answers; ++i) log_.Infof("发送数据: 向客户端 '%s' 发送数据完成", remoteAddr_);
    if (w.more) writeQueued();
  } else if (w.answers > 0) {
    const std::string text = base::Sprintf("接收数据: 客户端=%s. 向客户端发送响应数据包失败, %+v", remoteAddr_,
                                           WriteError(remoteAddr_, w.firstFailed, ec));
    for (size_t i = 0; i < w.answers; ++i) limitedError(kSendFailed, text);
  }
  if (ended_) return;
  if (ec) {
    // Nothing reads a paused connection to notice that it broke.
    if (paused_ || account_->paused()) endConnection(ec, false);
  } else if (paused_ && w.cost <= WriteQueue::kMaxCost / 2) {
    paused_ = false;
    log_.Infof("接收数据: 客户端=%s. 客户端已读取响应数据, 恢复接收", remoteAddr_);
    clock_.resumed(SteadyClock::now());
    readIfNotPaused();
  }
}

base::Error TcpClient::send(const base::Bytes& data, const base::Context& ctx) {
  const bool onIoThread = io_.current();
  auto result = std::make_shared<std::promise<asio::error_code>>();
  std::future<asio::error_code> outcome = result->get_future();
  WriteQueue::Done done;
  if (onIoThread) {
    done = [self = shared_from_this(), data](const asio::error_code& ec) {
      if (ec) {
        self->log_.Errorf("发送数据: %+v", WriteError(self->remoteAddr_, data, ec));
        return;
      }
      self->log_.Infof("发送数据: 向客户端 '%s' 发送数据完成", self->remoteAddr_);
    };
  } else {
    done = [result](const asio::error_code& ec) { result->set_value(ec); };
  }
  if (queue_.open()) log_.Infof("发送数据: 开始向客户端 '%s' 发送数据: %+v", remoteAddr_, data);
  const WriteQueue::Appended r = queue_.waited(data, std::move(done));
  if (r.outcome == WriteQueue::Outcome::kClosed) return base::Error::New("客户端连接已断开");
  if (r.outcome == WriteQueue::Outcome::kFull) return WriteError(remoteAddr_, data, asio::error::no_buffer_space);
  // Kept as queued: the order of a connection's frames in the capture is
  // the order they were given to the socket.
  if (opts_->capture) captured(false, base::BytesView(data.data(), data.size()));
  if (r.startWrite) {
    if (onIoThread) {
      writeQueued();
    } else {
      asio::post(io_.io(), [self = shared_from_this()] { self->writeQueued(); });
    }
  }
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

std::vector<std::string> TcpClient::heardAddresses() const {
  base::ReaderLock lock(recvDeviceLock);
  return std::vector<std::string>(recvDeviceAddress.begin(), recvDeviceAddress.end());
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
