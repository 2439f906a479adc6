#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/copy.h"

namespace {

TEST(JsonWrite, FloatsInTheShortestForm) {
  struct Case {
    double v;
    int bits;
    const char* want;
  } cases[] = {
      {25, 64, "25"},       {0.5, 64, "0.5"},          {1e21, 64, "1e+21"},       {0.0000001, 64, "1e-7"},
      {1e20, 64, "100000000000000000000"},              {0.000001, 64, "0.000001"}, {-2.35, 64, "-2.35"},
      {0.1f, 32, "0.1"},    {123456789.0, 64, "123456789"}, {1.5e-300, 64, "1.5e-300"}, {0, 64, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::FormatFloat(c.v, c.bits), c.want) << c.v;
}

TEST(JsonWrite, StringsAreEscapedSafely) {
  std::string out;
  json::AppendString(out, std::string("a<b>&\"\\\n\x01\xe2\x80\xa8") + "\xff" + "中");
  EXPECT_EQ(out, "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\\u2028\\ufffd中\"");
  // Plain runs next to escapes, at both ends, and DEL as itself.
  const std::pair<std::string, std::string> runs[] = {
      {"plain text only", "\"plain text only\""},
      {"<start and end>", "\"\\u003cstart and end\\u003e\""},
      {"ab\"cd\\ef\x7fgh", "\"ab\\\"cd\\\\ef\x7fgh\""},
      {"设备 'a&b' 发送", "\"设备 'a\\u0026b' 发送\""},
      // Multibyte runs broken by what must be escaped: a separator inside
      // text, a four-byte rune, a cut-off sequence at the end, an
      // encoded surrogate and an over-long form.
      {"中\xe2\x80\xa9文", "\"中\\u2029文\""},
      {"a\xf0\x9f\x94\xa5" "b", "\"a\xf0\x9f\x94\xa5" "b\""},
      {"报警\xe4\xb8", "\"报警\\ufffd\\ufffd\""},
      {"\xed\xa0\x80x", "\"\\ufffd\\ufffd\\ufffdx\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      // Three-byte runes at the edges of the lead bytes taken without a full
      // decode: the first and last of them, one after the surrogates, a lead
      // whose next byte is not a continuation, and an over-long form.
      {"\xe3\x80\x80|\xef\xbf\xbd|\xee\x80\x80", "\"\xe3\x80\x80|\xef\xbf\xbd|\xee\x80\x80\""},
      {"\xe4" "A\xb8", "\"\\ufffdA\\ufffd\""},
      {"\xe0\x80\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& [in, want] : runs) {
    out.clear();
    json::AppendString(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(JsonWrite, RecordsMapsBytesAndNull) {
  std::string out;
  json::Writer w(out);
  base::Map m{{"z", base::Value(int16_t{-1})}, {"a", base::Value(base::Bytes{1, 2, 3})}};
  w.BeginObject().Key("id").String("d1").Key("m").Value(base::Value(std::move(m))).Key("n").Null().EndObject();
  EXPECT_EQ(out, R"({"id":"d1","m":{"a":"AQID","z":-1},"n":null})");
  std::string bad;
  EXPECT_TRUE(json::Marshal(base::Value(std::nan("")), bad));
}

TEST(JsonRead, CaseInsensitiveKeysAndTypeErrors) {
  json::Json j;
  ASSERT_FALSE(json::Parse(R"({"SystemType":1,"name":"x","big":300,"f":1.5})", j));
  json::ObjectReader r(j, "Rec");
  int64_t st = 0;
  std::string name;
  r.Get("systemType", st);
  r.Get("name", name);
  EXPECT_FALSE(r.error());
  EXPECT_EQ(st, 1);
  EXPECT_EQ(name, "x");
  uint8_t small = 0;
  r.Get("big", small);
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal number 300 into Go struct field Rec.big of type uint8");
  json::ObjectReader r2(j, "Rec");
  r2.Get("name", st);
  EXPECT_EQ(r2.error().Message(), "json: cannot unmarshal string into Go struct field Rec.name of type int");
  EXPECT_TRUE(json::Parse("{", j));
}

struct Target {
  int64_t systemType = 0;
};
base::Error ReadJson(const json::Json& j, Target& t) {
  json::ObjectReader r(j, "Target");
  if (auto e = r.CheckObject("Target")) return e;
  r.Get("systemType", t.systemType);
  return r.error();
}

TEST(CopyByJson, CopiesThroughJson) {
  Target t;
  base::Value src(base::Map{{"systemType", base::Value(1.0)}});
  EXPECT_FALSE(json::CopyByJson(&t, &src));
  EXPECT_EQ(t.systemType, 1);
  base::Value bad(base::Map{{"systemType", base::Value("x")}});
  EXPECT_EQ(json::CopyByJson(&t, &bad).Message(),
            "unable to unmarshal into dst: json: cannot unmarshal string into Go struct field Target.systemType of type int");
  base::Value null;
  EXPECT_EQ(json::CopyByJson(&t, &null).Message(), "src cannot be nil");
  EXPECT_EQ(json::CopyByJson<Target>(nullptr, &src).Message(), "dst cannot be nil");
}

}  // namespace
