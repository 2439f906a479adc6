/*
 * Checks the warning, warning recovery and device log side of the writer, plus the throttle for
 * repeated log lines. Warnings and recoveries are built as entities, sent through a writer on a
 * recording publisher and compared with exact JSON text, under several time zones because the time
 * is written in the process's local zone. Their failures come back as errors, while those of
 * device logs surface only in the process log. The throttle is tested alone, with time points
 * passed in, so no test has to wait.
 */
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "tests/pointwriter/support.h"

namespace pwtest {
namespace {

using testing::AnyOf;
using testing::ElementsAre;
using testing::IsEmpty;

// 2024-01-02 15:04:05 in UTC+8.
const base::Time kInstant = base::FromUnixMilli(1704179045000);

// kTempJson is the exact JSON of this tag, so the two must change together. TagValue, Mod and
// Range stay unset and appear there as null.
entity::WarnTag Temp() {
  entity::WarnTag t;
  t.Tag.ID = "temp";
  t.Tag.Name = "温度";
  t.Tag.Fixed = 2;
  t.Value = 21.5;
  return t;
}
const char kTempJson[] = R"({"id":"temp","name":"温度","tagValue":null,"fixed":2,"mod":null,"range":null,"value":21.5})";

// Fills in what the byte-for-byte tests expect; tests change single members of their copy. The "<"
// in Desc is there to show escaping, and "handle" is expected as false without being set here.
entity::Warn FullWarning() {
  entity::Warn w;
  w.ID = "w1";
  w.TableId = "t1";
  w.TableDataId = "d1";
  w.Level = "high";
  w.Ruleid = "r1";
  w.Fields = std::vector<entity::WarnTag>{Temp()};
  w.WarningType = std::vector<std::string>{"fire", "smoke"};
  w.Processed = "no";
  w.Time = kInstant;
  w.Alert = true;
  w.Status = "open";
  w.Desc = "a<b";
  return w;
}

struct Zone {
  const char* tz;
  const char* time;  // kInstant's text there
};
// One zone without an offset, which is written as Z, one ahead of UTC and one behind it. All three
// texts name the same instant: 07:04:05 UTC is 15:04:05 at +08:00 and 02:04:05 at -05:00.
const Zone kZones[] = {
    {"UTC", "2024-01-02T07:04:05Z"},
    {"Asia/Shanghai", "2024-01-02T15:04:05+08:00"},
    {"America/New_York", "2024-01-02T02:04:05-05:00"},
};

TEST_F(WriterTest, WarningRecordByteForByte) {
  for (const Zone& z : kZones) {
    // Holds until the end of the iteration and has to be set before the writes, since the record's
    // time follows the process's zone.
    ZoneScope zone(z.tz);
    auto mq = std::make_shared<fakes::RecordingMQ>();
    driver::PointWriter writer(mq, state_, settings_);
    entity::Warn bare = FullWarning();
    // An absent list is written as null and an empty one as [], so the two must stay
    // distinguishable in the record.
    bare.Fields.reset();
    bare.WarningType = std::vector<std::string>{};
    ASSERT_FALSE(writer.WriteWarning(base::Context(), FullWarning()));
    ASSERT_FALSE(writer.WriteWarning(base::Context(), bare));
    auto msgs = mq->messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_THAT(msgs[0].topic, ElementsAre("warningStorage", "P", "t1", "d1"));
    // The table id goes into "table" only; the "table" inside "tableData" stays empty.
    const std::string head = R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},)"
                             R"("level":"high","ruleid":"r1",)";
    const std::string tail = R"("processed":"no","time":")" + std::string(z.time) +
                             R"(","alert":true,"status":"open","handle":false,"desc":"a\u003cb"})";
    EXPECT_EQ(msgs[0].payload, head + R"("fields":[)" + kTempJson + R"(],"type":["fire","smoke"],)" + tail) << z.tz;
    EXPECT_EQ(msgs[1].payload, head + R"("fields":null,"type":[],)" + tail) << z.tz;
  }
}

// The text has whole seconds, so a call that crosses a second boundary matches the reading before
// or the one after it. Both readings are formatted under the same zone as the record.
TEST_F(WriterTest, WarningWithoutTimeGetsLocalNow) {
  ZoneScope zone("Asia/Shanghai");
  entity::Warn w = FullWarning();
  w.Time.reset();
  base::Time before = base::Now();
  ASSERT_FALSE(writer_->WriteWarning(base::Context(), w));
  base::Time after = base::Now();
  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(nlohmann::json::parse(msgs[0].payload)["time"].get<std::string>(),
              AnyOf(base::FormatRFC3339(before), base::FormatRFC3339(after)));
}

// An empty table is looked up by device as for points. The last case differs: the lookup succeeds
// but yields an empty id, which must be refused with its own error rather than reach the topic.
TEST_F(WriterTest, WarningTableAndDevice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;  // table, device
    std::string table, device;
    std::string wantErr;
    std::string wantTable;
  } cases[] = {
      {"device in one table", {{"t1", "d1"}}, "", "d1", "", "t1"},
      {"device in two tables", {{"t1", "d1"}, {"t2", "d1"}}, "", "d1", "传入表id为空且在配置中找到多个表id", ""},
      {"neither table nor device", {{"t1", "d1"}}, "", "", "传入表id为空且未在配置中找到", ""},
      {"explicit table, no device", {}, "t1", "", "设备id为空", ""},
      {"table resolves to the empty text", {{"", "d1"}}, "", "d1", "表id为空", ""},
  };
  for (const Case& c : cases) {
    auto mq = std::make_shared<fakes::RecordingMQ>();
    gateway::StartState state;
    for (const auto& [table, device] : c.config) state.caches().Add(table, device);
    driver::PointWriter writer(mq, state, settings_);
    entity::Warn w = FullWarning();
    w.TableId = c.table;
    w.TableDataId = c.device;
    EXPECT_EQ(writer.WriteWarning(base::Context(), w).Message(), c.wantErr) << c.name;
    auto msgs = mq->messages();
    if (!c.wantErr.empty()) {
      EXPECT_THAT(msgs, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    EXPECT_THAT(msgs[0].topic, ElementsAre("warningStorage", "P", c.wantTable, c.device)) << c.name;
    // The resolved table has to be in the record as well as in the topic, although the warning
    // came in without one.
    EXPECT_EQ(nlohmann::json::parse(msgs[0].payload)["table"]["id"], c.wantTable) << c.name;
  }
}

TEST_F(WriterTest, RecoveryRecordByteForByte) {
  for (const Zone& z : kZones) {
    ZoneScope zone(z.tz);
    auto mq = std::make_shared<fakes::RecordingMQ>();
    driver::PointWriter writer(mq, state_, settings_);
    // The ids come first, then the data with the recovery time and the fields. "w<2" shows that
    // ids are escaped too.
    entity::WarnRecovery r{{"w1", "w<2"}, {kInstant, std::vector<entity::WarnTag>{Temp()}}};
    ASSERT_FALSE(writer.WriteWarningRecovery(base::Context(), "t1", "d1", r));
    r.Data.Fields.reset();
    ASSERT_FALSE(writer.WriteWarningRecovery(base::Context(), "t1", "d1", r));
    auto msgs = mq->messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_THAT(msgs[0].topic, ElementsAre("warningUpdate", "P", "t1", "d1"));
    const std::string head = R"({"id":["w1","w\u003c2"],"data":{"recoveryTime":")" + std::string(z.time) + "\",";
    EXPECT_EQ(msgs[0].payload, head + R"("recoveryFields":[)" + kTempJson + "]}}") << z.tz;
    EXPECT_EQ(msgs[1].payload, head + R"("recoveryFields":null}})") << z.tz;
  }
}

// The checks run in the order table, device, ids, so a call lacking all three reports the table.
// An empty table is refused outright here, with a different error than the failed lookup in
// WriteWarning.
TEST_F(WriterTest, RecoveryChecksAndTime) {
  struct Case {
    std::string table, device;
    std::vector<std::string> ids;
    std::string wantErr;
  } cases[] = {
      {"", "", {}, "表id为空"},
      {"t1", "", {}, "设备id为空"},
      {"t1", "d1", {}, "报警id为空"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writer_->WriteWarningRecovery(base::Context(), c.table, c.device, entity::WarnRecovery{c.ids, {}}).Message(),
              c.wantErr);
  }
  EXPECT_THAT(mq_->messages(), IsEmpty());

  ZoneScope zone("UTC");
  base::Time before = base::Now();
  // The empty braces leave the recovery time unset, and the writer fills in the current time.
  ASSERT_FALSE(writer_->WriteWarningRecovery(base::Context(), "t1", "d1", entity::WarnRecovery{{"w1"}, {}}));
  base::Time after = base::Now();
  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(nlohmann::json::parse(msgs[0].payload)["data"]["recoveryTime"].get<std::string>(),
              AnyOf(base::FormatRFC3339(before), base::FormatRFC3339(after)));
}

// WritePoints logs and skips a direct NaN, but a warning is encoded whole: one tag without a JSON
// form fails the entire call, and nothing is published.
TEST_F(WriterTest, EncodingFailureIsReturned) {
  entity::Warn w = FullWarning();
  (*w.Fields)[0].Value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(writer_->WriteWarning(base::Context(), w).Message(), "json: unsupported value: NaN");
  entity::WarnRecovery r{{"w1"}, {kInstant, w.Fields}};
  EXPECT_EQ(writer_->WriteWarningRecovery(base::Context(), "t1", "d1", r).Message(), "json: unsupported value: NaN");
  // A reference keeps its float: no conversion rule applies, and it has no JSON form.
  EXPECT_EQ(writer_->WritePoints(base::Context(), entity::Point{"t1", "d1", "", {entity::Field{w.Fields->front().Tag,
      base::Value::Ref(std::make_shared<base::Value>(std::numeric_limits<double>::infinity()))}}, 1, std::nullopt})
                .Message(),
            "json: unsupported value: +Inf");
  EXPECT_THAT(mq_->messages(), IsEmpty());
}

TEST_F(WriterTest, DeviceLogTopicsAndRecord) {
  for (const char* level : {"debug", "info", "warn", "error"}) {
    base::Time before = base::Now();
    writer_->DeviceLog(level, "t1", "d1", "x");
    base::Time after = base::Now();
    auto msgs = mq_->messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_THAT(msgs.back().topic, ElementsAre("logs", "P", level, "t1", "d1"));
    // Device logs are published without a deadline, unlike points and warnings, which get the
    // configured timeout.
    EXPECT_FALSE(msgs.back().hadDeadline);
    // The time is in the FormatDateTime form, not the RFC 3339 form of warnings. As there, either
    // clock reading may match.
    auto record = [](const base::Time& t) { return R"({"message":"x","time":")" + base::FormatDateTime(t) + "\"}"; };
    EXPECT_THAT(msgs.back().payload, AnyOf(record(before), record(after))) << level;
  }

  // Log uses the given topic alone after "logs", with no table or device. The map's keys come out
  // sorted, and this is the fifth message after the four levels above.
  writer_->Log("diag", base::Map{{"b", 1}, {"a", "<"}});
  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_THAT(msgs.back().topic, ElementsAre("logs", "diag"));
  EXPECT_THAT(msgs.back().payload, testing::StartsWith(R"({"message":{"a":"\u003c","b":1},"time":")"));

  // Nothing to publish for a message without JSON form, and a failed publish
  // is not reported to the caller.
  writer_->DeviceLog("info", "t1", "d1", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(mq_->messages().size(), 5u);
  mq_->FailWith(base::Error::New("broker gone"));
  writer_->DeviceLog("info", "t1", "d1", "y");
  // The recording publisher also counts refused messages, so the failed attempt is visible here
  // although the NaN one before it was not.
  EXPECT_EQ(mq_->messages().size(), 6u);
}

// A device log carries a command's outcome: one the publisher refuses is
// written to the process log at once, and while the broker stays away the
// ones that follow are held back instead of flooding it.
TEST_F(WriterTest, ALostDeviceLogIsWarnedOfAtOnceThenHeldBack) {
  mq_->FailWith(base::Error::New("broker gone"));
  // The second log is for another device and level and is still held back, so the limit applies
  // across devices. The one record belongs to the first loss and quotes its message.
  auto recs = Logged([&] {
    writer_->DeviceLog("info", "t1", "d1", "指令执行成功, 指令结果 <nil>");
    writer_->DeviceLog("error", "t1", "d2", "指令执行失败, x");
    writer_->Log("diag", "y");
  });
  EXPECT_EQ(mq_->messages().size(), 3u);  // every one was tried
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["msg"], "设备日志: 设备表=t1,设备=d1,级别=info,消息=指令执行成功, 指令结果 <nil>. 发布失败, broker gone");

  // Published again: nothing to say.
  mq_->FailWith(nullptr);
  EXPECT_THAT(Logged([&] { writer_->DeviceLog("info", "t1", "d1", "z"); }), IsEmpty());
  EXPECT_EQ(mq_->messages().size(), 4u);

  // Without a publisher the warning names the cause, every time, as before.
  driver::PointWriter bare(nullptr, state_, settings_);
  // Two warnings in immediate succession both appear, so the throttle does not apply when there is
  // no publisher at all.
  recs = Logged([&] {
    bare.DeviceLog("warn", "t1", "d1", "a");
    bare.DeviceLog("warn", "t1", "d1", "b");
  });
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["msg"], "设备日志: 设备表=t1,设备=d1,级别=warn. 消息队列未配置: b");
}

TEST(LogThrottleTest, FirstAtOnceThenOnePerWindowWithTheCountHeldBack) {
  using namespace std::chrono_literals;
  driver::LogThrottle throttle;
  // A made-up starting point; Admit is given the time, so a minute of steps runs at once.
  const auto t0 = driver::LogThrottle::Clock::time_point() + 1h;
  // The window is 10 s from the last admitted line. Those at 1 ms and 9999 ms are held, so the one
  // at 10000 ms reports 2. The one at 10001 ms is held and counted at 25000 ms, where a new window
  // starts. At 60000 ms nothing was held, and a second call at the same instant is refused.
  struct Step {
    std::chrono::milliseconds at;
    bool write;
    uint64_t heldBack;
  } steps[] = {
      {0ms, true, 0},         {1ms, false, 0},      {9999ms, false, 0}, {10000ms, true, 2},
      {10001ms, false, 0},    {25000ms, true, 1},   {60000ms, true, 0}, {60000ms, false, 0},
  };
  for (const Step& s : steps) {
    // A value no step expects, so an admitted call that failed to set the count would be noticed.
    // After a refusal the count is not checked.
    uint64_t held = 99;
    EXPECT_EQ(throttle.Admit(t0 + s.at, held), s.write) << s.at.count();
    if (s.write) {
      EXPECT_EQ(held, s.heldBack) << s.at.count();
    }
  }
}

}  // namespace
}  // namespace pwtest
