// What the platform receives as JSON: points, warnings and recoveries,
// device log messages and events, and the topics they travel under.
#include <string>
#include <vector>

#include "internal/model/devices.h"
#include "internal/model/model.h"
#include "internal/model/output.h"
#include "logger/logger.h"
#include "pkg/protocol/dataunit.h"
#include "sdk/conn/mq/topic.h"
#include "tests/compat/support.h"

namespace compat {
namespace {

base::Bytes Cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const base::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The frame a device sends with these objects, decoded.
protocol::Entries Decode(protocol::DataUnitType type, int count, const base::Bytes& objects) {
  const base::Bytes frame = DeviceFrame(type, count, objects, 1, base::FromLocal(2023, 7, 1, 12, 0, 5));
  auto [pdu, err] = protocol::Unmarshal(frame);
  EXPECT_FALSE(err) << err.Message();
  protocol::DecodedUnit unit = protocol::DecodeDataUnit(pdu);
  EXPECT_FALSE(unit.err) << unit.err.Message();
  return unit.entries;
}

class Collect : public model::OutputSink {
 public:
  void Point(model::PointOutput&& out) override { points.push_back(std::move(out)); }
  void Event(const entity::Event& event, const protocol::Entry&) override { events.push_back(event); }
  std::vector<model::PointOutput> points;
  std::vector<entity::Event> events;
};

// Points and events the device service makes of these frames for d1.
Collect Map(const std::vector<std::pair<protocol::DataUnitType, protocol::Entries>>& frames) {
  model::DriverInstance inst;
  EXPECT_FALSE(model::Unmarshal(kInstance, inst));
  model::BuiltinDevices devices;
  for (const model::Device& d : model::mergeConfig(inst.Models.at(0)).Devices) devices.AddDevice(base::Context(), d);
  Collect c;
  for (const auto& [type, entries] : frames) {
    model::MapFrame(devices, "0a0b0c0d0e0f", type, entries, logger::Default(), c);
  }
  return c;
}

// A frame of each kind of data entry: system, component (values and text), the
// device's own.
Collect PointFrames() {
  return Map({
      // system 1/2: state and fire set, fault clear
      {1, Decode(1, 1, Cat({{0x01, 0x02, 0x03, 0x00}, kNoon}))},
      // component 31 0a0b0c0d of system 1/2: temperature 215 (x 0.1), voltage -200
      {3, Decode(3, 2, Cat({{0x01, 0x02, 0x1f, 0x0a, 0x0b, 0x0c, 0x0d, 0x03, 0xd7, 0x00}, kNoon,
                            {0x01, 0x02, 0x1f, 0x0a, 0x0b, 0x0c, 0x0d, 0x08, 0x38, 0xff}, kNoon}))},
      // the same component's description "火警<&>" in GBK
      {2, Decode(2, 1, Cat({{0x01, 0x02, 0x1f, 0x0a, 0x0b, 0x0c, 0x0d, 0x02, 0x00, 0xbb, 0xf0, 0xbe, 0xaf, '<', '&', '>'},
                            base::Bytes(24, 0), kNoon}))},
      // the device itself: fire; software version 3.7 (the frame's time)
      {21, Decode(21, 1, Cat({{0x03}, kNoon}))},
      {25, Decode(25, 1, {0x03, 0x07})},
  });
}

TEST(Records, PointsOfDecodedFrames) {
  ZoneScope zone;
  WriterRig rig;
  const Collect c = PointFrames();
  ASSERT_EQ(c.points.size(), 5u);
  std::string out;
  for (const model::PointOutput& p : c.points) {
    ASSERT_FALSE(rig.writer->WritePoints(base::Context(), p.point));
  }
  for (const auto& m : rig.mq->messages()) out += m.payload + "\n";
  ExpectGolden("points.txt", out);
}

TEST(Records, EventsOfOperationRecords) {
  ZoneScope zone;
  const Collect c = Map({
      // system 1/2: reset and confirm by operator 5
      {4, Decode(4, 1, Cat({{0x01, 0x02, 0x21, 0x05}, kNoon}))},
      // the device: inspection answered by operator 3
      {24, Decode(24, 1, Cat({{0x20, 0x03}, kNoon}))},
  });
  std::string out;
  for (const entity::Event& e : c.events) out += entity::ToJson(e) + "\n";
  ExpectGolden("events.txt", out);
}

// The records of output the platform refused: one per kind of point, and
// one for an event.
TEST(Records, OutputFailureLogTexts) {
  ZoneScope zone;
  LogToJsonFile();
  const Collect points = PointFrames();
  const Collect events = Map({{24, Decode(24, 1, Cat({{0x20, 0x03}, kNoon}))}});
  const base::Error refused = base::Error::New("publish refused");
  const base::Context ctx = logger::WithModule(base::Context(), "客户端");
  std::string out;
  // system, component, the device itself
  for (size_t i : {0, 1, 3}) {
    const size_t mark = LogMark();
    model::LogPointFailure(logger::WithContext(ctx), ctx, points.points.at(i), refused);
    out += WaitRecord("发送数据失败", mark) + "\n";
  }
  const size_t mark = LogMark();
  model::LogEventFailure(ctx, events.events.at(0), refused);
  out += WaitRecord("发送事件失败", mark) + "\n";
  ExpectGolden("log_texts_output.txt", out);
}

entity::WarnTag Temp(double v) {
  entity::WarnTag t;
  t.Tag.ID = "temp";
  t.Tag.Name = "温度";
  t.Tag.Fixed = 1;
  t.Value = base::Value(v);
  return t;
}

TEST(Records, WarningsAndRecoveries) {
  WriterRig rig;
  entity::Warn w{.ID = "w1",
                 .TableId = "t1",
                 .TableDataId = "d1",
                 .Level = "high",
                 .Ruleid = "r1",
                 .Fields = std::vector<entity::WarnTag>{Temp(85.5)},
                 .WarningType = std::vector<std::string>{"overheat"},
                 .Processed = "unprocessed",
                 .Time = std::nullopt,
                 .Alert = true,
                 .Status = "active",
                 .Handle = false,
                 .Desc = "温度过高"};
  entity::WarnRecovery r;
  r.ID = {"w1", "w2"};
  r.Data.Fields = std::vector<entity::WarnTag>{Temp(20)};
  for (const char* zone : {kZone, "UTC"}) {
    ZoneScope z(zone);
    w.Time = r.Data.Time = base::FromLocal(2024, 1, 2, 15, 4, 5);
    ASSERT_FALSE(rig.writer->WriteWarning(base::Context(), w));
    ASSERT_FALSE(rig.writer->WriteWarningRecovery(base::Context(), "t1", "d1", r));
  }
  std::string out;
  for (const auto& m : rig.mq->messages()) out += m.payload + "\n";
  ExpectGolden("warnings.txt", out);
}

TEST(Records, DeviceLogMessages) {
  ZoneScope zone;
  WriterRig rig;
  rig.writer->DeviceLog("info", "t1", "d1", base::Value("指令执行成功, 指令结果 <nil>"));
  rig.writer->DeviceLog("error", "t1", "d1", base::Value("指令执行失败, 未找到设备的连接信息"));
  std::string out;
  for (const auto& m : rig.mq->messages()) out += m.payload + "\n";
  ExpectGolden("device_logs.txt", out);
}

// Each record kind under its topic parts, as the three brokers address it.
TEST(Records, Topics) {
  ZoneScope zone;
  WriterRig rig;
  entity::Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.Fields = {entity::Field{entity::Tag{"fire", "", {}, {}, {}, {}}, base::Value(true)}};
  ASSERT_FALSE(rig.writer->WritePoints(base::Context(), p));
  entity::Warn w;
  w.TableId = "t1";
  w.TableDataId = "d1";
  ASSERT_FALSE(rig.writer->WriteWarning(base::Context(), w));
  entity::WarnRecovery r;
  r.ID = {"w1"};
  ASSERT_FALSE(rig.writer->WriteWarningRecovery(base::Context(), "t1", "d1", r));
  for (const char* level : {"debug", "info", "warn", "error"}) rig.writer->DeviceLog(level, "t1", "d1", base::Value("m"));
  rig.writer->Log("runtime", base::Value("m"));

  const char* kinds[] = {"point", "warning", "recovery", "device log", "device log", "device log", "device log",
                         "runtime log"};
  const auto messages = rig.mq->messages();
  ASSERT_EQ(messages.size(), std::size(kinds));
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) {
    out += std::string(kinds[i]) + " mqtt " + mq::JoinTopic(messages[i].topic, "/") + "\n";
    out += std::string(kinds[i]) + " amqp " + mq::JoinTopic(messages[i].topic, ".") + "\n";
  }
  ExpectGolden("topics.txt", out);
}

}  // namespace
}  // namespace compat
