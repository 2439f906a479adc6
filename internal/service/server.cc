#include "internal/service/server.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <utility>


#include <asio/error.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/fmt.h"
#include "internal/model/command_pdu.h"
#include "internal/service/presence.h"
#include "internal/service/proxy.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace service {

namespace {

// A random (version 4) UUID. A generator per thread, seeded once from the
// kernel: the system's UUID library asks the kernel for randomness and
// for several ids of the process on every call, which a burst of thousands
// of connections pays for on the thread that accepts them.
// The command that sets a device's clock to the centre's (its frame carries
// the current time).
constexpr const char* kTimeSyncCommand = "同步用户信息传输装置时间";

std::string NewClientId() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device seed;
    std::seed_seq seq{seed(), seed(), seed(), seed(), seed(), seed(), seed(), seed()};
    return std::mt19937_64(seq);
  }();
  uint8_t u[16];
  const uint64_t hi = rng(), lo = rng();
  for (int i = 0; i < 8; ++i) {
    u[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    u[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[u[i] >> 4];
    text += kHex[u[i] & 0x0F];
  }
  return text;
}

// Failures that pass: a peer that gave up before we accepted, or a
// momentary shortage of descriptors or memory. The listener itself is fine.
bool TransientAcceptError(const asio::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error_code(ENFILE, asio::system_category());
}

}  // namespace

std::shared_ptr<TcpServer> TcpServer::NewServer(Runtime& rt, uint16_t port, base::Bytes centerAddress,
                                                uint8_t majorVersion, uint8_t subVersion,
                                                model::SharedDevices devices, const base::Context& root,
                                                std::shared_ptr<const ServerOptions> opts) {
  if (!opts) opts = std::make_shared<const ServerOptions>();
  return std::shared_ptr<TcpServer>(new TcpServer(rt, port, std::move(centerAddress), majorVersion, subVersion,
                                                  std::move(devices), root, std::move(opts)));
}

TcpServer::TcpServer(Runtime& rt, uint16_t port, base::Bytes centerAddress, uint8_t majorVersion,
                     uint8_t subVersion, model::SharedDevices devices, const base::Context& root,
                     std::shared_ptr<const ServerOptions> opts)
    : loggerCtx(logger::WithModule(root, "服务器")),
      clientRoot_(root),
      centerAddress(std::move(centerAddress)),
      majorVersion(majorVersion),
      subVersion(subVersion),
      port(port),
      rt_(rt),
      io_(rt.NextIo()),
      devices(std::move(devices)),
      opts_(std::move(opts)),
      maxConnections_(ConnectionLimit(*opts_)) {
  base::WriterLock lock(clientLock);
  clients.reserve(32);
}

TcpServer::~TcpServer() = default;

namespace {

// A port that could not be opened is tried this often, and said once a
// minute, until it opens or a newer start replaces the server.
constexpr auto kListenRetry = std::chrono::seconds(TcpServer::kListenRetrySeconds);
constexpr auto kListenWarning = std::chrono::minutes(1);

}  // namespace

std::unique_ptr<asio::ip::tcp::acceptor> TcpServer::bind(asio::error_code& ec) {
  using asio::ip::tcp;
  // One dual-stack socket takes IPv4 and IPv6 devices; a host without IPv6
  // gets an IPv4 listener. Address reuse lets a new start listen again at
  // once while connections of the previous listener are still open or
  // closing.
  auto listen = [this](bool v6, asio::error_code& e) {
    auto a = std::make_unique<tcp::acceptor>(io_.io());
    a->open(v6 ? tcp::v6() : tcp::v4(), e);
    if (!e && v6) a->set_option(asio::ip::v6_only(false), e);
    if (!e) a->set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) {
      a->bind(v6 ? tcp::endpoint(asio::ip::address_v6::any(), port) : tcp::endpoint(asio::ip::address_v4::any(), port),
              e);
    }
    // After a restart or a take-over every device connects at once: the
    // accept queue is as long as the kernel allows (net.core.somaxconn
    // caps it; SOMAXCONN, 4096, would cap it below that), so that a burst
    // larger than 4096 is not answered by dropped SYNs and retries a
    // second later where the host is tuned for it.
    if (!e) a->listen(kListenBacklog, e);
    // Accepts beyond the first of a burst are taken without waiting.
    if (!e) a->non_blocking(true, e);
    return a;
  };
  auto acceptor = listen(true, ec);
  if (ec && ec != asio::error::address_in_use && ec != asio::error::access_denied) {
    ec.clear();
    acceptor = listen(false, ec);
  }
  return acceptor;
}

bool TcpServer::tryListen() {
  asio::error_code ec;
  auto acceptor = bind(ec);
  if (ec) return false;
  uint16_t bound = acceptor->local_endpoint(ec).port();
  {
    base::MutexLock lock(listenerMu_);
    if (stopped_) return true;  // replaced meanwhile: nothing to open
    listener = std::move(acceptor);
    boundPort_ = bound;
  }
  if (opts_->metrics) opts_->metrics->devicePortListening.Set(1);
  asio::post(io_.io(), [self = shared_from_this()] {
    logger::WithContext(self->loggerCtx).Infof("接受连接: 开始接受客户端连接");
    self->accept();
  });
  if (opts_->listening) opts_->listening();
  return true;
}

base::Error TcpServer::start(const base::Context&) {
  if (!tryListen()) return base::Errorf("端口 %d 已被占用", port);
  return nullptr;
}

void TcpServer::keepTrying() {
  auto timer = std::make_shared<asio::steady_timer>(io_.io());
  auto lastWarning = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The pending wait holds the cycle's function; the function holds only a
  // weak reference to itself, so a runtime that stops with a wait pending
  // frees both.
  auto attempt = std::make_shared<std::function<void()>>();
  std::weak_ptr<TcpServer> weak = shared_from_this();
  *attempt = [weak, timer, lastWarning, again = std::weak_ptr<std::function<void()>>(attempt)] {
    std::shared_ptr<std::function<void()>> keep = again.lock();
    if (!keep) return;
    timer->expires_after(kListenRetry);
    timer->async_wait([weak, timer, lastWarning, keep](const asio::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      {
        base::MutexLock lock(self->listenerMu_);
        if (self->stopped_) return;
      }
      if (self->tryListen()) {
        logger::WithContext(self->loggerCtx).Infof("启动驱动: 端口 %d 已可用, listening on :%d", self->port,
                                                   self->port);
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - *lastWarning >= kListenWarning) {
        *lastWarning = now;
        logger::WithContext(self->loggerCtx).Warnf("启动驱动: 端口 %d 已被占用, 每 %d 秒重试", self->port,
                                                   static_cast<int>(kListenRetry.count()));
      }
      (*keep)();
    });
  };
  asio::post(io_.io(), [attempt] { (*attempt)(); });
}

void TcpServer::accept() {
  IoThread& io = rt_.NextIo();
  auto peer = std::make_shared<asio::ip::tcp::endpoint>();
  base::MutexLock lock(listenerMu_);
  if (!listener) return;
  listener->async_accept(io.io(), *peer, [self = shared_from_this(), &io, peer](const asio::error_code& ec,
                                                                              asio::ip::tcp::socket sock) {
    self->onAccept(ec, std::move(sock), *peer, &io);
  });
}

bool TcpServer::acceptPending(asio::ip::tcp::socket& sock, asio::ip::tcp::endpoint& peer) {
  asio::error_code ec;
  base::MutexLock lock(listenerMu_);
  if (!listener) return false;
  listener->accept(sock, peer, ec);
  // Nothing more waiting (or a failure, which the asynchronous accept
  // meets again and reports).
  return !ec;
}

bool TcpServer::listening() const {
  base::MutexLock lock(listenerMu_);
  return boundPort_ != 0 && listener && listener->is_open();
}

void TcpServer::onAccept(const asio::error_code& ec, asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint& peer,
                         IoThread* io) {
  if (ec) {
    const bool transient = TransientAcceptError(ec);
    const auto d = acceptFailures_.Note(std::chrono::steady_clock::now());
    if (!transient || d.write) {
      if (d.heldBack > 0) {
        logger::WithContext(loggerCtx).Errorf("接受连接: 接受客户端连接失败, 另有 %d 次同样的失败未逐条写出",
                                              d.heldBack);
      }
      logger::WithContext(loggerCtx).Errorf("接受连接: 接受客户端连接失败, %+v", base::Error::New(ec.message()));
    }
    if (!listening() || !transient) return;  // stopped, or the listener is broken
    // Out of descriptors: the pending connection stays in the backlog; try
    // again shortly instead of giving up on every later device.
    auto timer = std::make_shared<asio::steady_timer>(io_.io(), std::chrono::milliseconds(100));
    timer->async_wait([self = shared_from_this(), timer](const asio::error_code&) {
      if (self->listening()) self->accept();
    });
    return;
  }
  admit(std::move(sock), peer, *io);
  // A burst of devices (a restart, a take-over) waits in the kernel's
  // queue: take what is there now, a batch at a time, before this thread
  // goes back to its connections, so that none waits behind the others'
  // traffic to be accepted.
  for (int i = 0; i < kAcceptBatch; ++i) {
    IoThread& next = rt_.NextIo();
    asio::ip::tcp::socket more(next.io());
    asio::ip::tcp::endpoint morePeer;
    if (!acceptPending(more, morePeer)) break;
    admit(std::move(more), morePeer, next);
  }
  accept();
}

namespace {

// A PROXY header comes first, at once: a proxy sends it before anything of
// the device's.
constexpr auto kProxyHeaderWait = std::chrono::seconds(10);

// Reads a connection's PROXY header on its I/O thread, within
// kProxyHeaderWait; then hands the connection on, or closes it.
class ProxyReader : public std::enable_shared_from_this<ProxyReader> {
 public:
  using Done = std::function<void(asio::ip::tcp::socket sock, const ProxyHeader& h, base::Bytes rest)>;
  ProxyReader(asio::ip::tcp::socket sock, IoThread& io, Done done)
      : sock_(std::move(sock)), timer_(io.io()), buf_(protocol::kMaxTokenSize), done_(std::move(done)) {}

  void start() {
    timer_.expires_after(kProxyHeaderWait);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->finished_) return;
      ProxyHeader h;
      h.status = ProxyHeader::Status::kMalformed;
      h.error = "PROXY 头未在 10 秒内收到";
      self->finish(h);
    });
    read();
  }

 private:
  void read() {
    sock_.async_read_some(asio::buffer(buf_.data() + held_, buf_.size() - held_),
                          [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                            if (self->finished_) return;
                            if (ec) {
                              ProxyHeader h;
                              h.status = ProxyHeader::Status::kMalformed;
                              h.error = ec == asio::error::eof ? "连接在 PROXY 头之前关闭" : ec.message();
                              self->finish(h);
                              return;
                            }
                            self->held_ += n;
                            ProxyHeader h = ParseProxyHeader(std::span<const uint8_t>(self->buf_.data(), self->held_));
                            if (h.status == ProxyHeader::Status::kNeedMore && self->held_ < self->buf_.size()) {
                              self->read();
                              return;
                            }
                            if (h.status == ProxyHeader::Status::kNeedMore) {
                              h.status = ProxyHeader::Status::kMalformed;
                              h.error = "PROXY 头过长";
                            }
                            self->finish(h);
                          });
  }

  void finish(const ProxyHeader& h) {
    finished_ = true;
    timer_.cancel();
    base::Bytes rest;
    if (h.status == ProxyHeader::Status::kOk) rest.assign(buf_.begin() + static_cast<long>(h.consumed),
                                                         buf_.begin() + static_cast<long>(held_));
    Done done = std::move(done_);
    done(std::move(sock_), h, std::move(rest));
  }

  asio::ip::tcp::socket sock_;
  asio::steady_timer timer_;
  base::Bytes buf_;
  size_t held_ = 0;
  bool finished_ = false;
  Done done_;
};

}  // namespace

void TcpServer::refusalRecord(LogLimiter TcpServer::*limiter, const std::function<std::string(int)>& heldBack,
                              const std::string& record) {
  LogLimiter::Decision d;
  {
    base::MutexLock lock(admitMu_);
    d = (this->*limiter).Note(std::chrono::steady_clock::now());
  }
  if (!d.write) return;
  const logger::Logger log = logger::WithContext(loggerCtx);
  if (d.heldBack > 0) log.Warnf("%s", heldBack(d.heldBack));
  log.Warnf("%s", record);
}

void TcpServer::refuseProxied(asio::ip::tcp::socket& sock, const std::string& peer, const std::string& why) {
  if (opts_->metrics) opts_->metrics->proxyRefused.Inc();
  refusalRecord(
      &TcpServer::proxyRefusals_,
      [](int n) { return base::Sprintf("接受连接: 另有 %d 个连接因 PROXY 头无效或来自不受信任的代理被拒绝, 未逐条写出", n); },
      base::Sprintf("接受连接: 客户端 '%s' 被拒绝, %s", peer, why));
  asio::error_code ignored;
  sock.close(ignored);
}

void TcpServer::admit(asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint& peer, IoThread& io) {
  if (!opts_->proxyProtocol) {
    admitDevice(std::move(sock), peer, io, {});
    return;
  }
  const std::string proxy = PeerText(peer);
  if (!opts_->trustedProxies.Admits(peer.address())) {
    // A header from anyone else could name any address: none is taken
    // from it.
    refuseProxied(sock, proxy, "不是受信任的代理 (server.trustedProxies)");
    return;
  }
  // The header is read on the connection's own thread: a proxy that sends
  // it slowly holds up nobody else.
  auto reader = std::make_shared<ProxyReader>(
      std::move(sock), io,
      [weak = weak_from_this(), proxy, peer, &io](asio::ip::tcp::socket s, const ProxyHeader& h, base::Bytes rest) {
        auto self = weak.lock();
        if (!self) return;
        if (h.status != ProxyHeader::Status::kOk) {
          self->refuseProxied(s, proxy, "PROXY 头无效: " + h.error);
          return;
        }
        // A proxy's own connection (a health check) names no device: it is
        // its own peer.
        self->admitDevice(std::move(s), h.local ? peer : h.source, io, std::move(rest));
      });
  asio::post(io.io(), [reader] { reader->start(); });
}

void TcpServer::admitDevice(asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint& peer, IoThread& io,
                            base::Bytes initial) {
  if (!opts_->allow.empty() && !opts_->allow.Admits(peer.address())) {
    // Closed before a byte is read: whatever it would send under a
    // configured device address never becomes a point.
    if (opts_->metrics) opts_->metrics->connectionsNotAllowed.Inc();
    refusalRecord(
        &TcpServer::notAllowed_,
        [](int n) { return base::Sprintf("接受连接: 另有 %d 个不在 server.allow 内的客户端被拒绝, 未逐条写出", n); },
        base::Sprintf("接受连接: 客户端 '%s' 不在 server.allow 允许的网络内, 拒绝接入", PeerText(peer)));
    asio::error_code ignored;
    sock.close(ignored);
    return;
  }
  if (clientCount() >= maxConnections_) {
    // Accepted and closed at once: a peer that is refused by the kernel's
    // backlog instead would keep retrying into a full queue, and the
    // descriptors we keep free are for the platform link, not for devices.
    const int max = static_cast<int>(maxConnections_);
    refusalRecord(
        &TcpServer::refusals_,
        [max](int n) { return base::Sprintf("接受连接: 连接数已达上限 %d, 另有 %d 次拒绝未逐条写出", max, n); },
        base::Sprintf("接受连接: 连接数已达上限 %d, 拒绝客户端 '%s:%d' 接入", max, peer.address().to_string(),
                      static_cast<int>(peer.port())));
    asio::error_code ignored;
    sock.close(ignored);
    return;
  }
  std::string id = NewClientId();
  auto client = TcpClient::NewClient(
      id, std::move(sock), io, *opts_->intake, devices,
      // Weak: the server owns its clients, not they it (the driver keeps
      // every server that still has connections).
      [weak = weak_from_this()](const std::string& clientId) {
        if (auto self = weak.lock()) self->handleClose(clientId);
      },
      clientRoot_, opts_, PeerText(peer), std::move(initial));
  logger::WithContext(loggerCtx).Infof("接受连接: 有新的客户端 '%s' 接入", client->remoteAddr());
  client->onDeviceHeard([weak = weak_from_this()](const std::string& clientId, const std::string& address) {
    if (auto self = weak.lock()) self->deviceHeard(clientId, address);
  });
  if (opts_->timeSync.count() > 0) {
    client->onTimeSync([center = centerAddress, major = majorVersion, sub = subVersion](
                           uint16_t seq, const base::Bytes& target) {
      return model::NewCommandPDU(kTimeSyncCommand, seq, major, sub, center, target, base::Value());
    });
  }
  // Registered before the receive loop starts, so that a connection that
  // ends at once is still found by handleClose. Done here, on an I/O
  // thread: the table lock is only held briefly, and a platform call that
  // hangs on a gateway thread must not keep devices from being accepted.
  {
    base::WriterLock lock(clientLock);
    clients.emplace(client->id(), client);
  }
  client->start(base::Context());
}

void TcpServer::deviceHeard(const std::string& clientId, const std::string& deviceAddress) {
  if (opts_->presence) opts_->presence->Heard(deviceAddress);
  std::string self, other;
  {
    base::WriterLock lock(clientLock);
    std::vector<std::string>& ids = heardBy_[deviceAddress];
    for (const std::string& id : ids) {
      auto it = clients.find(id);
      if (id != clientId && it != clients.end() && it->second->connected()) {
        other = it->second->remoteAddr();
        break;
      }
    }
    ids.push_back(clientId);
    if (!other.empty()) {
      auto it = clients.find(clientId);
      if (it != clients.end()) self = it->second->remoteAddr();
    }
  }
  if (other.empty()) return;
  // A forger using a configured address, or a device that reconnected
  // before its old socket died: either way commands go to one of them only.
  if (opts_->metrics) opts_->metrics->duplicateDevices.Inc();
  LogLimiter::Decision d;
  {
    base::MutexLock lock(duplicatesMu_);
    d = duplicates_.Note(std::chrono::steady_clock::now());
  }
  if (!d.write) return;
  if (d.heldBack > 0) {
    logger::WithContext(loggerCtx).Warnf("接收数据: 另有 %d 次设备地址重复出现未逐条写出", d.heldBack);
  }
  logger::WithContext(loggerCtx).Warnf(
      "接收数据: 设备地址 %s 出现在客户端 '%s' 上, 而它在客户端 '%s' 上的连接仍未断开 (伪造的设备, 或设备在旧连接断开前重连)",
      deviceAddress, self, other);
}

void TcpServer::handleClose(const std::string& clientId) {
  base::WriterLock lock(clientLock);
  auto it = clients.find(clientId);
  if (it == clients.end()) return;
  for (const std::string& addr : it->second->heardAddresses()) {
    if (opts_->presence) opts_->presence->Lost(addr);
    auto heard = heardBy_.find(addr);
    if (heard == heardBy_.end()) continue;
    std::vector<std::string>& ids = heard->second;
    ids.erase(std::remove(ids.begin(), ids.end(), clientId), ids.end());
    if (ids.empty()) heardBy_.erase(heard);
  }
  logger::WithContext(loggerCtx).Warnf("客户端连接: 客户端 '%s' 断开连接", it->second->remoteAddr());
  it->second->close();
  clients.erase(it);
}

void TcpServer::closeListener() {
  base::MutexLock lock(listenerMu_);
  stopped_ = true;
  if (listener && listener->is_open()) {
    asio::error_code ec;
    listener->close(ec);
    if (ec) {
      base::Error err = base::Error::New(ec.message());
      logger::WithContext(logger::NewErrorContext(loggerCtx, err)).Warnf("关闭 tcp 服务失败");
    }
  }
  if (boundPort_ != 0 && opts_->metrics) opts_->metrics->devicePortListening.Set(0);
  boundPort_ = 0;
}

void TcpServer::stop() {
  // The listener belongs to its I/O thread (an accept is pending there);
  // close it there and wait, so that the port is free when stop returns.
  if (io_.current()) {
    closeListener();
  } else {
    std::promise<void> done;
    std::future<void> f = done.get_future();
    asio::post(io_.io(), [this, &done] {
      closeListener();
      done.set_value();
    });
    f.wait();
  }
  logger::WithContext(loggerCtx).Infof("tcp 服务已停止");
}

void TcpServer::closeClients() {
  std::vector<std::shared_ptr<TcpClient>> all;
  {
    base::ReaderLock lock(clientLock);
    all.reserve(clients.size());
    for (const auto& [id, c] : clients) all.push_back(c);
  }
  // Outside clientLock: the close paths take it to leave the table.
  for (const auto& c : all) c->close();
}

uint16_t TcpServer::localPort() const {
  base::MutexLock lock(listenerMu_);
  return boundPort_;
}

size_t TcpServer::clientCount() const {
  base::ReaderLock lock(clientLock);
  return clients.size();
}

std::shared_ptr<TcpClient> TcpServer::findClient(const std::string& deviceAddress) const {
  base::ReaderLock lock(clientLock);
  auto heard = heardBy_.find(base::ToUpper(deviceAddress));
  if (heard == heardBy_.end()) return nullptr;
  std::shared_ptr<TcpClient> found;
  // Newest first: a device that has just reconnected may still be heard on
  // its old, closing connection; the open one is preferred.
  for (auto id = heard->second.rbegin(); id != heard->second.rend(); ++id) {
    auto it = clients.find(*id);
    if (it == clients.end()) continue;
    if (!found) found = it->second;
    if (it->second->connected()) return it->second;
  }
  return found;
}

base::Error TcpServer::resolveCommand(const std::string& tableId, const std::string& deviceId,
                                      const model::Command& command, ResolvedCommand& out) const {
  auto [dev, found] = devices->GetDevice(deviceId);
  if (!found) return base::Error::New("未找到设备的配置信息");
  if (dev->TableId != tableId) {
    return base::Errorf("设备当前属于设备表 '%s' 与指令中的设备表 '%s' 不匹配, 请确保调整设备后重启驱动", dev->TableId,
                        tableId);
  }
  auto param = command.Params.find(command.Name);
  if (param == command.Params.end()) return base::Error::New("未找到指令的配置信息");
  out.deviceAddress = dev->DeviceAddress;
  out.deviceAddressBytes = dev->DeviceAddressBytes;
  out.param = &param->second;
  return nullptr;
}

base::Error TcpServer::writeCommand(const base::Context& ctx, const std::string& serialNo, const std::string& tableId,
                                   const std::string& deviceId, const model::Command& command,
                                   const ResolvedCommand& resolved, TcpClient& target) const {
  // The frame speaks as the centre this connection was accepted for.
  const uint16_t seq = target.nextSeq();
  auto [frame, err] = model::NewCommandPDU(command.Name, seq, majorVersion, subVersion, centerAddress,
                                           resolved.deviceAddressBytes, *resolved.param);
  if (err) return base::Errorf("构建请求报文失败, %+v", err);
  return target.sendCommand(ctx, serialNo, tableId, deviceId, frame.pdu());
}

}  // namespace service
