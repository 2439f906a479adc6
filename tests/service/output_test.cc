// Output of decoded entries to the App: points of the configured device's
// tags, events for operation records.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/time.h"
#include "internal/model/devices.h"
#include "internal/model/model.h"
#include "internal/service/client.h"
#include "tests/service/support.h"

namespace servicetest {
namespace {

using protocol::Entry;
using protocol::EntryKind;

// Builds the lookup table for the client: each model in the standard config is merged first, and
// the devices of the merged result are registered. A parse failure is checked with EXPECT because
// ASSERT cannot be used in a function that returns a value, so the test would go on with whatever
// was parsed.
model::SharedDevices Registry() {
  model::DriverInstance inst;
  EXPECT_FALSE(model::Unmarshal(StandardConfig(), inst));
  auto devices = std::make_shared<model::BuiltinDevices>();
  for (const auto& t : inst.Models) {
    for (const auto& d : model::mergeConfig(t).Devices) devices->AddDevice(base::Context(), d);
  }
  return devices;
}

// The socket is never connected and io is never run: tests call sendPoints directly and read what
// the app recorded straight afterwards, so output has to happen within the call.
class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpLog();
    client = service::TcpClient::NewClient("c1", asio::ip::tcp::socket(io), io, app, Registry(), nullptr);
  }
  // The default source address belongs to d1 of table t1. The type given here goes into the PDU
  // alone; each entry carries its own, so callers pass the same number twice.
  void Output(uint8_t type, std::vector<Entry> entries, const std::string& src = "0a0b0c0d0e0f") {
    protocol::PDU p;
    p.Control.SourceAddress = src;
    p.Data.Identifier = type;
    client->sendPoints(p, entries);
  }
  // Turns a point into tag ID and text, sorted by ID, so comparisons do not depend on field order.
  // The text hides the value's kind, which tests must check separately where it matters.
  static std::map<std::string, std::string> Fields(const entity::Point& p) {
    std::map<std::string, std::string> out;
    for (const auto& f : p.Fields) out[f.Tag.ID] = base::ToText(f.Value);
    return out;
  }

  // Declared before the client so that it is destroyed after it: the client's socket is bound to
  // this context.
  asio::io_context io;
  RecordingApp app;
  std::shared_ptr<service::TcpClient> client;
  const base::Time t0 = base::FromLocal(2024, 3, 5, 6, 7, 8);
};

// The system type is fixed at 1, so the address alone decides whether tags match: 2 has them, 9
// does not.
Entry System(uint8_t type, uint8_t sa, base::FieldMap fields, base::Time t) {
  Entry e;
  e.kind = EntryKind::BFFSystem;
  e.type = type;
  e.systemType = 1;
  e.systemAddress = sa;
  e.time = t;
  e.fields = std::move(fields);
  return e;
}

Entry Uitd(uint8_t type, base::FieldMap fields, base::Time t) {
  Entry e;
  e.kind = EntryKind::UITD;
  e.type = type;
  e.time = t;
  e.fields = std::move(fields);
  return e;
}

TEST_F(OutputTest, SystemStateFillsMatchingTags) {
  // Three fields go in and two come out: "state" has no place in the expected point, and its
  // absence does not hold back the others.
  Output(1, {System(1, 2, {{"state", true}, {"fire", true}, {"fault", false}}, t0)});
  auto points = app.Points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Table, "t1");
  EXPECT_EQ(points[0].ID, "d1");
  EXPECT_EQ(points[0].CID, "");
  EXPECT_EQ(points[0].UnixTime, base::UnixMilli(t0));
  EXPECT_EQ(Fields(points[0]), (std::map<std::string, std::string>{{"fire", "true"}, {"fault", "false"}}));
  // A string "true" would pass the text comparison above, so the kind is checked too.
  for (const auto& f : points[0].Fields) EXPECT_EQ(f.Value.kind(), base::Kind::Bool);
}

TEST_F(OutputTest, StopsAtFirstSystemOrComponentEntryWithoutTags) {
  const size_t mark = LogMark();
  // The second entry would give a point by itself, as the test above shows; it is lost because the
  // unmatched one comes first.
  Output(1, {System(1, 9, {{"fire", true}}, t0), System(1, 2, {{"fire", true}}, t0)});
  EXPECT_TRUE(app.Points().empty());
  EXPECT_TRUE(WaitLog("未配置任何与建筑消防设施系统相关数据点", mark));

  Entry unknown;
  unknown.kind = EntryKind::BFFComponent;
  unknown.type = 3;
  unknown.systemType = 1;
  unknown.systemAddress = 2;
  unknown.componentType = 31;
  unknown.componentAddr = "ffffffff";
  unknown.fields = {{"temperature", int16_t(1)}};
  // Differs from the unmatched entry in its address alone, and that address does have a
  // temperature tag, so an empty result means handling stopped.
  Entry known = unknown;
  known.componentAddr = "0a0b0c0d";
  Output(3, {unknown, known});
  EXPECT_TRUE(app.Points().empty());
}

TEST_F(OutputTest, UitdEntryWithoutTagsDoesNotStopTheRest) {
  // No tag takes "reverse", so the first entry adds no point, not even an empty one, and the
  // second is still written.
  Output(21, {Uitd(21, {{"reverse", true}}, t0), Uitd(21, {{"fire", true}, {"state", false}}, t0)});
  auto points = app.Points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(Fields(points[0]), (std::map<std::string, std::string>{{"uitdFire", "true"}, {"uitdState", "false"}}));
}

TEST_F(OutputTest, ComponentValuesKeepTheirRawKind) {
  Entry e;
  e.kind = EntryKind::BFFComponent;
  e.type = 3;
  e.systemType = 1;
  e.systemAddress = 2;
  e.componentType = 31;
  e.componentAddr = "0a0b0c0d";  // configured as 10,11,12,13
  e.time = t0;
  // The reading must arrive as the same signed 16-bit -200, neither scaled nor widened. "voltage"
  // has no tag here and is dropped.
  e.fields = {{"temperature", int16_t(-200)}, {"voltage", int16_t(5)}};
  Output(3, {e});
  auto points = app.Points();
  ASSERT_EQ(points.size(), 1u);
  ASSERT_EQ(points[0].Fields.size(), 1u);
  EXPECT_EQ(points[0].Fields[0].Tag.ID, "temp");
  EXPECT_EQ(points[0].Fields[0].Value.kind(), base::Kind::Int16);
  EXPECT_EQ(points[0].Fields[0].Value.AsInt64(), -200);
}

TEST_F(OutputTest, VersionAndConfigurationEntries) {
  // Versions stay text: as a number, "1.10" would lose its last zero.
  Output(5, {System(5, 2, {{"softwareVersion", "1.10"}}, t0)});
  Output(25, {Uitd(25, {{"uitdSoftwareVersion", "3.7"}}, t0)});
  Output(28, {Uitd(28, {{"uitdSystemTime", "2024-03-05 06:07:08"}}, t0)});
  auto points = app.Points();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(Fields(points[0]), (std::map<std::string, std::string>{{"ver", "1.10"}}));
  EXPECT_EQ(Fields(points[1]), (std::map<std::string, std::string>{{"uitdVer", "3.7"}}));
  EXPECT_EQ(Fields(points[2]), (std::map<std::string, std::string>{{"uitdTime", "2024-03-05 06:07:08"}}));
}

TEST_F(OutputTest, EventsNeedNoTags) {
  Entry rec;
  rec.kind = EntryKind::BFFOperation;
  rec.type = 4;
  rec.systemType = 1;
  rec.systemAddress = 1;
  rec.time = t0;
  rec.fields = {{"operator", int64_t(3)}, {"reset", true}};
  // The copy keeps system type, address, time and fields, so the differing event ID comes from the
  // kind and type.
  Entry urec = rec;
  urec.kind = EntryKind::UITDOperation;
  urec.type = 24;
  Output(4, {rec});
  Output(24, {urec}, "0102030405AB");  // d2 has no tag for it either
  auto events = app.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].EventID, "BuildingFireFlightDeviceOperationRecord");
  EXPECT_EQ(events[0].Table, "t1");
  EXPECT_EQ(events[0].ID, "d1");
  EXPECT_EQ(events[0].UnixTime, base::UnixMilli(t0));
  // The event carries the whole field map, not values picked by tag.
  EXPECT_EQ(base::ToText(events[0].Data), "map[operator:3 reset:true]");
  EXPECT_EQ(events[1].EventID, "UserInfoTransferDeviceOperationRecord");
  EXPECT_EQ(events[1].ID, "d2");
}

TEST_F(OutputTest, UnknownAddressIsOnlyWarned) {
  const size_t mark = LogMark();
  // Three output paths are tried with the same unregistered address, and each must leave its own
  // message: system points, transmission device points and events.
  Output(1, {System(1, 2, {{"fire", true}}, t0)}, "ffffffffffff");
  Output(21, {Uitd(21, {{"fire", true}}, t0)}, "ffffffffffff");
  Entry rec;
  rec.kind = EntryKind::BFFOperation;
  rec.type = 4;
  Output(4, {rec}, "ffffffffffff");
  EXPECT_TRUE(app.Points().empty());
  EXPECT_TRUE(app.Events().empty());
  EXPECT_TRUE(WaitLog("设备地址=ffffffffffff,系统类型=1,系统地址=2. 未找到设备", mark));
  EXPECT_TRUE(WaitLog("发送数据: 设备地址=ffffffffffff. 未找到设备", mark));
  EXPECT_TRUE(WaitLog("发送事件: 设备地址=ffffffffffff. 未找到该地址对应的设备", mark));
}

TEST_F(OutputTest, WriteFailureIsLoggedAndNextEntryHandled) {
  const size_t mark = LogMark();
  app.FailWrites(base::Error::New("broker down"));
  Output(1, {System(1, 2, {{"fire", true}}, t0), System(1, 2, {{"fault", true}}, t0)});
  // The app records a point even when it reports failure, so two points mean the second entry was
  // still tried after the first failed.
  EXPECT_EQ(app.Points().size(), 2u);
  EXPECT_TRUE(WaitLog("发送数据失败", mark));
  EXPECT_TRUE(WaitLog("broker down", mark));
}

TEST_F(OutputTest, UnknownTypeIsWarned) {
  const size_t mark = LogMark();
  // "fire" does have a tag under type 21, so it is the type 40 that keeps the point from being
  // written.
  Output(40, {Uitd(40, {{"fire", true}}, t0)});
  EXPECT_TRUE(app.Points().empty());
  EXPECT_TRUE(WaitLog("未知的数据单元类型标识符: 40", mark));
}

}  // namespace
}  // namespace servicetest
