// The TCP server and the device connection over real loopback sockets.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <asio/post.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "internal/service/client.h"
#include "metrics/metrics.h"
#include "tests/service/support.h"

namespace servicetest {
namespace {

using protocol::Command;

uitdsim::ObjectParams Params(uint8_t type) {
  uitdsim::ObjectParams s;
  s.type = type;
  s.systemType = 1;
  s.systemAddress = 2;
  return s;
}

// The frame's command byte, data unit type and count.
struct Answer {
  int command, type, count, seq;
};
Answer Parse(const base::Bytes& f) {
  return Answer{f[26], f[27], f[28], f[2] | (f[3] << 8)};
}

class ServerTest : public DriverTest {};

// A listening socket on a free port of every address, as another process
// holding the device port; -1 when it could not be made.
int HoldPort(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  port = FreePort();
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A driver of its own with these options and a runtime of its own, started
// on `port` (a free one when 0). Its runtime stops before the driver goes:
// output still queued for the driver must not run after it.
struct OwnDriver {
  OwnDriver(RecordingApp& a, service::ServerOptions o, uint16_t p = 0)
      : app(a), port(p != 0 ? p : FreePort()), drv(rt, port, std::move(o)) {
    const std::string config = StandardConfig();
    err = drv.Start(base::Context(), app, base::Bytes(config.begin(), config.end()));
  }
  ~OwnDriver() {
    drv.Stop(base::Context(), app);
    rt.Stop();
  }
  RecordingApp& app;
  service::Runtime rt;
  uint16_t port;
  service::QuellmarkDriver drv;
  base::Error err;
};


TEST_F(ServerTest, TwoDevicesGetTheirOwnClients) {
  auto a = Heard(kDevAddr);
  const base::Bytes other{1, 2, 3, 4, 5, 0xAB};
  auto b = Heard(other);
  auto srv = drv->server();
  auto ca = srv->findClient("0A0B0C0D0E0F");
  auto cb = srv->findClient("0102030405ab");
  ASSERT_TRUE(ca && cb);
  EXPECT_NE(ca->id(), cb->id());
  EXPECT_EQ(ca->id().size(), 36u);
  EXPECT_EQ(srv->clientCount(), 2u);

  a->Close();
  ASSERT_TRUE(app.WaitFor([&] { return srv->clientCount() == 1; }));
  EXPECT_FALSE(srv->findClient("0A0B0C0D0E0F"));
  EXPECT_TRUE(srv->findClient("0102030405AB"));
  // The remaining device is still served.
  b->Send(DeviceFrame(Params(21), 9, Command::SendData, other));
  auto ans = b->ReadFrame();
  ASSERT_TRUE(ans);
  EXPECT_EQ(Parse(*ans).seq, 9);
}

TEST_F(ServerTest, ImmediateCloseLeavesNoEntry) {
  const size_t mark = LogMark();
  std::vector<int> ports;
  for (int i = 0; i < 5; ++i) {
    Device d(port);
    ASSERT_TRUE(d.ok());
    ports.push_back(d.LocalPort());
  }
  // Every one was found in the table and removed.
  for (int p : ports) EXPECT_TRUE(WaitLog(base::Sprintf("客户端连接: 客户端 '127.0.0.1:%d' 断开连接", p), mark));
  auto srv = drv->server();
  EXPECT_TRUE(app.WaitFor([&] { return srv->clientCount() == 0; }));
}

TEST_F(ServerTest, StoppedServerKeepsItsClientsAndRefusesNewOnes) {
  auto d = Heard();
  ASSERT_FALSE(drv->Stop(ctx, app));
  EXPECT_FALSE(CanConnect(port));
  d->Send(DeviceFrame(Params(21), 5));
  auto ans = d->ReadFrame();
  ASSERT_TRUE(ans);
  EXPECT_EQ(Parse(*ans).command, 3);
  // Commands still reach it through the stopped server.
  auto [v, err] = Run("t1", "d1", R"({"name":"读用户信息传输装置运行状态","params":{"读用户信息传输装置运行状态":{}}})");
  EXPECT_FALSE(err) << err.Message();
  auto cmd = d->ReadFrame();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(Parse(*cmd).command, 4);
}

TEST_F(ServerTest, PortInUseIsTriedUntilItComesFree) {
  uint16_t busy = 0;
  const int fd = HoldPort(busy);
  ASSERT_GE(fd, 0);
  metrics::Metrics m;
  std::atomic<int> told{0};
  service::ServerOptions o;
  o.metrics = &m;
  o.listening = [&] { ++told; };
  OwnDriver own(app, o, busy);
  const base::Error& err = own.err;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), base::Sprintf("启动驱动: 启动 tcp server 失败, 端口 %d 已被占用, 配置已生效, 每 2 秒重试监听", busy));
  // The registry of this start is what the port will serve: the caller
  // keeps the rest of the start too.
  EXPECT_TRUE(driver::IsStartApplied(err));
  EXPECT_EQ(m.devicePortListening.Value(), 0);
  EXPECT_EQ(told, 0);

  // Once the port is free the server listens, with the configuration of
  // the refused start, and devices are served.
  ::close(fd);
  EXPECT_TRUE(app.WaitFor([&] { return told == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(m.devicePortListening.Value(), 1);
  Device d(busy);
  ASSERT_TRUE(d.ok());
  d.Send(DeviceFrame(Params(21)));
  auto ans = d.ReadFrame();
  ASSERT_TRUE(ans);
  EXPECT_EQ(Parse(*ans).command, 3);
  own.drv.Stop(ctx, app);
  EXPECT_EQ(m.devicePortListening.Value(), 0);
}

TEST_F(ServerTest, AStopEndsTheRetries) {
  uint16_t busy = 0;
  const int fd = HoldPort(busy);
  ASSERT_GE(fd, 0);
  std::atomic<int> told{0};
  service::ServerOptions o;
  o.listening = [&] { ++told; };
  OwnDriver own(app, o, busy);
  ASSERT_TRUE(own.err);
  own.drv.Stop(ctx, app);
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past one retry
  EXPECT_EQ(told, 0);
  EXPECT_FALSE(CanConnect(busy));
}

TEST_F(ServerTest, AcceptsIPv6) {
  Device d(port, "::1");
  if (!d.ok()) GTEST_SKIP() << "no IPv6 loopback";
  d.Send(DeviceFrame(Params(21)));
  EXPECT_TRUE(d.ReadFrame());
}

TEST_F(ServerTest, SecondStartOnSamePort) {
  auto old = Heard();
  auto first = drv->server();
  ASSERT_FALSE(drv->Start(ctx, app, Bytes(StandardConfig())));
  EXPECT_NE(drv->server(), first);
  // The device on the first server is still answered...
  old->Send(DeviceFrame(Params(21), 3));
  auto ans = old->ReadFrame();
  ASSERT_TRUE(ans);
  EXPECT_EQ(Parse(*ans).command, 3);
  // ...and its commands reach it there: a device keeps its connection for
  // days, across any number of start requests.
  const std::string cmd = R"({"name":"读用户信息传输装置软件版本","params":{"读用户信息传输装置软件版本":null}})";
  auto [v, err] = Run("t1", "d1", cmd);
  EXPECT_FALSE(err) << err.Message();
  auto frame = old->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(Parse(*frame).type, 85);
  // A third start: still found, newest first once it reconnects.
  ASSERT_FALSE(drv->Start(ctx, app, Bytes(StandardConfig())));
  auto [v2, err2] = Run("t1", "d1", cmd);
  EXPECT_FALSE(err2) << err2.Message();
  ASSERT_TRUE(old->ReadFrame());
  old->Close();
  auto fresh = Heard();
  auto [v3, err3] = Run("t1", "d1", cmd);
  EXPECT_FALSE(err3) << err3.Message();
  auto again = fresh->ReadFrame();
  ASSERT_TRUE(again);
  EXPECT_EQ(Parse(*again).seq, 1);
}

// ---------------------------------------------------------------- framing

struct FramingCase {
  const char* name;
  std::vector<base::Bytes> writes;  // sent one after the other, with a pause
  std::vector<int> answerSeqs;      // serial numbers of the answers expected
};

base::Bytes Cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
base::Bytes Slice(const base::Bytes& b, size_t from, size_t to) {
  return base::Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}

class FramingTest : public DriverTest, public ::testing::WithParamInterface<int> {};

std::vector<FramingCase> FramingCases() {
  const base::Bytes f1 = DeviceFrame(Params(21), 1);
  const base::Bytes f2 = DeviceFrame(Params(21), 2);
  uitdsim::ObjectParams hashes = Params(26);
  hashes.config = "a##b";  // the end marker inside the body
  const base::Bytes f3 = DeviceFrame(hashes, 3);
  return {
      {"junk before the start marker", {Cat({{0x01, 0x02}, f1})}, {1}},
      {"two frames in one write", {Cat({f1, f2})}, {1, 2}},
      {"one frame in two writes", {Slice(f1, 0, 20), Slice(f1, 20, f1.size())}, {1}},
      {"start marker split across writes", {Slice(f1, 0, 1), Slice(f1, 1, f1.size())}, {1}},
      {"end marker inside the body", {f3}, {3}},
      {"junk between frames", {Cat({f1, {'x', '#', '#', '@'}, f2})}, {1, 2}},
  };
}

TEST_P(FramingTest, Cuts) {
  const FramingCase c = FramingCases()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  Device d(port);
  for (size_t i = 0; i < c.writes.size(); ++i) {
    d.Send(c.writes[i]);
    if (i + 1 < c.writes.size()) {
      // Nothing is answered before the frame is whole.
      EXPECT_FALSE(d.ReadFrame(100ms));
    }
  }
  for (int seq : c.answerSeqs) {
    auto ans = d.ReadFrame();
    ASSERT_TRUE(ans) << "seq " << seq;
    EXPECT_EQ(Parse(*ans).seq, seq);
    EXPECT_EQ(Parse(*ans).command, 3);
  }
  EXPECT_FALSE(d.ReadFrame(100ms));
}

INSTANTIATE_TEST_SUITE_P(Cases, FramingTest, ::testing::Range(0, 6));

TEST_F(ServerTest, OversizedFrameEndsTheConnection) {
  const size_t mark = LogMark();
  Device d(port);
  base::Bytes big(2100, 0x11);
  big[0] = '@';
  big[1] = '@';
  big[24] = 0xFF;  // a length no frame of ours has
  big[25] = 0xFF;
  d.Send(big);
  EXPECT_TRUE(d.WaitClosed());
  EXPECT_TRUE(WaitLog("从客户端读取数据异常", mark));
  EXPECT_TRUE(WaitLog("token too long", mark));
}

// A unit whose entries do not number what it states is used and confirmed;
// the difference is said once, under the decoding's own module.
TEST_F(ServerTest, ObjectCountMismatchIsLoggedAndConfirmed) {
  const size_t mark = LogMark();
  Device d(port);
  uitdsim::FrameHeader h;
  h.source = kDevAddr;
  h.target = kCenter;
  h.seq = 9;
  // Two software-version objects: the decoder reads the system's first one.
  auto [frame, err] = uitdsim::BuildFrame(h, 5, 2, base::Bytes{0x01, 0x00, 0x02, 0x03, 0x01, 0x00, 0x04, 0x05});
  ASSERT_FALSE(err) << err.Message();
  d.Send(base::Bytes(frame.pdu().Raw.begin(), frame.pdu().Raw.end()));
  auto answer = d.ReadFrame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)[26], 3);
  EXPECT_TRUE(WaitLog("信息对象数目不匹配, 数据单元中的数据项数量为 2 项, 实际解析结果为 1 项", mark));
  const std::string log = testsupport::ReadLog().substr(mark);
  const size_t at = log.find("信息对象数目不匹配");
  const size_t begin = log.rfind('\n', at) + 1;  // npos + 1: the first line
  const std::string line = log.substr(begin, log.find('\n', at) - begin);
  EXPECT_NE(line.find("协议解析"), std::string::npos) << line;
}

TEST_F(ServerTest, WrongChecksumIsNeitherAnsweredNorRecorded) {
  const size_t mark = LogMark();
  Device d(port);
  base::Bytes f = DeviceFrame(Params(21));
  const uint8_t good = f[f.size() - 3];
  f[f.size() - 3] = static_cast<uint8_t>(good + 1);
  d.Send(f);
  EXPECT_FALSE(d.ReadFrame(300ms));
  EXPECT_TRUE(WaitLog(base::Sprintf("校验码不匹配, 期望校验码 %d, 实际为 %d", good + 1, good), mark));
  EXPECT_FALSE(drv->server()->findClient("0A0B0C0D0E0F"));
}

TEST_F(ServerTest, UndecodableFrameIsNotAnswered) {
  const size_t mark = LogMark();
  Device d(port);
  base::Bytes f = DeviceFrame(Params(21));
  f[24] = static_cast<uint8_t>(f[24] - 1);  // a length one byte short of the frame
  d.Send(f);
  EXPECT_FALSE(d.ReadFrame(300ms));
  EXPECT_TRUE(WaitLog("解析客户端数据失败", mark));
}

TEST_F(ServerTest, UnsupportedTypeIsDenied) {
  Device d(port);
  uitdsim::ObjectParams s = Params(7);
  d.Send(DeviceFrame(s, 44));
  auto ans = d.ReadFrame();
  ASSERT_TRUE(ans);
  Answer a = Parse(*ans);
  EXPECT_EQ(a.command, 6);
  EXPECT_EQ(a.type, 7);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.seq, 44);
}

TEST_F(ServerTest, ConfirmationIsByteExact) {
  Device d(port);
  const base::Bytes f = DeviceFrame(Params(1), 0x1234);
  d.Send(f);
  auto ans = d.ReadFrame();
  ASSERT_TRUE(ans);
  const base::Bytes& a = *ans;
  ASSERT_EQ(a.size(), 32u);
  base::Bytes want = {'@', '@', 0x34, 0x12, f[4], f[5]};
  want.insert(want.end(), a.begin() + 6, a.begin() + 12);  // the answer's own time
  want.insert(want.end(), kCenter.begin(), kCenter.end());
  want.insert(want.end(), kDevAddr.begin(), kDevAddr.end());
  want.insert(want.end(), {0x02, 0x00, 0x03, 0x01, 0x00});
  uint8_t sum = 0;
  for (size_t i = 2; i < want.size(); ++i) sum = static_cast<uint8_t>(sum + want[i]);
  want.insert(want.end(), {sum, '#', '#'});
  EXPECT_EQ(a, want);
}

TEST_F(ServerTest, HeartbeatIsConfirmedAndNothingOutput) {
  const size_t mark = LogMark();
  Device d(port);
  uitdsim::FrameHeader h;
  h.seq = 77;
  h.source = kDevAddr;
  h.target = kCenter;
  d.Send(uitdsim::HeartbeatFrame(h));
  auto ans = d.ReadFrame();
  ASSERT_TRUE(ans);
  Answer a = Parse(*ans);
  EXPECT_EQ(a.command, 3);
  EXPECT_EQ(a.seq, 77);
  EXPECT_EQ(a.count, 0);
  EXPECT_TRUE(WaitLog("心跳", mark));
  EXPECT_TRUE(drv->server()->findClient("0a0b0c0d0e0f"));  // heard like any frame
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(app.Points().empty());
}

TEST_F(ServerTest, ResponseFrameIsConfirmedAndOutput) {
  Device d(port);
  uitdsim::ObjectParams s = Params(21);
  s.state = 0x02;  // fire
  d.Send(DeviceFrame(s, 8, Command::Response));
  auto ans = d.ReadFrame();
  ASSERT_TRUE(ans);
  EXPECT_EQ(Parse(*ans).command, 3);
  ASSERT_TRUE(app.WaitFor([&] { return !app.points.empty(); }));
  EXPECT_EQ(app.Points()[0].ID, "d1");
}

TEST_F(ServerTest, DeviceConfirmationsAndDenialsAreOnlyLogged) {
  const size_t mark = LogMark();
  Device d(port);
  d.Send(RawFrame(81, 0, {}, 7, Command::Confirm));
  d.Send(RawFrame(81, 0, {}, 8, Command::Deny));
  d.Send(RawFrame(81, 1, {0}, 9, Command::Control));
  d.Send(RawFrame(81, 1, {0}, 10, Command::Request));
  EXPECT_FALSE(d.ReadFrame(300ms));
  EXPECT_TRUE(WaitLog("接收到客户端序号为 7 的控制命令的确认报文", mark));
  EXPECT_TRUE(WaitLog("接收到客户端序号为 8 的控制命令的否认报文", mark));
  EXPECT_TRUE(drv->server()->findClient("0A0B0C0D0E0F"));
}

TEST_F(ServerTest, UnbuildableAnswerStillOutputs) {
  const size_t mark = LogMark();
  Device d(port);
  uitdsim::ObjectParams s = Params(21);
  base::Bytes f = DeviceFrame(s, 4);
  uitdsim::PatchFrame(f, 4, 2);  // major version 2: the answer cannot echo it
  d.Send(f);
  EXPECT_FALSE(d.ReadFrame(300ms));
  // Any peer can send these: one warning naming the version, then held back.
  d.Send(f);
  EXPECT_FALSE(d.ReadFrame(300ms));
  EXPECT_TRUE(WaitLog("不支持的协议版本 2.0, 不予应答", mark));
  EXPECT_EQ(CountLog("不支持的协议版本", mark), 1);
  EXPECT_EQ(CountLog("BUG: ", mark), 0);
  EXPECT_TRUE(app.WaitFor([&] { return app.points.size() >= 2; }));
  // The connection goes on.
  d.Send(DeviceFrame(s, 5));
  EXPECT_TRUE(d.ReadFrame());
}

TEST_F(ServerTest, ContainsDeviceInBothLetterCases) {
  const size_t mark = LogMark();
  Device d(port);
  d.Send(RawFrame(81, 0, {}, 7, Command::Confirm));  // any frame counts
  auto srv = drv->server();
  ASSERT_TRUE(WaitLog("接收到客户端序号为 7", mark));
  auto c = srv->findClient("0A0B0C0D0E0F");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->containsDevice("0a0b0c0d0e0f"));
  EXPECT_TRUE(c->containsDevice("0A0B0C0D0E0F"));
  EXPECT_FALSE(c->containsDevice("0A0B0C0D0E00"));
}

TEST_F(ServerTest, PeerCloseRunsCloseHandlerOnceAndLaterSendFails) {
  const size_t mark = LogMark();
  auto d = Heard();
  auto srv = drv->server();
  auto c = srv->findClient("0A0B0C0D0E0F");
  ASSERT_TRUE(c);
  // Only this device's line counts: the previous test's server may still be
  // logging its own disconnects when this one starts.
  const std::string closed = base::Sprintf("客户端连接: 客户端 '127.0.0.1:%d' 断开连接", d->LocalPort());
  d->Close();
  ASSERT_TRUE(app.WaitFor([&] { return srv->clientCount() == 0; }));
  EXPECT_TRUE(WaitLog("与客户端的连接已断开", mark));
  EXPECT_EQ(CountLog(closed, mark), 1);
  base::Error err = c->send(base::Bytes{1, 2, 3});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "客户端连接已断开");
  srv->handleClose(c->id());  // no longer in the table: nothing happens
  EXPECT_EQ(CountLog(closed, mark), 1);
}

// ---------------------------------------------------------------- client alone

TEST(ClientTest, SerialNumbersWrapAfter65535) {
  SetUpLog();
  service::Runtime rt(service::Runtime::Options{1, 1});
  service::Dispatcher dispatcher(rt, {});
  service::Intake intake(rt, dispatcher, {});
  service::IoThread& io = rt.NextIo();
  auto c = service::TcpClient::NewClient("id", asio::ip::tcp::socket(io.io()), io, intake, nullptr, nullptr);
  EXPECT_EQ(c->nextSeq(), 1);
  EXPECT_EQ(c->nextSeq(), 2);
  for (int i = 3; i < 65536; ++i) c->nextSeq();
  EXPECT_EQ(c->nextSeq(), 0);
  EXPECT_EQ(c->nextSeq(), 1);
  c->close();
  base::Error err = c->sendCommand(base::Context(), "sn", "t1", "d1", protocol::PDU{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "客户端连接已断开");
  rt.Stop();
  c.reset();
}


// ---------------------------------------------------------------- peers

TEST(AllowListTest, ParsesAndAdmits) {
  service::AllowList list;
  ASSERT_FALSE(service::AllowList::Parse({"10.1.0.0/16", " 192.168.7.9 ", "fd00::/8", "2001:db8::1"}, list));
  struct Case {
    const char* peer;
    bool admitted;
  } cases[] = {
      {"10.1.200.3", true},         {"10.2.0.1", false},       {"192.168.7.9", true},
      {"192.168.7.10", false},      {"::ffff:10.1.0.1", true},  // IPv4 through a dual-stack listener
      {"::ffff:10.2.0.1", false},   {"fd12:3456::1", true},     {"fe80::1", false},
      {"2001:db8::1", true},        {"2001:db8::2", false},     {"127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.Admits(asio::ip::make_address(c.peer)), c.admitted) << c.peer;
  }
  // Nothing configured: everyone.
  service::AllowList none;
  ASSERT_FALSE(service::AllowList::Parse({}, none));
  EXPECT_TRUE(none.Admits(asio::ip::make_address("203.0.113.5")));
  // Odd prefix lengths cut inside a byte.
  service::AllowList odd;
  ASSERT_FALSE(service::AllowList::Parse({"10.0.0.0/9", "fd00:8000::/17"}, odd));
  EXPECT_TRUE(odd.Admits(asio::ip::make_address("10.127.0.1")));
  EXPECT_FALSE(odd.Admits(asio::ip::make_address("10.128.0.1")));
  EXPECT_TRUE(odd.Admits(asio::ip::make_address("fd00:ffff::1")));
  EXPECT_FALSE(odd.Admits(asio::ip::make_address("fd01::1")));

  for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "fd00::/129", "host.example", "", "10.0.0.0/"}) {
    service::AllowList l;
    base::Error err = service::AllowList::Parse({"10.0.0.0/8", bad}, l);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.Message().find(std::string("'") + bad + "'"), std::string::npos) << err.Message();
  }
}

TEST_F(ServerTest, OnlyAllowedNetworksAreServed) {
  struct Case {
    const char* network;
    const char* admitted;
    const char* refused;
  } cases[] = {{"127.0.0.0/8", "127.0.0.1", "::1"}, {"::1/128", "::1", "127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    metrics::Metrics m;
    service::ServerOptions o;
    o.metrics = &m;
    ASSERT_FALSE(service::AllowList::Parse({c.network}, o.allow));
    OwnDriver own(app, o);
    ASSERT_FALSE(own.err) << own.err.Message();

    Device in(own.port, c.admitted);
    if (!in.ok()) GTEST_SKIP() << "no " << c.admitted << " loopback";
    in.Send(DeviceFrame(Params(21)));
    EXPECT_TRUE(in.ReadFrame());

    const size_t mark = LogMark();
    Device out(own.port, c.refused);
    if (!out.ok()) GTEST_SKIP() << "no " << c.refused << " loopback";
    out.Send(DeviceFrame(Params(21), 9));
    EXPECT_TRUE(out.WaitClosed());
    EXPECT_FALSE(out.ReadFrame(std::chrono::milliseconds(200)));
    EXPECT_TRUE(WaitLog("不在 server.allow 允许的网络内, 拒绝接入", mark));
    EXPECT_EQ(m.connectionsNotAllowed.Value(), 1);
  }
}

TEST_F(ServerTest, ADeviceHeardOnTwoConnectionsIsSaid) {
  metrics::Metrics m;
  service::ServerOptions o;
  o.metrics = &m;
  OwnDriver own(app, o);
  ASSERT_FALSE(own.err) << own.err.Message();
  Device first(own.port);
  first.Send(DeviceFrame(Params(21)));
  ASSERT_TRUE(first.ReadFrame());
  // Another device address on its own connection is nothing unusual.
  Device other(own.port);
  other.Send(DeviceFrame(Params(21), 1, protocol::Command::SendData, kSecondAddr));
  ASSERT_TRUE(other.ReadFrame());
  EXPECT_EQ(m.duplicateDevices.Value(), 0);

  const size_t mark = LogMark();
  Device second(own.port);
  second.Send(DeviceFrame(Params(21), 2));
  ASSERT_TRUE(second.ReadFrame());  // still served as before
  EXPECT_TRUE(WaitLog(base::Sprintf("设备地址 0A0B0C0D0E0F 出现在客户端 '127.0.0.1:%d' 上, 而它在客户端 '127.0.0.1:%d' 上的连接仍未断开",
                                    second.LocalPort(), first.LocalPort()),
                      mark));
  EXPECT_EQ(m.duplicateDevices.Value(), 1);
  // Heard again on the same connection: said once only.
  second.Send(DeviceFrame(Params(21), 3));
  ASSERT_TRUE(second.ReadFrame());
  EXPECT_EQ(m.duplicateDevices.Value(), 1);
}

// Behind an L4 balancer: the PROXY header names the device, for
// server.allow, the records and the status; a connection without a valid
// header, or from a peer that is no trusted proxy, is closed unread.
TEST_F(ServerTest, ProxiedConnectionsAreNamedByTheirHeader) {
  base::Bytes v2 = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A,
                    0x21, 0x11, 0x00, 0x0C, 10, 1, 2, 3, 127, 0, 0, 1, 0x30, 0x39, 0x23, 0x28};  // 10.1.2.3:12345
  auto text = [](const std::string& t) { return base::Bytes(t.begin(), t.end()); };
  struct Case {
    const char* name;
    const char* trusted;  // server.trustedProxies
    base::Bytes header;
    bool served;
    const char* remote;  // the peer the records name when served
    const char* log;     // what is said when not
  } cases[] = {
      {"v1", "127.0.0.1/32", text("PROXY TCP4 10.1.2.3 127.0.0.1 54321 9000\r\n"), true, "10.1.2.3:54321", nullptr},
      {"v2", "127.0.0.1/32", v2, true, "10.1.2.3:12345", nullptr},
      {"outside server.allow", "127.0.0.1/32", text("PROXY TCP4 192.168.9.9 127.0.0.1 1000 9000\r\n"), false, nullptr,
       "不在 server.allow 允许的网络内"},
      {"no header", "127.0.0.1/32", {}, false, nullptr, "PROXY 头无效"},
      {"malformed header", "127.0.0.1/32", text("PROXY TCP4 10.1.2.3  127.0.0.1 1 2\r\n"), false, nullptr,
       "PROXY 头无效"},
      {"untrusted peer", "10.9.0.0/16", text("PROXY TCP4 10.1.2.3 127.0.0.1 54321 9000\r\n"), false, nullptr,
       "不是受信任的代理"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Metrics m;
    service::ServerOptions o;
    o.metrics = &m;
    o.proxyProtocol = true;
    ASSERT_FALSE(service::AllowList::Parse({c.trusted}, o.trustedProxies));
    ASSERT_FALSE(service::AllowList::Parse({"10.0.0.0/8"}, o.allow));
    OwnDriver own(app, o);
    ASSERT_FALSE(own.err) << own.err.Message();
    const size_t mark = LogMark();
    Device d(own.port);
    // The header and the first frame in one write, as a proxy passes them on.
    base::Bytes first = c.header;
    const base::Bytes frame = DeviceFrame(Params(21));
    first.insert(first.end(), frame.begin(), frame.end());
    ASSERT_TRUE(d.Send(first));
    if (!c.served) {
      EXPECT_TRUE(d.WaitClosed());
      EXPECT_TRUE(WaitLog(c.log, mark));
      continue;
    }
    ASSERT_TRUE(d.ReadFrame());
    auto client = own.drv.server()->findClient("0A0B0C0D0E0F");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->remoteAddr(), c.remote);
    EXPECT_TRUE(WaitLog(base::Sprintf("接受连接: 有新的客户端 '%s' 接入", c.remote), mark));
    EXPECT_EQ(m.proxyRefused.Value(), 0u);
  }
}

// A device that reconnects is found on its new connection, and a device
// heard once its old connection has ended is no duplicate.
TEST_F(ServerTest, TheHeardIndexFollowsConnectionsThatEnd) {
  metrics::Metrics m;
  service::ServerOptions o;
  o.metrics = &m;
  OwnDriver own(app, o);
  ASSERT_FALSE(own.err) << own.err.Message();
  auto srv = own.drv.server();
  auto first = std::make_unique<Device>(own.port);
  first->Send(DeviceFrame(Params(21)));
  ASSERT_TRUE(first->ReadFrame());
  const std::string firstId = srv->findClient("0a0b0c0d0e0f")->id();
  first->Close();
  ASSERT_TRUE(app.WaitFor([&] { return srv->clientCount() == 0; }));
  EXPECT_FALSE(srv->findClient("0A0B0C0D0E0F"));

  Device again(own.port);
  again.Send(DeviceFrame(Params(21), 2));
  ASSERT_TRUE(again.ReadFrame());
  auto found = srv->findClient("0A0B0C0D0E0F");
  ASSERT_TRUE(found);
  EXPECT_NE(found->id(), firstId);
  EXPECT_EQ(m.duplicateDevices.Value(), 0);

  // Heard on a second open connection: commands go to the newer one.
  Device second(own.port);
  second.Send(DeviceFrame(Params(21), 3));
  ASSERT_TRUE(second.ReadFrame());
  EXPECT_EQ(m.duplicateDevices.Value(), 1);
  auto newest = srv->findClient("0A0B0C0D0E0F");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->remoteAddr(), base::Sprintf("127.0.0.1:%d", second.LocalPort()));
}

// Frames that arrive together (a device catching up) are all answered, in
// their order, whatever the mix of frames that are confirmed at once and
// frames that are not answered.
TEST_F(ServerTest, FramesOfOneReadAreAllAnsweredInOrder) {
  Device d(port);
  base::Bytes burst;
  for (uint16_t seq = 1; seq <= 6; ++seq) {
    const base::Bytes f = seq == 4 ? RawFrame(200, 1, base::Bytes{1, 2, 3}, seq) : DeviceFrame(Params(21), seq);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(d.Send(burst));
  for (uint16_t seq = 1; seq <= 6; ++seq) {
    auto ans = d.ReadFrame();
    ASSERT_TRUE(ans) << seq;
    EXPECT_EQ(Parse(*ans).seq, seq);
    EXPECT_EQ((*ans)[26], seq == 4 ? 6 : 3) << seq;  // type 200 is denied
  }
}

// What is gathered runs within the gathering delay even when nothing else
// happens on the thread, and at the latest when the runtime stops.
TEST(IoThreadTest, GatheredWorkRunsWithoutFurtherTraffic) {
  service::Runtime rt(service::Runtime::Options{1, 1});
  service::IoThread& io = rt.NextIo();
  std::promise<void> ran;
  asio::post(io.io(), [&] { io.Gathered([&] { ran.set_value(); }); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::atomic<bool> atStop{false};
  std::promise<void> posted;
  asio::post(io.io(), [&] {
    io.Gathered([&] { atStop = true; });
    posted.set_value();
  });
  ASSERT_EQ(posted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  rt.Stop();
  EXPECT_TRUE(atStop.load());
}

}  // namespace
}  // namespace servicetest
