// Devices that misbehave: they stop reading, drip bytes, vanish, flood the
// port or the log. Each is shed or bounded while other devices are served.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <thread>

#include "internal/service/driver.h"
#include "logger/logger.h"
#include "tests/service/support.h"
#include "tools/uitd-sim/frames.h"

namespace servicetest {
namespace {

uitdsim::ObjectParams Uitd() {
  uitdsim::ObjectParams s;
  s.type = 21;
  return s;
}

base::Bytes Heartbeat() {
  uitdsim::FrameHeader h;
  h.source = kDevAddr;
  h.target = kCenter;
  return uitdsim::HeartbeatFrame(h);
}

// A driver with short deadlines.
class HostileTest : public ::testing::Test {
 protected:
  void Start(service::ServerOptions opts) {
    SetUpLog();
    port = FreePort();
    drv = std::make_unique<service::QuellmarkDriver>(rt, port, opts);
    const std::string cfg = StandardConfig();
    ASSERT_FALSE(drv->Start(base::Context(), app, base::Bytes(cfg.begin(), cfg.end())));
  }
  void TearDown() override {
    logger::SetLevel(5);
    app.ReleaseWrites();
    if (drv) drv->Stop(base::Context(), app);
    rt.Stop();
  }
  // Sends one frame and expects its confirmation.
  static bool Served(Device& d, const base::Bytes& addr = kSecondAddr) {
    d.Send(DeviceFrame(Uitd(), 7, protocol::Command::SendData, addr));
    auto f = d.ReadFrame();
    return f && (*f)[26] == 3;
  }

  RecordingApp app;
  service::Runtime rt;
  std::unique_ptr<service::QuellmarkDriver> drv;
  uint16_t port = 0;
};

TEST_F(HostileTest, DeviceThatStopsReadingIsPausedThenShed) {
  service::ServerOptions opts;
  opts.writeStallTimeout = std::chrono::seconds(1);
  Start(opts);
  Device other(port);
  ASSERT_TRUE(Served(other));

  const size_t mark = LogMark();
  // Frames without end, never reading an answer. The records of the
  // frames themselves would only slow the run down.
  logger::SetLevel(3);
  Device stalled(port);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const base::Bytes hb = Heartbeat();
    while (!stop) {
      if (!stalled.TrySend(hb)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(WaitLog("客户端未读取响应数据, 暂停接收", mark, std::chrono::seconds(20)));
  // Paused: the other device is still answered at once.
  EXPECT_TRUE(Served(other));
  EXPECT_TRUE(WaitLog("客户端 1 秒内未读取响应数据, 关闭连接", mark, std::chrono::seconds(5)));
  stop = true;
  flood.join();
  EXPECT_TRUE(stalled.WaitClosed(std::chrono::seconds(5)));
  // The pause cost no record per frame.
  EXPECT_LE(CountLog("向客户端发送响应数据包失败", mark), 2);
  EXPECT_EQ(CountLog("暂停接收", mark), 1);
  EXPECT_TRUE(Served(other));
}

TEST_F(HostileTest, OutputBacklogPausesReadingUntilItHalves) {
  Start({});
  app.HoldWrites(true);  // the platform stops taking points
  const size_t mark = LogMark();
  logger::SetLevel(4);
  Device d(port);
  uitdsim::ObjectParams fire;
  fire.type = 1;
  fire.systemType = 1;
  fire.systemAddress = 2;
  const int frames = service::IntakeLimits{}.perConnection + 60;
  const size_t before = app.Points().size();
  // The frames beyond the bound wait in the sockets' buffers while reading
  // is paused; a send that finds no room for long fails (and ends the
  // sender) rather than keep the join below waiting.
  std::thread sender([&] {
    for (int i = 0; i < frames && d.Send(DeviceFrame(fire, static_cast<uint16_t>(i + 1))); ++i) {
    }
  });
  EXPECT_TRUE(WaitLog("发送数据: 设备地址=0a0b0c0d0e0f. 数据输出积压", mark));
  EXPECT_TRUE(WaitLog("暂停接收", mark));
  // Paused: the frames beyond the bound are neither read nor confirmed.
  int confirmed = 0;
  while (d.ReadFrame(std::chrono::milliseconds(500))) ++confirmed;
  EXPECT_GE(confirmed, service::IntakeLimits{}.perConnection);
  EXPECT_LT(confirmed, frames);
  // Another device is served meanwhile.
  Device other(port);
  EXPECT_TRUE(Served(other));

  app.HoldWrites(false);
  EXPECT_TRUE(WaitLog("数据输出积压已消减, 恢复接收", mark));
  while (confirmed < frames && d.ReadFrame()) ++confirmed;
  sender.join();
  EXPECT_EQ(confirmed, frames);
  EXPECT_TRUE(app.WaitFor([&] { return app.points.size() >= before + static_cast<size_t>(frames); }));
  EXPECT_EQ(CountLog("暂停接收", mark), 1);
}

TEST_F(HostileTest, UnfinishedFrameAndSilenceEndTheConnection) {
  service::ServerOptions opts;
  opts.frameTimeout = std::chrono::seconds(1);
  opts.idleTimeout = std::chrono::seconds(2);
  Start(opts);
  const size_t mark = LogMark();
  Device drip(port);
  const base::Bytes f = DeviceFrame(Uitd());
  drip.Send(base::Bytes(f.begin(), f.begin() + 10));
  Device quiet(port);
  EXPECT_TRUE(drip.WaitClosed(std::chrono::seconds(5)));
  EXPECT_TRUE(WaitLog("数据包 1 秒内未接收完整, 关闭连接", mark));
  EXPECT_TRUE(quiet.WaitClosed(std::chrono::seconds(6)));
  EXPECT_TRUE(WaitLog("客户端 2 秒内未发送任何数据, 关闭连接", mark));
}

TEST_F(HostileTest, SilentDevicesStayByDefault) {
  Start({});
  Device quiet(port);
  EXPECT_FALSE(quiet.WaitClosed(std::chrono::milliseconds(2500)));
  EXPECT_TRUE(Served(quiet));
}

TEST_F(HostileTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  service::ServerOptions opts;
  opts.maxConnections = 2;
  Start(opts);
  Device a(port), b(port);
  ASSERT_TRUE(Served(a, kDevAddr));
  ASSERT_TRUE(Served(b));
  const size_t mark = LogMark();
  Device c(port);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitLog("连接数已达上限 2, 拒绝客户端", mark));
  EXPECT_TRUE(Served(a, kDevAddr));
  // Room again once one leaves.
  b.Close();
  ASSERT_TRUE(app.WaitFor([&] { return drv->server()->clientCount() == 1; }));
  Device d(port);
  EXPECT_TRUE(Served(d));
}

TEST_F(HostileTest, DescriptorLimitIsRaised) {
  Start({});
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  EXPECT_EQ(r.rlim_cur, r.rlim_max);
  EXPECT_EQ(service::ConnectionLimit({}), r.rlim_cur - service::kDescriptorReserve);
}

// The server side of the device's connection, found among our own sockets.
int ServerSocketOf(const Device& d) {
  DIR* dir = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = readdir(dir)) {
    const int fd = atoi(e->d_name);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int port = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (port == d.LocalPort()) found = fd;
  }
  closedir(dir);
  return found;
}

TEST_F(HostileTest, KeepAliveFindsVanishedPeers) {
  service::ServerOptions opts;
  opts.keepAliveIdle = std::chrono::seconds(45);
  opts.keepAliveInterval = std::chrono::seconds(7);
  opts.keepAliveCount = 3;
  Start(opts);
  Device d(port);
  ASSERT_TRUE(Served(d));
  const int fd = ServerSocketOf(d);
  ASSERT_GE(fd, 0);
  auto get = [fd](int level, int name) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 45);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST_F(HostileTest, RepeatedBadFramesAreSummarised) {
  Start({});
  logger::SetLevel(4);
  const size_t mark = LogMark();
  Device d(port);
  base::Bytes bad = DeviceFrame(Uitd());
  bad[bad.size() - 3] ^= 0x55;  // wrong checksum
  for (int i = 0; i < 200; ++i) d.Send(bad);
  // Still served in between.
  EXPECT_TRUE(Served(d));
  d.Close();
  ASSERT_TRUE(WaitLog("与客户端的连接已断开", mark));
  EXPECT_EQ(CountLog("校验码不匹配, 期望校验码", mark), 1);
  EXPECT_TRUE(WaitLog("校验码不匹配: 另有 199 条同类记录未逐条写出", mark));
  // Without debug records the frame's bytes are not in the log.
  EXPECT_TRUE(WaitLog("(" + std::to_string(bad.size()) + " 字节)", mark));
}

TEST_F(HostileTest, ResetIsOneRecord) {
  Start({});
  const size_t mark = LogMark();
  Device d(port);
  ASSERT_TRUE(Served(d));
  const std::string peer = "127.0.0.1:" + std::to_string(d.LocalPort());
  d.Reset();
  ASSERT_TRUE(WaitLog("客户端=" + peer + ". 与客户端的连接已断开", mark));
  EXPECT_TRUE(WaitLog("Connection reset by peer", mark));
  EXPECT_EQ(CountLog("客户端=" + peer + ". 从客户端读取数据异常", mark), 0);
}

}  // namespace
}  // namespace servicetest
