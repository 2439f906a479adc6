/*
 * Decides which peers may connect and writes a peer's address as text. Parse sorts the configured
 * networks into an IPv4 and an IPv6 list, and Admits then checks a peer against the list of its
 * own family only. Both Admits and PeerText pass the address through Unmapped first, so an IPv4
 * device on a dual-stack listener is judged and logged under the same IPv4 address. A list that
 * has not been filled by Parse admits everyone.
 */
#include "internal/service/allow.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/fmt.h"

namespace service {

namespace {

// Compares the first prefix_length bits of the two addresses, one byte at a time from the most
// significant. Only the address bytes count; a scope id on the peer plays no part. With a prefix
// of 0 the loop body does not run and every IPv6 address matches.
bool WithinV6(const asio::ip::network_v6& net, const asio::ip::address_v6& a) {
  const asio::ip::address_v6::bytes_type want = net.network().to_bytes();
  const asio::ip::address_v6::bytes_type got = a.to_bytes();
  int bits = net.prefix_length();
  for (size_t i = 0; i < got.size() && bits > 0; ++i, bits -= 8) {
    // Whole bytes of the prefix are compared in full, the last partial one by its high bits. For a
    // /12, the first byte gets mask 0xFF, then bits is 4 and the second gets 0xFF << 4, cut to
    // 0xF0; bits then drops to -4 and the loop ends.
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((got[i] & mask) != (want[i] & mask)) return false;
  }
  return true;
}

}  // namespace

asio::ip::address Unmapped(const asio::ip::address& a) {
  // The order of the tests matters: to_v6 throws for an address that is IPv4 already, and the
  // conversion throws for an IPv6 address that is not mapped.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string PeerText(const asio::ip::tcp::socket& s) {
  asio::error_code ec;
  // The error_code form keeps a peer that has already hung up from raising an exception; it yields
  // the empty text instead.
  asio::ip::tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return std::string();
  return PeerText(ep);
}

std::string PeerText(const asio::ip::tcp::endpoint& ep) {
  const asio::ip::address a = Unmapped(ep.address());
  // The brackets keep the address's own colons apart from the one before the port, as in
  // "[fd00::1]:5000". DeviceEndpoint in client.cc reads this form back by splitting at the last
  // colon and removing the brackets, so the two must change together.
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

base::Error AllowList::Parse(const std::vector<std::string>& texts, AllowList& out) {
  // Networks are gathered in a local list, so a bad text leaves the caller's list as it was.
  AllowList list;
  for (const std::string& raw : texts) {
    const std::string text(base::TrimSpace(raw));
    std::string cidr = text;
    asio::error_code ec;
    if (cidr.find('/') == std::string::npos) {
      const asio::ip::address a = asio::ip::make_address(cidr, ec);
      if (!ec) cidr += a.is_v4() ? "/32" : "/128";
    }
    // Drops a failure left by the bare-address attempt, so that the network parse alone decides
    // the outcome.
    ec.clear();
    // A colon occurs in IPv6 text only, so it is enough to choose the parser and the list.
    if (cidr.find(':') == std::string::npos) {
      const asio::ip::network_v4 n = asio::ip::make_network_v4(cidr, ec);
      if (!ec) {
        list.v4_.push_back(n.canonical());
        continue;
      }
    } else {
      const asio::ip::network_v6 n = asio::ip::make_network_v6(cidr, ec);
      if (!ec) {
        list.v6_.push_back(n.canonical());
        continue;
      }
    }
    // Reached when either parser refused the text. The entry is quoted untrimmed, as it was
    // configured, and the entries after it are not looked at.
    return base::Errorf("'%s' 不是 CIDR 形式的网络 (如 10.0.0.0/8 或 fd00::/8)", raw);
  }
  // The previous contents of out are replaced, not added to; an empty texts therefore gives a list
  // that admits everyone.
  out = std::move(list);
  return nullptr;
}

bool AllowList::Admits(const asio::ip::address& peer) const {
  // This must come before the family checks: any_of over an empty list is false, so without it an
  // unconfigured list would refuse every peer.
  if (empty()) return true;
  const asio::ip::address a = Unmapped(peer);
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    return std::any_of(v4_.begin(), v4_.end(), [v](const asio::ip::network_v4& n) {
      return (v & n.netmask().to_uint()) == n.network().to_uint();
    });
  }
  const asio::ip::address_v6 v6 = a.to_v6();
  // IPv6 addresses do not fit an integer as the IPv4 ones do, so the prefix comparison is left to
  // WithinV6.
  return std::any_of(v6_.begin(), v6_.end(), [&v6](const asio::ip::network_v6& n) { return WithinV6(n, v6); });
}

}  // namespace service
