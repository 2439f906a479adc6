// The rules that turn a decoded frame into points and events, without sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "internal/model/model.h"
#include "internal/model/output.h"
#include "logger/logger.h"

namespace model {
namespace {

using protocol::Entry;
using protocol::EntryKind;

// Runs hand-built entries through MapFrame and checks the points, events and log text that come
// out. The fixture unmarshals kConfig, merges each table and registers its devices; Map then sends
// one frame from a source address into a Collect sink, which keeps results in arrival order. A
// point needs a tag that matches the entry, while an operation record becomes an event without
// one. The addresses are written in different forms on purpose: d1 uses upper-case hex, d2 uses
// decimal bytes.
const char kConfig[] = R"({
  "device": {"settings": {"address": "000000000001"}},
  "tables": [
    {"id": "t1", "project": "p1",
     "device": {"tags": [
       {"id": "fire", "dataUnitType": 1, "systemType": 1, "systemAddress": 2, "buildingSystemState": "fire"},
       {"id": "fault", "dataUnitType": 1, "systemType": 1, "systemAddress": 2, "buildingSystemState": "fault"},
       {"id": "compFire", "dataUnitType": 2, "systemType": 1, "systemAddress": 2, "componentType": 31,
        "componentAddress": "0a0b0c0d", "buildingComponentRunningState": "fire"},
       {"id": "temp", "dataUnitType": 3, "systemType": 1, "systemAddress": 2, "componentType": 31,
        "componentAddress": "10,11,12,13", "buildingComponentAnalog": "temperature"},
       {"id": "ver", "dataUnitType": 5, "systemType": 1, "systemAddress": 2},
       {"id": "uitdFire", "dataUnitType": 21, "uitdRunningState": "fire"},
       {"id": "uitdState", "dataUnitType": 21, "uitdRunningState": "state"},
       {"id": "uitdVer", "dataUnitType": 25}
     ]},
     "devices": [{"id": "d1", "device": {"settings": {"deviceAddress": "0A0B0C0D0E0F"}}}]},
    {"id": "t2", "project": "p1",
     "device": {"tags": [{"id": "uitdFire", "dataUnitType": 21, "uitdRunningState": "fire"}]},
     "devices": [{"id": "d2", "device": {"settings": {"deviceAddress": "1,2,3,4,5,171"}}}]}
  ]
})";

class Collect : public OutputSink {
 public:
  // Moved in, so the point stays readable after MapFrame has returned.
  void Point(PointOutput&& out) override { points.push_back(std::move(out)); }
  // The event arrives by const reference and is copied; the entry it came from is not kept.
  void Event(const entity::Event& event, const protocol::Entry&) override { events.push_back(event); }
  std::vector<PointOutput> points;
  std::vector<entity::Event> events;
};

// The system type is fixed at 1 to suit the tags in kConfig, so the address alone decides a match:
// 2 has tags, 9 has none.
Entry System(uint8_t type, uint8_t sa, base::FieldMap fields) {
  Entry e;
  e.kind = EntryKind::BFFSystem;
  e.type = type;
  e.systemType = 1;
  e.systemAddress = sa;
  e.fields = std::move(fields);
  return e;
}

// The type stays 3 even when a case sends the entry in a frame of type 2. That case still expects
// the compFire tag, whose dataUnitType is 2, so the tag is chosen by the frame type given to
// MapFrame and not by this field.
Entry Component(const std::string& addr, base::FieldMap fields) {
  Entry e;
  e.kind = EntryKind::BFFComponent;
  e.type = 3;
  e.systemType = 1;
  e.systemAddress = 2;
  e.componentType = 31;
  e.componentAddr = addr;
  e.fields = std::move(fields);
  return e;
}

// Sets no system or component address, just as the tags with dataUnitType 21 and 25 name none.
Entry Uitd(uint8_t type, base::FieldMap fields) {
  Entry e;
  e.kind = EntryKind::UITD;
  e.type = type;
  e.fields = std::move(fields);
  return e;
}

// System address 1 has no tag in kConfig, so an event made from this record cannot have come from
// a tag match.
Entry Record(EntryKind kind, uint8_t type) {
  Entry e;
  e.kind = kind;
  e.type = type;
  e.systemType = 1;
  e.systemAddress = 1;
  e.fields = {{"operator", int64_t(3)}, {"reset", true}};
  return e;
}

class MapFrameTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The output must be stdout because Map and the failure test
  // read the log by capturing stdout.
  static void SetUpTestSuite() {
    logger::Config cfg;
    cfg.Level = 5;
    cfg.Format = "text";
    cfg.Output = "stdout";
    logger::InitLogger(cfg);
  }
  void SetUp() override {
    DriverInstance inst;
    // An error converts to true, so this demands success. A fatal failure in SetUp makes gtest
    // skip the test body, which would otherwise run without devices.
    ASSERT_FALSE(Unmarshal(kConfig, inst));
    // Keeps whatever registration logs out of the test output; the captured text is thrown away
    // below.
    testing::internal::CaptureStdout();
    for (const auto& t : inst.Models) {
      // The devices in kConfig carry only an address. Their tags stand on the table, so the merge
      // has to come before registration for d1 to match anything.
      for (const auto& d : mergeConfig(t).Devices) devices.AddDevice(base::Context(), d);
    }
    testing::internal::GetCapturedStdout();
  }
  // Maps one frame; returns the process log it wrote.
  std::string Map(uint8_t type, std::vector<Entry> entries, const std::string& src = "0a0b0c0d0e0f") {
    // The entries were passed by value, so stamping them leaves the caller's case untouched. Every
    // entry gets t0, the time expected in points and events.
    for (Entry& e : entries) e.time = t0;
    // gtest allows one stdout capture at a time, so each capture must be ended before Map is
    // called again.
    testing::internal::CaptureStdout();
    MapFrame(devices, src, type, entries, logger::Default(), sink);
    return testing::internal::GetCapturedStdout();
  }
  static std::map<std::string, std::string> Fields(const PointOutput& p) {
    std::map<std::string, std::string> out;
    // Keyed by tag ID, so comparisons ignore field order. Values become text here, which hides
    // their kind; ValuesKeepTheirDecodedKind checks that separately.
    for (const auto& f : p.point.Fields) out[f.Tag.ID] = base::ToText(f.Value);
    return out;
  }

  BuiltinDevices devices;
  Collect sink;
  const base::Time t0 = base::FromLocal(2024, 3, 5, 6, 7, 8);
};

// Each frame holds one entry and must give one point with only the tagged fields. In the first
// case t1 has no system tag for "state", so three fields go in and two come out.
TEST_F(MapFrameTest, EntriesBecomePointsOfTheMatchingTags) {
  using FieldTexts = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    uint8_t type;
    Entry entry;
    FieldTexts want;
  } cases[] = {
      {"system state", 1, System(1, 2, {{"state", true}, {"fire", true}, {"fault", false}}),
       FieldTexts{{"fire", "true"}, {"fault", "false"}}},
      {"component running state", 2, Component("0a0b0c0d", {{"fire", true}, {"description", "x"}}),
       FieldTexts{{"compFire", "true"}}},
      // The analog tag names its component as 10,11,12,13; the entry carries lower-case hex.
      {"component analog", 3, Component("0a0b0c0d", {{"temperature", int16_t(-200)}, {"voltage", int16_t(5)}}),
       FieldTexts{{"temp", "-200"}}},
      {"software version", 5, System(5, 2, {{"softwareVersion", "1.10"}}), FieldTexts{{"ver", "1.10"}}},
      {"uitd running state", 21, Uitd(21, {{"fire", true}, {"state", false}, {"reverse", true}}),
       FieldTexts{{"uitdFire", "true"}, {"uitdState", "false"}}},
      {"uitd version", 25, Uitd(25, {{"uitdSoftwareVersion", "3.7"}}), FieldTexts{{"uitdVer", "3.7"}}},
  };
  for (const Case& c : cases) {
    // The sink lives for the whole test; without clearing it, the second case would find two
    // points instead of one.
    sink.points.clear();
    Map(c.type, {c.entry});
    // Fatal, because the next line reads points[0] and an empty vector has no such element.
    ASSERT_EQ(sink.points.size(), 1u) << c.name;
    const PointOutput& p = sink.points[0];
    EXPECT_EQ(p.point.Table, "t1") << c.name;
    EXPECT_EQ(p.point.ID, "d1") << c.name;
    EXPECT_EQ(p.point.CID, "") << c.name;
    EXPECT_FALSE(p.point.FieldTypes.has_value()) << c.name;
    EXPECT_EQ(p.point.UnixTime, base::UnixMilli(t0)) << c.name;
    EXPECT_EQ(Fields(p), c.want) << c.name;
  }
}

TEST_F(MapFrameTest, ValuesKeepTheirDecodedKind) {
  Map(3, {Component("0a0b0c0d", {{"temperature", int16_t(-200)}})});
  Map(1, {System(1, 2, {{"fire", true}})});
  ASSERT_EQ(sink.points.size(), 2u);
  // The int16 -200 must arrive as Int16, not widened; comparing text would not show the
  // difference.
  EXPECT_EQ(sink.points[0].point.Fields[0].Value.kind(), base::Kind::Int16);
  EXPECT_EQ(sink.points[1].point.Fields[0].Value.kind(), base::Kind::Bool);
}

// An entry without configured tags ends a frame of system or component
// entries, but only skips itself among UITD entries.
TEST_F(MapFrameTest, UnmatchedEntryEndsSystemAndComponentFramesOnly) {
  // The order matters: address 9 has no tags and comes first, so an empty sink shows that the
  // matching entry behind it was not mapped either.
  std::string log = Map(1, {System(1, 9, {{"fire", true}}), System(1, 2, {{"fire", true}})});
  EXPECT_TRUE(sink.points.empty());
  EXPECT_THAT(log, testing::HasSubstr("系统类型=1,系统地址=9. 未配置任何与建筑消防设施系统相关数据点"));

  // Same order for components: the unknown address leads and the configured one must not be
  // reached.
  Map(3, {Component("ffffffff", {{"temperature", int16_t(1)}}), Component("0a0b0c0d", {{"temperature", int16_t(1)}})});
  EXPECT_TRUE(sink.points.empty());

  // No UITD tag asks for "reverse", so the first entry gives nothing, yet the second still becomes
  // a point.
  Map(21, {Uitd(21, {{"reverse", true}}), Uitd(21, {{"fire", true}})});
  ASSERT_EQ(sink.points.size(), 1u);
  EXPECT_EQ(Fields(sink.points[0]), (std::map<std::string, std::string>{{"uitdFire", "true"}}));
}

TEST_F(MapFrameTest, EachEntryIsItsOwnPointInOrder) {
  // Both entries have the same system address, and still they must not be merged into one point
  // with two fields.
  Map(1, {System(1, 2, {{"fire", true}}), System(1, 2, {{"fault", true}})});
  ASSERT_EQ(sink.points.size(), 2u);
  EXPECT_EQ(sink.points[0].point.Fields[0].Tag.ID, "fire");
  EXPECT_EQ(sink.points[1].point.Fields[0].Tag.ID, "fault");
}

TEST_F(MapFrameTest, OperationRecordsBecomeEventsWithoutTags) {
  Map(4, {Record(EntryKind::BFFOperation, 4)});
  // The source is hex while d2 is configured as 1,2,3,4,5,171. Both must lead to the same device:
  // 171 is AB in hex.
  Map(24, {Record(EntryKind::UITDOperation, 24)}, "0102030405AB");  // d2 has no tag for it
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].EventID, "BuildingFireFlightDeviceOperationRecord");
  EXPECT_EQ(sink.events[0].Table, "t1");
  EXPECT_EQ(sink.events[0].ID, "d1");
  EXPECT_EQ(sink.events[0].UnixTime, base::UnixMilli(t0));
  // The data holds the fields of Record unchanged, the int64 3 and the true flag.
  EXPECT_EQ(base::ToText(sink.events[0].Data), "map[operator:3 reset:true]");
  EXPECT_EQ(sink.events[1].EventID, "UserInfoTransferDeviceOperationRecord");
  EXPECT_EQ(sink.events[1].Table, "t2");
  EXPECT_EQ(sink.events[1].ID, "d2");
}

// No device has the address ffffffffffff, and each kind of entry words its warning differently.
// The sink is checked once at the end, so it must have stayed empty through all five frames.
TEST_F(MapFrameTest, UnknownDeviceOrTypeIsOnlyWarned) {
  struct Case {
    uint8_t type;
    Entry entry;
    const char* want;
  } cases[] = {
      {1, System(1, 2, {{"fire", true}}), "发送建筑消防设施系统数据: 设备地址=ffffffffffff,系统类型=1,系统地址=2. 未找到设备"},
      {3, Component("0a0b0c0d", {{"temperature", int16_t(1)}}), "发送建筑消防设施部件数据: 未找到地址 'ffffffffffff' 对应的设备"},
      {21, Uitd(21, {{"fire", true}}), "发送数据: 设备地址=ffffffffffff. 未找到设备"},
      {4, Record(EntryKind::BFFOperation, 4), "发送事件: 设备地址=ffffffffffff. 未找到该地址对应的设备"},
  };
  for (const Case& c : cases) {
    std::string log = Map(c.type, {c.entry}, "ffffffffffff");
    EXPECT_THAT(log, testing::HasSubstr(c.want));
    EXPECT_THAT(log, testing::HasSubstr("level=WARN"));
  }
  // Here the source is d1's address, so the warning comes from the type 40 alone.
  EXPECT_THAT(Map(40, {Uitd(40, {{"fire", true}})}), testing::HasSubstr("未知的数据单元类型标识符: 40"));
  EXPECT_TRUE(sink.points.empty());
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(MapFrameTest, TraceRecordsNameTheEntry) {
  // Temperature has a tag and voltage has none, so one entry yields the record of received data,
  // the record of a missing tag and the final one. The first names table and device IDs, the
  // second the device address.
  std::string log = Map(3, {Component("0a0b0c0d", {{"temperature", int16_t(7)}, {"voltage", int16_t(5)}})});
  EXPECT_THAT(log, testing::HasSubstr(
                       "发送建筑消防设施部件数据: 设备表=t1,设备=d1,系统类型=1,系统地址=2,部件类型=31,部件地址=0a0b0c0d. "
                       "接收到数据, map[temperature:7 voltage:5]"));
  EXPECT_THAT(log, testing::HasSubstr(
                       "发送建筑消防设施部件数据: 设备地址=0a0b0c0d0e0f,系统类型=1,系统地址=2,部件类型=31,部件地址=0a0b0c0d. "
                       "未找到数据点 voltage"));
  EXPECT_THAT(log, testing::HasSubstr("最终有效的的建筑消防设施部件数据"));
}

TEST_F(MapFrameTest, FailureRecords) {
  // The points to report come from real frames. The order of these two calls fixes the indexes
  // below: 0 is the UITD point, 1 the system point.
  Map(21, {Uitd(21, {{"fire", true}})});
  Map(1, {System(1, 2, {{"fire", true}})});
  ASSERT_EQ(sink.points.size(), 2u);
  const base::Error err = base::Error::New("broker down");
  // Map has already ended its own captures, so this text holds only the two failure records.
  testing::internal::CaptureStdout();
  LogPointFailure(logger::Default(), base::Context(), sink.points[0], err);
  LogPointFailure(logger::Default(), base::Context(), sink.points[1], err);
  std::string log = testing::internal::GetCapturedStdout();
  // A UITD failure also carries the error as the record's detail.
  EXPECT_THAT(log, testing::HasSubstr("发送用户信息传输装置数据: 设备表=t1,设备=d1,设备地址=0a0b0c0d0e0f. 发送数据失败"));
  EXPECT_THAT(log, testing::HasSubstr("detail=\"broker down\""));
  EXPECT_THAT(log, testing::HasSubstr("发送建筑消防设施系统数据: 设备表=t1,设备=d1,系统类型=1,系统地址=2. 发送数据失败"));
}

}  // namespace
}  // namespace model
