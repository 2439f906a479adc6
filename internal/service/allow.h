// Device peers: the networks devices may connect from (server.allow) and how
// a peer is written.
#pragma once

#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace service {

// A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d: the IPv4
// address then, any other address as it is.
asio::ip::address Unmapped(const asio::ip::address& a);
// "a.b.c.d:port" or "[v6]:port"; empty when the socket has no peer.
std::string PeerText(const asio::ip::tcp::socket& s);
std::string PeerText(const asio::ip::tcp::endpoint& ep);

class AllowList {
 public:
  // Networks in CIDR form, IPv4 ("10.1.0.0/16") or IPv6 ("fd00::/8"); a bare
  // address stands for that one host. The error names the first text that
  // is neither.
  static base::Error Parse(const std::vector<std::string>& texts, AllowList& out);

  // No network given: everyone may connect.
  bool empty() const { return v4_.empty() && v6_.empty(); }
  // Whether `peer` lies in one of the networks. An IPv4 peer reaching a
  // dual-stack listener shows as an IPv4-mapped IPv6 address and is judged
  // by its IPv4 address.
  bool Admits(const asio::ip::address& peer) const;

 private:
  std::vector<asio::ip::network_v4> v4_;
  std::vector<asio::ip::network_v6> v6_;
};

}  // namespace service
