// The device-side TCP listener and its table of live device connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "internal/model/devices.h"
#include "internal/model/model.h"
#include "internal/service/client.h"
#include "internal/service/options.h"
#include "internal/service/runtime.h"
#include "sdk/driver/app.h"

namespace service {

class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  // The listen backlog asked of the kernel (it caps it at net.core.somaxconn).
  static constexpr int kListenBacklog = 65535;
  // `root` seeds the logging context (group id, project).
  static std::shared_ptr<TcpServer> NewServer(Runtime& rt, uint16_t port, base::Bytes centerAddress,
                                              uint8_t majorVersion, uint8_t subVersion,
                                              model::SharedDevices devices,
                                              const base::Context& root = base::Context(),
                                              std::shared_ptr<const ServerOptions> opts = nullptr);
  ~TcpServer();

  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on every local address (IPv4 and IPv6) and starts accepting.
  base::Error start(const base::Context& ctx);
  // After a failed start: tries again every kListenRetrySeconds until the
  // port opens or stop() is called, with one warning a minute meanwhile.
  void keepTrying();
  static constexpr int kListenRetrySeconds = 2;
  // Closes the listener; connections already accepted stay.
  void stop();
  // Drops every connection (shutdown): frames that arrive later are not
  // confirmed and stay with their devices.
  void closeClients();

  // What a command needs of the registry: the device's address and the
  // command's parameters (pointing into the command).
  struct ResolvedCommand {
    std::string deviceAddress;
    base::Bytes deviceAddressBytes;
    const base::Value* param = nullptr;
  };
  // Checks a command against this server's registry (device, table,
  // parameters).
  base::Error resolveCommand(const std::string& tableId, const std::string& deviceId, const model::Command& command,
                             ResolvedCommand& out) const;
  // Builds the command frame as this server's centre and writes it to
  // `target` (one of this server's connections). The table lock is not
  // held: a device that does not read must not hold up the table.
  base::Error writeCommand(const base::Context& ctx, const std::string& serialNo, const std::string& tableId,
                           const std::string& deviceId, const model::Command& command,
                           const ResolvedCommand& resolved, TcpClient& target) const;

  // A device address first heard on connection `clientId`: said (rate
  // limited) and counted when another open connection has it too.
  void deviceHeard(const std::string& clientId, const std::string& deviceAddress);
  // Removes the client of a connection that ended.
  void handleClose(const std::string& clientId);

  // The port actually listened on (useful when started with port 0); 0 when
  // not listening.
  uint16_t localPort() const;
  // Number of live clients.
  size_t clientCount() const;
  // The live client that has heard `deviceAddress`, if any (tests, tools).
  std::shared_ptr<TcpClient> findClient(const std::string& deviceAddress) const;

  const model::SharedDevices& deviceRegistry() const { return devices; }

 private:
  TcpServer(Runtime& rt, uint16_t port, base::Bytes centerAddress, uint8_t majorVersion, uint8_t subVersion,
            model::SharedDevices devices, const base::Context& root,
            std::shared_ptr<const ServerOptions> opts);

  std::unique_ptr<asio::ip::tcp::acceptor> bind(asio::error_code& ec);
  // Opens the listener and starts accepting; false when the port is taken.
  bool tryListen();
  void accept();
  void onAccept(const asio::error_code& ec, asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint& peer,
                IoThread* io);
  // Takes one more connection waiting in the kernel's queue without
  // waiting; false when there is none.
  bool acceptPending(asio::ip::tcp::socket& sock, asio::ip::tcp::endpoint& peer);
  // A connection accepted: with the PROXY protocol, checked against the
  // trusted proxies and its header read first; then admitDevice.
  void admit(asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint& peer, IoThread& io);
  // Checked against server.allow and the limit (`device`: the device's
  // address), then given its client on `io`, which reads `initial` first.
  void admitDevice(asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint& device, IoThread& io,
                   base::Bytes initial);
  // Closed before any frame is read: no valid PROXY header, or a peer that
  // is no trusted proxy. Counted, and said at most every few seconds.
  void refuseProxied(asio::ip::tcp::socket& sock, const std::string& peer, const std::string& why);
  // Connections taken from the kernel's queue in one go after each accept.
  static constexpr int kAcceptBatch = 64;
  void closeListener();  // on the listener's I/O thread
  bool listening() const;

  base::Context loggerCtx;
  base::Context clientRoot_;  // group and project, handed to each client
  base::Bytes centerAddress;
  uint8_t majorVersion;
  uint8_t subVersion;
  uint16_t port;
  Runtime& rt_;
  IoThread& io_;  // the listener's I/O thread
  model::SharedDevices devices;
  std::shared_ptr<const ServerOptions> opts_;
  const size_t maxConnections_;
  // Accept failures and refused connections repeat as fast as peers try:
  // their records are held back (on the listener's I/O thread).
  LogLimiter acceptFailures_;
  // Admission runs on the listener's thread, or, behind a proxy, on the
  // connection's once its header is read. A leaf lock.
  base::Mutex admitMu_;
  LogLimiter refusals_ GUARDED_BY(admitMu_);
  LogLimiter notAllowed_ GUARDED_BY(admitMu_);
  LogLimiter proxyRefusals_ GUARDED_BY(admitMu_);
  // A refused connection's record through `limiter` (one of the three
  // above): written, or held back and counted in the next one written
  // (`heldBack` makes that count's record).
  void refusalRecord(LogLimiter TcpServer::*limiter, const std::function<std::string(int)>& heldBack,
                     const std::string& record);
  // Heard on any connection's I/O thread. A leaf: held with no other lock.
  base::Mutex duplicatesMu_;
  LogLimiter duplicates_ GUARDED_BY(duplicatesMu_);

  // Lock order: clientLock before any lock of a client (its write queue's
  // or recvDeviceLock). listenerMu_ is never held with another.
  // clientLock is only held for lookups and table changes, never while
  // waiting for a device: the accept and close paths take it on I/O threads.
  mutable base::Mutex listenerMu_;
  // Set by start, closed by stop; operated on io_ only.
  std::unique_ptr<asio::ip::tcp::acceptor> listener GUARDED_BY(listenerMu_);
  uint16_t boundPort_ GUARDED_BY(listenerMu_) = 0;
  bool stopped_ GUARDED_BY(listenerMu_) = false;  // stop() ends the retries too
  mutable base::SharedMutex clientLock ACQUIRED_BEFORE(TcpClient::recvDeviceLock, WriteQueue::mu_);
  std::unordered_map<std::string, std::shared_ptr<TcpClient>> clients GUARDED_BY(clientLock);
  // Which connections have heard each device address (upper case), oldest
  // first: a device's first frame and a command find them without looking
  // at every connection (a burst of thousands of new devices made that
  // quadratic).
  std::unordered_map<std::string, std::vector<std::string>> heardBy_ GUARDED_BY(clientLock);
};

}  // namespace service
