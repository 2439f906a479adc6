// The status board: what counts as an alarm, and what real connections
// report to it, read back as the status document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "internal/service/driver.h"
#include "internal/service/status.h"
#include "metrics/metrics.h"
#include "tests/service/support.h"

namespace servicetest {
namespace {

using Json = nlohmann::json;
using protocol::EntryKind;

protocol::Entry State(protocol::DataUnitType type, EntryKind kind, base::FieldMap fields) {
  protocol::Entry e;
  e.type = type;
  e.kind = kind;
  e.fields = std::move(fields);
  return e;
}

TEST(Alarm, OnlyTheFireAndFaultBitsOfStateUnitsCount) {
  struct Case {
    const char* name;
    protocol::Entry entry;
    bool fire, fault;
  };
  const Case cases[] = {
      {"system state, fire", State(1, EntryKind::BFFSystem, {{"state", true}, {"fire", true}, {"fault", false}}), true,
       false},
      {"system state, fault", State(1, EntryKind::BFFSystem, {{"fire", false}, {"fault", true}}), false, true},
      {"component state, both", State(2, EntryKind::BFFComponent, {{"fire", true}, {"fault", true}}), true, true},
      {"device running state, fire", State(21, EntryKind::UITD, {{"state", true}, {"fire", true}}), true, false},
      {"system state, normal", State(1, EntryKind::BFFSystem, {{"state", true}, {"fire", false}}), false, false},
      // A power fault is not the "fault" bit.
      {"system state, power fault", State(1, EntryKind::BFFSystem, {{"mainPowerFault", true}}), false, false},
      // What an operator did is no alarm of the facility.
      {"operation record", State(4, EntryKind::BFFOperation, {{"manualAlarm", true}, {"reset", true}}), false, false},
      {"configuration text", State(6, EntryKind::BFFSystem, {{"fire", base::Value(std::string("fire"))}}), false,
       false},
      {"analog values", State(3, EntryKind::BFFComponent, {{"fire", base::Value::Int(1)}}), false, false},
  };
  for (const Case& c : cases) {
    const service::AlarmBits b = service::AlarmOf(c.entry);
    EXPECT_EQ(b.fire, c.fire) << c.name;
    EXPECT_EQ(b.fault, c.fault) << c.name;
  }
}

TEST(Alarm, SummaryNamesTheObjectAndItsSetBitsAndStaysOneShortLine) {
  protocol::Entry e = State(2, EntryKind::BFFComponent,
                            {{"state", false}, {"fire", true}, {"smokeDesc", base::Value(std::string("二层"))}});
  e.systemType = 1;
  e.systemAddress = 2;
  e.componentType = 40;
  e.componentAddr = "0000000a";
  EXPECT_EQ(service::EntriesSummary({e}), "系统 1/2 部件 40/0000000a: fire smokeDesc=二层");

  protocol::Entries many(40, e);
  const std::string s = service::EntriesSummary(many);
  EXPECT_LT(s.size(), 260u);
  EXPECT_THAT(s, ::testing::EndsWith("…"));
  // Cut between characters: the text stays valid UTF-8 for the page.
  std::string out;
  json::AppendString(out, s);
  EXPECT_EQ(out.find("\\ufffd"), std::string::npos);
}

// A driver whose connections report to a board, as the process wires it.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpLog();
    port = FreePort();
    service::ServerOptions o;
    o.metrics = &m;
    o.status = &board;
    drv = std::make_unique<service::QuellmarkDriver>(rt, port, o);
    const std::string cfg = StandardConfig();
    ASSERT_FALSE(drv->Start(ctx, app, base::Bytes(cfg.begin(), cfg.end())));
  }
  void TearDown() override {
    app.ReleaseWrites();
    if (drv) drv->Stop(ctx, app);
    rt.Stop();
  }
  Json Doc() { return Json::parse(board.Json(m, "1.2.3", "mqtt")); }
  // Sends a frame and waits for its answer: the board has it then.
  static void Exchange(Device& d, const uitdsim::ObjectParams& p, uint16_t seq, const base::Bytes& src = kDevAddr) {
    d.Send(DeviceFrame(p, seq, protocol::Command::SendData, src));
    ASSERT_TRUE(d.ReadFrame().has_value());
  }

  metrics::Metrics m;
  service::StatusBoard board;
  RecordingApp app;
  service::Runtime rt;
  std::unique_ptr<service::QuellmarkDriver> drv;
  uint16_t port = 0;
  base::Context ctx;
};

TEST_F(StatusTest, ConnectedDeviceShowsItsFramesAndLatestAlarm) {
  const int64_t before = base::UnixMilli(base::Now());
  Device d(port);
  ASSERT_TRUE(d.ok());
  // Listed once a frame names its address.
  ASSERT_TRUE(app.WaitFor([&] { return m.connectionsOpen.Value() == 1; }));
  EXPECT_TRUE(Doc()["devices"].empty());

  uitdsim::ObjectParams running;
  running.type = 21;
  running.state = 0x0001;
  ASSERT_NO_FATAL_FAILURE(Exchange(d, running, 1));
  uitdsim::ObjectParams alarm;
  alarm.type = 1;
  alarm.state = 0x0003;
  alarm.systemType = 1;
  alarm.systemAddress = 2;
  ASSERT_NO_FATAL_FAILURE(Exchange(d, alarm, 2));
  ASSERT_NO_FATAL_FAILURE(Exchange(d, running, 3));  // a later normal state keeps the alarm shown

  const Json doc = Doc();
  ASSERT_EQ(doc["devices"].size(), 1u) << doc.dump();
  const Json& dev = doc["devices"][0];
  EXPECT_EQ(dev["address"], "0A0B0C0D0E0F");
  EXPECT_EQ(dev["remote"], "127.0.0.1:" + std::to_string(d.LocalPort()));
  EXPECT_EQ(dev["frames"], 3);
  EXPECT_GE(dev["connectedAt"].get<int64_t>(), before);
  EXPECT_GE(dev["lastHeard"].get<int64_t>(), dev["connectedAt"].get<int64_t>());

  const Json& a = dev["lastAlarm"];
  ASSERT_TRUE(a.is_object()) << dev.dump();
  EXPECT_EQ(a["dataUnitType"], 1);
  EXPECT_EQ(a["fire"], true);
  EXPECT_EQ(a["fault"], false);
  EXPECT_EQ(a["systemType"], 1);
  EXPECT_EQ(a["systemAddress"], 2);
  EXPECT_FALSE(a.contains("componentAddress"));
  EXPECT_EQ(a["typeName"], protocol::DataUnitTypeName(1));
  EXPECT_GE(a["receivedAt"].get<int64_t>(), before);
  EXPECT_GT(a["time"].get<int64_t>(), 0);

  // Newest first, each with its command, type and what it said.
  const Json& recent = dev["recent"];
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[1]["command"], 2);
  EXPECT_EQ(recent[1]["dataUnitType"], 1);
  EXPECT_THAT(recent[1]["summary"].get<std::string>(), ::testing::HasSubstr("系统 1/2: state fire"));
  EXPECT_EQ(recent[0]["dataUnitType"], 21);
  EXPECT_LE(recent[1]["time"].get<int64_t>(), recent[0]["time"].get<int64_t>());

  // The service's part comes from the figures.
  EXPECT_EQ(doc["service"]["version"], "1.2.3");
  EXPECT_EQ(doc["service"]["broker"]["type"], "mqtt");
  EXPECT_EQ(doc["service"]["connections"], 1);
  EXPECT_EQ(doc["service"]["journal"], Json::parse(R"({"present":false})"));

  d.Close();
  ASSERT_TRUE(app.WaitFor([&] { return board.Devices().empty(); }));
}

TEST_F(StatusTest, MemoryPerConnectionIsBounded) {
  Device d(port);
  ASSERT_TRUE(d.ok());
  uitdsim::ObjectParams running;
  running.type = 21;
  const size_t frames = service::StatusBoard::kRecentFrames + 5;
  for (size_t i = 0; i < frames; ++i) ASSERT_NO_FATAL_FAILURE(Exchange(d, running, static_cast<uint16_t>(i + 1)));
  // A peer that names ever new addresses on one connection.
  for (uint8_t i = 0; i < service::StatusBoard::kAddressesPerConnection + 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(Exchange(d, running, 100, base::Bytes{0x10, 0, 0, 0, 0, i}));
  }

  const Json doc = Doc();
  ASSERT_EQ(doc["devices"].size(), service::StatusBoard::kAddressesPerConnection) << doc.dump();
  for (const Json& dev : doc["devices"]) {
    if (dev["address"] != "0A0B0C0D0E0F") continue;
    EXPECT_EQ(dev["frames"], frames);
    EXPECT_EQ(dev["recent"].size(), service::StatusBoard::kRecentFrames);
    EXPECT_EQ(dev["lastAlarm"], nullptr);
  }
  // Another connection is followed on its own, with the same address too.
  Device other(port);
  ASSERT_NO_FATAL_FAILURE(Exchange(other, running, 1));
  const Json again = Doc();
  int same = 0;
  for (const Json& dev : again["devices"]) same += dev["address"] == "0A0B0C0D0E0F";
  EXPECT_EQ(same, 2);
}

}  // namespace
}  // namespace servicetest
