/*
 * Drives a PointWriter against a recording publisher and compares the topics, JSON payloads, error
 * texts and log records that come out. Small builders assemble a point from tags, rules and
 * values; a test hands it to WritePoints, or to Prepare and Drop, and reads the outcome back from
 * the RecordingMQ. Tests that look at the process log wrap the call in Logged. A writer remembers
 * the previous value of a tag between calls, so order matters within one writer, and the tables
 * whose cases publish build a new queue and writer for each case.
 */
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "tests/pointwriter/support.h"

namespace pwtest {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Json = nlohmann::json;

// 2024-01-02 15:04:05 UTC in milliseconds. Record spells the same number inside its literal, so
// the two must change together.
constexpr int64_t kTime = 1704207845000;

// Sets the id alone. Range, Fixed, Mod and TagValue keep their defaults, so a number under such a
// tag is expected to come out unconverted.
entity::Tag T(std::string id) {
  entity::Tag t;
  t.ID = std::move(id);
  return t;
}

// The two overloads let a case name a tag by its bare id or pass one that already carries rules.
entity::Field F(std::string tag, base::Value v) { return entity::Field{T(std::move(tag)), std::move(v)}; }
entity::Field F(entity::Tag tag, base::Value v) { return entity::Field{std::move(tag), std::move(v)}; }

// CID and FieldTypes keep their defaults, which is why Record expects an empty "cid" and a null
// "fieldTypes". Pass 0 as the time to have the writer fill in the current one.
entity::Point P(std::string table, std::string id, std::vector<entity::Field> fields, int64_t time = kTime) {
  entity::Point p;
  p.Table = std::move(table);
  p.ID = std::move(id);
  p.Fields = std::move(fields);
  p.UnixTime = time;
  return p;
}

// The record of device d1 at kTime around a "fields" object.
std::string Record(const std::string& fields) {
  // Payloads are compared as whole strings, so the key order and the absence of spaces are part of
  // what is tested.
  return R"({"id":"d1","cid":"","source":"device","fields":)" + fields +
         R"(,"time":1704207845000,"fieldTypes":null})";
}

// Method and Conditions keep their defaults, which leaves min and max as the whole rule. `active`
// picks what happens to a value outside them: "discard" drops it, "latest" publishes the previous
// value again.
entity::Range Bounds(const char* active, double min = 0, double max = 100) {
  entity::Range r;
  r.MinValue = min;
  r.MaxValue = max;
  r.Active = active;
  return r;
}

// The default id "v" is the key that RunSteps and the expected records look for.
entity::Tag Ruled(entity::Range r, std::string id = "v") {
  entity::Tag t = T(std::move(id));
  t.Range = std::move(r);
  return t;
}

// Method "invalid": values above 1000 are "overflow", dropped, and kept under
// the invalid key.
entity::Tag Overflow() {
  entity::Range r;
  r.Method = "invalid";
  // The members are positional. The third and fourth are the ends of a "range" condition and stay
  // empty here; "greater" compares with the fifth, 1000. The last is the text published under
  // v__invalid__type. So 1500 yields v__invalid and its type but no v, while 5 yields a plain v.
  r.Conditions = {entity::RangeCondition{"number", "greater", std::nullopt, std::nullopt, 1000, false, "overflow"}};
  r.Active = "discard";
  r.InvalidAction = "save";
  return Ruled(r);
}

// A reference takes another path through the writer than a direct value: the tag's conversion
// rules are not applied to what it points at.
base::Value Ref(base::Value v) { return base::Value::Ref(std::make_shared<base::Value>(std::move(v))); }

TEST_F(WriterTest, ExampleRecordByteForByte) {
  // The fields go in as temp, state, raw and come out sorted by key. A bool becomes 0 or 1, and
  // bytes become "hex__" plus two lower-case digits each, so 0x0A 0xFF reads hex__0aff.
  base::Error err = writer_->WritePoints(
      base::Context(), P("t1", "d1", {F("temp", 21.5), F("state", false), F("raw", base::Bytes{0x0A, 0xFF})}));
  ASSERT_FALSE(err) << err.Message();
  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  // The second part is the first member of the fixture's settings_; the table and device follow
  // it.
  EXPECT_THAT(msgs[0].topic, ElementsAre("data", "P", "t1", "d1"));
  EXPECT_EQ(msgs[0].payload, Record(R"({"raw":"hex__0aff","state":0,"temp":21.5})"));
}

TEST_F(WriterTest, CidAndFieldTypesPassThroughEscaped) {
  entity::Point p = P("t1", "d<1>", {F("b&", 1), F("a", "x\xff")});
  p.CID = "c&";
  // "b" is not the id of a field in this point ("b&" is), yet it appears in the record: the map is
  // passed on without being matched against the fields.
  p.FieldTypes = std::map<std::string, std::string>{{"b", "<float>"}, {"a", "string"}};
  ASSERT_FALSE(writer_->WritePoints(base::Context(), p));
  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].payload,
            R"({"id":"d\u003c1\u003e","cid":"c\u0026","source":"device","fields":{"a":"x\ufffd","b\u0026":1},)"
            R"("time":1704207845000,"fieldTypes":{"a":"string","b":"\u003cfloat\u003e"}})");
}

// An explicit table is used as given, even when the caches disagree or do not know the device. An
// empty one is looked up by device and needs exactly one match; none and several give different
// errors. With table and device both missing, the table error is the one reported.
TEST_F(WriterTest, TableResolution) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;  // table, device
    std::string table, device;
    std::vector<entity::Field> fields;
    std::string wantErr;    // empty: published
    std::string wantTable;  // topic's table part
  } cases[] = {
      {"device in one table", {{"t1", "d1"}, {"t2", "d2"}}, "", "d1", {F("v", 1)}, "", "t1"},
      {"device in two tables", {{"t1", "d1"}, {"t2", "d1"}}, "", "d1", {F("v", 1)}, "传入表id为空且在配置中找到多个表id", ""},
      {"explicit table, device not configured", {}, "tx", "d1", {F("v", 1)}, "", "tx"},
      {"explicit table beats the caches", {{"t1", "d1"}, {"t2", "d1"}}, "tx", "d1", {F("v", 1)}, "", "tx"},
      {"device not configured", {{"t1", "d2"}}, "", "d1", {F("v", 1)}, "传入表id为空且未在配置中找到", ""},
      {"neither table nor device", {{"t1", "d1"}}, "", "", {F("v", 1)}, "传入表id为空且未在配置中找到", ""},
      {"table without device", {}, "t1", "", {F("v", 1)}, "设备id为空", ""},
      {"no fields", {}, "t1", "d1", {}, "采集数据有空值", ""},
  };
  for (const Case& c : cases) {
    auto mq = std::make_shared<fakes::RecordingMQ>();
    // Each case needs a state of its own: a pair left over from an earlier case could make d1
    // ambiguous or resolve a device that should be unknown.
    gateway::StartState state;
    for (const auto& [table, device] : c.config) state.caches().Add(table, device);
    driver::PointWriter writer(mq, state, settings_);
    std::vector<Json> logged;
    base::Error err;
    // Capturing the log shows that these errors are only returned; the caller decides whether to
    // write them down.
    logged = Logged([&] { err = writer.WritePoints(base::Context(), P(c.table, c.device, c.fields)); });
    EXPECT_EQ(err.Message(), c.wantErr) << c.name;
    EXPECT_THAT(logged, IsEmpty()) << c.name;
    auto msgs = mq->messages();
    if (c.wantErr.empty()) {
      ASSERT_EQ(msgs.size(), 1u) << c.name;
      EXPECT_THAT(msgs[0].topic, ElementsAre("data", "P", c.wantTable, c.device)) << c.name;
    } else {
      EXPECT_THAT(msgs, IsEmpty()) << c.name;
    }
  }
}

TEST_F(WriterTest, ValueKinds) {
  entity::Tag scaled = T("v");
  // The last two numbers are the raw span and the first two the span it maps to: 12 gives (12 - 4)
  // / (20 - 4) * 100 = 50.
  scaled.TagValue = entity::TagValue{0, 100, 4, 20};
  entity::Tag tenth = T("v");
  // In plain double arithmetic 7 * 0.1 is 0.7000000000000001, but the case expects 0.7, so the
  // product must not be published with that error.
  tenth.Mod = 0.1;
  // Bounds of 0 to 1, no decimals and a factor of 10 would drop or change nearly any number.
  // Strings and bytes must come through this tag untouched, even "12.5<", which starts like a
  // number.
  entity::Tag everyRule = Ruled(Bounds("discard", 0, 1));
  everyRule.Fixed = 0;
  everyRule.Mod = 10;
  entity::Tag fixed2 = T("v");
  // Two decimals: 2.345 is published as 2.35.
  fixed2.Fixed = 2;
  // Would a 2^63-or-more value be reread as negative, these bounds drop it.
  entity::Tag positive = Ruled(Bounds("discard", 0, 1e20));

  // Some wants pin down number handling. A float32 0.1 must print as 0.1, not as its widened form
  // 0.10000000149011612. The int64 -9007199254740993 needs more than the 53 bits of a double and
  // is expected as ...992. The uint64 10000000000000000000 is above 2^63; read as signed it would
  // be -8446744073709551616, and the lower bound 0 would drop it.
  struct Case {
    const char* name;
    entity::Tag tag;
    base::Value value;
    std::string want;  // the "fields" object
  } cases[] = {
      {"true", T("v"), true, R"({"v":1})"},
      {"false", T("v"), false, R"({"v":0})"},
      {"string untouched by rules", everyRule, "12.5<", R"({"v":"12.5\u003c"})"},
      {"empty string", T("v"), "", R"({"v":""})"},
      {"float32 0.1", T("v"), 0.1f, R"({"v":0.1})"},
      {"float64 exponent form", T("v"), 1e21, R"({"v":1e+21})"},
      {"small float64", T("v"), 1e-7, R"({"v":1e-7})"},
      {"float fixed 2", fixed2, 2.345, R"({"v":2.35})"},
      {"int8", T("v"), int8_t{-128}, R"({"v":-128})"},
      {"int16 times 0.1", tenth, int16_t{7}, R"({"v":0.7})"},
      {"int32 scaled", scaled, int32_t{12}, R"({"v":50})"},
      {"int64", T("v"), int64_t{-9007199254740993}, R"({"v":-9007199254740992})"},
      {"native int", T("v"), base::Value::Int(42), R"({"v":42})"},
      {"uint8", T("v"), uint8_t{255}, R"({"v":255})"},
      {"uint16", T("v"), uint16_t{65535}, R"({"v":65535})"},
      {"uint32", T("v"), uint32_t{4294967295u}, R"({"v":4294967295})"},
      {"native uint", T("v"), base::Value::Uint(7), R"({"v":7})"},
      {"uint64 above 2^63 keeps its value", positive, uint64_t{10000000000000000000u}, R"({"v":10000000000000000000})"},
      {"uint64 near the top keeps its value", positive, uint64_t{18000000000000000000u},
       R"({"v":18000000000000000000})"},
      {"bytes", everyRule, base::Bytes{0x01, 0xAB}, R"({"v":"hex__01ab"})"},
      {"empty bytes", T("v"), base::Bytes{}, R"({"v":"hex__"})"},
      {"reference: generic conversion, no rules", tenth, Ref(int16_t{7}), R"({"v":7})"},
      {"reference to a string", T("v"), Ref("x"), R"({"v":"x"})"},
      {"tag id with spaces around it is kept as it is", T(" v\u3000"), 1, "{\" v\u3000\":1}"},
      {"invalid value kept with its type", Overflow(), 1500, R"({"v__invalid":1500,"v__invalid__type":"overflow"})"},
  };
  for (const Case& c : cases) {
    auto mq = std::make_shared<fakes::RecordingMQ>();
    driver::PointWriter writer(mq, state_, settings_);
    base::Error err = writer.WritePoints(base::Context(), P("t1", "d1", {F(c.tag, c.value)}));
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    auto msgs = mq->messages();
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    EXPECT_EQ(msgs[0].payload, Record(c.want)) << c.name;
  }
}

// Each unusable field travels with a good one, so the record {"ok":1} shows that only the bad
// field is left out and that the call still succeeds. The log text names the tag once its id is
// known to be usable, and adds the value for NaN and infinities.
TEST_F(WriterTest, UnusableValuesAreLoggedAndSkipped) {
  // The detail expected when a value has no accepted type. Bytes behind a reference are refused
  // this way, although direct bytes are published as hex text.
  const std::string refused =
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";
  struct Case {
    const char* name;
    entity::Field field;
    const char* level;
    std::string msg;
    std::string detail;  // empty: no "detail" attribute
  } cases[] = {
      {"absent value", F("v", nullptr), "WARN", "存数据点: 设备表=t1,设备=d1. 设备数据点值为空", ""},
      {"empty tag id", F("", 1), "ERROR", "存数据点: 设备表=t1,设备=d1. 设备数据点标识为空", ""},
      {"blank tag id", F(" \t", 1), "ERROR", "存数据点: 设备表=t1,设备=d1. 设备数据点标识为空", ""},
      {"full-width and no-break spaces", F("\u3000\u00a0\u2028", 1), "ERROR",
       "存数据点: 设备表=t1,设备=d1. 设备数据点标识为空", ""},
      {"NaN", F("v", std::nan("")), "ERROR", "存数据点: 设备表=t1,设备=d1,数据点=v,值=NaN. 设备数据点值不合法", ""},
      {"float32 -Inf", F("v", -std::numeric_limits<float>::infinity()), "ERROR",
       "存数据点: 设备表=t1,设备=d1,数据点=v,值=-Inf. 设备数据点值不合法", ""},
      {"empty reference", F("v", base::Value::Ref(nullptr)), "ERROR",
       "存数据点: 设备表=t1,设备=d1,数据点=v. 设备数据点转类型失败", refused},
      {"list", F("v", base::List{1, 2}), "ERROR", "存数据点: 设备表=t1,设备=d1,数据点=v. 设备数据点转类型失败", refused},
      {"reference to bytes", F("v", Ref(base::Bytes{1})), "ERROR",
       "存数据点: 设备表=t1,设备=d1,数据点=v. 设备数据点转类型失败", refused},
      {"enumeration type", F("v", base::Value::Other("protocol.SystemType", "1")), "ERROR",
       "存数据点: 设备表=t1,设备=d1,数据点=v. 设备数据点转类型失败", refused},
  };
  // Set before the writers below are built. Their log records must then carry the group;
  // DebugRecordOnlyWhenDebugIsEnabled covers the state without one.
  state_.setGroup("g1");
  for (const Case& c : cases) {
    auto mq = std::make_shared<fakes::RecordingMQ>();
    driver::PointWriter writer(mq, state_, settings_);
    base::Error err;
    auto logged = Logged([&] { err = writer.WritePoints(base::Context(), P("t1", "d1", {c.field, F("ok", 1)})); });
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    auto msgs = mq->messages();
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    EXPECT_EQ(msgs[0].payload, Record(R"({"ok":1})")) << c.name;
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0]["level"], c.level) << c.name;
    EXPECT_EQ(logged[0]["msg"], c.msg) << c.name;
    EXPECT_EQ(logged[0]["table"], "t1") << c.name;
    EXPECT_EQ(logged[0]["group"], "g1") << c.name;
    // value() falls back to "" when the attribute is missing, so an empty c.detail matches a
    // record without "detail".
    EXPECT_EQ(logged[0].value("detail", ""), c.detail) << c.name;
  }
}

// A point with no field left fails the call, whatever removed the fields. Unusable values leave a
// log record; a value dropped by its range rule is ordinary and leaves none. Under "latest" the
// first value has no predecessor to repeat, so it is dropped too.
TEST_F(WriterTest, NothingLeftPublishesNothing) {
  struct Case {
    const char* name;
    entity::Field field;
    size_t records;  // log records written
  } cases[] = {
      {"NaN alone", F("v", std::nan("")), 1},
      {"absent value alone", F("v", nullptr), 1},
      {"out of range under discard", F(Ruled(Bounds("discard")), 120), 0},
      {"first value out of range under latest", F(Ruled(Bounds("latest")), 120), 0},
  };
  // The cases can share writer_ because none of them publishes, so no value is left behind for the
  // "latest" case to repeat.
  for (const Case& c : cases) {
    base::Error err;
    auto logged = Logged([&] { err = writer_->WritePoints(base::Context(), P("t1", "d1", {c.field})); });
    EXPECT_EQ(err.Message(), "数据点为空值") << c.name;
    EXPECT_EQ(logged.size(), c.records) << c.name;
  }
  EXPECT_THAT(mq_->messages(), IsEmpty());
}

TEST_F(WriterTest, LaterFieldWithTheSameTagReplacesOnlyTheKeysItSets) {
  // 1500 sets v__invalid and v__invalid__type, then 5 sets only v, so all three keys remain. In
  // the next point both fields set v, and the later one wins although its type differs.
  ASSERT_FALSE(writer_->WritePoints(base::Context(), P("t1", "d1", {F(Overflow(), 1500), F(Overflow(), 5)})));
  ASSERT_FALSE(writer_->WritePoints(base::Context(), P("t1", "d1", {F("v", 1), F("v", "two")})));
  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].payload, Record(R"({"v":5,"v__invalid":1500,"v__invalid__type":"overflow"})"));
  EXPECT_EQ(msgs[1].payload, Record(R"({"v":"two"})"));
}

// Only 0 stands for the current time; -5 goes out as it is. The clock is read before and after the
// first call because the exact value cannot be known, only that it lies between the two.
TEST_F(WriterTest, TimeZeroIsNowOthersUnchanged) {
  int64_t before = base::UnixMilli(base::Now());
  ASSERT_FALSE(writer_->WritePoints(base::Context(), P("t1", "d1", {F("v", 1)}, 0)));
  int64_t after = base::UnixMilli(base::Now());
  ASSERT_FALSE(writer_->WritePoints(base::Context(), P("t1", "d1", {F("v", 1)}, -5)));
  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), 2u);
  int64_t now = Json::parse(msgs[0].payload)["time"].get<int64_t>();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_EQ(Json::parse(msgs[1].payload)["time"], -5);
}

// Each step writes one value of tag v and expects the published "v" (none:
// the call fails with "数据点为空值").
struct Step {
  std::string table, device;
  double value;
  std::optional<double> want;
};

// Steps run in order on one writer, since each may depend on the value the earlier ones left
// behind. A failing ASSERT leaves only this helper, so the calling test goes on.
void RunSteps(const char* name, driver::PointWriter& writer, fakes::RecordingMQ& mq, const entity::Tag& tag,
              const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // Counted before the call because the queue may already hold messages, refused ones included;
    // a successful step must add exactly one.
    size_t published = mq.messages().size();
    base::Error err = writer.WritePoints(base::Context(), P(s.table, s.device, {F(tag, s.value)}));
    if (!s.want) {
      EXPECT_EQ(err.Message(), "数据点为空值") << name << " step " << i;
      continue;
    }
    ASSERT_FALSE(err) << name << " step " << i << ": " << err.Message();
    auto msgs = mq.messages();
    ASSERT_EQ(msgs.size(), published + 1) << name << " step " << i;
    EXPECT_EQ(Json::parse(msgs.back().payload)["fields"]["v"].get<double>(), *s.want) << name << " step " << i;
  }
}

TEST_F(WriterTest, PreviousValueAcrossCalls) {
  entity::Range delta;
  delta.Method = "valid";
  // A change of up to 5 either way is valid, and "boundary" pulls a larger one back to the limit.
  // After 20, the value 30 becomes 25; then 40 is compared with the published 25, not with the raw
  // 30, and becomes 30.
  delta.Conditions = {entity::RangeCondition{"delta", "range", -5, 5, std::nullopt, true, ""}};
  delta.Active = "boundary";
  entity::Tag scaledLatest = Ruled(Bounds("latest"));
  // 5 becomes 50 and is within bounds; 20 becomes 200, is out, and 50 is published again.
  // Remembering the raw 5 would give the wrong value, and converting the remembered one again
  // would give 500.
  scaledLatest.Mod = 10;

  struct Case {
    const char* name;
    entity::Tag tag;
    std::vector<Step> steps;
  } cases[] = {
      {"latest repeats the last value within bounds",
       Ruled(Bounds("latest")),
       {{"t1", "d1", 50, 50}, {"t1", "d1", 120, 50}, {"t1", "d1", 130, 50}, {"t1", "d1", 60, 60}}},
      {"one previous value per table, device and tag",
       Ruled(Bounds("latest")),
       {{"t1", "d1", 50, 50}, {"t1", "d2", 120, std::nullopt}, {"t2", "d1", 120, std::nullopt}, {"t1", "d1", 120, 50}}},
      {"delta against the published value", Ruled(delta), {{"t1", "d1", 20, 20}, {"t1", "d1", 30, 25}, {"t1", "d1", 40, 30}}},
      {"the converted value is remembered", scaledLatest, {{"t1", "d1", 5, 50}, {"t1", "d1", 20, 50}}},
  };
  for (const Case& c : cases) {
    // The cases reuse the same tables, devices and tag, so a shared writer would carry previous
    // values from one case into the next.
    auto mq = std::make_shared<fakes::RecordingMQ>();
    driver::PointWriter writer(mq, state_, settings_);
    RunSteps(c.name, writer, *mq, c.tag, c.steps);
  }
}

// The previous value the range rules compare with is one somebody
// received: a point whose publish failed gives its value back.
TEST_F(WriterTest, AFailedPublishGivesItsPreviousValueBack) {
  entity::Tag latest = Ruled(Bounds("latest"));
  // Gives the writer a received value, 50, to fall back to. Without it the last step would have
  // nothing to repeat.
  RunSteps("before", *writer_, *mq_, latest, {{"t1", "d1", 50, 50}});
  mq_->FailWith(base::Error::New("broker gone"));
  EXPECT_EQ(writer_->WritePoints(base::Context(), P("t1", "d1", {F(latest, 60)})).Message(), "broker gone");
  // Lets publishing succeed again, as the next RunSteps expects no error.
  mq_->FailWith(nullptr);
  // Out of bounds: "latest" repeats the last value received, 50, not 60.
  RunSteps("after the failure", *writer_, *mq_, latest, {{"t1", "d1", 120, 50}});
}

// Prepared points take their values at once, so that the next one in flight
// compares with them; a dropped one undoes its own store only, never one a
// later point made, even when that later point carried the same value.
TEST_F(WriterTest, DroppedPointsUndoOnlyTheirOwnStores) {
  // One step on tag v with the "latest" rule (bounds 0..100): prepare a point
  // and keep it in flight, drop one in flight, or write one through.
  enum Kind { kPrepare, kDrop, kWrite };
  // `point` is an index into inFlight below. A write step uses only the first of `values`; several
  // of them make sense for a prepare, where each becomes one field of the same tag.
  struct Op {
    Kind kind;
    int point;                   // which in-flight point (prepare, drop)
    std::vector<double> values;  // one field of v each (prepare, write)
    std::optional<double> want;  // write: the published v; none: nothing left
  };
  // In the newest-first case 50 is received, then 60 and 70 are prepared. Dropping 70 puts back
  // 60, dropping 60 puts back 50, and the out-of-range 130 therefore publishes 50. In the
  // same-value case both stores hold 50, so comparing values cannot tell whose store it is; the
  // later point's store has to survive the drop.
  struct Case {
    const char* name;
    std::vector<Op> ops;
  } cases[] = {
      {"nothing received before the dropped one",
       {{kPrepare, 0, {50}, {}}, {kDrop, 0, {}, {}}, {kWrite, 0, {130}, std::nullopt}}},
      {"a later point that only repeated the value stored nothing",
       {{kPrepare, 0, {50}, {}}, {kWrite, 0, {120}, 50}, {kDrop, 0, {}, {}}, {kWrite, 0, {130}, std::nullopt}}},
      {"a later point with the same value keeps it",
       {{kPrepare, 0, {50}, {}}, {kWrite, 0, {50}, 50}, {kDrop, 0, {}, {}}, {kWrite, 0, {130}, 50}}},
      {"a later point with another value keeps it",
       {{kPrepare, 0, {80}, {}}, {kWrite, 0, {90}, 90}, {kDrop, 0, {}, {}}, {kWrite, 0, {140}, 90}}},
      {"drops newest first put back what was received",
       {{kWrite, 0, {50}, 50},
        {kPrepare, 0, {60}, {}},
        {kPrepare, 1, {70}, {}},
        {kDrop, 1, {}, {}},
        {kDrop, 0, {}, {}},
        {kWrite, 0, {130}, 50}}},
      {"a point storing the tag twice puts back the value before it",
       {{kWrite, 0, {50}, 50}, {kPrepare, 0, {60, 70}, {}}, {kDrop, 0, {}, {}}, {kWrite, 0, {130}, 50}}},
  };
  entity::Tag latest = Ruled(Bounds("latest"));
  for (const Case& c : cases) {
    auto mq = std::make_shared<fakes::RecordingMQ>();
    driver::PointWriter writer(mq, state_, settings_);
    // Keeps prepared points alive between their prepare and drop steps. A case must prepare a slot
    // before it drops it, as the pointer is dereferenced unchecked.
    std::shared_ptr<const driver::PreparedPoint> inFlight[2];
    for (size_t i = 0; i < c.ops.size(); ++i) {
      const Op& op = c.ops[i];
      std::vector<entity::Field> fields;
      for (double v : op.values) fields.push_back(F(latest, v));
      switch (op.kind) {
        case kPrepare: {
          auto [p, err] = writer.Prepare(base::Context(), P("t1", "d1", fields));
          ASSERT_FALSE(err) << c.name << " step " << i << ": " << err.Message();
          inFlight[op.point] = p;
          break;
        }
        case kDrop:
          // Stands for a point that will not be published: whatever it stored as previous value is
          // taken back here.
          writer.Drop(*inFlight[op.point]);
          break;
        case kWrite:
          RunSteps(c.name, writer, *mq, latest, {{"t1", "d1", op.values[0], op.want}});
          break;
      }
    }
  }
}

TEST_F(WriterTest, DebugRecordOnlyWhenDebugIsEnabled) {
  mq_->FailWith(base::Error::New("broker gone"));
  // At the fixture's level 4 a refused publish leaves no log record; the error goes back to the
  // caller, who ignores it here on purpose.
  auto quiet = Logged([&] { (void)writer_->WritePoints(base::Context(), P("t1", "d1", {F("v", 1)})); });
  EXPECT_THAT(quiet, IsEmpty());

  // The writer already exists at this point, so the raised level has to take effect without
  // building a new one.
  logger::SetLevel(5);
  auto logged = Logged([&] { (void)writer_->WritePoints(base::Context(), P("t1", "d1", {F("v", 1)})); });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "DEBUG");
  EXPECT_EQ(logged[0]["msg"], "存数据点: 设备表=t1,设备=d1,数据=" + Record(R"({"v":1})") + ". 保存数据成功");
  EXPECT_EQ(logged[0]["table"], "t1");
  EXPECT_FALSE(logged[0].contains("group"));
}

TEST_F(WriterTest, ContextFieldsOfTheCallerAreKept) {
  // The caller's own table, "other", must give way to the table the point resolves to, while the
  // module is carried through to the record.
  base::Context ctx = logger::WithModule(logger::WithTable(base::Context(), "other"), "output");
  auto logged = Logged([&] { (void)writer_->WritePoints(ctx, P("", "d1", {F("v", nullptr)}, 0)); });
  EXPECT_THAT(logged, IsEmpty());  // unresolved: returned, not logged
  // caches_ refers to the state writer_ was built on, so the new pair is seen by the next call and
  // the empty table now resolves to t1.
  caches_.Add("t1", "d1");
  logged = Logged([&] { (void)writer_->WritePoints(ctx, P("", "d1", {F("v", nullptr)}, 0)); });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["table"], "t1");
  EXPECT_EQ(logged[0]["module"], "output");
}

// Records the state of the context each publish gets.
class ContextMQ : public fakes::RecordingMQ {
 public:
  // Done and Deadline are read during the call, because the context is only lent to the publisher
  // and what matters is its state at this moment.
  base::Error Publish(const base::Context& ctx, const mq::Topic& parts, base::BytesView payload) override {
    done.push_back(ctx.Done());
    deadline.push_back(ctx.Deadline());
    return RecordingMQ::Publish(ctx, parts, payload);
  }
  std::vector<bool> done;
  std::vector<std::optional<base::Context::Clock::time_point>> deadline;
};

TEST_F(WriterTest, PublishContextIsFreshWithTheConfiguredDeadline) {
  settings_.publishTimeout = std::chrono::seconds(30);
  // A new writer is needed: the fixture's writer_ was built with another queue and before the
  // timeout was changed.
  auto mq = std::make_shared<ContextMQ>();
  driver::PointWriter writer(mq, state_, settings_);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();  // a caller that gave up does not cut the record off
  // `start` and `end` enclose all three publishes, so each deadline must fall between start + 30 s
  // and end + 30 s, wherever in between it was set.
  auto start = base::Context::Clock::now();
  ASSERT_FALSE(writer.WritePoints(ctx, P("t1", "d1", {F("v", 1)})));
  entity::Warn w;
  w.TableId = "t1";
  w.TableDataId = "d1";
  ASSERT_FALSE(writer.WriteWarning(ctx, w));
  ASSERT_FALSE(writer.WriteWarningRecovery(ctx, "t1", "d1", entity::WarnRecovery{{"w1"}, {}}));
  auto end = base::Context::Clock::now();
  ASSERT_EQ(mq->done.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(mq->done[i]) << i;
    ASSERT_TRUE(mq->deadline[i]) << i;
    EXPECT_GE(*mq->deadline[i], start + std::chrono::seconds(30)) << i;
    EXPECT_LE(*mq->deadline[i], end + std::chrono::seconds(30)) << i;
  }
}

// The missing publisher is reported ahead of other checks: an empty Warn has neither table nor
// device, yet the error names the message queue.
TEST_F(WriterTest, WithoutPublisher) {
  driver::PointWriter writer(nullptr, state_, settings_);
  EXPECT_EQ(writer.WritePoints(base::Context(), P("t1", "d1", {F("v", 1)})).Message(), "消息队列未配置");
  EXPECT_EQ(writer.WriteWarning(base::Context(), entity::Warn{}).Message(), "消息队列未配置");
  EXPECT_EQ(writer.WriteWarningRecovery(base::Context(), "t1", "d1", entity::WarnRecovery{{"w1"}, {}}).Message(),
            "消息队列未配置");
  // DeviceLog leaves a warning with the lost message at its end, while Log stays silent, hence one
  // record for two calls.
  auto logged = Logged([&] {
    writer.DeviceLog("error", "t1", "d1", "x");
    writer.Log("topic", "x");
  });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "WARN");
  EXPECT_EQ(logged[0]["msg"], "设备日志: 设备表=t1,设备=d1,级别=error. 消息队列未配置: x");
}

// Devices written from several threads at once each keep their own
// previous value (run under the thread sanitizer as well).
TEST_F(WriterTest, ConcurrentDevicesKeepTheirOwnPreviousValues) {
  constexpr int kThreads = 4;
  constexpr int kPoints = 200;
  // The largest regular value is 3 * 100 + 198 = 498, so the bounds keep all of those and reject
  // only 5000.
  entity::Tag latest = Ruled(Bounds("latest", 0, 1000));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      std::string device = "d" + std::to_string(t);
      for (int i = 0; i < kPoints; ++i) {
        // Every other value is out of range and repeats the one before it.
        double v = i % 2 == 0 ? t * 100 + i : 5000;
        EXPECT_FALSE(writer_->WritePoints(base::Context(), P("t1", device, {F(latest, v)})));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto msgs = mq_->messages();
  ASSERT_EQ(msgs.size(), static_cast<size_t>(kThreads * kPoints));
  std::map<std::string, std::vector<double>> seen;
  // Messages of different devices interleave, so they are sorted by the device in the topic.
  // Within one device the order holds, since a single thread writes it.
  for (const auto& m : msgs) seen[m.topic[3]].push_back(Json::parse(m.payload)["fields"]["v"].get<double>());
  for (int t = 0; t < kThreads; ++t) {
    const auto& values = seen["d" + std::to_string(t)];
    ASSERT_EQ(values.size(), static_cast<size_t>(kPoints));
    // An odd point repeats the even one before it, which is what i - i % 2 computes: device d2
    // sends 200, 5000, 202, 5000 and must publish 200, 200, 202, 202. A value from another device
    // in an odd place would show up as a mismatch.
    for (int i = 0; i < kPoints; ++i) EXPECT_EQ(values[i], t * 100 + (i - i % 2)) << t << "/" << i;
  }
}

}  // namespace
}  // namespace pwtest
