// Instance configuration: addresses, tag keys, merge of table and device tags,
// JSON reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "internal/model/command_pdu.h"
#include "tests/model/support.h"
#include "internal/model/model.h"

namespace model {
namespace {

// The one parser every address field reads with.
TEST(ParseAddress, Forms) {
  // One call of ParseAddress with its complete expected outcome. Text containing a comma is read
  // as decimal numbers and other text as hex digits, which settles the error kind a bad text gets.
  struct Case {
    const char* text;
    // The number of bytes required. The same text can pass for 4 and fail for 6, as "0,1,0,10"
    // does.
    size_t want;
    bool blanks;           // blanks around the numbers of the decimal form
    const char* bytes;     // hex; nullptr: an error
    // kNone goes with successful rows. Text that is blank after trimming is kEmpty, even where
    // blanks around numbers are allowed.
    AddressError::Kind kind;
    // Independent flags that are set only for hex errors. Eleven digits are both too short for six
    // bytes and impossible to pair up, so both are set; "000100zz" has the right length and sets
    // only notHex. Callers word their messages from this difference.
    bool badLength, notHex;
  } cases[] = {
      {"0106090a1013", 6, false, "0106090a1013", AddressError::kNone, false, false},
      {" \t0106090A1013\n", 6, false, "0106090a1013", AddressError::kNone, false, false},
      {"1,6,9,10,16,19", 6, false, "0106090a1013", AddressError::kNone, false, false},
      {"001,6,9,10,16,019", 6, false, "0106090a1013", AddressError::kNone, false, false},
      {"1, 6,9,10,16,19", 6, true, "0106090a1013", AddressError::kNone, false, false},
      {"0001000a", 4, false, "0001000a", AddressError::kNone, false, false},
      {"0,1,0,10", 4, false, "0001000a", AddressError::kNone, false, false},
      {"", 4, false, nullptr, AddressError::kEmpty, false, false},
      {" \t ", 6, true, nullptr, AddressError::kEmpty, false, false},
      {"1, 6,9,10,16,19", 6, false, nullptr, AddressError::kDecimal, false, false},
      {"1,6,9,10,16,256", 6, true, nullptr, AddressError::kDecimal, false, false},
      {"0,1,0,10", 6, false, nullptr, AddressError::kDecimal, false, false},
      {"0,1,0,,10", 4, false, nullptr, AddressError::kDecimal, false, false},
      {"0,1,0,+1", 4, false, nullptr, AddressError::kDecimal, false, false},
      {"0106090a101", 6, false, nullptr, AddressError::kHex, true, true},       // odd: neither
      {"0106090a10", 6, false, nullptr, AddressError::kHex, true, false},       // hex, too short
      {"0106090a101g", 6, false, nullptr, AddressError::kHex, false, true},     // right length, not hex
      {"0001000", 4, false, nullptr, AddressError::kHex, true, true},
      {"000100zz", 4, false, nullptr, AddressError::kHex, false, true},
      {"0106090a1013", 4, false, nullptr, AddressError::kHex, true, false},
  };
  for (const auto& c : cases) {
    // The blanks flag alone decides whether "1, 6,9,10,16,19" is accepted; blanks around the whole
    // text are trimmed either way.
    const ParsedAddress a = ParseAddress(c.text, c.want, AddressForms{.blanksAroundNumbers = c.blanks});
    const std::string what = std::string("'") + c.text + "'/" + std::to_string(c.want);
    EXPECT_EQ(a.error.kind, c.kind) << what;
    EXPECT_EQ(a.error.badLength, c.badLength) << what;
    EXPECT_EQ(a.error.notHex, c.notHex) << what;
    // On an error the bytes must be empty, so that no partly parsed address can be used.
    EXPECT_EQ(a.bytes, c.bytes ? Hex(c.bytes) : base::Bytes{}) << what;
    if (c.bytes) {
      // Tells which form was read, and is checked only on success.
      EXPECT_EQ(a.decimal, std::string(c.text).find(',') != std::string::npos) << what;
    }
  }
}

// Names the fields that take an address, so that one table can run the same text through each of
// them.
enum class Field { kCentre, kDevice, kTagComponent, kCommandComponent };

// What a field makes of an address text: the bytes in hex (for a device its
// normalized text, checked against its bytes), or the field's error text.
std::string Read(Field field, const std::string& text) {
  switch (field) {
    case Field::kCentre: {
      Settings s;
      s.Address = text;
      // Success gives bytes and failure an error. Reducing both to one string lets the table
      // compare them in a single column.
      auto [bytes, err] = s.GetAddress();
      return err ? err.Message() : base::HexEncode(bytes);
    }
    case Field::kDevice: {
      DeviceSettings d;
      d.DeviceAddress = text;
      base::Bytes bytes;
      // The first value is the normalized address on success and the refusal text otherwise, so it
      // can be returned in both cases.
      auto [normalized, ok] = d.GetDeviceAddress("d1", &bytes);
      // Text and bytes are two separate outputs for one address and have to agree. A mismatch
      // returns a string that no row expects, which fails the comparison.
      if (ok && bytes != Hex(normalized)) return "bytes differ from " + normalized;
      return normalized;
    }
    case Field::kTagComponent: {
      Tag t;
      t.ComponentAddress = text;
      // The validity flag is dropped here, because the expected string already tells a key from a
      // reason; TagGetComponentAddress checks the flag.
      return t.GetComponentAddress().first;
    }
    case Field::kCommandComponent: {
      auto [bytes, err] = decodeComponentAddress(text);
      return err ? err.Message() : base::HexEncode(bytes);
    }
  }
  // Each case returns, so this is reached only by a value outside the enumerators.
  return "";
}

// The forms each address field accepts and the wording of each refusal:
// one parser, the rules that differ per field kept.
TEST(AddressFields, FormsPerField) {
  // The prefixes end with an open quote; each row adds the address as it was typed and the closing
  // quote.
  const std::string centreBad = "无效的监控中心地址 '";
  const std::string deviceBad = "设备 'd1' 的地址 '";
  const std::string decimal6 = "必须为 6 个数字(0-255)组成并且以逗号分隔";
  const std::string decimal4 = "必须为 4 个数字(0-255)组成并且以逗号分隔";
  struct Case {
    Field field;
    std::string text;
    // Normalized text differs by field: a device address is upper case from the hex form but lower
    // case from the decimal form, while a tag's component address is upper case from both.
    // Refusals differ too: for eleven digits the centre asks for 6 hex bytes, whereas the device
    // asks for hex of length 12.
    std::string want;
  } cases[] = {
      {Field::kCentre, "0106090a1013", "0106090a1013"},
      {Field::kCentre, " 1,6,9,10,16,19 ", "0106090a1013"},
      {Field::kCentre, "1, 6, 9, 10, 16, 19", "0106090a1013"},  // blanks around the numbers: centre only
      {Field::kCentre, "", "监控中心地址为空"},
      {Field::kCentre, "0106090a101", centreBad + "0106090a101', 必须为 6 个 hex 字节"},
      {Field::kCentre, "0106090a101x", centreBad + "0106090a101x', 必须为 hex 格式, 长度 12"},
      {Field::kCentre, "1,6,9,10,16", centreBad + "1,6,9,10,16', " + decimal6},

      {Field::kDevice, "0106090a1013", "0106090A1013"},
      {Field::kDevice, " 1,6,9,10,16,19 ", "0106090a1013"},
      {Field::kDevice, "1, 6, 9, 10, 16, 19", deviceBad + "1, 6, 9, 10, 16, 19' 格式不正确, " + decimal6},
      {Field::kDevice, "", deviceBad + "' 格式不正确, 必须为 hex 格式, 长度 12"},
      {Field::kDevice, "0106090a101", deviceBad + "0106090a101' 格式不正确, 必须为 hex 格式, 长度 12"},
      {Field::kDevice, "0106090a101x", deviceBad + "0106090a101x' 格式不正确, 必须为 hex 格式, 长度 12"},
      {Field::kDevice, "1,6,9,10,16", deviceBad + "1,6,9,10,16' 格式不正确, " + decimal6},

      {Field::kTagComponent, "0a0b0c0d", "0A0B0C0D"},
      {Field::kTagComponent, " 10,11,12,13 ", "0A0B0C0D"},
      {Field::kTagComponent, "10, 11,12,13", "无效的部件地址 '10, 11,12,13', " + decimal4},
      {Field::kTagComponent, "10,11,12,256", "无效的部件地址 '10,11,12,256', " + decimal4},
      {Field::kTagComponent, "", "部件地址为空"},
      {Field::kTagComponent, "0a0b0c0", "无效的部件地址 '0a0b0c0', 必须为 hex 格式, 长度 8"},
      {Field::kTagComponent, "0a0b0c", "无效的部件地址 '0a0b0c', 必须为 hex 格式, 长度 8"},
      {Field::kTagComponent, "0a0b0c0x", "无效的部件地址 '0a0b0c0x', 必须为 hex 格式, 长度 8"},

      // The same component in a command's arguments: the forms of the tag,
      // the command's own wording for a bad hex text (quoted unchanged).
      {Field::kCommandComponent, "0a0b0c0d", "0a0b0c0d"},
      {Field::kCommandComponent, " 10,11,12,13 ", "0a0b0c0d"},
      {Field::kCommandComponent, "10, 11,12,13", "无效的部件地址 '10, 11,12,13', " + decimal4},
      {Field::kCommandComponent, "10,11,12,256", "无效的部件地址 '10,11,12,256', " + decimal4},
      {Field::kCommandComponent, "", "无效的部件地址 '', 必须为长度为 4 个 hex 字节的字符串"},
      {Field::kCommandComponent, "0a0b0c0", "无效的部件地址 '0a0b0c0', 不是个有效的 hex 字符串"},
      {Field::kCommandComponent, "0a0b0c", "无效的部件地址 '0a0b0c', 必须为长度为 4 个 hex 字节的字符串"},
      {Field::kCommandComponent, " 0a0b0c0x", "无效的部件地址 ' 0a0b0c0x', 不是个有效的 hex 字符串"},
  };
  for (const auto& c : cases) {
    // A scoped enum has no stream output of its own, hence the cast to int.
    EXPECT_EQ(Read(c.field, c.text), c.want) << static_cast<int>(c.field) << " '" << c.text << "'";
  }
}

// An empty error marks a row that must succeed, and the loop branches on it.
struct CentreCase {
  std::string address;
  std::string bytes;  // hex of the expected bytes; empty when an error is expected
  std::string error;
};

TEST(SettingsGetAddress, Forms) {
  // The length decides the wording before the digits do: 13 digits are answered with the byte
  // count, while 12 characters ending in G are answered with the hex format. In the decimal form a
  // trailing comma makes a seventh, empty part, which is refused.
  const std::vector<CentreCase> cases = {
      {"0106090A1013", "0106090a1013", ""},
      {"0106090a1013", "0106090a1013", ""},
      {" \t0106090A1013 \n", "0106090a1013", ""},
      {"1,6,9,10,16,19", "0106090a1013", ""},
      // Unlike a device address, centre address parts are trimmed.
      {"1, 6, 9, 10, 16, 19", "0106090a1013", ""},
      {" 0,0,0,0,0,255 ", "0000000000ff", ""},
      {"", "", "监控中心地址为空"},
      {"   ", "", "监控中心地址为空"},
      {"0106090A101", "", "无效的监控中心地址 '0106090A101', 必须为 6 个 hex 字节"},
      {"0106090A10133", "", "无效的监控中心地址 '0106090A10133', 必须为 6 个 hex 字节"},
      {"0106090A101G", "", "无效的监控中心地址 '0106090A101G', 必须为 hex 格式, 长度 12"},
      {"1,6,9,10,16,256", "", "无效的监控中心地址 '1,6,9,10,16,256', 必须为 6 个数字(0-255)组成并且以逗号分隔"},
      {"1,6,9,10,16", "", "无效的监控中心地址 '1,6,9,10,16', 必须为 6 个数字(0-255)组成并且以逗号分隔"},
      {"1,6,9,10,16,19,", "", "无效的监控中心地址 '1,6,9,10,16,19,', 必须为 6 个数字(0-255)组成并且以逗号分隔"},
      {"1,6,9,10,,19", "", "无效的监控中心地址 '1,6,9,10,,19', 必须为 6 个数字(0-255)组成并且以逗号分隔"},
      {"1,6,9,a,16,19", "", "无效的监控中心地址 '1,6,9,a,16,19', 必须为 6 个数字(0-255)组成并且以逗号分隔"},
      {"1,6,9,-1,16,19", "", "无效的监控中心地址 '1,6,9,-1,16,19', 必须为 6 个数字(0-255)组成并且以逗号分隔"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.Address = c.address;
    auto [bytes, err] = s.GetAddress();
    if (c.error.empty()) {
      // Fatal, so the bytes of a failed parse are not compared.
      ASSERT_FALSE(err) << c.address << ": " << err.Message();
      EXPECT_EQ(bytes, Hex(c.bytes)) << c.address;
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.address;
      // A refusal must come without bytes.
      EXPECT_TRUE(bytes.empty());
    }
  }
}

// result is read according to valid. The component address test uses the same shape.
struct DeviceAddressCase {
  std::string address;
  bool valid;
  std::string result;  // normalized address or error text
};

TEST(DeviceSettingsGetDeviceAddress, Forms) {
  // The two tails are chosen by the presence of a comma in the text, whatever exactly is wrong
  // with it.
  const std::string hexErr = "格式不正确, 必须为 hex 格式, 长度 12";
  const std::string commaErr = "格式不正确, 必须为 6 个数字(0-255)组成并且以逗号分隔";
  // Leading zeros are harmless, so 001 is 1, but a plus sign is refused although the number would
  // fit. An empty text gets the hex message here, where the centre address has one of its own.
  const std::vector<DeviceAddressCase> cases = {
      {"0106090a1013", true, "0106090A1013"},
      {" 0106090a1013\t", true, "0106090A1013"},
      {"1,6,9,10,16,19", true, "0106090a1013"},
      // Blanks only before the first and after the last number are trimmed away.
      {" 1,6,9,10,16,19 ", true, "0106090a1013"},
      {"255,255,255,255,255,0", true, "ffffffffff00"},
      {"001,6,9,10,16,19", true, "0106090a1013"},
      {"1, 6,9,10,16,19", false, "设备 'd1' 的地址 '1, 6,9,10,16,19' " + commaErr},
      {"1,6,9,10,16,256", false, "设备 'd1' 的地址 '1,6,9,10,16,256' " + commaErr},
      {"1,6,9,10,16", false, "设备 'd1' 的地址 '1,6,9,10,16' " + commaErr},
      {"+1,6,9,10,16,19", false, "设备 'd1' 的地址 '+1,6,9,10,16,19' " + commaErr},
      {"", false, "设备 'd1' 的地址 '' " + hexErr},
      {"0106090a101", false, "设备 'd1' 的地址 '0106090a101' " + hexErr},
      {"0106090a101z", false, "设备 'd1' 的地址 '0106090a101z' " + hexErr},
      {"0106 090a1013", false, "设备 'd1' 的地址 '0106 090a1013' " + hexErr},
  };
  for (const auto& c : cases) {
    DeviceSettings s;
    s.DeviceAddress = c.address;
    // The byte output is optional; without it only the text and the flag come back.
    auto [result, valid] = s.GetDeviceAddress("d1");
    EXPECT_EQ(valid, c.valid) << c.address;
    EXPECT_EQ(result, c.result) << c.address;
  }
}

TEST(TagGetComponentAddress, Forms) {
  // The decimal form ends up in upper-case hex like the other one, so 10,11,12,13 and 0a0b0c0d
  // give the same text. Tag keys depend on this, because the address becomes a part of them. Empty
  // text has its own message, and blanks inside the list are refused.
  const std::vector<DeviceAddressCase> cases = {
      {"0a0b0c0d", true, "0A0B0C0D"},
      {" 0A0b0C0d ", true, "0A0B0C0D"},
      {"10,11,12,13", true, "0A0B0C0D"},
      {"0,0,1,255", true, "000001FF"},
      {"", false, "部件地址为空"},
      {" \t", false, "部件地址为空"},
      {"0a0b0c0", false, "无效的部件地址 '0a0b0c0', 必须为 hex 格式, 长度 8"},
      {"0a0b0c0g", false, "无效的部件地址 '0a0b0c0g', 必须为 hex 格式, 长度 8"},
      {"10, 11,12,13", false, "无效的部件地址 '10, 11,12,13', 必须为 4 个数字(0-255)组成并且以逗号分隔"},
      {"10,11,12", false, "无效的部件地址 '10,11,12', 必须为 4 个数字(0-255)组成并且以逗号分隔"},
      {"10,11,12,300", false, "无效的部件地址 '10,11,12,300', 必须为 4 个数字(0-255)组成并且以逗号分隔"},
  };
  for (const auto& c : cases) {
    Tag t;
    t.ComponentAddress = c.address;
    auto [result, valid] = t.GetComponentAddress();
    EXPECT_EQ(valid, c.valid) << c.address;
    EXPECT_EQ(result, c.result) << c.address;
  }
}

// key holds the tag key when valid is true and the reason otherwise. Some refusals have no reason,
// so an empty string alone does not tell success from failure.
struct TagKeyCase {
  const char* what;
  Tag tag;
  bool valid;
  std::string key;  // key or reason
};

// Builds a tag with system 1/2 and component type 31, and puts selector in the field that its data
// unit type reads. For types without a selector field the argument is ignored.
Tag makeTag(int64_t type, std::string componentAddress = "", std::string selector = "") {
  Tag t;
  t.ID = "t";
  t.DataUnitType = type;
  t.SystemType = 1;
  t.SystemAddress = 2;
  t.ComponentType = 31;
  t.ComponentAddress = std::move(componentAddress);
  // Only the low byte counts, so type 257 fills the same field as type 1.
  switch (type & 0xFF) {
    case 1:
      t.BuildingSystemState = selector;
      break;
    case 2:
      t.BuildingComponentRunningState = selector;
      break;
    case 3:
      t.BuildingComponentAnalog = selector;
      break;
    case 21:
      t.UITDRunningState = selector;
      break;
  }
  return t;
}

TEST(TagTagId, KeysAndRefusals) {
  // Keys are joined with slashes: system type, system address, then for component data the
  // component type and address, then the selector or a fixed word. Type 2 with 10,11,12,13 and
  // "fire" gives 1/2/31/0A0B0C0D/fire. System data never looks at the component address, so "zz"
  // does no harm there. A missing selector refuses types 1 to 3 with an empty reason, yet type 21
  // stays valid with an empty key.
  const std::vector<TagKeyCase> cases = {
      {"system state", makeTag(1, "", "fire"), true, "1/2/fire"},
      {"system state ignores component address", makeTag(1, "zz", "fire"), true, "1/2/fire"},
      {"system state without selector", makeTag(1), false, ""},
      {"type 257 is type 1", makeTag(257, "", "fire"), true, "1/2/fire"},
      {"component state", makeTag(2, "0a0b0c0d", "fire"), true, "1/2/31/0A0B0C0D/fire"},
      {"component state, decimal address", makeTag(2, "10,11,12,13", "fire"), true, "1/2/31/0A0B0C0D/fire"},
      {"component state, bad address", makeTag(2, "0a0b", "fire"), false,
       "无效的部件地址 '0a0b', 必须为 hex 格式, 长度 8"},
      {"component state without selector", makeTag(2, "0a0b0c0d"), false, ""},
      {"analog", makeTag(3, "0a0b0c0d", "temperature"), true, "1/2/31/0A0B0C0D/temperature"},
      {"analog without address", makeTag(3, "", "temperature"), false, "部件地址为空"},
      {"analog without selector", makeTag(3, "0a0b0c0d"), false, ""},
      {"software version", makeTag(5), true, "1/2/softwareVersion"},
      {"system config", makeTag(6), true, "1/2/systemConfig"},
      {"component config", makeTag(7, "00000001"), true, "1/2/31/00000001/componentConfig"},
      {"component config, bad address", makeTag(7, "1,2,3"), false,
       "无效的部件地址 '1,2,3', 必须为 4 个数字(0-255)组成并且以逗号分隔"},
      {"uitd running state", makeTag(21, "", "fire"), true, "fire"},
      {"uitd running state without selector", makeTag(21), true, ""},
      {"uitd software version", makeTag(25), true, "uitdSoftwareVersion"},
      {"uitd config", makeTag(26), true, "uitdConfig"},
      {"uitd system time", makeTag(28), true, "uitdSystemTime"},
      {"bff system time", makeTag(8), false, "不支持的数据单元类型: 上传建筑消防设施系统时间"},
      {"bff operation", makeTag(4), false, "不支持的数据单元类型: 上传建筑消防设施操作信息"},
      {"uitd operation", makeTag(24), false, "不支持的数据单元类型: 上传用户信息传输装置操作信息"},
      {"type 0", makeTag(0), false, "不支持的数据单元类型: 预留"},
      {"type 9", makeTag(9), false, "不支持的数据单元类型: 用户自定义(9)"},
  };
  for (const auto& c : cases) {
    auto [key, valid] = c.tag.TagId();
    // The flag is compared as well as the text, because an empty key is valid for type 21 and a
    // refusal for type 1.
    EXPECT_EQ(valid, c.valid) << c.what;
    EXPECT_EQ(key, c.key) << c.what;
  }
}

TEST(TagTagId, SystemNumbersAreDecimalWithoutPadding) {
  // A system address of 0 still takes its place in the key, giving 10/0/state rather than a
  // shortened 10/state.
  Tag t = makeTag(1, "", "state");
  t.SystemType = 10;
  t.SystemAddress = 0;
  EXPECT_EQ(t.TagId().first, "10/0/state");
}

TEST(TagCompactTagId, Parts) {
  Tag t;
  // An empty last part refuses the key, even though the prefix is present.
  EXPECT_EQ(t.compactTagId("1/2", ""), std::make_pair(std::string(), false));
  // An empty prefix is left out together with its slash, so the key is x and not /x.
  EXPECT_EQ(t.compactTagId("", "x"), std::make_pair(std::string("x"), true));
  EXPECT_EQ(t.compactTagId("1/2", "x"), std::make_pair(std::string("1/2/x"), true));
}

// ---------------------------------------------------------------- merge

Tag idTag(const std::string& id, const std::string& name) {
  // The tests use the name to record where a tag came from, so the merged list shows which of two
  // tags with the same id survived.
  Tag t;
  t.ID = id;
  t.Name = name;
  return t;
}

// Flattens tags to "id:name" in list order, so one comparison checks content, origin and order.
std::vector<std::string> names(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.ID + ":" + t.Name);
  return out;
}

// Provides a table whose tags, command and settings can each be recognised in the result. SetUp
// fills it anew for each test, so a test may add its own devices.
class MergeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table.Id = "table1";
    table.ProjectId = "proj";
    // t2 occurs twice on purpose: how the second one is treated depends on whether the device has
    // tags of its own.
    table.Config.Tags = {idTag("t1", "table"), idTag("t2", "table"), idTag("t2", "table-dup"), idTag("t4", "table")};
    table.Config.Commands = {Command{"tableCmd", "", {}, {}}};
    // A marker value that must stay with the table.
    table.Config.Settings.Address = "ignored";
  }
  Model table;
};

TEST_F(MergeConfigTest, DeviceTagsFirstThenTableTagsNotOverridden) {
  Device d;
  d.Id = "d1";
  d.ProjectId = "other";
  d.ModelId = "otherTable";
  // t1 also exists in the table and must win over it. t3 is repeated, to show that the device's
  // own duplicates are kept.
  d.Config.Tags = {idTag("t3", "dev"), idTag("t1", "dev"), idTag("t3", "dev-dup")};
  d.Config.Commands = {Command{"devCmd", "", {}, {}}};
  d.Config.Settings.DeviceAddress = "100000000001";
  d.Config.Settings.SystemType = 1;
  d.Config.Settings.SystemAddress = 7;
  // The list takes a copy of d, so the device has to be complete before this line.
  table.Devices = {d};

  Model merged = mergeConfig(table);
  ASSERT_EQ(merged.Devices.size(), 1u);
  const Device& m = merged.Devices[0];
  // The device's three tags come first in their own order. From the table, t1 is left out because
  // the device has it, t2 is added once and its duplicate skipped, and t4 follows.
  EXPECT_EQ(names(m.Config.Tags),
            (std::vector<std::string>{"t3:dev", "t1:dev", "t3:dev-dup", "t2:table", "t4:table"}));
  EXPECT_EQ(m.Id, "d1");
  // Project and model ids are taken from the table, replacing the "other" and "otherTable" set on
  // the device.
  EXPECT_EQ(m.ProjectId, "proj");
  EXPECT_EQ(m.ModelId, "table1");
  EXPECT_EQ(m.Config.Settings.DeviceAddress, "100000000001");
  EXPECT_EQ(m.Config.Settings.SystemType, 1);
  EXPECT_EQ(m.Config.Settings.SystemAddress, 7);
  // Commands are not merged: the device keeps its own and tableCmd is not added.
  ASSERT_EQ(m.Config.Commands.size(), 1u);
  EXPECT_EQ(m.Config.Commands[0].Name, "devCmd");

  // The table itself is carried unchanged.
  EXPECT_EQ(merged.Id, "table1");
  EXPECT_EQ(merged.ProjectId, "proj");
  EXPECT_EQ(names(merged.Config.Tags), names(table.Config.Tags));
  EXPECT_EQ(merged.Config.Settings.Address, "ignored");
}

TEST_F(MergeConfigTest, DeviceWithoutTagsTakesAllTableTags) {
  Device d;
  d.Id = "d2";
  // The same device twice, to show that merging does not weed out repeated devices and gives each
  // of them the full list.
  table.Devices = {d, d};
  Model merged = mergeConfig(table);
  ASSERT_EQ(merged.Devices.size(), 2u);
  for (const Device& m : merged.Devices) {
    // Without device tags the table's list is taken whole, so t2:table-dup stays, unlike in the
    // merge with device tags.
    EXPECT_EQ(names(m.Config.Tags), (std::vector<std::string>{"t1:table", "t2:table", "t2:table-dup", "t4:table"}));
    // Even a device with no commands does not inherit those of the table.
    EXPECT_TRUE(m.Config.Commands.empty());
  }
}

// ---------------------------------------------------------------- JSON

TEST(ReadJson, DriverInstance) {
  // "device" is read into Config and "tables" into Models, at the levels where they occur. Unknown
  // keys such as "unit" are passed over without an error, and "MajorVersion" is matched although
  // its first letter differs in case from its neighbours.
  const char* doc = R"({
    "id": "inst", "name": "n", "driverType": "x",
    "device": {"settings": {"address": "0106090A1013", "MajorVersion": 1, "subVersion": 2}},
    "tables": [
      {"id": "tb", "project": "p",
       "device": {"tags": [{"id": "t1", "name": "火警", "fixed": 2, "dataUnitType": 1,
                            "systemType": 1, "systemAddress": 2, "buildingSystemState": "fire", "unit": "x"}],
                  "commands": [{"name": "查岗命令", "showName": "s", "ops": [{}, null],
                                "params": {"查岗命令": {"timeout": 30}}}]},
       "devices": [{"id": "d1", "modelId": "m",
                    "device": {"settings": {"deviceAddress": "100000000001", "systemType": 1, "systemAddress": 3}}}]}
    ]
  })";
  DriverInstance inst;
  ASSERT_FALSE(Unmarshal(doc, inst));
  EXPECT_EQ(inst.ID, "inst");
  EXPECT_EQ(inst.Config.Settings.Address, "0106090A1013");
  EXPECT_EQ(inst.Config.Settings.MajorVersion, 1);
  EXPECT_EQ(inst.Config.Settings.SubVersion, 2);
  // Fatal size checks come before indexing, so a short list ends the test instead of being read
  // out of range.
  ASSERT_EQ(inst.Models.size(), 1u);
  const Model& m = inst.Models[0];
  EXPECT_EQ(m.ProjectId, "p");
  ASSERT_EQ(m.Config.Tags.size(), 1u);
  const Tag& t = m.Config.Tags[0];
  EXPECT_EQ(t.ID, "t1");
  EXPECT_EQ(t.Name, "火警");
  // The field is an optional, which keeps a missing number apart from a given 0.
  EXPECT_EQ(t.Fixed, std::optional<int32_t>(2));
  // Shows that the selector and the system numbers arrived in the fields the key is built from.
  EXPECT_EQ(t.TagId().first, "1/2/fire");
  ASSERT_EQ(m.Config.Commands.size(), 1u);
  const Command& c = m.Config.Commands[0];
  // A null inside the list still counts as an element, and it prints below as {} just like the
  // empty object.
  EXPECT_EQ(c.Ops.size(), 2u);
  // Printing the whole command compares its fields and the nested parameters in one step.
  EXPECT_EQ(base::Sprintf("%+v", c), "{Name:查岗命令 ShowName:s Ops:[{} {}] Params:map[查岗命令:map[timeout:30]]}");
  ASSERT_EQ(m.Devices.size(), 1u);
  EXPECT_EQ(m.Devices[0].Config.Settings.DeviceAddress, "100000000001");
  EXPECT_EQ(m.Devices[0].Config.Settings.SystemAddress, 3);
}

TEST(ReadJson, KindErrors) {
  // One object serves all the calls; only the returned errors are examined, not what a failed read
  // leaves in it.
  DriverInstance inst;
  EXPECT_EQ(Unmarshal(R"([1])", inst).Message(),
            "json: cannot unmarshal array into Go value of type model.DriverInstance");
  EXPECT_EQ(Unmarshal(R"({"device": "x"})", inst).Message(),
            "json: cannot unmarshal string into Go struct field DriverInstance.device of type model.Config");
  // The field is named by the struct that owns it, followed by the chain of keys from the root
  // without list indexes: Tag, then tables.device.tags.dataUnitType.
  EXPECT_EQ(Unmarshal(R"({"tables": [{"device": {"tags": [{"dataUnitType": "1"}]}}]})", inst).Message(),
            "json: cannot unmarshal string into Go struct field Tag.tables.device.tags.dataUnitType of type int");
  // A top-level null is accepted without an error, while the unfinished text below must fail; its
  // wording is not pinned.
  EXPECT_FALSE(Unmarshal("null", inst));
  EXPECT_TRUE(Unmarshal("{", inst));
}

TEST(ReadJson, CommandParamsKeepAnyValue) {
  Command c;
  ASSERT_FALSE(Unmarshal(R"({"name": "a", "params": {"a": null, "b": [1, "x"]}})", c));
  ASSERT_EQ(c.Params.size(), 2u);
  // A null parameter stays in the map under its name instead of being dropped, which is why the
  // size above is 2.
  EXPECT_TRUE(c.Params.at("a").is_null());
  // Lists keep elements of mixed kinds, and %v prints text without quotes, giving [1 x].
  EXPECT_EQ(base::Sprintf("%v", c.Params.at("b")), "[1 x]");
  // The values inside params are free, but params itself must be an object, so a list is refused.
  EXPECT_TRUE(Unmarshal(R"({"params": [1]})", c));
}

}  // namespace
}  // namespace model
