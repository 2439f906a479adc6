// Configuration schema: its outer form and its enumerations.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/model/schema.h"
#include "json/json.h"
#include "pkg/protocol/dataunit.h"

namespace model {
namespace {

// The schema as a strict JSON document: parentheses and trailing commas removed.
json::Json relaxed() {
  // Copied because Schema returns a view and the edits below need a string of their own.
  std::string text(Schema());
  // Drops the first and last character, the parentheses that OuterForm checks.
  text = text.substr(1, text.size() - 2);
  // Matches a comma followed by optional white space and a closing bracket, and puts back all but
  // the comma: a comma, newline and ] become newline and ].
  text = std::regex_replace(text, std::regex(R"(,(\s*[\]}]))"), "$1");
  json::Json j;
  base::Error err = json::Parse(text, j);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return one.
  EXPECT_FALSE(err) << err.Message();
  return j;
}

TEST(Schema, OuterForm) {
  std::string_view s = Schema();
  EXPECT_EQ(s.substr(0, 2), "({");
  EXPECT_EQ(s.substr(s.size() - 2), "})");
  // Both calls must give the same storage, not just equal text, so the schema is not built anew
  // for each call.
  EXPECT_EQ(s.data(), Schema().data());
  EXPECT_EQ(std::string(s), std::string(Schema()));

  json::Json j;
  // True means an error: the parentheses alone already keep this from being JSON.
  EXPECT_TRUE(json::Parse(s, j));
  EXPECT_TRUE(json::Parse(s.substr(1, s.size() - 2), j));  // still refused: trailing commas

  std::string text(s);
  const std::regex trailingComma(R"(,\s*[\]}])");
  // The distance between the first match and the end iterator is the number of matches.
  std::ptrdiff_t trailing =
      std::distance(std::sregex_iterator(text.begin(), text.end(), trailingComma), std::sregex_iterator());
  // An exact count, so adding or removing a trailing comma in the schema means changing this
  // number as well.
  EXPECT_EQ(trailing, 18);
  EXPECT_EQ(text.find("\n  "), std::string::npos) << "indentation is by tabs";
}

TEST(Schema, TopLevelAndSettings) {
  json::Json j = relaxed();
  EXPECT_EQ(j["title"], "城市消防远程监控系统(GB/T 26875.3—2011)");
  EXPECT_EQ(j["key"], "service-quellmark-2011");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The five keys are title, key, driver, model and device, each of which is read in these tests.
  EXPECT_EQ(keys.size(), 5u);

  const json::Json& drv = j["driver"]["properties"]["settings"];
  EXPECT_EQ(drv["title"], "驱动实例配置");
  // JSON arrays compare in order, so swapping the two names would fail too.
  EXPECT_EQ(drv["required"], json::Json::parse(R"(["address","subVersion"])"));
  EXPECT_EQ(drv["properties"]["majorVersion"]["max"], 255);
  EXPECT_EQ(j["model"]["properties"]["settings"]["title"], "模型配置");
  EXPECT_EQ(j["model"]["properties"]["settings"]["properties"]["network"]["properties"]["timeout"]["title"],
            "通讯超时时间(s)");
  EXPECT_EQ(j["device"]["properties"]["settings"]["required"], json::Json::parse(R"(["deviceAddress"])"));
}

TEST(Schema, EnumerationsHaveOneTitlePerValue) {
  json::Json j = relaxed();
  const std::vector<std::pair<std::string, size_t>> enums = {
      {"dataUnitType", 13},       {"systemType", 16},
      {"componentType", 66},      {"buildingSystemState", 16},
      {"buildingComponentRunningState", 17}, {"buildingComponentAnalog", 12},
      {"uitdRunningState", 9},
  };
  // Model and device each carry their own tag description, so a value added to one enumeration has
  // to be added to the other.
  for (const char* section : {"model", "device"}) {
    const json::Json& props = j[section]["properties"]["tags"]["items"]["properties"];
    for (const auto& [name, n] : enums) {
      EXPECT_EQ(props[name]["enum"].size(), n) << section << " " << name;
      // Values and titles are parallel arrays joined only by index. A missing title would shift
      // every later one onto the wrong value.
      EXPECT_EQ(props[name]["enum_title"].size(), n) << section << " " << name;
    }
    EXPECT_EQ(props["componentType"]["enum_title"][2], "可燃气体探铡器(10)");
    // Index 65 is the last of the 66 component types, and index 16 below the last of the 17
    // running states.
    EXPECT_EQ(props["componentType"]["enum"][65], 121);
    EXPECT_EQ(props["buildingComponentRunningState"]["enum"][16], "description");
    EXPECT_EQ(j[section]["properties"]["tags"]["items"]["required"],
              json::Json::parse(R"(["id","name","dataUnitType"])"));
  }
}

TEST(Schema, DataUnitTypeTitlesAreTheTypeNames) {
  json::Json j = relaxed();
  for (const char* section : {"model", "device"}) {
    const json::Json& e = j[section]["properties"]["tags"]["items"]["properties"]["dataUnitType"];
    for (size_t i = 0; i < e["enum"].size(); ++i) {
      auto t = e["enum"][i].get<protocol::DataUnitType>();
      // Ties the schema to the protocol code: a type renamed in one place must be renamed in the
      // other, or this fails.
      EXPECT_EQ(e["enum_title"][i].get<std::string>(), protocol::DataUnitTypeName(t)) << section << " " << int(t);
    }
  }
}

TEST(Schema, ModelAndDeviceDifferences) {
  json::Json j = relaxed();
  const json::Json& m = j["model"]["properties"];
  const json::Json& d = j["device"]["properties"];
  // Returns the title at index i, counted from 0, so 5 picks the sixth.
  auto title = [](const json::Json& props, const char* prop, size_t i) {
    return props["tags"]["items"]["properties"][prop]["enum_title"][i].get<std::string>();
  };
  // "running" is the sixth value of both state enumerations.
  EXPECT_EQ(title(m, "buildingSystemState", 5), "运行状态");
  EXPECT_EQ(title(d, "buildingSystemState", 5), "测试状态");
  // For components the two titles are the other way round from the system state above: model has
  // the test title and device the running one.
  EXPECT_EQ(title(m, "buildingComponentRunningState", 5), "测试状态");
  EXPECT_EQ(title(d, "buildingComponentRunningState", 5), "运行状态");
  EXPECT_EQ(m["tags"]["items"]["properties"]["componentAddress"]["description"],
            "部件地址, 使用 hex 形式表示, 不区分大小写, 长度为 8");
  EXPECT_EQ(d["tags"]["items"]["properties"]["componentAddress"]["description"],
            "部件地址, 使用 hex 形式表示, 不区分大小写");
  // The model has no such key at all, while the device has one holding an empty array. The two
  // forms are kept apart here.
  EXPECT_FALSE(m["commands"]["items"].contains("required"));
  EXPECT_EQ(d["commands"]["items"]["required"], json::Json::array());
}

}  // namespace
}  // namespace model
