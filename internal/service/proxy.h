// The PROXY protocol header (versions 1 and 2): an L4 balancer in front of
// the device port begins every connection it passes on with it, naming the
// client it accepted; without it every device would seem to connect from the
// balancer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <asio/ip/tcp.hpp>

namespace service {

// The longest version 1 line, CRLF included.
inline constexpr size_t kProxyV1MaxLine = 107;
// The longest version 2 header: 16 fixed bytes and a 16-bit length.
inline constexpr size_t kProxyV2MaxHeader = 16 + 0xFFFF;

struct ProxyHeader {
  enum class Status { kNeedMore, kOk, kMalformed };
  Status status = Status::kNeedMore;
  // kOk: the bytes of the header; what follows belongs to the device.
  size_t consumed = 0;
  // A version 2 LOCAL command, version 1 "UNKNOWN", or a version 2 PROXY
  // command over a family without a TCP address (UNSPEC, UNIX): no client is
  // named, the connection's own peer stands.
  bool local = false;
  // kOk and !local: the client's address and port.
  asio::ip::tcp::endpoint source;
  // kMalformed: what is wrong, for a log record.
  std::string error;
};

// Looks at the first bytes of a connection. kNeedMore while the bytes so far
// could still begin a valid header (callers bound how long they wait and how
// much they read); kMalformed as soon as they cannot; kOk once a whole header
// is there (bytes after it are not looked at).
ProxyHeader ParseProxyHeader(std::span<const uint8_t> data);

}  // namespace service
