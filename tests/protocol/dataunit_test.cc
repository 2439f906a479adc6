/*
 * Checks the layer that turns an unmarshalled PDU into entries: type names and classes, the
 * registry that finds a decoder by type, the length check, entry identifiers and the small value
 * readers. The registry tests build a frame from FrameParts, run it through Unmarshal and hand the
 * PDU to DecodeDataUnit, which gives back entries, an error and the declared object count. A PDU
 * views the bytes it was read from, so a frame has to outlive the use of its PDU. Registration is
 * process-wide, so a decoder added in one test stays in place for later ones.
 */
#include "pkg/protocol/dataunit.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/protocol/frames.h"

namespace protocol {
namespace {

using testing_frames::FrameParts;
using testing_frames::Hex;
using testing_frames::MakeFrame;

TEST(DataUnitType, Names) {
  // The codes sit at the range edges: 91 is the last one named here, 92 and 127 bound the reserved
  // block, and 128 and 255 bound the upper user-defined block.
  const std::pair<int, const char*> cases[] = {
      {0, "预留"},
      {1, "上传建筑消防设施系统状态"},
      {7, "上传建筑消防设施部件配置情况"},
      {28, "上传用户信息传输装置系统时间"},
      {61, "读建筑消防设施系统状态"},
      {88, "读用户信息传输装置系统时间"},
      {91, "查岗"},
      {92, "预留(92)"},
      {127, "预留(127)"},
      {9, "用户自定义(9)"},
      {22, "用户自定义(22)"},
      {87, "用户自定义(87)"},
      {128, "用户自定义(128)"},
      {255, "用户自定义(255)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(DataUnitTypeName(static_cast<DataUnitType>(code)), name) << code;
}

TEST(DataUnitType, Classes) {
  for (int t = 0; t < 256; ++t) {
    const auto u = static_cast<DataUnitType>(t);
    // Each predicate adds 0 or 1, so a sum above 1 means two classes claim the same type.
    const int classes = IsSystemDataUnitType(u) + IsComponentDataUnitType(u) + IsEventDataUnitType(u) +
                        IsUITDDataUnitType(u);
    EXPECT_LE(classes, 1) << t;
  }
  EXPECT_TRUE(IsSystemDataUnitType(66));
  EXPECT_FALSE(IsSystemDataUnitType(68));
  EXPECT_TRUE(IsComponentDataUnitType(67));
  EXPECT_TRUE(IsEventDataUnitType(24));
  EXPECT_FALSE(IsUITDDataUnitType(24));
  EXPECT_FALSE(IsUITDDataUnitType(81));
  EXPECT_TRUE(IsUITDDataUnitType(28));
}

std::pair<Entries, Error> DecodeParts(const FrameParts& p) {
  // The PDU views the frame, so its bytes are kept past the return instead of in a plain local.
  // The next call on the same thread overwrites them.
  static thread_local base::Bytes keep;
  keep = MakeFrame(p);
  auto [pdu, err] = Unmarshal(keep);
  if (err) return {Entries{}, err};
  DecodedUnit unit = DecodeDataUnit(pdu);
  return {std::move(unit.entries), std::move(unit.err)};
}

TEST(Registry, UnsupportedTypes) {
  const std::pair<int, const char*> cases[] = {
      {7, "不支持的数据单元类型 上传建筑消防设施部件配置情况"},
      {61, "不支持的数据单元类型 读建筑消防设施系统状态"},
      {22, "不支持的数据单元类型 用户自定义(22)"},
      {23, "不支持的数据单元类型 用户自定义(23)"},
      {27, "不支持的数据单元类型 用户自定义(27)"},
      {0, "不支持的数据单元类型 预留"},
  };
  for (const auto& [type, message] : cases) {
    FrameParts p;
    p.type = static_cast<uint8_t>(type);
    p.data = "00";
    auto [entries, err] = DecodeParts(p);
    // The text after the prefix is what DataUnitTypeName gives for the code, so renaming a type
    // changes this message too.
    EXPECT_EQ(err.Message(), message) << type;
    EXPECT_TRUE(entries.empty());
  }
}

TEST(Registry, EmptyUnitIsInvalid) {
  for (int type : {1, 5, 21, 26}) {
    FrameParts p;
    p.type = static_cast<uint8_t>(type);
    // Zero objects of any size need zero bytes, so there is no length to complain about; the error
    // comes from ending up with no entries.
    p.count = 0;
    auto [entries, err] = DecodeParts(p);
    EXPECT_EQ(err.Message(), "无效的应用数据单元,信息对象数目为 0 项, 实际解析结果为 0 项") << type;
  }
}

TEST(Registry, CountMismatchIsReportedNotFailed) {
  FrameParts p;
  p.type = 5;
  p.count = 2;
  // Two whole 4-byte objects, so the length check passes for a count of 2. The decoder still
  // yields one entry, and the difference shows up in countMismatch() and not in err.
  p.data = "01000203 01000405";
  const base::Bytes frame = MakeFrame(p);
  auto [pdu, perr] = Unmarshal(frame);
  ASSERT_FALSE(perr) << perr.Message();
  const DecodedUnit unit = DecodeDataUnit(pdu);
  ASSERT_FALSE(unit.err) << unit.err.Message();
  ASSERT_EQ(unit.entries.size(), 1u);
  EXPECT_EQ(unit.declared, 2);
  EXPECT_TRUE(unit.countMismatch());

  p.count = 1;
  p.data = "01000203";
  const base::Bytes whole = MakeFrame(p);
  auto [pdu1, err1] = Unmarshal(whole);
  ASSERT_FALSE(err1) << err1.Message();
  EXPECT_FALSE(DecodeDataUnit(pdu1).countMismatch());
}

TEST(Registry, ReplacingADecoder) {
  // Ignores the PDU, which is why the frame below can declare one object and carry no data.
  struct Fixed : DataUnitDecoder {
    std::pair<Entries, Error> Decode(const PDU&) const override {
      Entry e;
      e.kind = EntryKind::UITD;
      e.type = 200;
      return {Entries{e}, nullptr};
    }
  };
  RegisterDataUnitDecoder(200, std::make_shared<Fixed>());
  FrameParts p;
  p.type = 200;
  auto [entries, err] = DecodeParts(p);
  ASSERT_FALSE(err);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Identifier(), 200u);
}

TEST(CheckDataUnitLength, Mismatch) {
  FrameParts p;
  p.count = 3;
  // 58 hex digits make 29 bytes, one short of the 3 * 10 = 30 that the check expects.
  p.data = std::string(29 * 2, 'a');
  const base::Bytes f = MakeFrame(p);
  auto [pdu, err] = Unmarshal(f);
  ASSERT_FALSE(err);
  EXPECT_EQ(CheckDataUnitLength(10, pdu).Message(),
            "应用数据单元校验: 应用数据长度不匹配, 信息对象数目为 3, 期望的数据长度为 30, 实际数据长度为 29");
  // 1 * 29 matches exactly. The temporary frame lives until the whole expression is done, so the
  // PDU's views hold during the check.
  EXPECT_FALSE(CheckDataUnitLength(29, Unmarshal(MakeFrame([] {
                                                   FrameParts q;
                                                   q.count = 1;
                                                   q.data = std::string(29 * 2, 'a');
                                                   return q;
                                                 }()))
                                            .first));
}

TEST(Entry, Identifiers) {
  Entry bff;
  bff.kind = EntryKind::BFFSystem;
  bff.type = 1;
  bff.systemType = 1;
  bff.systemAddress = 2;
  // System type in the top byte, system address in the next, and the low half filled with FFFF.
  EXPECT_EQ(bff.Identifier(), 0x0102FFFFu);
  Entry comp = bff;
  comp.kind = EntryKind::BFFComponent;
  comp.componentType = 0x17;
  comp.componentAddr = "00010aff";
  // Component type and address do not enter the identifier, so components of one system share it.
  EXPECT_EQ(comp.Identifier(), 0x0102FFFFu);
  Entry uitd;
  uitd.kind = EntryKind::UITD;
  uitd.type = 21;
  EXPECT_EQ(uitd.Identifier(), 21u);
}

TEST(Values, ShortsAndAddresses) {
  EXPECT_EQ(ShortValue(0xFF, 0xFF), -1);
  // Low byte first: 0x10, 0x27 is 0x2710 = 10000. The result is signed, so 0x38, 0xFF is 0xFF38 =
  // 65336 - 65536 = -200.
  EXPECT_EQ(ShortValue(0x10, 0x27), 10000);
  EXPECT_EQ(ShortValue(0x38, 0xFF), -200);
  const uint8_t addr[4] = {0x00, 0x01, 0x0A, 0xFF};
  EXPECT_EQ(NewComponentAddressString(addr), "00010aff");
  EXPECT_TRUE(BitValue(0x80, 7));
  EXPECT_FALSE(BitValue(0x80, 6));
}

TEST(Values, GBK) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      {"BBF0BEAF", "火警"},
      {"41 BBF0 42", "A火B"},
      {"BB", "\uFFFD"},                 // lone lead byte at the end
      {"BBF0BB", "火\uFFFD"},
      {"80", "\u20AC"},
      {"FF41", "\uFFFDA"},              // 0xFF is never a lead byte
      {"BB20", "\uFFFD "},              // bad trail: only the lead is replaced
      {"BB7F", "\uFFFD\x7F"},
      {"A2A0 41", "\uFFFDA"},           // trail in range but unmapped: both bytes
      {"", ""},
  };
  for (const auto& c : cases) {
    auto [text, err] = ReadGBKString(Hex(c.hex));
    // Malformed text is not an error: bad bytes become U+FFFD and reading goes on after them.
    ASSERT_FALSE(err) << c.hex;
    EXPECT_EQ(text, c.text) << c.hex;
  }
  // The explicit length is needed on the expected side; built from the bare literal, the string
  // would end at its leading zero.
  EXPECT_EQ(ReadGBKString(Hex("00 41")).first, std::string("\0A", 2));  // zero bytes stay
}

TEST(Values, AnalogNames) {
  // Pairs of neighbours at the bounds: 13 to 24 is user-defined, 25 to 127 is reverse, and 128
  // starts user-defined again.
  const std::pair<int, const char*> cases[] = {
      {0, "unused"},  {3, "temperature"},         {8, "voltage"},          {12, "airVelocity"},
      {13, "userCustomDefined(13)"}, {24, "userCustomDefined(24)"}, {25, "reverse(25)"}, {127, "reverse(127)"},
      {128, "userCustomDefined(128)"}, {255, "userCustomDefined(255)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(AnalogName(static_cast<uint8_t>(code)), name) << code;
  // Static texts: the same storage every time.
  EXPECT_EQ(AnalogName(200).data(), AnalogName(200).data());
}

}  // namespace
}  // namespace protocol
