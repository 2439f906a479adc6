// The PROXY protocol header parser: valid and invalid headers of versions 1
// and 2, every split of a valid header, an invalid one refused at the first
// byte that makes it so, and device bytes behind a header left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/service/proxy.h"

namespace proxytest {
namespace {

using service::ParseProxyHeader;
using service::ProxyHeader;
using Status = ProxyHeader::Status;
using Bytes = std::vector<uint8_t>;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes the first part by value, so shared constants such as the address blocks can be extended
// without being changed.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Twelve bytes, so a wrong last byte, at index 11, can be noticed once 12 bytes are in.
const Bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Offsets in a version 2 header where each byte is judged.
constexpr size_t kVerCmdAt = 13;  // a prefix of 13 bytes holds ver_cmd
// Like the one above, a prefix length and not an index: the family byte sits at index 13 and is
// visible once 14 bytes have arrived.
constexpr size_t kFamAt = 14;
// 12 signature bytes, ver_cmd, fam and two length bytes. From here on the block's length is known,
// though none of the block has arrived.
constexpr size_t kFixed = 16;

// Signature, ver_cmd, fam, the length of `rest`, then `rest`.
Bytes V2(uint8_t verCmd, uint8_t fam, const Bytes& rest) {
  Bytes b = kSignature;
  b.push_back(verCmd);
  b.push_back(fam);
  // The length goes high byte first: a block of 216 bytes is written as 0x00, 0xD8. Two bytes hold
  // at most 65535, so a longer block would get a wrong length.
  b.push_back(static_cast<uint8_t>(rest.size() >> 8));
  b.push_back(static_cast<uint8_t>(rest.size()));
  return Cat(b, rest);
}

// 192.0.2.10:51234 -> 203.0.113.5:9000.
const Bytes kInet4Block = {192, 0, 2, 10, 203, 0, 113, 5, 0xC8, 0x22, 0x23, 0x28};
// [2001:db8::1]:40000 -> [2001:db8::2]:9000.
const Bytes kInet6Block = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                           0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,
                           0x9C, 0x40, 0x23, 0x28};
// ALPN "h2" and a NOOP of three bytes.
const Bytes kTlvs = {0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x03, 0, 0, 0};

// 39 characters, the longest plain IPv6 text. Two of them with five-digit ports make a line of 104
// bytes, still within the limit of 107.
const std::string kMax6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
// 45 characters. Two of these with the same ports make 116 bytes, so the line is too long although
// each field is well formed.
const std::string kMax6With4 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";

// What the parser must report for one header. The address and port are those of the source, the
// first of each pair, and are compared just for headers that name a client.
struct Valid {
  std::string name;
  Bytes header;
  bool local = false;
  std::string address;  // !local
  uint16_t port = 0;
};

// A header that names no client.
Valid Local(std::string name, Bytes header) { return {std::move(name), std::move(header), true, "", 0}; }

// Both versions, with and without a client. The ones without must still be consumed in full,
// whatever addresses or padding they carry. TLVs count as header too: IPv4 with TLVs is 16 + 12 +
// 11 = 39 bytes, and all 39 must be consumed, or the rest would be read as device data.
std::vector<Valid> ValidHeaders() {
  return {
      {"v1 TCP4", Text("PROXY TCP4 192.0.2.10 203.0.113.5 51234 9000\r\n"), false, "192.0.2.10", 51234},
      {"v1 TCP4 ports at both ends of the range", Text("PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n"), false,
       "0.0.0.0", 0},
      {"v1 TCP6", Text("PROXY TCP6 2001:db8::1 2001:db8::2 40000 9000\r\n"), false, "2001:db8::1", 40000},
      {"v1 TCP6 with an IPv4 tail", Text("PROXY TCP6 ::ffff:192.0.2.10 ::1 1 2\r\n"), false, "::ffff:192.0.2.10", 1},
      {"v1 TCP6 longest", Text("PROXY TCP6 " + kMax6 + " " + kMax6 + " 65535 65535\r\n"), false, kMax6, 65535},
      Local("v1 UNKNOWN", Text("PROXY UNKNOWN\r\n")),
      Local("v1 UNKNOWN with addresses", Text("PROXY UNKNOWN 192.0.2.10 203.0.113.5 1 2\r\n")),
      // 14 + 91 + 2: the longest line allowed.
      Local("v1 UNKNOWN of 107 bytes", Text("PROXY UNKNOWN " + std::string(91, 'x') + "\r\n")),
      {"v2 PROXY IPv4", V2(0x21, 0x11, kInet4Block), false, "192.0.2.10", 51234},
      {"v2 PROXY IPv6", V2(0x21, 0x21, kInet6Block), false, "2001:db8::1", 40000},
      {"v2 PROXY IPv4 with TLVs", V2(0x21, 0x11, Cat(kInet4Block, kTlvs)), false, "192.0.2.10", 51234},
      {"v2 PROXY IPv6 with TLVs", V2(0x21, 0x21, Cat(kInet6Block, kTlvs)), false, "2001:db8::1", 40000},
      Local("v2 LOCAL", V2(0x20, 0x00, {})),
      Local("v2 LOCAL ignores an address block", V2(0x20, 0x11, kInet4Block)),
      Local("v2 LOCAL ignores its family", V2(0x20, 0xFF, {})),
      Local("v2 PROXY UNSPEC", V2(0x21, 0x00, {})),
      Local("v2 PROXY UNIX", V2(0x21, 0x31, Bytes(216, 0))),
  };
}

// The ASSERT leaves this helper alone, so a bad status skips the checks that depend on it while
// the caller's loop goes on to the next header.
void ExpectNamesClient(const ProxyHeader& h, const Valid& v, size_t consumed) {
  ASSERT_EQ(h.status, Status::kOk) << h.error;
  EXPECT_EQ(h.consumed, consumed);
  EXPECT_EQ(h.local, v.local);
  EXPECT_TRUE(h.error.empty());
  if (!v.local) {
    EXPECT_EQ(h.source.address().to_string(), v.address);
    EXPECT_EQ(h.source.port(), v.port);
  }
}

TEST(ProxyHeaderTest, EverySplitOfAValidHeaderWaitsForTheRest) {
  for (const Valid& v : ValidHeaders()) {
    SCOPED_TRACE(v.name);
    // Starts at zero, so empty input must also ask for more, and stops one byte short of the full
    // header. Each call gets the whole prefix again, so the parser needs no memory of earlier
    // calls.
    for (size_t k = 0; k < v.header.size(); ++k) {
      const ProxyHeader h = ParseProxyHeader(std::span(v.header.data(), k));
      EXPECT_EQ(h.status, Status::kNeedMore) << "after " << k << " bytes: " << h.error;
    }
    ExpectNamesClient(ParseProxyHeader(v.header), v, v.header.size());
  }
}

TEST(ProxyHeaderTest, BytesAfterTheHeaderAreTheDevicesOwn) {
  // A frame start, a second header (only the first one counts) and line
  // ends that a version 1 parser could mistake for its own.
  const std::vector<Bytes> tails = {
      Cat(Text("@@"), Bytes(40, 0x01)),
      Text("PROXY TCP4 198.51.100.1 198.51.100.2 1 2\r\n"),
      V2(0x21, 0x11, kInet4Block),
      Cat(Bytes(200, 'x'), Text("\r\n")),
  };
  // The consumed count must be the header's own size whatever follows. "PROXY UNKNOWN" with its
  // CRLF is 15 bytes, and stays 15 with the 202-byte tail behind it. The 107-byte limit must
  // likewise apply to the header line and not to everything received.
  for (const Valid& v : ValidHeaders()) {
    for (size_t t = 0; t < tails.size(); ++t) {
      SCOPED_TRACE(v.name + ", tail " + std::to_string(t));
      ExpectNamesClient(ParseProxyHeader(Cat(v.header, tails[t])), v, v.header.size());
    }
  }
}

// One bad input and the point at which it must be refused. For "PROXY UD" that is 8 bytes: "PROXY
// U" could still become UNKNOWN.
struct Invalid {
  std::string name;
  Bytes bytes;
  // The shortest prefix that already cannot begin a valid header.
  size_t decidedAt;
};

// A version 1 line that goes wrong with the last byte of `decided`.
Invalid V1Bad(std::string name, const std::string& decided, const std::string& tail) {
  return {std::move(name), Text(decided + tail), decided.size()};
}

// Split at 107 bytes: past it a line without CRLF is too long.
Invalid V1TooLong(std::string name, const std::string& line) {
  // The line must have at least 107 bytes, otherwise the second substr throws. With 92 fill
  // characters the line is 14 + 92 + 2 = 108 bytes: the first 107 end in CR, and the LF that would
  // complete it no longer fits.
  return V1Bad(std::move(name), line.substr(0, 107), line.substr(107));
}

// The split in each version 1 row states when the fault becomes certain. A character that cannot
// belong to the field decides at once, like the colon in a TCP4 address. An address that could
// still grow, like 192.0.2, is judged at the space after it. Numbers and lengths decide as soon as
// they pass their bound: 65536 at its fifth digit, 000080 at its sixth although its value is
// small, and an IPv4 text at its 16th character, one more than the longest has.
std::vector<Invalid> InvalidHeaders() {
  const std::string addrs = "192.0.2.10 203.0.113.5";
  // Version 2 rows go wrong at a fixed place: signature, ver_cmd, family or length. A block that
  // is too short is refused at 16 bytes from its stated length, 11 against the 12 IPv4 needs,
  // without waiting for the block itself. The same holds for 12 against 36 for IPv6 and 108
  // against 216 for UNIX.
  Bytes badSignature = V2(0x21, 0x11, kInet4Block);
  badSignature[11] = 0x0B;
  return {
      V1Bad("a device frame without a header", "@", "@\x01\x02"),
      V1Bad("lower case", "p", "roxy TCP4 " + addrs + " 1 2\r\n"),
      V1Bad("PROXY without its space", "PROXYT", "CP4 " + addrs + " 1 2\r\n"),
      V1Bad("space before PROXY", " ", "PROXY TCP4 " + addrs + " 1 2\r\n"),
      V1Bad("v1 unknown protocol", "PROXY UD", "P4 " + addrs + " 1 2\r\n"),
      V1Bad("v1 protocol cut short", "PROXY TCP\r\n", ""),
      V1Bad("v1 UNKNOWN run into more", "PROXY UNKNOWNX", "\r\n"),
      V1Bad("v1 TCP4 without fields", "PROXY TCP4\r\n", ""),
      V1Bad("v1 without a destination port", "PROXY TCP4 " + addrs + " 1\r\n", ""),
      V1Bad("v1 trailing space", "PROXY TCP4 " + addrs + " 1 2 ", "\r\n"),
      V1Bad("v1 field after the ports", "PROXY TCP4 " + addrs + " 1 2 ", "3\r\n"),
      V1Bad("v1 two spaces after the protocol", "PROXY TCP4  ", "192.0.2.10 203.0.113.5 1 2\r\n"),
      V1Bad("v1 two spaces after PROXY", "PROXY  ", "TCP4 " + addrs + " 1 2\r\n"),
      V1Bad("v1 two spaces between the ports", "PROXY TCP4 " + addrs + " 1  ", "2\r\n"),
      V1Bad("v1 IPv6 address in TCP4", "PROXY TCP4 :", ":1 ::1 1 2\r\n"),
      V1Bad("v1 IPv4 address in TCP6", "PROXY TCP6 192.0.2.10 ", "::1 1 2\r\n"),
      V1Bad("v1 IPv4 octet over 255", "PROXY TCP4 256.0.0.1 ", "203.0.113.5 1 2\r\n"),
      V1Bad("v1 IPv4 of three parts", "PROXY TCP4 192.0.2 ", "203.0.113.5 1 2\r\n"),
      V1Bad("v1 IPv4 longer than any", "PROXY TCP4 1.1.1.1.1.1.1.1.", "1 203.0.113.5 1 2\r\n"),
      V1Bad("v1 bad destination address", "PROXY TCP4 192.0.2.10 203.0.113.x", " 1 2\r\n"),
      V1Bad("v1 IPv6 of nine groups", "PROXY TCP6 1:2:3:4:5:6:7:8:9 ", "::1 1 2\r\n"),
      V1Bad("v1 IPv6 with a scope", "PROXY TCP6 fe80::1%", "eth0 ::1 1 2\r\n"),
      V1Bad("v1 port over 65535", "PROXY TCP4 " + addrs + " 65536", " 2\r\n"),
      V1Bad("v1 destination port over 65535", "PROXY TCP4 " + addrs + " 1 99999", "\r\n"),
      V1Bad("v1 port of six digits", "PROXY TCP4 " + addrs + " 000080", " 2\r\n"),
      V1Bad("v1 port with a plus", "PROXY TCP4 " + addrs + " +", "80 2\r\n"),
      V1Bad("v1 port with a minus", "PROXY TCP4 " + addrs + " 1 -", "1\r\n"),
      V1Bad("v1 port in hex", "PROXY TCP4 " + addrs + " 0x", "50 2\r\n"),
      V1Bad("v1 line ends in LF only", "PROXY TCP4 " + addrs + " 1 2\n", ""),
      V1Bad("v1 CR without LF", "PROXY TCP4 " + addrs + " 1 2\rX", "\n"),
      V1TooLong("v1 UNKNOWN of 108 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"),
      V1TooLong("v1 TCP6 past 107 bytes", "PROXY TCP6 " + kMax6With4 + " " + kMax6With4 + " 65535 65535\r\n"),
      {"v2 signature wrong in its last byte", badSignature, 12},
      {"v2 version 1", V2(0x11, 0x11, kInet4Block), kVerCmdAt},
      {"v2 version 3", V2(0x31, 0x11, kInet4Block), kVerCmdAt},
      {"v2 command 2", V2(0x22, 0x11, kInet4Block), kVerCmdAt},
      {"v2 command 15", V2(0x2F, 0x00, {}), kVerCmdAt},
      {"v2 family 4", V2(0x21, 0x41, kInet4Block), kFamAt},
      {"v2 IPv4 over datagrams", V2(0x21, 0x12, kInet4Block), kFamAt},
      {"v2 IPv6 without a transport", V2(0x21, 0x20, kInet6Block), kFamAt},
      {"v2 transport 3", V2(0x21, 0x03, {}), kFamAt},
      {"v2 IPv4 block one byte short", V2(0x21, 0x11, Bytes(kInet4Block.begin(), kInet4Block.end() - 1)), kFixed},
      {"v2 IPv6 family with an IPv4 block", V2(0x21, 0x21, kInet4Block), kFixed},
      {"v2 UNIX block short", V2(0x21, 0x31, Bytes(108, 0)), kFixed},
  };
}

TEST(ProxyHeaderTest, InvalidHeadersAreRefusedAsSoonAsCertain) {
  for (const Invalid& c : InvalidHeaders()) {
    SCOPED_TRACE(c.name);
    // Guards the table: with a larger value the loop would end before the refusal was ever
    // checked, and the row would pass without testing it.
    ASSERT_LE(c.decidedAt, c.bytes.size());
    // Includes the full input, unlike the loop for valid headers. Once refused, an input must stay
    // refused however many bytes follow.
    for (size_t k = 0; k <= c.bytes.size(); ++k) {
      const ProxyHeader h = ParseProxyHeader(std::span(c.bytes.data(), k));
      if (k < c.decidedAt) {
        // Refusing too early is a failure as well, since this prefix could still grow into a valid
        // header.
        EXPECT_EQ(h.status, Status::kNeedMore) << "after " << k << " bytes: " << h.error;
      } else {
        EXPECT_EQ(h.status, Status::kMalformed) << "after " << k << " bytes";
        // Some reason must be given, but its wording is left open.
        EXPECT_FALSE(h.error.empty());
      }
    }
  }
}

}  // namespace
}  // namespace proxytest
