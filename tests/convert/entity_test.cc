/*
 * Pins the exact text that tags, points, commands, events and results produce, both as JSON and
 * through Sprintf, and how tags are read back. Tag tests go through two helpers: one writes a tag
 * to a string, the other parses text and then fills a tag from the parsed tree. A single populated
 * tag and its expected JSON serve the writing and round-trip tests, and the tag formatting test
 * prints the same tag. Comparisons are on whole strings, so a change in member order, null
 * handling or escaping shows up as a failure.
 */
#include "sdk/driver/entity/entity.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace entity {
namespace {

// Sets some optional members and leaves others empty, so one value covers both forms. The range
// limits and fixed value stay unset and must appear as null in kFullJson, which has to change
// together with this function.
Tag FullTag() {
  Tag t;
  t.ID = "temp";
  t.Name = "温度";
  t.TagValue = TagValue{0, 100, 4, 20};
  t.Fixed = 2;
  t.Mod = 0.1;
  Range r;
  r.Method = "valid";
  // The braces fill members by position: mode, condition, minimum, maximum, value, default flag,
  // invalid type. Reordering the struct would silently shift these values where the types allow
  // it.
  r.Conditions = {RangeCondition{"delta", "range", -5, 5, std::nullopt, true, ""},
                  RangeCondition{"rate", "less", std::nullopt, std::nullopt, 10, false, "a<b"}};
  r.Active = "boundary";
  r.InvalidAction = "save";
  t.Range = r;
  return t;
}

constexpr const char* kFullJson =
    R"({"id":"temp","name":"温度","tagValue":{"minValue":0,"maxValue":100,"minRaw":4,"maxRaw":20},"fixed":2,)"
    R"("mod":0.1,"range":{"method":"valid","minValue":null,"maxValue":null,"conditions":[)"
    R"({"mode":"delta","condition":"range","minValue":-5,"maxValue":5,"value":null,"defaultCondition":true,"invalidType":""},)"
    R"({"mode":"rate","condition":"less","minValue":null,"maxValue":null,"value":10,"defaultCondition":false,)"
    R"("invalidType":"a\u003cb"}],"active":"boundary","fixedValue":null,"invalidAction":"save"}})";

std::string Write(const Tag& t) {
  std::string out;
  json::Writer w(out);
  WriteTag(w, t);
  // The writer keeps a failure to itself until asked, so the text is worth comparing only after
  // this check.
  EXPECT_FALSE(w.error());
  return out;
}

base::Error Read(const std::string& text, Tag& out) {
  json::Json j;
  if (base::Error e = json::Parse(text, j)) return e;
  // The name passed here becomes the root of the path in error messages, as in
  // Tag.tagValue.minRaw.
  return ReadTag(j, "Tag", out);
}

TEST(TagJsonTest, WritesAllMembersInOrder) {
  EXPECT_EQ(Write(FullTag()), kFullJson);
  // Unset members are still written: strings as "" and the rest as null, so the set of keys does
  // not depend on the content.
  EXPECT_EQ(Write(Tag{}), R"({"id":"","name":"","tagValue":null,"fixed":null,"mod":null,"range":null})");
}

TEST(TagJsonTest, MembersCanBeExtended) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // Writes the members without the surrounding braces. The caller opens the object first and
  // closes it last, and may add its own keys in between.
  WriteTagMembers(w, Tag{"t", "n", std::nullopt, 1, std::nullopt, std::nullopt});
  w.Key("value").Value(base::Value(int32_t{3}));
  w.EndObject();
  EXPECT_EQ(out, R"({"id":"t","name":"n","tagValue":null,"fixed":1,"mod":null,"range":null,"value":3})");
}

TEST(TagJsonTest, RoundTrip) {
  Tag back;
  ASSERT_FALSE(Read(kFullJson, back));
  // Comparing rewritten text avoids needing equality on Tag, but a member missing from the writer
  // would go unnoticed here; the literal in WritesAllMembersInOrder covers that.
  EXPECT_EQ(Write(back), kFullJson);
  Tag empty;
  ASSERT_FALSE(Read(Write(Tag{}), empty));
  EXPECT_EQ(Write(empty), Write(Tag{}));
}

TEST(TagJsonTest, AbsentAndNullAreTheSame) {
  const char* docs[] = {
      R"({"id":"x"})",
      R"({"id":"x","name":null,"tagValue":null,"fixed":null,"mod":null,"range":null,"extra":[1]})",
  };
  for (const char* doc : docs) {
    Tag t;
    ASSERT_FALSE(Read(doc, t)) << doc;
    // Null for name gives an empty string rather than an error, and the unknown key "extra" is
    // skipped, so both documents end up as the same tag.
    EXPECT_EQ(Write(t), R"({"id":"x","name":"","tagValue":null,"fixed":null,"mod":null,"range":null})") << doc;
  }
  Tag t;
  // A null inside an object clears only that member, while a null list element still counts:
  // conditions ends up with one entry holding default values.
  ASSERT_FALSE(Read(R"({"tagValue":{"minRaw":null,"maxRaw":20},"range":{"conditions":[null]}})", t));
  // A fatal check is needed because the next lines dereference the optional, which is undefined
  // when it is empty.
  ASSERT_TRUE(t.TagValue);
  EXPECT_FALSE(t.TagValue->MinRaw);
  EXPECT_EQ(t.TagValue->MaxRaw, 20);
  ASSERT_TRUE(t.Range);
  ASSERT_EQ(t.Range->Conditions.size(), 1u);
  EXPECT_FALSE(t.Range->Conditions[0].DefaultCondition);
}

TEST(TagJsonTest, KeysIgnoreCaseAndEnumerationsKeepTheirText) {
  Tag t;
  // Key matching ignores case at the nested level too, but text values are stored exactly as
  // given, so "VALID" is not lowered to "valid".
  ASSERT_FALSE(Read(R"({"ID":"x","TagValue":{"MINRAW":1},"Fixed":-2,"range":{"Method":"VALID","active":"Latest"}})", t));
  EXPECT_EQ(t.ID, "x");
  EXPECT_EQ(t.TagValue->MinRaw, 1);
  EXPECT_EQ(t.Fixed, -2);
  EXPECT_EQ(t.Range->Method, "VALID");
  EXPECT_EQ(t.Range->Active, "Latest");
}

TEST(TagJsonTest, WrongKinds) {
  struct Case {
    // Paths join member names with dots and give no index for list elements. A wrong list is
    // reported as []entity.RangeCondition, a wrong element as entity.RangeCondition under the same
    // path, and a wrong top-level value has no field, so the wording changes to "Go value".
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"fixed":"2"})", "json: cannot unmarshal string into Go struct field Tag.fixed of type int32"},
      {R"({"fixed":2.5})", "json: cannot unmarshal number 2.5 into Go struct field Tag.fixed of type int32"},
      {R"({"mod":true})", "json: cannot unmarshal bool into Go struct field Tag.mod of type float64"},
      {R"({"tagValue":"x"})", "json: cannot unmarshal string into Go struct field Tag.tagValue of type entity.TagValue"},
      {R"({"tagValue":{"minRaw":"4"}})",
       "json: cannot unmarshal string into Go struct field Tag.tagValue.minRaw of type float64"},
      {R"({"range":[]})", "json: cannot unmarshal array into Go struct field Tag.range of type entity.Range"},
      {R"({"range":{"conditions":{}}})",
       "json: cannot unmarshal object into Go struct field Tag.range.conditions of type []entity.RangeCondition"},
      {R"({"range":{"conditions":["a"]}})",
       "json: cannot unmarshal string into Go struct field Tag.range.conditions of type entity.RangeCondition"},
      {R"({"range":{"conditions":[{"defaultCondition":"yes"}]}})",
       "json: cannot unmarshal string into Go struct field Tag.range.conditions.defaultCondition of type bool"},
      {R"([])", "json: cannot unmarshal array into Go value of type entity.Tag"},
  };
  for (const auto& c : cases) {
    Tag t;
    EXPECT_EQ(Read(c.doc, t).Message(), c.want) << c.doc;
  }
}

TEST(TagJsonTest, NonFiniteFloatIsAnEncodingError) {
  Tag t;
  // JSON has no form for NaN. The writer is used directly because the Write helper expects no
  // error.
  t.Mod = std::nan("");
  std::string out;
  json::Writer w(out);
  WriteTag(w, t);
  EXPECT_TRUE(w.error());
}

TEST(RecordFormatTest, Tag) {
  // %v prints bare values and %+v puts the member name before each one. Unset optionals print as
  // <nil>, and text is not escaped here, unlike in JSON.
  EXPECT_EQ(base::Sprintf("%v", FullTag()),
            "{temp 温度 {0 100 4 20} 2 0.1 {valid <nil> <nil> [{delta range -5 5 <nil> true } "
            "{rate less <nil> <nil> 10 false a<b}] boundary <nil> save}}");
  EXPECT_EQ(base::Sprintf("%+v", FullTag()),
            "{ID:temp Name:温度 TagValue:{MinValue:0 MaxValue:100 MinRaw:4 MaxRaw:20} Fixed:2 Mod:0.1 "
            "Range:{Method:valid MinValue:<nil> MaxValue:<nil> Conditions:[{Mode:delta Condition:range MinValue:-5 "
            "MaxValue:5 Value:<nil> DefaultCondition:true InvalidType:} {Mode:rate Condition:less MinValue:<nil> "
            "MaxValue:<nil> Value:10 DefaultCondition:false InvalidType:a<b}] Active:boundary FixedValue:<nil> "
            "InvalidAction:save}}");
  // The two spaces after the brace come from the empty ID and Name, which print as nothing but
  // keep their separators.
  EXPECT_EQ(base::Sprintf("%v", Tag{}), "{  <nil> <nil> <nil> <nil>}");
}

TEST(RecordFormatTest, PointsCommandsAndCalls) {
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  Tag tag;
  tag.ID = "temp";
  p.Fields = {Field{tag, base::Value(21.5)}, Field{Tag{}, base::Value()}};
  p.UnixTime = 1700000000000;
  EXPECT_EQ(base::Sprintf("%v", p),
            "{t1 d1  [{{temp  <nil> <nil> <nil> <nil>} 21.5} {{  <nil> <nil> <nil> <nil>} <nil>}] 1700000000000 map[]}");
  p.Fields.resize(1);
  p.FieldTypes = std::map<std::string, std::string>{{"temp", "float"}};
  EXPECT_EQ(base::Sprintf("%+v", p),
            "{Table:t1 ID:d1 CID: Fields:[{Tag:{ID:temp Name: TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>} "
            "Value:21.5}] UnixTime:1700000000000 FieldTypes:map[temp:float]}");

  // Command bytes print as a list of decimal numbers, not as characters.
  EXPECT_EQ(base::Sprintf("%v", Command{"t1", "d1", "s1", {1, 2, 171}}), "{t1 d1 s1 [1 2 171]}");
  // Member names keep each type's own spelling: Id here and Ids in the batch form, but ID in
  // points and events.
  EXPECT_EQ(base::Sprintf("%+v", Command{"t1", "d1", "s1", {}}), "{Table:t1 Id:d1 SerialNo:s1 Command:[]}");
  EXPECT_EQ(base::Sprintf("%+v", BatchCommand{"t1", {"a", "b"}, "s1", {1}}), "{Table:t1 Ids:[a b] SerialNo:s1 Command:[1]}");
  EXPECT_EQ(base::Sprintf("%v", Event{"t1", "d1", "e1", 5, base::Value(base::Map{{"k", base::Value("v")}})}),
            "{t1 d1 e1 5 map[k:v]}");
  EXPECT_EQ(base::Sprintf("%+v", Event{"t1", "d1", "e1", 5, base::Value()}),
            "{Table:t1 ID:d1 EventID:e1 UnixTime:5 Data:<nil>}");
  EXPECT_EQ(base::Sprintf("%+v", Log{"s1", "Success", 5, "done"}), "{SerialNo:s1 Status:Success UnixTime:5 Desc:done}");
}

TEST(RecordJsonTest, PlatformCalls) {
  Event e{"t1", "d1", "e1", 1700000000000, base::Value(base::Map{{"k", base::Value("v")}, {"a<b", base::Value(1.5)}})};
  // Map keys come out sorted, not in insertion order, and are escaped like values. JSON names also
  // differ from the printed ones: UnixTime becomes time.
  EXPECT_EQ(ToJson(e), R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000000,"data":{"a\u003cb":1.5,"k":"v"}})");
  EXPECT_EQ(ToJson(Event{}), R"({"table":"","id":"","eventId":"","time":0,"data":null})");
  std::string out;
  // This overload returns the error and writes the text to its second argument, so a NaN inside
  // the event data can be detected.
  EXPECT_TRUE(ToJson(Event{"t", "d", "e", 0, base::Value(std::nan(""))}, out));

  EXPECT_EQ(ToJson(Log{"s1", "Failure", 5, "a&b"}), R"({"serialNo":"s1","status":"Failure","time":5,"desc":"a\u0026b"})");

  EXPECT_EQ(ToJson(TableData{"t", "r", std::nullopt}), R"({"table":"t","id":"r","data":null})");
  EXPECT_EQ(ToJson(TableData{"t", "r", base::Map{{"b", base::Value(int32_t{2})}, {"a", base::Value(true)}}}),
            R"({"table":"t","id":"r","data":{"a":true,"b":2}})");
  // An empty map stays {} while an absent one, above, becomes null; readers can tell the two
  // apart.
  EXPECT_EQ(ToJson(TableData{"t", "r", base::Map{}}), R"({"table":"t","id":"r","data":{}})");
}

TEST(RecordJsonTest, GrpcResult) {
  EXPECT_EQ(ToJson(GrpcResult{}), R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(ToJson(GrpcResult{400, "设备不存在 <x>", "null"}), R"({"code":400,"error":"设备不存在 \u003cx\u003e","result":null})");
  // The third member is already JSON and goes in without quoting, whereas the error text is
  // escaped as a string. An empty result is written as null, which keeps the document valid.
  EXPECT_EQ(ToJson(GrpcResult{200, "", R"({"a":[1,2]})"}), R"({"code":200,"error":"","result":{"a":[1,2]}})");
  EXPECT_EQ(ToJson(GrpcResult{200, "", ""}), R"({"code":200,"error":"","result":null})");
}

}  // namespace
}  // namespace entity
