// The capture writer: its files read back by a pcap reader of the test's
// own (headers, addresses, ports, sequence numbers, order, payloads), file
// rotation and the size bound, a full disk, and tshark with the project's
// dissector on a capture of real frames.
#include "internal/capture/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "pkg/protocol/pdu.h"
#include "tests/protocol/frames.h"
#include "tests/support/bounded.h"
#include "tests/support/log.h"
#include "tests/support/servers.h"
#include "tests/support/tmpfs.h"

namespace {

using capture::Direction;
using capture::Options;
using capture::Writer;
using Endpoint = asio::ip::tcp::endpoint;
using SysTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- a pcap reader

struct Packet {
  int64_t tsNs = 0;
  uint32_t caplen = 0, origlen = 0;
  bool v6 = false;
  std::string src, dst;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t dataOffset = 0, flags = 0;
  bool ipChecksumOk = false, tcpChecksumOk = false;
  base::Bytes payload;
};

struct Pcap {
  uint32_t magic = 0;
  uint16_t major = 0, minor = 0;
  uint32_t snaplen = 0, linktype = 0;
  std::vector<Packet> packets;
  std::string problem;  // what does not parse; "" when all of it does
};

uint32_t LE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The Internet checksum of the concatenation of `parts`: 0 when a header
// that carries its checksum is intact.
uint16_t Checksum(std::initializer_list<base::BytesView> parts) {
  uint64_t sum = 0;
  base::Bytes all;
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  if (all.size() % 2) all.push_back(0);
  for (size_t i = 0; i < all.size(); i += 2) sum += BE16(&all[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

base::Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Parses Ethernet + IPv4/IPv6 + TCP; a text saying what is wrong otherwise.
std::string ParseFrame(const uint8_t* p, size_t n, Packet& out) {
  if (n < 14) return "short Ethernet header";
  const uint16_t type = BE16(p + 12);
  p += 14;
  n -= 14;
  base::BytesView tcp;
  base::Bytes pseudo;
  if (type == 0x0800) {
    if (n < 20 || p[0] != 0x45) return "not a plain IPv4 header";
    if (BE16(p + 2) != n) return "IPv4 total length " + std::to_string(BE16(p + 2)) + " for " + std::to_string(n);
    if (p[9] != 6) return "IPv4 protocol not TCP";
    out.ipChecksumOk = Checksum({base::BytesView(p, 20)}) == 0;
    out.src = asio::ip::address_v4({p[12], p[13], p[14], p[15]}).to_string();
    out.dst = asio::ip::address_v4({p[16], p[17], p[18], p[19]}).to_string();
    tcp = base::BytesView(p + 20, n - 20);
    pseudo.assign(p + 12, p + 20);
    pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(tcp.size() >> 8), static_cast<uint8_t>(tcp.size())});
  } else if (type == 0x86dd) {
    if (n < 40 || p[0] >> 4 != 6) return "not an IPv6 header";
    if (BE16(p + 4) != n - 40) return "IPv6 payload length";
    if (p[6] != 6) return "IPv6 next header not TCP";
    out.v6 = true;
    out.ipChecksumOk = true;  // IPv6 has none
    asio::ip::address_v6::bytes_type s, d;
    std::copy(p + 8, p + 24, s.begin());
    std::copy(p + 24, p + 40, d.begin());
    out.src = asio::ip::address_v6(s).to_string();
    out.dst = asio::ip::address_v6(d).to_string();
    tcp = base::BytesView(p + 40, n - 40);
    pseudo.assign(p + 8, p + 40);
    pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(tcp.size() >> 8), static_cast<uint8_t>(tcp.size()), 0,
                                 0, 0, 6});
  } else {
    return "EtherType " + std::to_string(type);
  }
  if (tcp.size() < 20) return "short TCP header";
  out.sport = BE16(&tcp[0]);
  out.dport = BE16(&tcp[2]);
  out.seq = BE32(&tcp[4]);
  out.ack = BE32(&tcp[8]);
  out.dataOffset = tcp[12] >> 4;
  out.flags = tcp[13];
  if (out.dataOffset * 4u > tcp.size()) return "TCP data offset";
  out.tcpChecksumOk = Checksum({pseudo, tcp}) == 0;
  out.payload.assign(tcp.begin() + out.dataOffset * 4, tcp.end());
  return "";
}

Pcap ReadPcap(const std::string& path) {
  Pcap f;
  const base::Bytes d = ReadBytes(path);
  if (d.size() < 24) {
    f.problem = "no file header (" + std::to_string(d.size()) + " bytes)";
    return f;
  }
  f.magic = LE32(&d[0]);
  f.major = LE16(&d[4]);
  f.minor = LE16(&d[6]);
  f.snaplen = LE32(&d[16]);
  f.linktype = LE32(&d[20]);
  const bool nanos = f.magic == 0xa1b23c4d;
  if (!nanos && f.magic != 0xa1b2c3d4) {
    f.problem = "magic";
    return f;
  }
  size_t off = 24;
  while (off < d.size()) {
    if (off + 16 > d.size()) {
      f.problem = "torn record header at " + std::to_string(off);
      return f;
    }
    Packet p;
    p.tsNs = int64_t{LE32(&d[off])} * 1'000'000'000 + int64_t{LE32(&d[off + 4])} * (nanos ? 1 : 1000);
    p.caplen = LE32(&d[off + 8]);
    p.origlen = LE32(&d[off + 12]);
    off += 16;
    if (off + p.caplen > d.size()) {
      f.problem = "torn record at " + std::to_string(off);
      return f;
    }
    if (std::string why = ParseFrame(&d[off], p.caplen, p); !why.empty()) {
      f.problem = "packet " + std::to_string(f.packets.size()) + ": " + why;
      return f;
    }
    off += p.caplen;
    f.packets.push_back(std::move(p));
  }
  return f;
}

// ---------------------------------------------------------------- helpers

Endpoint Ep(const std::string& addr, uint16_t port) { return Endpoint(asio::ip::make_address(addr), port); }

int64_t Nanos(SysTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// 2026-12-18 01:15:00.123456789 UTC: a fraction that microseconds would lose.
const SysTime kT0 = SysTime(std::chrono::duration_cast<SysTime::duration>(
    std::chrono::seconds(1797556500) + std::chrono::nanoseconds(123456789)));

// Waits (bounded) until `pred` holds.
template <class F>
bool WaitFor(F pred, std::chrono::milliseconds bound = testsupport::kStepBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The capture files of a directory, by name.
std::vector<std::string> CaptureFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (capture::IsCaptureFileName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t FileSize(const std::string& path) { return std::filesystem::file_size(path); }

// A send-data frame of the device (one system state object) with serial
// number `seq`, and the centre's confirmation of it.
base::Bytes DeviceFrame(uint16_t seq) {
  testing_frames::FrameParts p;
  p.seq = seq;
  p.source = "100000000001";
  p.target = "200000000002";
  p.data = "01028120 00000c010717";
  return testing_frames::MakeFrame(p);
}
base::Bytes Answer(const base::Bytes& frame) {
  auto [pdu, err] = protocol::Unmarshal(frame);
  if (err) std::abort();
  auto [answer, aerr] = protocol::BuildAnswer(pdu.Control, pdu.Data.Identifier, protocol::Command::Confirm);
  if (aerr) std::abort();
  return base::Bytes(answer->Raw.begin(), answer->Raw.end());
}
base::Bytes Cat(std::initializer_list<base::BytesView> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
base::BytesView Head(const base::Bytes& b, size_t n) { return base::BytesView(b.data(), n); }
base::BytesView Tail(const base::Bytes& b, size_t n) { return base::BytesView(b.data() + n, b.size() - n); }

// One write as the test hands it to the writer.
struct Sent {
  Direction dir;
  Endpoint device, local;
  SysTime at;
  base::Bytes bytes;
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = testsupport::TempDir() + "/" + info->name();
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_);
    testsupport::LogToFile(testsupport::TempDir() + "/capture.log");
  }

  std::unique_ptr<Writer> MustOpen(const Options& o) {
    auto [w, err] = Writer::Open(o);
    EXPECT_FALSE(err) << err.Message();
    return std::move(w);
  }

  static void Send(Writer& w, const Sent& s) { w.Frame(s.dir, s.device, s.local, s.at, s.bytes); }

  std::string base_;
};

// Every packet against what was sent, in order: one packet per write, the
// real addresses and ports in the write's direction, PSH|ACK, and per
// connection and direction a sequence number that advances by the bytes
// sent, the acknowledgement number following the other direction's.
void ExpectStreams(const std::vector<Sent>& sent, const std::vector<Packet>& got) {
  ASSERT_EQ(got.size(), sent.size());
  using Key = std::tuple<std::string, uint16_t, std::string, uint16_t>;  // device, centre
  auto keyOf = [](const Packet& p, bool fromDevice) {
    return fromDevice ? Key{p.src, p.sport, p.dst, p.dport} : Key{p.dst, p.dport, p.src, p.sport};
  };
  std::map<Key, std::map<int, uint32_t>> isn;  // side 0: device, 1: centre
  for (size_t i = 0; i < got.size(); ++i) {
    const int side = sent[i].dir == Direction::kFromDevice ? 0 : 1;
    isn[keyOf(got[i], side == 0)].emplace(side, got[i].seq);
  }
  std::map<Key, uint32_t[2]> counted;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const Packet& p = got[i];
    const Sent& s = sent[i];
    const int side = s.dir == Direction::kFromDevice ? 0 : 1;
    EXPECT_EQ(p.tsNs, Nanos(s.at));
    EXPECT_EQ(p.caplen, p.origlen);
    EXPECT_EQ(p.payload, s.bytes);
    EXPECT_EQ(p.flags, 0x18) << "PSH|ACK";
    EXPECT_EQ(p.dataOffset, 5);
    EXPECT_TRUE(p.ipChecksumOk);
    EXPECT_TRUE(p.tcpChecksumOk);
    const Endpoint& from = side == 0 ? s.device : s.local;
    const Endpoint& to = side == 0 ? s.local : s.device;
    EXPECT_EQ(p.sport, from.port());
    EXPECT_EQ(p.dport, to.port());
    const Key k = keyOf(p, side == 0);
    auto& n = counted[k];
    EXPECT_EQ(p.seq, isn[k][side] + n[side]);
    if (isn[k].count(1 - side)) {
      EXPECT_EQ(p.ack, isn[k][1 - side] + n[1 - side]);
    }
    n[side] += static_cast<uint32_t>(s.bytes.size());
  }
}

// ---------------------------------------------------------------- packets

// Connections of each address family side by side in one file, their
// writes interleaved: a whole frame, its answer, a frame split over two
// writes with the next frame behind it, two answers in one write.
TEST_F(CaptureTest, PacketsCarryTheRealAddressesPortsAndStreams) {
  struct Case {
    const char* name;
    std::string device, local;
    uint16_t devicePort, localPort;
    bool v6;
    std::string wantDevice, wantLocal;  // as the packets carry them
  };
  const std::vector<Case> cases = {
      {"IPv4", "10.20.30.40", "192.168.1.10", 40001, 9000, false, "10.20.30.40", "192.168.1.10"},
      {"IPv6", "2001:db8::17", "2001:db8::1", 40002, 9000, true, "2001:db8::17", "2001:db8::1"},
      // A dual-stack listener sees IPv4 devices as mapped addresses.
      {"IPv4-mapped", "::ffff:10.20.30.41", "::ffff:192.168.1.10", 40003, 9000, false, "10.20.30.41",
       "192.168.1.10"},
      {"IPv6 device, mapped local", "2001:db8::18", "::ffff:192.168.1.10", 40004, 9001, true, "2001:db8::18",
       "::ffff:192.168.1.10"},
      // Same addresses as the first, another device port: another stream.
      {"IPv4, second port", "10.20.30.40", "192.168.1.10", 40005, 9000, false, "10.20.30.40", "192.168.1.10"},
  };
  Options o;
  o.dir = base_ + "/cap";
  auto w = MustOpen(o);
  ASSERT_TRUE(w);

  std::vector<std::vector<Sent>> perConn;
  uint16_t seq = 1;
  SysTime at = kT0;
  for (const Case& c : cases) {
    const Endpoint dev = Ep(c.device, c.devicePort), loc = Ep(c.local, c.localPort);
    const base::Bytes f1 = DeviceFrame(seq++), f2 = DeviceFrame(seq++), f3 = DeviceFrame(seq++);
    std::vector<Sent> steps = {
        {Direction::kFromDevice, dev, loc, {}, f1},
        {Direction::kToDevice, dev, loc, {}, Answer(f1)},
        {Direction::kFromDevice, dev, loc, {}, Cat({Head(f2, 20)})},
        {Direction::kFromDevice, dev, loc, {}, Cat({Tail(f2, 20), f3})},
        {Direction::kToDevice, dev, loc, {}, Cat({Answer(f2), Answer(f3)})},
    };
    perConn.push_back(std::move(steps));
  }
  // Round robin over the connections, one step each.
  std::vector<Sent> sent;
  std::vector<size_t> connOf;
  for (size_t step = 0; step < perConn[0].size(); ++step) {
    for (size_t c = 0; c < perConn.size(); ++c) {
      Sent s = perConn[c][step];
      at += 1ms + 7ns;
      s.at = at;
      Send(*w, s);
      sent.push_back(std::move(s));
      connOf.push_back(c);
    }
  }
  ASSERT_TRUE(WaitFor([&] { return w->stats().frames == sent.size(); })) << w->stats().frames;
  const Writer::Stats st = w->stats();
  w.reset();
  EXPECT_EQ(st.dropped, 0u);
  EXPECT_EQ(st.files, 1u);
  EXPECT_FALSE(st.stopped);
  uint64_t bytes = 0;
  for (const Sent& s : sent) bytes += s.bytes.size();
  EXPECT_EQ(st.bytes, bytes);

  const auto names = CaptureFiles(o.dir);
  ASSERT_EQ(names.size(), 1u);
  const Pcap f = ReadPcap(o.dir + "/" + names[0]);
  ASSERT_EQ(f.problem, "");
  EXPECT_EQ(f.magic, 0xa1b23c4du) << "nanosecond pcap";
  EXPECT_EQ(f.major, 2);
  EXPECT_EQ(f.minor, 4);
  EXPECT_EQ(f.snaplen, 65535u);
  EXPECT_EQ(f.linktype, 1u) << "Ethernet";
  ExpectStreams(sent, f.packets);
  ASSERT_EQ(f.packets.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Case& c = cases[connOf[i]];
    SCOPED_TRACE(std::string(c.name) + ", packet " + std::to_string(i));
    const bool fromDevice = sent[i].dir == Direction::kFromDevice;
    EXPECT_EQ(f.packets[i].v6, c.v6);
    EXPECT_EQ(f.packets[i].src, fromDevice ? c.wantDevice : c.wantLocal);
    EXPECT_EQ(f.packets[i].dst, fromDevice ? c.wantLocal : c.wantDevice);
  }
  // Separate connections, separate sequence spaces: the second port's first
  // packet does not go on from the first connection's bytes.
  EXPECT_NE(f.packets[4].seq, f.packets[0].seq + f.packets[0].payload.size());
}

// A write longer than one packet holds becomes consecutive packets; an
// empty one none.
TEST_F(CaptureTest, ALongWriteBecomesConsecutivePackets) {
  Options o;
  o.dir = base_ + "/cap";
  auto w = MustOpen(o);
  ASSERT_TRUE(w);
  base::Bytes big(150000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const Endpoint dev = Ep("10.0.0.2", 5000), loc = Ep("10.0.0.1", 9000);
  w->Frame(Direction::kToDevice, dev, loc, kT0, {});
  w->Frame(Direction::kToDevice, dev, loc, kT0, big);
  w->Frame(Direction::kFromDevice, dev, loc, kT0 + 1s, DeviceFrame(1));
  ASSERT_TRUE(WaitFor([&] { return w->stats().frames == 2; }));
  w.reset();
  const auto names = CaptureFiles(o.dir);
  ASSERT_EQ(names.size(), 1u);
  const Pcap f = ReadPcap(o.dir + "/" + names[0]);
  ASSERT_EQ(f.problem, "");
  ASSERT_GE(f.packets.size(), 3u);
  base::Bytes joined;
  for (size_t i = 0; i + 1 < f.packets.size(); ++i) {
    const Packet& p = f.packets[i];
    EXPECT_LE(p.caplen, 65535u);
    EXPECT_EQ(p.sport, 9000);
    EXPECT_EQ(p.seq, f.packets[0].seq + joined.size());
    EXPECT_EQ(p.tsNs, Nanos(kT0));
    joined.insert(joined.end(), p.payload.begin(), p.payload.end());
  }
  EXPECT_EQ(joined, big);
  // The device's packet acknowledges all of it.
  EXPECT_EQ(f.packets.back().ack, f.packets[0].seq + big.size());
}

// A connection that ended and one with the same addresses and ports after
// it, in one file: the new one's sequence numbers jump well ahead (a jump
// back would be taken for a retransmission, a seamless one would join its
// first frame to the old connection's unfinished last one).
TEST_F(CaptureTest, AReusedConnectionJumpsAheadInSequence) {
  Options o;
  o.dir = base_ + "/cap";
  auto w = MustOpen(o);
  ASSERT_TRUE(w);
  const Endpoint dev = Ep("10.0.0.2", 5000), loc = Ep("10.0.0.1", 9000), other = Ep("10.0.0.3", 5000);
  const base::Bytes f = DeviceFrame(1);
  w->Frame(Direction::kFromDevice, dev, loc, kT0, f);
  w->Frame(Direction::kFromDevice, other, loc, kT0, f);
  w->Closed(dev, loc);
  w->Frame(Direction::kFromDevice, dev, loc, kT0 + 1s, f);
  w->Frame(Direction::kFromDevice, other, loc, kT0 + 1s, f);
  ASSERT_TRUE(WaitFor([&] { return w->stats().frames == 4; }));
  w.reset();
  const Pcap p = ReadPcap(o.dir + "/" + CaptureFiles(o.dir).at(0));
  ASSERT_EQ(p.problem, "");
  ASSERT_EQ(p.packets.size(), 4u);
  const int32_t jump = static_cast<int32_t>(p.packets[2].seq - (p.packets[0].seq + f.size()));
  EXPECT_GT(jump, 65536) << "well past any frame";
  // Another connection, not closed, goes on where it was.
  EXPECT_EQ(p.packets[3].seq, p.packets[1].seq + f.size());
}

// ---------------------------------------------------------------- files

// Payload of frame i in the rotation test: its number, then filler.
base::Bytes Numbered(uint32_t i) {
  base::Bytes b(100, 0x55);
  b[0] = static_cast<uint8_t>(i >> 24);
  b[1] = static_cast<uint8_t>(i >> 16);
  b[2] = static_cast<uint8_t>(i >> 8);
  b[3] = static_cast<uint8_t>(i);
  return b;
}
uint32_t NumberOf(const base::Bytes& b) { return b.size() < 4 ? ~0u : BE32(b.data()); }

std::string LocalStamp() {
  const base::LocalTime t = base::ToLocal(base::Now());
  char s[32];
  snprintf(s, sizeof s, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return s;
}

// Files are begun past fileBytes, named so that they sort in the order
// begun (numbers going on across runs), and the oldest, those of an
// earlier run first, are removed to keep all of them under maxBytes.
// Other files of the directory are left alone.
TEST_F(CaptureTest, FilesRotateAndTheOldestGoPastMaxBytes) {
  Options o;
  o.dir = base_ + "/cap";
  o.fileBytes = 4096;
  o.maxBytes = 3 * 4096;
  const std::vector<std::string> strangers = {"notes.txt", "other.pcap", "gbt26875-x.pcap",
                                              "gbt26875-20260101-000000-1.pcap"};
  std::filesystem::create_directories(o.dir);
  for (const auto& s : strangers) std::ofstream(o.dir + "/" + s) << std::string(5000, 'x');

  const size_t packet = 16 + 14 + 20 + 20 + 100;
  const size_t perFile = (o.fileBytes - 24) / packet;
  const uint64_t fullFile = 24 + perFile * packet;
  const Endpoint dev = Ep("10.0.0.2", 5000), loc = Ep("10.0.0.1", 9000);
  const std::regex form(R"(gbt26875-(\d{8}-\d{6})-(\d{6,})\.pcap)");

  struct Run {
    uint32_t frames;
    std::vector<std::string> begun;  // the names this run made
  };
  // Each run fits in maxBytes alone (its files all stay); together they do
  // not, and the first run's oldest two files go.
  std::vector<Run> runs = {{60, {}}, {40, {}}};
  std::vector<std::string> allBegun;
  uint32_t next = 0;
  for (Run& run : runs) {
    SCOPED_TRACE("run of " + std::to_string(run.frames) + " frames");
    const auto before = CaptureFiles(o.dir);
    const std::string startedAt = LocalStamp();
    auto w = MustOpen(o);
    ASSERT_TRUE(w);
    for (uint32_t i = 0; i < run.frames; ++i)
      w->Frame(Direction::kFromDevice, dev, loc, kT0 + std::chrono::milliseconds(next + i), Numbered(next + i));
    ASSERT_TRUE(WaitFor([&] { return w->stats().frames == run.frames; }));
    const Writer::Stats st = w->stats();
    w.reset();
    const std::string endedAt = LocalStamp();
    next += run.frames;
    EXPECT_EQ(st.files, (run.frames + perFile - 1) / perFile);

    const auto now = CaptureFiles(o.dir);
    for (const auto& n : now) {
      if (std::find(before.begin(), before.end(), n) == before.end()) run.begun.push_back(n);
    }
    EXPECT_EQ(run.begun.size(), st.files) << "this run's files are all still there";
    allBegun.insert(allBegun.end(), run.begun.begin(), run.begun.end());
    // Names: the form, the local time the file was begun, numbers going on.
    uint64_t lastNumber = 0;
    for (const auto& n : allBegun) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(n, m, form)) << n;
      const uint64_t number = std::stoull(m[2]);
      EXPECT_EQ(number, lastNumber + 1) << n;
      lastNumber = number;
    }
    for (const auto& n : run.begun) {
      const std::string stamp = n.substr(9, 15);
      EXPECT_LE(startedAt, stamp);
      EXPECT_LE(stamp, endedAt);
    }
    EXPECT_TRUE(std::is_sorted(allBegun.begin(), allBegun.end()));

    // What is kept: the newest files, under maxBytes, and no more removed
    // than needed.
    ASSERT_FALSE(now.empty());
    ASSERT_GE(now.size(), 2u);
    EXPECT_TRUE(std::equal(now.begin(), now.end(), allBegun.end() - static_cast<long>(now.size())))
        << "kept must be the newest of all files begun";
    uint64_t total = 0;
    std::vector<uint32_t> numbers;
    for (size_t k = 0; k < now.size(); ++k) {
      const std::string path = o.dir + "/" + now[k];
      const uint64_t size = FileSize(path);
      total += size;
      EXPECT_LE(size, o.fileBytes) << now[k];
      if (k + 1 < now.size() && now[k + 1] != run.begun.front()) {
        EXPECT_EQ(size, fullFile) << now[k];
      }
      const Pcap f = ReadPcap(path);
      EXPECT_EQ(f.problem, "") << now[k];
      for (const Packet& p : f.packets) numbers.push_back(NumberOf(p.payload));
    }
    EXPECT_LE(total, o.maxBytes);
    EXPECT_GT(total + fullFile, o.maxBytes) << "a file was removed that fitted";
    // The frames kept: a run of consecutive numbers ending with the last.
    ASSERT_FALSE(numbers.empty());
    for (size_t k = 0; k < numbers.size(); ++k) EXPECT_EQ(numbers[k], next - numbers.size() + k) << k;
  }
  // The first run's newest file outlived its older ones and the second
  // run's files are all there.
  EXPECT_EQ(CaptureFiles(o.dir).front(), runs[0].begun.back());
  for (const auto& s : strangers) EXPECT_EQ(FileSize(o.dir + "/" + s), 5000u) << s;
}

// A sequence of one connection goes on across files.
TEST_F(CaptureTest, SequenceNumbersGoOnAcrossFiles) {
  Options o;
  o.dir = base_ + "/cap";
  o.fileBytes = 1024;
  auto w = MustOpen(o);
  ASSERT_TRUE(w);
  const Endpoint dev = Ep("2001:db8::2", 5000), loc = Ep("2001:db8::1", 9000);
  for (uint32_t i = 0; i < 20; ++i) w->Frame(Direction::kFromDevice, dev, loc, kT0, Numbered(i));
  ASSERT_TRUE(WaitFor([&] { return w->stats().frames == 20; }));
  w.reset();
  std::vector<Packet> all;
  const auto names = CaptureFiles(o.dir);
  EXPECT_GT(names.size(), 2u);
  for (const auto& n : names) {
    Pcap f = ReadPcap(o.dir + "/" + n);
    ASSERT_EQ(f.problem, "") << n;
    EXPECT_FALSE(f.packets.empty()) << n;
    all.insert(all.end(), f.packets.begin(), f.packets.end());
  }
  ASSERT_EQ(all.size(), 20u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(NumberOf(all[i].payload), i);
    EXPECT_EQ(all[i].seq, all[0].seq + 100 * i);
  }
}

// Refusals at Open, and capture off.
TEST_F(CaptureTest, OpenRefusesWhatItCannotUse) {
  const std::string file = base_ + "/a-file";
  std::ofstream(file) << "x";
  Options held;
  held.dir = base_ + "/held";
  auto holder = MustOpen(held);
  ASSERT_TRUE(holder);
  struct Case {
    const char* name;
    std::string dir;
    uint64_t maxBytes;
  };
  for (const Case& c : std::vector<Case>{
           {"a file", file, 1 << 20},
           {"under a file", file + "/sub", 1 << 20},
           {"another writer's", held.dir, 1 << 20},
           {"no room at all", base_ + "/zero", 0},
       }) {
    Options o;
    o.dir = c.dir;
    o.maxBytes = c.maxBytes;
    auto [w, err] = Writer::Open(o);
    EXPECT_TRUE(err) << c.name;
    EXPECT_FALSE(w) << c.name;
    if (err) {
      EXPECT_THAT(err.Message(), ::testing::HasSubstr("抓包: 目录=" + c.dir)) << c.name;
    }
  }
  auto [off, err] = Writer::Open(Options{});
  EXPECT_FALSE(off);
  EXPECT_FALSE(err) << "no directory: capture off";

  // Defaults: fileBytes from maxBytes, within its bounds.
  for (auto [maxBytes, want] : std::vector<std::pair<uint64_t, uint64_t>>{
           {1ull << 30, 64ull << 20}, {80ull << 20, 10ull << 20}, {2ull << 20, 1ull << 20}, {512 << 10, 512 << 10}}) {
    Options o;
    o.dir = base_ + "/defaults";
    o.maxBytes = maxBytes;
    auto w = MustOpen(o);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options().fileBytes, want) << maxBytes;
  }
}

// Past queueBytes a frame is dropped and counted, at once.
TEST_F(CaptureTest, AFullQueueDropsAndCounts) {
  Options o;
  o.dir = base_ + "/cap";
  o.queueBytes = 1024;
  auto w = MustOpen(o);
  ASSERT_TRUE(w);
  const Endpoint dev = Ep("10.0.0.2", 5000), loc = Ep("10.0.0.1", 9000);
  w->Frame(Direction::kFromDevice, dev, loc, kT0, base::Bytes(2000, 1));
  EXPECT_EQ(w->stats().dropped, 1u);
  w->Frame(Direction::kFromDevice, dev, loc, kT0, base::Bytes(100, 2));
  ASSERT_TRUE(WaitFor([&] { return w->stats().frames == 1; }));
  EXPECT_EQ(w->stats().dropped, 1u);
  EXPECT_FALSE(w->stats().stopped);
}

// A disk that fills up: capturing stops with one error record, later frames
// are dropped and counted without holding up the caller, and the file
// keeps whole packets only.
TEST_F(CaptureTest, AFullDiskStopsCapturing) {
  const std::string mnt = base_ + "/tmpfs";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  testsupport::Tmpfs disk(mnt, "64k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << "): the full-disk test needs root";
  Options o;
  o.dir = mnt + "/cap";
  o.maxBytes = 16 << 20;
  o.fileBytes = 8 << 20;  // one file larger than the disk
  const size_t mark = testsupport::LogMark();
  auto w = MustOpen(o);
  ASSERT_TRUE(w);
  const Endpoint dev = Ep("10.0.0.2", 5000), loc = Ep("10.0.0.1", 9000);
  const base::Bytes payload(1000, 0x40);

  // The caller's side of it, bounded: Frame must return at once whatever
  // the writer is doing.
  auto feed = [&](uint32_t n, bool untilStopped) {
    auto done = std::async(std::launch::async, [&, n, untilStopped] {
      uint32_t sent = 0;
      for (; sent < n; ++sent) {
        if (untilStopped && w->stats().stopped) break;
        w->Frame(Direction::kFromDevice, dev, loc, kT0, payload);
        if (untilStopped) std::this_thread::sleep_for(100us);  // let the writer keep up
      }
      return sent;
    });
    return testsupport::GetWithin(done, testsupport::kStepBound, "feeding frames");
  };
  uint32_t sent = feed(5000, true);
  ASSERT_TRUE(WaitFor([&] { return w->stats().stopped; })) << "the disk never filled";
  ASSERT_TRUE(testsupport::WaitLog("停止抓包", mark));
  sent += feed(1000, false);
  const Writer::Stats st = w->stats();
  EXPECT_TRUE(st.stopped);
  EXPECT_GE(st.dropped, 1000u);
  EXPECT_GT(st.frames, 10u);
  auto done = std::async(std::launch::async, [&] { w.reset(); });
  testsupport::GetWithin(done, testsupport::kStepBound, "closing a stopped writer");
  EXPECT_EQ(st.frames + st.dropped, sent);

  const std::string log = testsupport::ReadLog().substr(mark);
  EXPECT_EQ(testsupport::CountLog("停止抓包", mark), 1) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("抓包: 目录=" + o.dir + ". 写入失败, 停止抓包, "));
  EXPECT_THAT(log, ::testing::HasSubstr("No space left on device"));
  const auto names = CaptureFiles(o.dir);
  ASSERT_EQ(names.size(), 1u);
  const Pcap f = ReadPcap(o.dir + "/" + names[0]);
  EXPECT_EQ(f.problem, "") << "whole packets only";
  EXPECT_EQ(f.packets.size(), st.frames);
}

// ---------------------------------------------------------------- tshark

// tshark with the project's dissector on a capture of real frames and
// answers: every frame is listed, in the packet that completes it, also
// one split over two packets, two in one packet, over IPv4 and IPv6, and
// on a connection that reuses the addresses and ports of one that ended
// with a frame unfinished.
TEST_F(CaptureTest, TsharkWithTheDissectorListsEveryFrame) {
  const std::string tshark = "/usr/bin/tshark";
  if (access(tshark.c_str(), X_OK) != 0) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
  const uint16_t port = 9100;  // not the dissector's default: the port preference maps it
  Options o;
  o.dir = base_ + "/cap";
  auto w = MustOpen(o);
  ASSERT_TRUE(w);

  // Per write: the serial numbers of the frames it completes.
  struct Step {
    Direction dir;
    Endpoint device;
    base::Bytes bytes;
    std::vector<int> completes;
    bool closeFirst = false;
  };
  std::vector<Step> steps;
  uint16_t seq = 1;
  for (const char* addr : {"10.0.0.2", "2001:db8::2"}) {
    const Endpoint dev = Ep(addr, 41000);
    const uint16_t s1 = seq++, s2 = seq++, s3 = seq++, s4 = seq++;
    const base::Bytes f1 = DeviceFrame(s1), f2 = DeviceFrame(s2), f3 = DeviceFrame(s3), f4 = DeviceFrame(s4);
    const base::Bytes a4 = Answer(f4);
    std::vector<Step> conn = {
        {Direction::kFromDevice, dev, f1, {s1}},
        {Direction::kToDevice, dev, Answer(f1), {s1}},
        {Direction::kFromDevice, dev, Cat({Head(f2, 20)}), {}},
        {Direction::kFromDevice, dev, Cat({Tail(f2, 20), f3}), {s2, s3}},
        {Direction::kToDevice, dev, Cat({Answer(f2), Answer(f3)}), {s2, s3}},
        {Direction::kFromDevice, dev, f4, {s4}},
        {Direction::kToDevice, dev, Cat({Head(a4, 10)}), {}},
        {Direction::kToDevice, dev, Cat({Tail(a4, 10)}), {s4}},
    };
    steps.insert(steps.end(), conn.begin(), conn.end());
  }
  // The IPv4 connection ends inside a frame; a new one on the same
  // addresses and ports follows.
  const Endpoint reused = Ep("10.0.0.2", 41000);
  const uint16_t cut = seq++, s5 = seq++;
  const base::Bytes f5 = DeviceFrame(s5);
  steps.push_back({Direction::kFromDevice, reused, Cat({Head(DeviceFrame(cut), 25)}), {}});
  steps.push_back({Direction::kFromDevice, reused, f5, {s5}, true});
  steps.push_back({Direction::kToDevice, reused, Answer(f5), {s5}});

  const Endpoint local4 = Ep("10.0.0.1", port), local6 = Ep("2001:db8::1", port);
  SysTime at = kT0;
  for (const Step& s : steps) {
    const Endpoint& loc = s.device.address().is_v4() ? local4 : local6;
    if (s.closeFirst) w->Closed(s.device, loc);
    at += 10ms;
    w->Frame(s.dir, s.device, loc, at, s.bytes);
  }
  ASSERT_TRUE(WaitFor([&] { return w->stats().frames == steps.size(); }));
  w.reset();
  const auto names = CaptureFiles(o.dir);
  ASSERT_EQ(names.size(), 1u);

  const std::string script = std::string(GBT_SOURCE_DIR) + "/tools/wireshark/gbt26875.lua";
  // As the dissector's own test runs it: the port preference, and no
  // heuristic, so that the port is what brings the dissector in.
  testsupport::Proc p(base_, "tshark",
                      {tshark, "-n", "-r", o.dir + "/" + names[0], "-X", "lua_script:" + script, "-o",
                       "gbt26875.tcp_port:" + std::to_string(port), "--disable-heuristic", "gbt26875_tcp", "-T",
                       "fields", "-e", "frame.number", "-e", "tcp.srcport", "-e", "gbt26875.seq", "-e",
                       "gbt26875.cmd"});
  const auto code = p.WaitExit(120s);
  ASSERT_TRUE(code.has_value()) << "tshark did not finish within 120 s";
  ASSERT_EQ(*code, 0) << p.Err();
  EXPECT_THAT(p.Err(), ::testing::Not(::testing::HasSubstr("Lua: Error")));

  // Per packet: the serial numbers of the frames dissected in it.
  std::vector<std::vector<int>> listed;
  std::vector<std::string> cmds;
  std::istringstream out(p.Out());
  for (std::string line; std::getline(out, line);) {
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string c; std::getline(ls, c, '\t');) cols.push_back(c);
    cols.resize(4);
    std::vector<int> seqs;
    std::stringstream ss(cols[2]);
    for (std::string s; std::getline(ss, s, ',');) seqs.push_back(std::stoi(s));
    listed.push_back(seqs);
    cmds.push_back(cols[3]);
  }
  ASSERT_EQ(listed.size(), steps.size()) << p.Out();
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(listed[i], steps[i].completes) << "packet " << i + 1 << "\n" << p.Out();
    // Send data from the device (2), confirmations from the centre (3).
    const std::string cmd = steps[i].dir == Direction::kFromDevice ? "2" : "3";
    std::string want;
    for (size_t k = 0; k < steps[i].completes.size(); ++k) want += (k ? "," : "") + cmd;
    EXPECT_EQ(cmds[i], want) << "packet " << i + 1;
  }
}

}  // namespace
