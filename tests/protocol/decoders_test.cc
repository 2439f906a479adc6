// The twelve decoders, driven through the registry with hand-built units.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pkg/protocol/dataunit.h"
#include "tests/protocol/frames.h"

namespace protocol {
namespace {

using testing_frames::FrameParts;
using testing_frames::Local;
using testing_frames::MakeFrame;

// 2018-02-01 08:15:30 in the control unit; objects use other times.
// (Functions: the zone is set by the test environment, after static init.)
base::Time ControlTime() { return Local(2018, 2, 1, 8, 15, 30); }
// Wire order is second, minute, hour, day, month, year since 2000, one binary byte each: 0c is 12
// h and 17 is 23.
const char* const kObjTime = "00000c010717";  // 2023-07-01 12:00:00
base::Time ObjInstant() { return Local(2023, 7, 1, 12, 0, 0); }

// Fixture that carries a hand-written object list through the whole path: frame, Unmarshal,
// registry, decoder. Tests that expect a decoding error call Run; the others call Ok, which also
// records a failure if there is one.
class Decode : public ::testing::Test {
 protected:
  std::pair<Entries, Error> Run(int type, int count, const std::string& data) {
    FrameParts p;
    p.type = static_cast<uint8_t>(type);
    p.count = static_cast<uint8_t>(count);
    p.data = data;
    // Stored in the fixture because the PDU views these bytes; the next Run replaces them.
    frame_ = MakeFrame(p);
    auto [pdu, err] = Unmarshal(frame_);
    EXPECT_FALSE(err) << err.Message();
    DecodedUnit unit = DecodeDataUnit(pdu);
    return {std::move(unit.entries), std::move(unit.err)};
  }
  // EXPECT does not stop the test, so the entries come back even after an error. Callers assert
  // the size before they index.
  Entries Ok(int type, int count, const std::string& data) {
    auto [entries, err] = Run(type, count, data);
    EXPECT_FALSE(err) << err.Message();
    return entries;
  }
  base::Bytes frame_;
};

// Field map as name -> text for compact comparisons.
std::map<std::string, std::string> Map(const Entry& e) {
  // Sorting by name makes comparisons independent of field order; TrueKeys is the helper that
  // keeps the order.
  std::map<std::string, std::string> m;
  for (const auto& f : e.fields) {
    // Has to run before the assignment, which would silently overwrite the earlier value of a
    // repeated key.
    EXPECT_EQ(m.count(std::string(f.key)), 0u) << "duplicate key " << f.key;
    m[std::string(f.key)] = base::ToText(f.value);
  }
  return m;
}

// Names of the set flags in field order, so comparing with a Keys list also pins the order in
// which the decoder emits them.
std::vector<std::string> TrueKeys(const Entry& e) {
  std::vector<std::string> keys;
  for (const auto& f : e.fields)
    if (f.value.kind() == base::Kind::Bool && f.value.AsBool()) keys.emplace_back(f.key);
  return keys;
}

using Keys = std::vector<std::string>;

TEST_F(Decode, SystemState) {
  // Each object is 10 bytes: system type, system address, two flag bytes, six time bytes. Flags 81
  // 20 are low byte first, 0x2081, so bits 0, 7 and 13 are set: state, delay and reset.
  Entries e = Ok(1, 2, std::string("01028120") + kObjTime + "0a0b0000" + kObjTime);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].kind, EntryKind::BFFSystem);
  EXPECT_EQ(e[0].systemType, 1);
  EXPECT_EQ(e[0].systemAddress, 2);
  EXPECT_EQ(e[0].Identifier(), 0x0102FFFFu);
  EXPECT_EQ(e[0].time, ObjInstant());
  EXPECT_EQ(TrueKeys(e[0]), (Keys{"state", "delay", "reset"}));
  // One field for each of the 16 bits, set or not, reserved ones included.
  EXPECT_EQ(e[0].fields.size(), 16u);
  EXPECT_EQ(Map(e[0]).count("reverse15"), 1u);
  EXPECT_EQ(e[1].systemType, 0x0a);
  EXPECT_TRUE(TrueKeys(e[1]).empty());
  // The debug log of a decoded frame prints its entries.
  EXPECT_EQ(base::Sprintf("%+v", e[0]),
            "{Kind:bffSystem Identifier:16973823 SystemType:1 SystemAddress:2 Time:2023-07-01 12:00:00 +0800 CST "
            "Fields:map[backupPowerFault:false busFault:false configChanged:false delay:true fault:false "
            "feedback:false fire:false mainPowerFault:false manual:false reset:true reverse14:false reverse15:false "
            "running:false shield:false state:true supervisory:false]}");
}

TEST_F(Decode, LengthChecks) {
  struct Case {
    int type, count, bytes, expected;
  };
  // Each row is off by one byte, some short and some long. The expected length is the count times
  // the object size: three type 4 objects of 10 bytes need 30, and 29 are given.
  const Case cases[] = {{1, 2, 19, 20}, {2, 1, 45, 46}, {3, 1, 17, 16}, {4, 3, 29, 30}, {5, 1, 3, 4},
                        {8, 1, 9, 8},   {21, 1, 6, 7},  {24, 2, 15, 16}, {25, 1, 3, 2},  {28, 1, 5, 6}};
  for (const auto& c : cases) {
    // Every byte is 0x11; the content does not matter because the length is refused first.
    auto [entries, err] = Run(c.type, c.count, std::string(c.bytes * 2, '1'));
    EXPECT_EQ(err.Message(), base::Sprintf("应用数据单元校验: 应用数据长度不匹配, 信息对象数目为 %d, 期望的数据长度为 "
                                           "%d, 实际数据长度为 %d",
                                           c.count, c.expected, c.bytes))
        << c.type;
    EXPECT_TRUE(entries.empty());
  }
}

// Pads a description to its fixed 31 bytes, which is 62 hex digits, with zeros. The input must
// have no spaces, since resize counts characters, and anything longer than 62 is cut.
std::string Description(const std::string& hex) {
  std::string d = hex;
  d.resize(62, '0');
  return d;
}

TEST_F(Decode, ComponentState) {
  const std::string fire31 = [] {
    std::string s;
    for (int i = 0; i < 15; ++i) s += "bbf0";  // 火 x15
    return s + "41";                           // and 'A': 31 bytes, no zero
  }();
  // An object is 46 bytes: system type and address, component type, four address bytes, two flag
  // bytes, 31 of description, six of time. Flags 03 01 are 0x0103, bits 0, 1 and 8. The three
  // descriptions differ in where the first zero byte falls: nowhere, at the start, and after two
  // characters.
  Entries e = Ok(2, 3,
                 "0102 17 00010aff 0301" + fire31 + kObjTime +       //
                     "0102 17 00010aff 0000" + Description("00bbf0") + kObjTime +  //
                     "0102 17 00010aff 0000" + Description("bbf0beaf00bbf0") + kObjTime);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].kind, EntryKind::BFFComponent);
  EXPECT_EQ(e[0].componentType, 0x17);
  EXPECT_EQ(e[0].componentAddr, "00010aff");
  EXPECT_EQ(e[0].Identifier(), 0x0102FFFFu);
  EXPECT_EQ(e[0].time, ObjInstant());
  EXPECT_EQ(e[0].fields.size(), 17u);
  EXPECT_EQ(TrueKeys(e[0]), (Keys{"state", "fire", "powerFault"}));
  std::string want;
  for (int i = 0; i < 15; ++i) want += "火";
  // With no zero byte the text runs to the end of the 31 bytes and must stop there, before the
  // time.
  EXPECT_EQ(Map(e[0])["description"], want + "A");
  EXPECT_EQ(Map(e[1])["description"], "");
  // Text ends at the first zero, so the 火 placed after it is dropped.
  EXPECT_EQ(Map(e[2])["description"], "火警");
}

TEST_F(Decode, AnalogValuesGroupByComponentAndSecond) {
  const std::string comp = "0102 17 00010aff";
  // Objects of 16 bytes that share component and second fold into one entry, with one field per
  // analog type. The later temperature wins: 38 ff is 0xFF38, or -200.
  Entries e = Ok(3, 3,
                 comp + "03 6400" + kObjTime +  // temperature 100
                     comp + "03 38ff" + kObjTime +  // temperature -200 replaces it
                     comp + "08 1027" + kObjTime);  // voltage 10000
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, EntryKind::BFFComponent);
  EXPECT_EQ(e[0].time, ObjInstant());
  EXPECT_EQ(Map(e[0]), (std::map<std::string, std::string>{{"temperature", "-200"}, {"voltage", "10000"}}));
  // Map compares text, which would hide a change of the value's type, so the kind is checked
  // apart.
  ASSERT_EQ(e[0].fields[0].value.kind(), base::Kind::Int16);

  // Addresses differing in the last byte, or one component at two seconds.
  e = Ok(3, 2, "0102 17 00010aff 03 0100" + std::string(kObjTime) + "0102 17 00010afe 03 0200" + kObjTime);
  EXPECT_EQ(e.size(), 2u);
  e = Ok(3, 2, "0102 17 00010aff 03 0100" + std::string(kObjTime) + "0102 17 00010aff 03 0200 01000c010717");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].time, Local(2023, 7, 1, 12, 0, 1));

  // Types 0x0d (13) and 0x19 (25) have no name of their own; the number inside the generated key
  // keeps them from colliding in one entry.
  e = Ok(3, 2, "0102 17 00010aff 0d 0100" + std::string(kObjTime) + "0102 17 00010aff 19 0200" + kObjTime);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(Map(e[0]), (std::map<std::string, std::string>{{"userCustomDefined(13)", "1"}, {"reverse(25)", "2"}}));
}

TEST_F(Decode, BFFOperationRecords) {
  // An object is 10 bytes: system type, system address, one flag byte, operator, time. 0x21 sets
  // bits 0 and 5, reset and confirm.
  Entries e = Ok(4, 3,
                 "0102 21 07" + std::string(kObjTime) +  //
                     "0103 00 08 0000000c0717" +          //
                     "0104 ff 09" + kObjTime);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].kind, EntryKind::BFFOperation);
  EXPECT_TRUE(e[0].IsEventEntry());
  EXPECT_EQ(e[0].systemType, 1);
  EXPECT_EQ(e[0].systemAddress, 2);
  EXPECT_EQ(e[0].operatorNo, 7);
  // For operation records the identifier is the data unit type, not the system type and address.
  EXPECT_EQ(e[0].Identifier(), 4u);
  EXPECT_EQ(e[0].time, ObjInstant());
  EXPECT_EQ(TrueKeys(e[0]), (Keys{"reset", "confirm"}));
  auto m = Map(e[0]);
  // Eight flags plus operator and operationTime. The system type and address stay members of the
  // entry and are not repeated as fields.
  EXPECT_EQ(m.size(), 10u);
  EXPECT_EQ(m["operator"], "7");
  EXPECT_EQ(m["operationTime"], "2023-07-01 12:00:00");
  EXPECT_EQ(m.count("systemType"), 0u);
  EXPECT_EQ(e[1].systemAddress, 3);
  EXPECT_EQ(Map(e[1])["operationTime"], "2023-07-12 00:00:00");
  EXPECT_EQ(TrueKeys(e[2]).size(), 8u);
}

TEST_F(Decode, BFFSoftwareVersionTimeAndConfig) {
  // Version bytes 02 and 0a print as plain decimals, 2.10. The object carries no time, so the
  // entry takes the control unit's.
  Entries e = Ok(5, 1, "0100020a");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, EntryKind::BFFSystem);
  EXPECT_EQ(e[0].time, ControlTime());
  EXPECT_EQ(Map(e[0]), (std::map<std::string, std::string>{{"softwareVersion", "2.10"}}));

  e = Ok(8, 1, std::string("0102") + kObjTime);
  ASSERT_EQ(e.size(), 1u);
  // The decoded clock value is a field; the entry's own time still comes from the control unit.
  EXPECT_EQ(e[0].time, ControlTime());
  EXPECT_EQ(Map(e[0]), (std::map<std::string, std::string>{{"systemTime", "2023-07-01 12:00:00"}}));

  // Two objects, text kept whole (zero bytes and spaces included), and
  // trailing bytes after the counted objects ignored.
  e = Ok(6, 2, "0102 04 bbf02000  0103 02 4100  ffff");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].systemAddress, 2);
  EXPECT_EQ(e[0].time, ControlTime());
  // The third byte of the header gives the text length, here 4: bb f0, 20 and 00. Unlike a
  // component description, the text does not end at a zero.
  EXPECT_EQ(Map(e[0])["systemConfig"], std::string("火 ") + '\0');
  EXPECT_EQ(Map(e[1])["systemConfig"], std::string("A\0", 2));
}

TEST_F(Decode, SystemConfigShortObjects) {
  // The first object takes bytes 0 to 4. The second starts at 5 and needs 3 header bytes plus 5 of
  // text, ending at 13, but the data stops at 11.
  auto [entries, err] = Run(6, 2, "0102 02 4142  0103 05 414243");
  EXPECT_EQ(err.Message(),
            "解析系统配置: 系统类型=1,系统地址=3. 数据单元长度不匹配, 读取数据内容为 data[5-13], 实际 data 的长度为 11");
  // The first object was complete, yet it is dropped too: an error leaves no partial result.
  EXPECT_TRUE(entries.empty());
  // Not even a header left for the second object.
  auto [entries2, err2] = Run(6, 2, "0102 02 4142  01");
  EXPECT_TRUE(err2);
  EXPECT_NE(err2.Message().find("解析系统配置"), std::string::npos);
  EXPECT_TRUE(entries2.empty());
}

TEST_F(Decode, UITDRunningState) {
  // 0x03 sets bits 0 and 1, state and fire. The object is 7 bytes, one of flags and six of time.
  Entries e = Ok(21, 1, std::string("03") + kObjTime);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, EntryKind::UITD);
  EXPECT_EQ(e[0].Identifier(), 21u);
  EXPECT_EQ(e[0].time, ObjInstant());
  EXPECT_EQ(TrueKeys(e[0]), (Keys{"state", "fire"}));
  EXPECT_EQ(e[0].fields.size(), 8u);
}

TEST_F(Decode, UITDOperationRecords) {
  // Each object is 8 bytes: flags, operator, time. 0x20 is bit 5, inspectWorkResp, and 0x01 is bit
  // 0, reset.
  Entries e = Ok(24, 2, "20 05" + std::string(kObjTime) + "01 06" + kObjTime);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].kind, EntryKind::UITDOperation);
  EXPECT_EQ(e[0].Identifier(), 24u);
  EXPECT_EQ(TrueKeys(e[0]), (Keys{"inspectWorkResp"}));
  EXPECT_EQ(Map(e[0])["operator"], "5");
  EXPECT_EQ(TrueKeys(e[1]), (Keys{"reset"}));
  EXPECT_EQ(e[1].operatorNo, 6);
}

TEST_F(Decode, UITDVersionConfigAndTime) {
  Entries e = Ok(25, 1, "0307");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].time, ControlTime());
  EXPECT_EQ(Map(e[0]), (std::map<std::string, std::string>{{"uitdSoftwareVersion", "3.7"}}));

  e = Ok(26, 1, "05 4142434445");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(Map(e[0]), (std::map<std::string, std::string>{{"uitdConfig", "ABCDE"}}));
  e = Ok(26, 2, "05 4142434445 05 4647484950");  // everything after the first byte
  ASSERT_EQ(e.size(), 1u);
  // The second length byte, 05, ends up inside the text because the data is not split per object.
  // The literal is in two parts because \x05 followed directly by F would be read as one longer
  // hex escape.
  EXPECT_EQ(Map(e[0])["uitdConfig"], "ABCDE\x05" "FGHIP");
  // The first byte promises 5 text bytes, so one object needs 1 + 5 = 6, and 5 are there.
  auto [none, err] = Run(26, 1, "05 41424344");
  EXPECT_EQ(err.Message(),
            "应用数据单元校验: 应用数据长度不匹配, 信息对象数目为 1, 期望的数据长度为 6, 实际数据长度为 5");

  e = Ok(28, 1, kObjTime);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].time, ControlTime());
  EXPECT_EQ(Map(e[0]), (std::map<std::string, std::string>{{"uitdSystemTime", "2023-07-01 12:00:00"}}));
}

TEST_F(Decode, SingleObjectTypesIgnoreExtraCountedObjects) {
  for (auto [type, obj] : std::vector<std::pair<int, std::string>>{
           {5, "01000203"}, {8, std::string("0102") + kObjTime}, {21, std::string("01") + kObjTime},
           {25, "0102"}, {28, kObjTime}}) {
    // The object is repeated so that the data fits a count of 2 and passes the length check. One
    // entry still comes back, and that is no error.
    Entries e = Ok(type, 2, obj + obj);
    EXPECT_EQ(e.size(), 1u) << type;
  }
}

}  // namespace
}  // namespace protocol
