// What the centre learns of its devices, through real connections to a
// started driver: presence points, clock skew and synchronisation, repeated
// frames, and the answers other makers' devices expect.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "internal/capture/capture.h"
#include "internal/service/driver.h"
#include "metrics/metrics.h"
#include "pkg/protocol/pdu.h"
#include "tests/service/support.h"
#include "tools/uitd-sim/frames.h"

namespace servicetest {
// Named: the files of this suite are compiled together.
namespace devicefacts {

// StandardConfig with an online tag on both devices.
std::string OnlineConfig() {
  std::string cfg = StandardConfig();
  const std::string online = R"({"id": "online", "name": "在线状态", "dataUnitType": 21, "uitdRunningState": "online"})";
  const std::string t1 = R"({"id": "uitdTime", "dataUnitType": 28})";
  const std::string t2 = R"([{"id": "uitdFire", "dataUnitType": 21, "uitdRunningState": "fire"})";
  cfg.replace(cfg.find(t1), t1.size(), t1 + ",\n" + online);
  cfg.replace(cfg.find(t2), t2.size(), t2 + ", " + online);
  return cfg;
}

uitdsim::ObjectParams Running() {
  uitdsim::ObjectParams p;
  p.type = 21;
  p.state = 0x0001;
  return p;
}

uitdsim::ObjectParams Fire() {
  uitdsim::ObjectParams p;
  p.type = 1;
  p.state = 0x0003;
  p.systemType = 1;
  p.systemAddress = 2;
  return p;
}

// A frame of d1 whose time tag is `offset` from now.
base::Bytes SkewedFrame(std::chrono::seconds offset, uint16_t seq) {
  uitdsim::FrameHeader h;
  h.seq = seq;
  h.source = kDevAddr;
  h.target = kCenter;
  h.clockOffset = offset;
  const uitdsim::ObjectParams p = Running();
  auto [objects, oerr] = uitdsim::EncodeObjects(p);
  auto [pdu, err] = uitdsim::BuildFrame(h, p.type, uitdsim::ObjectCount(p), objects);
  if (oerr || err) return {};
  return base::Bytes(pdu->Raw.begin(), pdu->Raw.end());
}

std::optional<protocol::PDU> Parse(const base::Bytes& frame) {
  auto [pdu, err] = protocol::Unmarshal(protocol::BytesView(frame.data(), frame.size()));
  if (err) return std::nullopt;
  return pdu;
}

// A driver started on a free port with OnlineConfig, its figures and the
// App it writes to.
class Service {
 public:
  explicit Service(service::ServerOptions o) {
    SetUpLog();
    port = FreePort();
    o.metrics = &m;
    drv = std::make_unique<service::QuellmarkDriver>(rt, port, o);
    const std::string cfg = OnlineConfig();
    started = !drv->Start(ctx, app, base::Bytes(cfg.begin(), cfg.end()));
  }
  ~Service() {
    app.ReleaseWrites();
    Stop();
    rt.Stop();
  }
  // As the process ends: the driver stops, its connections close and what
  // they handed over goes out; the runtime stops before the driver goes,
  // since what is still running on its threads refers to the driver.
  void Stop() {
    if (!drv) return;
    drv->Stop(ctx, app);
    auto [drain, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
    drv->DrainOutput(drain);
    cancel();
    rt.Stop();
    drv.reset();
  }

  // The values of `tag` in the points of device `id`, in order (under the
  // App's lock: for WaitFor).
  std::vector<int> ValuesLocked(const std::string& id, const std::string& tag) {
    std::vector<int> out;
    for (const entity::Point& p : app.points) {
      if (p.ID != id) continue;
      for (const entity::Field& f : p.Fields) {
        if (f.Tag.ID == tag) out.push_back(std::atoi(base::ToText(f.Value).c_str()));
      }
    }
    return out;
  }
  std::vector<int> Values(const std::string& id, const std::string& tag) {
    std::vector<int> out;
    app.WaitFor([&] {
      out = ValuesLocked(id, tag);
      return true;
    });
    return out;
  }
  bool WaitValues(const std::string& id, const std::string& tag, const std::vector<int>& want) {
    return app.WaitFor([&] { return ValuesLocked(id, tag) == want; });
  }

  // Declared in this order: the runtime's threads are joined before the
  // App and the figures they use go.
  metrics::Metrics m;
  RecordingApp app;
  service::Runtime rt;
  std::unique_ptr<service::QuellmarkDriver> drv;
  uint16_t port = 0;
  base::Context ctx;
  bool started = false;
};

// Sends `frame` and gives back the service's next frame.
std::optional<protocol::PDU> Exchange(Device& d, const base::Bytes& frame) {
  if (!d.Send(frame)) return std::nullopt;
  auto answer = d.ReadFrame();
  if (!answer) return std::nullopt;
  return Parse(*answer);
}

// 1 when a device is first heard, 0 once the last connection that heard it
// is gone; a configured device never heard is said offline once after the
// grace; the gauge counts addresses, not connections.
TEST(DeviceFacts, PresenceFollowsTheConnectionsThatHeardTheDevice) {
  service::ServerOptions o;
  o.presenceGrace = std::chrono::seconds(2);
  Service s(o);
  ASSERT_TRUE(s.started);
  const uint16_t port = s.port;
  metrics::Metrics& m = s.m;

  Device a(port);
  ASSERT_TRUE(Exchange(a, DeviceFrame(Running(), 1)));
  ASSERT_TRUE(s.WaitValues("d1", "online", {1}));
  EXPECT_EQ(m.devicesOnline.Value(), 1);

  // A second connection of the same device: still one address online.
  Device b(port);
  ASSERT_TRUE(Exchange(b, DeviceFrame(Running(), 2)));
  EXPECT_EQ(m.devicesOnline.Value(), 1);
  a.Close();
  ASSERT_TRUE(s.app.WaitFor([&] { return m.connectionsOpen.Value() == 1; }));
  EXPECT_EQ(m.devicesOnline.Value(), 1);

  // d2 never connects: offline once the grace is over.
  ASSERT_TRUE(s.WaitValues("d2", "online", {0}));

  b.Close();
  ASSERT_TRUE(s.WaitValues("d1", "online", {1, 0}));
  EXPECT_EQ(m.devicesOnline.Value(), 0);
  // A device that sends and hangs up at once: offline comes after what it
  // sent.
  {
    Device e(port);
    ASSERT_TRUE(e.Send(DeviceFrame(Fire(), 9)));
    e.Close();
  }
  ASSERT_TRUE(s.WaitValues("d1", "online", {1, 0, 1, 0}));
  ASSERT_TRUE(s.app.WaitFor([&] { return !s.ValuesLocked("d1", "fire").empty(); }));
  s.app.WaitFor([&] {
    int fire = -1, offline = -1;
    for (size_t i = 0; i < s.app.points.size(); ++i) {
      for (const entity::Field& f : s.app.points[i].Fields) {
        if (f.Tag.ID == "fire") fire = static_cast<int>(i);
        if (f.Tag.ID == "online" && s.app.points[i].ID == "d1") offline = static_cast<int>(i);
      }
    }
    EXPECT_GT(offline, fire);
    return true;
  });

  // Heard again, then the service stops: offline again.
  Device c(port);
  ASSERT_TRUE(Exchange(c, DeviceFrame(Running(), 3)));
  ASSERT_TRUE(s.WaitValues("d1", "online", {1, 0, 1, 0, 1}));
  s.Stop();
  EXPECT_EQ(s.Values("d1", "online"), (std::vector<int>{1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(s.Values("d2", "online"), std::vector<int>{0});
}

// A frame equal to one already output is confirmed again, on any
// connection, and not output again; with no window every copy goes out.
TEST(DeviceFacts, RepeatedFramesAreConfirmedAndOutputOnce) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds window;
    size_t fires;  // fire points after: twice on one connection, once on another, a new serial number
    uint64_t duplicates;
  };
  const Case cases[] = {
      {"window", std::chrono::minutes(10), 2, 2},
      {"no window", std::chrono::nanoseconds(0), 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::ServerOptions o;
    o.dedupWindow = c.window;
    Service s(o);
    ASSERT_TRUE(s.started);
    const uint16_t port = s.port;
    const base::Bytes frame = DeviceFrame(Fire(), 7);
    {
      Device a(port);
      for (int i = 0; i < 2; ++i) {
        auto answer = Exchange(a, frame);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Control.Command, protocol::Command::Confirm);
        EXPECT_EQ(answer->Control.Seq, 7);
      }
    }
    Device b(port);
    auto again = Exchange(b, frame);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Control.Command, protocol::Command::Confirm);
    // The same objects under another serial number are another frame.
    ASSERT_TRUE(Exchange(b, DeviceFrame(Fire(), 8)));
    EXPECT_TRUE(s.app.WaitFor([&] { return s.ValuesLocked("d1", "fire").size() == c.fires; }))
        << s.Values("d1", "fire").size();
    // Nothing more comes late.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s.Values("d1", "fire").size(), c.fires);
    EXPECT_EQ(s.m.duplicateFrames.Value(), c.duplicates);
  }
}

// What the answers look like, as specified and as other makers' devices
// expect them; a data unit type the service does not decode.
TEST(DeviceFacts, AnswersAndUnknownUnitsAsConfigured) {
  struct Case {
    const char* name;
    bool answerDataUnit;
    bool confirmUnknown;
    size_t answerBytes;
    protocol::Command unknownAnswer;
  };
  const Case cases[] = {
      {"as specified", true, false, 32, protocol::Command::Deny},
      {"vendor habits", false, true, 30, protocol::Command::Confirm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::ServerOptions o;
    o.answerDataUnit = c.answerDataUnit;
    o.confirmUnknownUnits = c.confirmUnknown;
    Service s(o);
    ASSERT_TRUE(s.started);
    Device d(s.port);
    ASSERT_TRUE(d.Send(DeviceFrame(Running(), 1)));
    auto answer = d.ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), c.answerBytes);
    auto pdu = Parse(*answer);
    ASSERT_TRUE(pdu);
    EXPECT_EQ(pdu->Control.Command, protocol::Command::Confirm);

    auto unknown = Exchange(d, RawFrame(200, 1, {0x01, 0xAB, 0x03}, 2));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->Control.Command, c.unknownAnswer);
    EXPECT_EQ(unknown->Control.Seq, 2);
    EXPECT_EQ(s.m.UnknownUnit(200).Value(), c.confirmUnknown ? 1u : 0u);
    if (c.confirmUnknown) {
      EXPECT_TRUE(s.app.WaitFor([&] {
        for (const auto& l : s.app.deviceLogs) {
          if (l.id == "d1" && l.msg.find("数据单元类型 200") != std::string::npos &&
              l.msg.find("01AB03") != std::string::npos) {
            return true;
          }
        }
        return false;
      }));
    }
  }
}

// A device an hour ahead: one warning (log and device log) per connection,
// the skew in the histogram, and, with time synchronisation, the clock
// command at once, counted when the device confirms it.
TEST(DeviceFacts, ASkewedClockIsSaidOnceAndSet) {
  service::ServerOptions o;
  o.clockSkewWarning = std::chrono::minutes(5);
  o.timeSync = std::chrono::hours(24);
  Service s(o);
  ASSERT_TRUE(s.started);
  const uint16_t port = s.port;
  metrics::Metrics& m = s.m;
  RecordingApp& app = s.app;
  const size_t mark = LogMark();

  // Within the bound: nothing said, nothing sent.
  Device near(port);
  auto first = Exchange(near, SkewedFrame(std::chrono::seconds(-60), 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Control.Command, protocol::Command::Confirm);
  EXPECT_FALSE(near.ReadFrame(std::chrono::milliseconds(300)));
  near.Close();

  Device d(port);
  ASSERT_TRUE(d.Send(SkewedFrame(std::chrono::hours(1), 2)));
  // The confirmation and the clock command, in either order.
  std::optional<protocol::PDU> confirm, sync;
  base::Bytes syncBytes;
  for (int i = 0; i < 2; ++i) {
    auto f = d.ReadFrame();
    ASSERT_TRUE(f);
    auto p = Parse(*f);
    ASSERT_TRUE(p);
    if (p->Control.Command == protocol::Command::Control) {
      sync = p;
      syncBytes = *f;
    } else {
      confirm = p;
    }
  }
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->Control.Command, protocol::Command::Confirm);
  ASSERT_TRUE(sync);
  // Type 90 with its one object, a zero byte; the centre's time in the
  // control unit.
  ASSERT_GE(syncBytes.size(), 30u);
  EXPECT_EQ(syncBytes[27], 90);
  EXPECT_EQ(syncBytes[28], 1);
  EXPECT_EQ(syncBytes[29], 0);
  EXPECT_EQ(syncBytes.size(), 33u);
  const auto off = std::chrono::duration_cast<std::chrono::seconds>(base::Now() - sync->Control.Time);
  EXPECT_LE(std::abs(off.count()), 2);

  // The warning: in the log and as a device log message, once.
  EXPECT_TRUE(WaitLog("设备时钟偏差: 设备地址=0a0b0c0d0e0f", mark)) << "or upper case";
  ASSERT_TRUE(d.Send(SkewedFrame(std::chrono::hours(1), 3)));
  ASSERT_TRUE(d.ReadFrame());
  EXPECT_EQ(CountLog("设备时钟偏差: ", mark), 1);
  EXPECT_TRUE(app.WaitFor([&] {
    int n = 0;
    for (const auto& l : app.deviceLogs) n += l.level == "warn" && l.id == "d1" && l.msg.find("设备时钟偏差") != std::string::npos;
    return n == 1;
  }));
  EXPECT_EQ(m.clockSkew.Read().count, 3u);  // every frame with a time tag

  // The device confirms the command: counted as confirmed.
  uitdsim::FrameHeader h;
  h.command = protocol::Command::Confirm;
  h.seq = sync->Control.Seq;
  h.source = kDevAddr;
  h.target = kCenter;
  auto [ack, err] = uitdsim::BuildFrame(h, 90, 0, {});
  ASSERT_FALSE(err);
  ASSERT_TRUE(d.Send(base::Bytes(ack->Raw.begin(), ack->Raw.end())));
  EXPECT_TRUE(app.WaitFor([&] { return m.TimeSync("confirmed").Value() == 1; }));
  EXPECT_EQ(m.TimeSync("unanswered").Value(), 0u);
}

// One packet of a capture file: its TCP ports and payload (IPv4 only).
struct Packet {
  uint16_t from = 0, to = 0;
  base::Bytes payload;
};

std::vector<Packet> ReadCapture(const std::string& dir) {
  std::vector<Packet> out;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (capture::IsCaptureFileName(e.path().filename().string())) names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::ifstream f(name, std::ios::binary);
    const base::Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto le32 = [&](size_t at) {
      return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
    };
    for (size_t at = 24; at + 16 <= b.size();) {
      const uint32_t len = le32(at + 8);
      const size_t data = at + 16;
      if (data + len > b.size() || len < 54) break;
      const size_t tcp = data + 14 + 20;
      Packet p;
      p.from = static_cast<uint16_t>(b[tcp] << 8 | b[tcp + 1]);
      p.to = static_cast<uint16_t>(b[tcp + 2] << 8 | b[tcp + 3]);
      p.payload.assign(b.begin() + static_cast<long>(tcp + 20), b.begin() + static_cast<long>(data + len));
      out.push_back(std::move(p));
      at = data + len;
    }
  }
  return out;
}

// Every frame a connection received and every frame sent on it, in order,
// with the connection's real ports.
TEST(DeviceFacts, TheCaptureKeepsEveryFrameBothWays) {
  const std::string dir = testsupport::TempDir() + "/capture-facts";
  capture::Options co;
  co.dir = dir;
  auto [writer, err] = capture::Writer::Open(co);
  ASSERT_FALSE(err) << err.Message();
  service::ServerOptions o;
  o.capture = writer.get();
  o.clockSkewWarning = std::chrono::minutes(5);
  o.timeSync = std::chrono::hours(1);
  base::Bytes frames[2] = {DeviceFrame(Fire(), 1), SkewedFrame(std::chrono::hours(-2), 2)};
  int localPort = 0;
  std::vector<base::Bytes> answers;
  {
    Service s(o);
    ASSERT_TRUE(s.started);
    Device d(s.port);
    localPort = d.LocalPort();
    // Both frames in one write: the capture has them as two.
    base::Bytes both = frames[0];
    both.insert(both.end(), frames[1].begin(), frames[1].end());
    ASSERT_TRUE(d.Send(both));
    // Two confirmations and the clock command.
    for (int i = 0; i < 3; ++i) {
      auto f = d.ReadFrame();
      ASSERT_TRUE(f);
      answers.push_back(*f);
    }
    d.Close();
    ASSERT_TRUE(s.app.WaitFor([&] { return s.m.connectionsOpen.Value() == 0; }));
    const uint16_t port = s.port;
    s.Stop();
    writer.reset();  // written out
    const std::vector<Packet> got = ReadCapture(dir);
    ASSERT_EQ(got.size(), 5u);
    std::vector<base::Bytes> fromDevice, toDevice;
    for (const Packet& p : got) {
      if (p.from == localPort) {
        EXPECT_EQ(p.to, port);
        fromDevice.push_back(p.payload);
      } else {
        EXPECT_EQ(p.from, port);
        EXPECT_EQ(p.to, localPort);
        toDevice.push_back(p.payload);
      }
    }
    EXPECT_EQ(fromDevice, (std::vector<base::Bytes>{frames[0], frames[1]}));
    EXPECT_EQ(toDevice, answers);
  }
}

}  // namespace devicefacts
}  // namespace servicetest
