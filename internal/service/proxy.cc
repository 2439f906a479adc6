#include "internal/service/proxy.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace service {

namespace {

using ProxyStatus = ProxyHeader::Status;

constexpr std::string_view kProxyV1Prefix = "PROXY ";
constexpr std::array<uint8_t, 12> kProxyV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Signature, ver_cmd, fam, 16-bit length.
constexpr size_t kProxyV2Fixed = 16;

ProxyHeader ProxyNeedMore() { return ProxyHeader(); }

ProxyHeader ProxyMalformed(std::string why) {
  ProxyHeader h;
  h.status = ProxyStatus::kMalformed;
  h.error = std::move(why);
  return h;
}

ProxyHeader ProxyLocal(size_t consumed) {
  ProxyHeader h;
  h.status = ProxyStatus::kOk;
  h.consumed = consumed;
  h.local = true;
  return h;
}

ProxyHeader ProxyFrom(size_t consumed, const asio::ip::address& a, uint16_t port) {
  ProxyHeader h;
  h.status = ProxyStatus::kOk;
  h.consumed = consumed;
  h.source = asio::ip::tcp::endpoint(a, port);
  return h;
}

// Whether the bytes so far agree with `want` as far as both go: a short
// prefix may still become the signature, a differing byte never can.
template <typename Want>
bool ProxyPrefixAgrees(std::span<const uint8_t> data, const Want& want) {
  const size_t n = std::min(data.size(), want.size());
  for (size_t i = 0; i < n; ++i) {
    if (data[i] != static_cast<uint8_t>(want[i])) return false;
  }
  return true;
}

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A version 1 address field, whole (followed by a space or the CRLF) or only
// begun. A begun one is judged by its characters and length, so a line that
// can no longer hold an address is refused before its end arrives; '%' is
// outside the set because a scope id names an interface of the proxy, not
// the client.
bool V1Address(std::string_view text, bool v6, bool whole, asio::ip::address& out) {
  // "255.255.255.255"; "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
  const size_t longest = v6 ? 45 : 15;
  const bool chars = std::all_of(text.begin(), text.end(), [v6](char c) {
    return IsDecimal(c) || c == '.' || (v6 && (c == ':' || IsHex(c)));
  });
  if (!chars || text.size() > longest) return false;
  if (!whole) return true;
  asio::error_code ec;
  const std::string s(text);
  if (v6) {
    const asio::ip::address_v6 a = asio::ip::make_address_v6(s, ec);
    if (!ec) out = a;
  } else {
    const asio::ip::address_v4 a = asio::ip::make_address_v4(s, ec);
    if (!ec) out = a;
  }
  return !ec;
}

// A version 1 port: decimal digits only (no sign), at most 65535. Digits
// only ever make a begun port larger, so one past the range is final.
bool V1Port(std::string_view text, bool whole, uint16_t& out) {
  if (text.size() > 5 || (whole && text.empty())) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (!IsDecimal(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFF) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

// "PROXY " has arrived whole.
ProxyHeader ParseV1(std::span<const uint8_t> data) {
  const size_t window = std::min(data.size(), kProxyV1MaxLine);
  const std::string_view text(reinterpret_cast<const char*>(data.data()), window);
  const size_t crlf = text.find("\r\n");
  const bool complete = crlf != std::string_view::npos;
  if (!complete && data.size() >= kProxyV1MaxLine) {
    return ProxyMalformed("PROXY v1: no CRLF within 107 bytes");
  }
  std::string_view body = complete ? text.substr(0, crlf) : text;
  // A last CR may be the first half of the CRLF.
  if (!complete && body.ends_with('\r')) body.remove_suffix(1);
  body.remove_prefix(kProxyV1Prefix.size());

  // Whatever follows "UNKNOWN " is to be ignored, addresses or not.
  constexpr std::string_view kUnknown = "UNKNOWN";
  if (body.starts_with(kUnknown)) {
    if (body.size() > kUnknown.size() && body[kUnknown.size()] != ' ') {
      return ProxyMalformed("PROXY v1: unknown protocol");
    }
    return complete ? ProxyLocal(crlf + 2) : ProxyNeedMore();
  }

  // protocol, source and destination address, source and destination port:
  // separated by exactly one space each. Two spaces make an empty field,
  // which no field accepts whole.
  std::array<std::string_view, 5> fields;
  size_t count = 0;
  for (size_t pos = 0;;) {
    if (count == fields.size()) return ProxyMalformed("PROXY v1: more than five fields");
    const size_t space = body.find(' ', pos);
    fields[count++] = body.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  // Every field but the last has its space behind it; the last is whole only
  // once the CRLF is there.
  auto whole = [&](size_t i) { return i + 1 < count || complete; };

  bool v6 = false;
  const std::string_view protocol = fields[0];
  if (protocol == "TCP6") {
    v6 = true;
  } else if (protocol != "TCP4") {
    const bool mayGrow = !whole(0) && (std::string_view("TCP4").starts_with(protocol) ||
                                       std::string_view("TCP6").starts_with(protocol) ||
                                       kUnknown.starts_with(protocol));
    return mayGrow ? ProxyNeedMore() : ProxyMalformed("PROXY v1: unknown protocol");
  }

  static constexpr std::array<const char*, 5> kNames = {"", "source address", "destination address", "source port",
                                                        "destination port"};
  asio::ip::address source;
  asio::ip::address destination;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  for (size_t i = 1; i < count; ++i) {
    bool ok = false;
    switch (i) {
      case 1: ok = V1Address(fields[i], v6, whole(i), source); break;
      case 2: ok = V1Address(fields[i], v6, whole(i), destination); break;
      case 3: ok = V1Port(fields[i], whole(i), sourcePort); break;
      default: ok = V1Port(fields[i], whole(i), destinationPort); break;
    }
    if (!ok) return ProxyMalformed(std::string("PROXY v1: bad ") + kNames[i]);
  }
  if (!complete) return ProxyNeedMore();
  if (count < fields.size()) return ProxyMalformed("PROXY v1: fewer than five fields");
  return ProxyFrom(crlf + 2, source, sourcePort);
}

// The signature agrees so far.
ProxyHeader ParseV2(std::span<const uint8_t> data) {
  constexpr uint8_t kLocal = 0x0, kProxy = 0x1;
  // Families; 0 is UNSPEC.
  constexpr uint8_t kInet = 0x1, kInet6 = 0x2, kUnix = 0x3;
  constexpr uint8_t kStream = 0x1, kDgram = 0x2;
  // Each byte is judged as it arrives, so a wrong version is refused without
  // waiting for the rest.
  if (data.size() <= kProxyV2Signature.size()) return ProxyNeedMore();
  const uint8_t verCmd = data[12];
  if ((verCmd >> 4) != 2) return ProxyMalformed("PROXY v2: version not 2");
  const uint8_t command = verCmd & 0x0F;
  if (command != kLocal && command != kProxy) return ProxyMalformed("PROXY v2: unknown command");

  // LOCAL: the proxy's own connection (a health check); the family and any
  // address block are to be ignored.
  size_t need = 0;
  if (command == kProxy && data.size() > 13) {
    const uint8_t family = data[13] >> 4;
    const uint8_t transport = data[13] & 0x0F;
    if (family > kUnix) return ProxyMalformed("PROXY v2: unknown address family");
    if (transport > kDgram) return ProxyMalformed("PROXY v2: unknown transport");
    if ((family == kInet || family == kInet6) && transport != kStream) {
      return ProxyMalformed("PROXY v2: not a TCP connection");
    }
    // Both addresses and ports; UNIX: two 108-byte paths; UNSPEC: none.
    need = family == kInet ? 12 : family == kInet6 ? 36 : family == kUnix ? 216 : 0;
  }
  if (data.size() < kProxyV2Fixed) return ProxyNeedMore();
  const size_t length = (static_cast<size_t>(data[14]) << 8) | data[15];
  if (length < need) return ProxyMalformed("PROXY v2: address block shorter than its family needs");
  if (data.size() < kProxyV2Fixed + length) return ProxyNeedMore();

  // Whatever follows the address block (TLVs) is skipped with it.
  const size_t consumed = kProxyV2Fixed + length;
  const uint8_t family = data[13] >> 4;
  if (command == kLocal || (family != kInet && family != kInet6)) return ProxyLocal(consumed);
  const uint8_t* block = data.data() + kProxyV2Fixed;
  if (family == kInet) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy(block, block + 4, bytes.begin());
    return ProxyFrom(consumed, asio::ip::make_address_v4(bytes), static_cast<uint16_t>((block[8] << 8) | block[9]));
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy(block, block + 16, bytes.begin());
  return ProxyFrom(consumed, asio::ip::make_address_v6(bytes), static_cast<uint16_t>((block[32] << 8) | block[33]));
}

}  // namespace

ProxyHeader ParseProxyHeader(std::span<const uint8_t> data) {
  if (data.empty()) return ProxyNeedMore();
  // The two signatures differ in their first byte: at most one agrees.
  if (ProxyPrefixAgrees(data, kProxyV1Prefix)) {
    return data.size() < kProxyV1Prefix.size() ? ProxyNeedMore() : ParseV1(data);
  }
  if (ProxyPrefixAgrees(data, kProxyV2Signature)) return ParseV2(data);
  return ProxyMalformed("no PROXY header");
}

}  // namespace service
