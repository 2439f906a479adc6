#include "internal/service/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/fmt.h"
#include "internal/service/executors.h"
#include "metrics/metrics.h"

namespace service {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What a stalled device may cost us, counted as the memory its queue holds
// (buffers, frame sizes, waiters). Reading pauses there; commands beyond
// it fail. Answers of the read being handled may go a little over it.
constexpr size_t kMaxQueuedBytes = 1 << 20;
// Kernel send buffer of a device connection (the kernel doubles it):
// some thousand answers.
constexpr int kSendBufferBytes = 64 * 1024;
// Buffers grown by a burst are given back once it is written.
constexpr size_t kKeptCapacity = 64 * 1024;
// The frame size entries of frames someone waits for (commands): their
// writer reports their outcome itself.
constexpr uint32_t kWaitedFrame = 1u << 31;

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
base::Error WriteError(const std::string& peer, base::BytesView data, const asio::error_code& ec,
                       const base::Error& cause = nullptr) {
  return base::Errorf("向客户端 '%s' 发送数据失败, %+v, %+v", peer, data, cause ? cause : base::Error::New(ec.message()));
}

size_t NextLane() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

int64_t Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

const ServerOptions& DefaultOptions() {
  static const ServerOptions defaults;
  return defaults;
}

// The connections of one I/O thread, whose deadlines are looked at once a
// second: one timer per thread instead of timers re-armed on every frame.
struct Sweeper {
  std::unique_ptr<asio::steady_timer> timer;
  std::vector<std::weak_ptr<TcpClient>> clients;
  bool armed = false;
};
thread_local Sweeper tSweep;

void SweepTick(const asio::error_code& ec) {
  if (ec) return;
  const auto now = SteadyClock::now();
  auto& list = tSweep.clients;
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    std::shared_ptr<TcpClient> c = list[i].lock();
    if (!c) continue;
    list[kept++] = list[i];
    c->sweep(now);  // may end the connection; its entry goes next time
  }
  list.resize(kept);
  if (list.empty()) {
    tSweep.armed = false;
    return;
  }
  tSweep.timer->expires_after(std::chrono::seconds(1));
  tSweep.timer->async_wait(SweepTick);
}

void WatchOnThisThread(asio::io_context& io, const std::shared_ptr<TcpClient>& c) {
  if (!tSweep.timer) tSweep.timer = std::make_unique<asio::steady_timer>(io);
  tSweep.clients.push_back(c);
  if (tSweep.armed) return;
  tSweep.armed = true;
  tSweep.timer->expires_after(std::chrono::seconds(1));
  tSweep.timer->async_wait(SweepTick);
}

// Decoded frames of all connections waiting for output, and the
// connections whose reading waits for that total to drain.
struct OutputBacklog {
  std::atomic<int64_t> total{0};
  base::Mutex mu;
  std::vector<std::weak_ptr<TcpClient>> waiting GUARDED_BY(mu);
};
OutputBacklog& Backlog() {
  static auto* backlog = new OutputBacklog;  // never destroyed: workers may finish during exit
  return *backlog;
}
}  // namespace

int64_t PendingOutput() { return Backlog().total.load(std::memory_order_acquire); }

namespace {

bool OutputDrained(int own, int64_t total) {
  return own <= kOutputBacklogPerConnection / 2 && total <= kOutputBacklogTotal / 2;
}

const char* LimitedName(int kind) {
  static const char* const kNames[] = {"解析客户端数据失败", "解析客户端数据失败, 校验码不匹配",
                                        "解析客户端数据中的应用数据单元信息失败", "向客户端发送响应数据包失败"};
  return kNames[kind];
}

}  // namespace

std::shared_ptr<TcpClient> TcpClient::NewClient(std::string id, asio::ip::tcp::socket conn, asio::io_context& io,
                                                driver::App& app, model::SharedDevices devices,
                                                ConnectionCloseHandler closeHandler, const base::Context& root,
                                                std::shared_ptr<const ServerOptions> opts) {
  return std::shared_ptr<TcpClient>(new TcpClient(std::move(id), std::move(conn), io, app, std::move(devices),
                                                  std::move(closeHandler), root, std::move(opts)));
}

TcpClient::TcpClient(std::string id, asio::ip::tcp::socket conn, asio::io_context& io, driver::App& app,
                     model::SharedDevices devices, ConnectionCloseHandler closeHandler, const base::Context& root,
                     std::shared_ptr<const ServerOptions> opts)
    : loggerCtx(logger::WithModule(root, "客户端")),
      log_(logger::WithContext(loggerCtx)),
      id_(std::move(id)),
      io_(io),
      conn(std::move(conn)),
      app(app),
      devices(std::move(devices)),
      closeHandler(std::move(closeHandler)),
      opts_(opts ? std::move(opts) : std::shared_ptr<const ServerOptions>(std::shared_ptr<void>(), &DefaultOptions())),
      metrics_(opts_->metrics),
      outputLane_(NextLane()),
      buf_(new uint8_t[protocol::kMaxTokenSize]) {
  remoteAddr_ = PeerText(this->conn);
  if (metrics_) {
    metrics_->connectionsOpen.Inc();
    countedOpen_.store(true, std::memory_order_relaxed);
  }
}

// No lock here: the last reference may be dropped by a thread that holds one.
TcpClient::~TcpClient() { uncountOpen(); }

void TcpClient::uncountOpen() {
  if (countedOpen_.exchange(false, std::memory_order_relaxed)) metrics_->connectionsOpen.Dec();
}

bool TcpClient::connected() const {
  base::MutexLock lock(sendLock);
  return open_;
}

size_t TcpClient::queuedBytes() const {
  base::MutexLock lock(sendLock);
  return queued_.size() + inFlight_.size();
}

size_t TcpClient::queuedCostLocked() const {
  return queued_.capacity() + inFlight_.capacity() +
         sizeof(uint32_t) * (queuedFrames_.capacity() + inFlightFrames_.capacity()) +
         sizeof(Waiter) * waiters_.capacity();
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
    self->conn.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = self->conn.native_handle();
    const int idle = static_cast<int>(self->opts_->keepAliveIdle.count());
    const int interval = static_cast<int>(self->opts_->keepAliveInterval.count());
    const int count = self->opts_->keepAliveCount;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    self->lastRead_ = SteadyClock::now();
    WatchOnThisThread(self->io_, self);
    self->readMore();
  });
}

// ---------------------------------------------------------------- receiving

void TcpClient::readMore() {
  conn.async_read_some(asio::buffer(buf_.get() + held_, protocol::kMaxTokenSize - held_),
                       [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->onRead(ec, n); });
}

void TcpClient::onRead(const asio::error_code& ec, size_t n) {
  if (ended_) return;  // closed by us meanwhile (a deadline)
  if (!ec) {
    lastRead_ = SteadyClock::now();
    held_ += n;
    if (!drain(false)) {
      endConnection(ec, true);
      return;
    }
    {
      // A device that does not take its answers is not read from until it
      // has taken half of them: its frames wait in its own buffers, not in
      // our memory, and nothing is answered that cannot be sent.
      base::MutexLock lock(sendLock);
      paused_ = queuedCostLocked() >= kMaxQueuedBytes;
    }
    if (paused_) {
      pausedSince_ = lastRead_;
      log_.Warnf("接收数据: 客户端=%s. 客户端未读取响应数据, 暂停接收", remoteAddr_);
    }
    pauseForOutput();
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
  while (off < held_) {
    protocol::SplitResult r = protocol::Split(protocol::BytesView(buf_.get() + off, held_ - off), atEof);
    if (r.frame) handleFrame(*r.frame);
    off += r.consumed;
    if (!r.frame && r.consumed == 0) break;
  }
  if (off > 0) {
    std::memmove(buf_.get(), buf_.get() + off, held_ - off);
    held_ -= off;
    // What is left starts a frame that has not come whole yet (or is one
    // trailing '@'): its clock starts now.
    frameStarted_ = held_ >= 2 ? lastRead_ : SteadyClock::time_point{};
  } else if (held_ >= 2 && frameStarted_ == SteadyClock::time_point{}) {
    frameStarted_ = lastRead_;
  }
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

void TcpClient::flushLimited(SteadyClock::time_point now, bool force) {
  for (int k = 0; k < kLimitedKinds; ++k) {
    if (uint32_t n = limits_[k].Flush(now, force)) {
      log_.Errorf("接收数据: 客户端=%s. %s: 另有 %d 条同类记录未逐条写出", remoteAddr_, LimitedName(k), n);
    }
  }
}

void TcpClient::handleFrame(protocol::BytesView frame) {
  log_.Debugf("接收数据: 客户端=%s. 从客户端接收到数据, %+v", remoteAddr_, frame);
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
        if (metrics_) metrics_->heartbeats.Inc();
        reply(pdu, protocol::Command::Confirm);
        return;
      }
      auto [entries, derr] = protocol::DecodeDataUnit(pdu);
      if (derr) {
        limitedError(kBadUnit, base::Sprintf("接收数据: 客户端=%s. 解析客户端数据中的应用数据单元信息失败, %+v. %+v",
                                             remoteAddr_, shown(), derr));
        reply(pdu, protocol::Command::Deny);
        return;
      }
      log_.Debugf("接收数据: 客户端=%s. 解析客户端数据中的应用数据单元信息完成, %+v, %+v", remoteAddr_, frame, entries);
      output(pdu, std::move(entries));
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
  const base::BytesView bytes = answer.pdu().Raw;
  log_.Debugf("接收数据: 客户端=%s. 向客户端发送响应数据包, %+v", remoteAddr_, bytes);
  base::Error failure;
  bool written = false, startWrite = false;
  {
    base::MutexLock lock(sendLock);
    if (!open_) {
      failure = base::Error::New("客户端连接已断开");
    } else {
      log_.Infof("发送数据: 开始向客户端 '%s' 发送数据: %+v", remoteAddr_, bytes);
      size_t n = 0;
      if (!writing_ && queued_.empty()) {
        // Nothing queued and the socket is this thread's: write at once.
        // An answer nearly always fits the socket buffer whole.
        asio::error_code ec;
        n = conn.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
          failure = WriteError(remoteAddr_, bytes, ec);
        }
        appended_ += n;
        written_ += n;
        written = !failure && n == bytes.size();
      }
      if (!failure && !written) {
        // The rest waits its turn behind what is queued. Reading pauses
        // at the limit, so answers go over it by one read at the most;
        // twice the limit only guards against a bug.
        if (queuedCostLocked() >= 2 * kMaxQueuedBytes) {
          failure = WriteError(remoteAddr_, bytes, asio::error::no_buffer_space);
        } else {
          enqueueLocked(bytes.subspan(n));
          startWrite = !writing_;
        }
      }
    }
  }
  if (written) log_.Infof("发送数据: 向客户端 '%s' 发送数据完成", remoteAddr_);
  if (metrics_ && !failure) (cmd == protocol::Command::Confirm ? metrics_->confirmations : metrics_->denials).Inc();
  if (startWrite) writeQueued();
  if (failure) {
    limitedError(kSendFailed, base::Sprintf("接收数据: 客户端=%s. 向客户端发送响应数据包失败, %+v", remoteAddr_, failure));
  }
}

void TcpClient::endConnection(const asio::error_code& ec, bool tooLong) {
  if (ended_) return;
  ended_ = true;
  // An ended connection is not resumed.
  if (metrics_ && outputPaused_.load(std::memory_order_acquire)) metrics_->pausedConnections.Dec();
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
  if (ended_) return;
  flushLimited(now, false);
  // Resumption is driven by the output finishing; this catches a wake-up
  // that crossed a pause.
  if (outputPaused_) resumeIfOutputDrained();
  const ServerOptions& o = *opts_;
  if (paused_) {
    if (now - pausedSince_ <= o.writeStallTimeout) return;
    log_.Warnf("接收数据: 客户端=%s. 客户端 %d 秒内未读取响应数据, 关闭连接", remoteAddr_, Seconds(o.writeStallTimeout));
  } else if (outputPaused_) {
    return;  // not read from: its silence says nothing
  } else if (frameStarted_ != SteadyClock::time_point{} && now - frameStarted_ > o.frameTimeout) {
    log_.Warnf("接收数据: 客户端=%s. 数据包 %d 秒内未接收完整, 关闭连接", remoteAddr_, Seconds(o.frameTimeout));
  } else if (o.idleTimeout.count() > 0 && now - lastRead_ > o.idleTimeout) {
    log_.Infof("接收数据: 客户端=%s. 客户端 %d 秒内未发送任何数据, 关闭连接", remoteAddr_, Seconds(o.idleTimeout));
  } else {
    return;
  }
  // The reason is logged above; no read failed.
  endConnection(asio::error::operation_aborted, false);
}

// ---------------------------------------------------------------- output

void TcpClient::output(const protocol::PDU& pdu, protocol::Entries entries) {
  if (lastSource_ != pdu.Control.SourceAddress) lastSource_ = pdu.Control.SourceAddress;
  outputPending_.fetch_add(1, std::memory_order_relaxed);
  Backlog().total.fetch_add(1, std::memory_order_relaxed);
  // The output may block on the platform: it runs on a worker, beside the
  // answer and the next frames.
  Executors::Get().Output(outputLane_, [self = shared_from_this(), owned = protocol::OwnedPDU(pdu),
                                        entries = std::move(entries)] {
    try {
      // Given up at shutdown: what is left is counted there, not attempted.
      const OutputGate* gate = self->opts_->gate.get();
      if (gate == nullptr || !gate->givenUp()) self->sendPoints(owned.pdu(), entries);
    } catch (const std::exception& e) {
      self->log_.Errorf("发送数据: 客户端=%s. 处理数据异常, %+v", self->remoteAddr_, std::string(e.what()));
    }
    const int own = self->outputPending_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    const int64_t total = Backlog().total.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (self->outputPaused_.load(std::memory_order_acquire) && OutputDrained(own, total)) {
      asio::post(self->io_, [self] { self->resumeIfOutputDrained(); });
    }
    if (total == kOutputBacklogTotal / 2) {
      // The total has halved: whoever waits for it may read again.
      std::vector<std::weak_ptr<TcpClient>> waiting;
      {
        OutputBacklog& b = Backlog();
        base::MutexLock lock(b.mu);
        waiting.swap(b.waiting);
      }
      for (auto& w : waiting) {
        if (auto c = w.lock()) asio::post(c->io_, [c] { c->resumeIfOutputDrained(); });
      }
    }
  });
}

bool TcpClient::pauseForOutput() {
  const int own = outputPending_.load(std::memory_order_acquire);
  const int64_t total = Backlog().total.load(std::memory_order_acquire);
  if (own < kOutputBacklogPerConnection && total < kOutputBacklogTotal) return false;
  if (outputPaused_.exchange(true, std::memory_order_acq_rel)) return true;
  if (metrics_ && !ended_) metrics_->pausedConnections.Inc();
  log_.Warnf("发送数据: 设备地址=%s. 数据输出积压 %d 帧, 暂停接收", lastSource_, own);
  {
    OutputBacklog& b = Backlog();
    base::MutexLock lock(b.mu);
    b.waiting.push_back(weak_from_this());
  }
  // Whatever finished meanwhile has not seen the flag.
  if (OutputDrained(outputPending_.load(), Backlog().total.load())) {
    asio::post(io_, [self = shared_from_this()] { self->resumeIfOutputDrained(); });
  }
  return true;
}

void TcpClient::resumeIfOutputDrained() {
  if (ended_ || !outputPaused_.load(std::memory_order_acquire)) return;
  if (!OutputDrained(outputPending_.load(), Backlog().total.load())) {
    // Still waiting: for its own backlog (its next finished frame looks)
    // or for the total (the waiting list, filled once per pause, is
    // emptied when the total halves; join it again).
    OutputBacklog& b = Backlog();
    base::MutexLock lock(b.mu);
    const bool listed = std::any_of(b.waiting.begin(), b.waiting.end(), [this](const std::weak_ptr<TcpClient>& w) {
      return !w.owner_before(weak_from_this()) && !weak_from_this().owner_before(w);
    });
    if (!listed) b.waiting.push_back(weak_from_this());
    return;
  }
  outputPaused_.store(false, std::memory_order_release);
  if (metrics_) metrics_->pausedConnections.Dec();
  log_.Infof("发送数据: 设备地址=%s. 数据输出积压已消减, 恢复接收", lastSource_);
  restartClocks();
  readIfNotPaused();
}

void TcpClient::restartClocks() {
  // Time spent paused is ours, not the device's silence.
  lastRead_ = SteadyClock::now();
  if (frameStarted_ != SteadyClock::time_point{}) frameStarted_ = lastRead_;
}

void TcpClient::readIfNotPaused() {
  if (!ended_ && !paused_ && !outputPaused_.load(std::memory_order_acquire)) readMore();
}

// ---------------------------------------------------------------- closing

void TcpClient::closeSocket(bool fromReceive) {
  {
    base::MutexLock lock(sendLock);
    if (!open_) return;
    open_ = false;
  }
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
  uncountOpen();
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
    // A connection whose reading is paused has no read to fail: end it here.
    if (self->paused_ || self->outputPaused_) self->endConnection(asio::error::operation_aborted, false);
  });
}

// ---------------------------------------------------------------- writing

bool TcpClient::enqueueLocked(base::BytesView data) {
  queued_.insert(queued_.end(), data.begin(), data.end());
  queuedFrames_.push_back(static_cast<uint32_t>(data.size()));
  appended_ += data.size();
  return true;
}

void TcpClient::writeQueued() {
  const uint8_t* data;
  size_t size;
  {
    base::MutexLock lock(sendLock);
    if (writing_ || queued_.empty()) return;
    // What is queued goes out in one write; new frames queue meanwhile.
    inFlight_.swap(queued_);
    inFlightFrames_.swap(queuedFrames_);
    writing_ = true;
    data = inFlight_.data();  // stays put: only appended to once written
    size = inFlight_.size();
  }
  asio::async_write(conn, asio::buffer(data, size),
                    [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->onWritten(ec, n); });
}

void TcpClient::onWritten(const asio::error_code& ec, size_t) {
  std::vector<Waiter> finished;
  size_t answers = 0;      // answers written, or failed with `ec`
  base::Bytes firstFailed;  // the first failed answer, for its record
  size_t cost;
  {
    base::MutexLock lock(sendLock);
    writing_ = false;
    auto countAnswers = [&](const std::vector<uint32_t>& frames, const base::Bytes& bytes) {
      size_t at = 0;
      for (uint32_t f : frames) {
        const uint32_t size = f & ~kWaitedFrame;
        if (!(f & kWaitedFrame)) {
          if (ec && firstFailed.empty()) firstFailed.assign(bytes.begin() + at, bytes.begin() + at + size);
          ++answers;
        }
        at += size;
      }
    };
    countAnswers(inFlightFrames_, inFlight_);
    if (!ec) {
      written_ += inFlight_.size();
    } else {
      // The connection is broken: whatever waits behind fails the same way.
      countAnswers(queuedFrames_, queued_);
      written_ = appended_;
      queued_.clear();
      queuedFrames_.clear();
    }
    inFlight_.clear();
    inFlightFrames_.clear();
    if (inFlight_.capacity() > kKeptCapacity) base::Bytes().swap(inFlight_);
    if (inFlightFrames_.capacity() > kKeptCapacity / 8) std::vector<uint32_t>().swap(inFlightFrames_);
    size_t kept = 0;
    for (Waiter& w : waiters_) {
      if (ec || w.end <= written_) {
        finished.push_back(std::move(w));
      } else {
        waiters_[kept++] = std::move(w);
      }
    }
    waiters_.resize(kept);
    cost = queuedCostLocked();
  }
  for (Waiter& w : finished) w.done(ec);
  if (!ec) {
    for (size_t i = 0; i < answers; ++i) log_.Infof("发送数据: 向客户端 '%s' 发送数据完成", remoteAddr_);
    writeQueued();
  } else if (answers > 0) {
    const std::string text = base::Sprintf("接收数据: 客户端=%s. 向客户端发送响应数据包失败, %+v", remoteAddr_,
                                           WriteError(remoteAddr_, firstFailed, ec));
    for (size_t i = 0; i < answers; ++i) limitedError(kSendFailed, text);
  }
  if (ended_) return;
  if (ec) {
    // Nothing reads a paused connection to notice that it broke.
    if (paused_ || outputPaused_) endConnection(ec, false);
  } else if (paused_ && cost <= kMaxQueuedBytes / 2) {
    paused_ = false;
    log_.Infof("接收数据: 客户端=%s. 客户端已读取响应数据, 恢复接收", remoteAddr_);
    restartClocks();
    readIfNotPaused();
  }
}

base::Error TcpClient::send(const base::Bytes& data, const base::Context& ctx) {
  const bool onIoThread = io_.get_executor().running_in_this_thread();
  auto result = std::make_shared<std::promise<asio::error_code>>();
  std::future<asio::error_code> outcome = result->get_future();
  bool startWrite = false;
  {
    base::MutexLock lock(sendLock);
    if (!open_) return base::Error::New("客户端连接已断开");
    if (queuedCostLocked() + data.size() > kMaxQueuedBytes) {
      return WriteError(remoteAddr_, data, asio::error::no_buffer_space);
    }
    log_.Infof("发送数据: 开始向客户端 '%s' 发送数据: %+v", remoteAddr_, data);
    enqueueLocked(data);
    queuedFrames_.back() |= kWaitedFrame;
    if (onIoThread) {
      waiters_.push_back(Waiter{appended_, [self = shared_from_this(), data](const asio::error_code& ec) {
                                  if (ec) {
                                    self->log_.Errorf("发送数据: %+v", WriteError(self->remoteAddr_, data, ec));
                                    return;
                                  }
                                  self->log_.Infof("发送数据: 向客户端 '%s' 发送数据完成", self->remoteAddr_);
                                }});
    } else {
      waiters_.push_back(Waiter{appended_, [result](const asio::error_code& ec) { result->set_value(ec); }});
    }
    startWrite = !writing_;
  }
  if (startWrite) {
    if (onIoThread) {
      writeQueued();
    } else {
      asio::post(io_, [self = shared_from_this()] { self->writeQueued(); });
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
