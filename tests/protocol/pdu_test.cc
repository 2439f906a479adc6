/*
 * Tests the frame layer in both directions: Unmarshal reads bytes into a PDU of views, Builder
 * makes a PDU that owns its bytes, and BuildAnswer and WriteAnswer produce replies to a received
 * control unit. Most cases start from one golden frame and change a single thing, and built frames
 * are decoded again or compared with it. Wire times are local times, so expected values depend on
 * the process time zone; the daylight saving test changes it and must set Asia/Shanghai again
 * before later tests run.
 */
#include "pkg/protocol/pdu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/protocol/frames.h"

namespace protocol {
namespace {

using testing_frames::FrameParts;
using testing_frames::Hex;
using testing_frames::Local;
using testing_frames::MakeFrame;

// Type 1, one object, serial 0x1234, version 1.1, sent 2018-02-01 08:15:30,
// from 100000000001 to 200000000002. Checksum worked out by hand (0xb1).
const char* const kGolden =
    "4040 3412 0101 1e0f08010212 100000000001 200000000002 0c00 02 01 01 01028120 00000c0f0617 b1 2323";

TEST(Unmarshal, GoldenFrame) {
  // Kept in a named variable because the PDU points into it for the rest of the test.
  const base::Bytes raw = Hex(kGolden);
  auto [pdu, err] = Unmarshal(raw);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(pdu.Control.Seq, 0x1234);
  EXPECT_EQ(pdu.Control.MajorVersion, 1);
  EXPECT_EQ(pdu.Control.SubVersion, 1);
  EXPECT_EQ(pdu.Control.Time, Local(2018, 2, 1, 8, 15, 30));
  EXPECT_EQ(pdu.Control.SourceAddress, "100000000001");
  EXPECT_EQ(pdu.Control.TargetAddress, "200000000002");
  // Counts the type and count bytes as well as the 10 object bytes.
  EXPECT_EQ(pdu.Control.DataLength, 12);
  EXPECT_EQ(pdu.Control.Command, Command::SendData);
  EXPECT_EQ(pdu.Data.Identifier, 1);
  EXPECT_EQ(pdu.Data.Entries, 1);
  EXPECT_EQ(base::HexEncode(pdu.Data.Data), "0102812000000c0f0617");
  EXPECT_EQ(pdu.Checksum, 0xb1);
  // Checksum is the byte carried in the frame; GotChecksum is the sum worked out over the content.
  // Here the sum is 0x1b1, and its low byte is kept.
  EXPECT_EQ(pdu.GotChecksum, 0xb1);
  EXPECT_TRUE(pdu.CheckPass());
  // Views, not copies.
  EXPECT_EQ(pdu.Raw.data(), raw.data());
  // 29 bytes come before the objects: 2 start marks, 2 serial, 2 version, 6 time, 6 source, 6
  // target, 2 length, then command, type and count.
  EXPECT_EQ(pdu.Data.Data.data(), raw.data() + 29);
}

TEST(Unmarshal, RejectsBrokenEnvelopes) {
  const base::Bytes good = Hex(kGolden);
  // Works on a copy, so each case differs from the good frame in one byte.
  auto with = [&](size_t i, uint8_t b) {
    base::Bytes f = good;
    f[i] = b;
    return f;
  };
  base::Bytes longer = good;
  // Goes in just before the checksum. A zero leaves the sum and both markers right, so the length
  // field, 12 against 43 bytes in total, is the one thing wrong.
  longer.insert(longer.end() - 3, 0x00);
  struct Case {
    const char* name;
    base::Bytes frame;
    const char* message;
  };
  // Cutting the frame to 29 bytes also removes its end marks, yet the size is what gets reported,
  // so it is checked before them.
  const Case cases[] = {
      {"29 bytes", base::Bytes(good.begin(), good.begin() + 29),
       "无效的数据包, 数据包长度为 29, 期望的数据包长度至少为 30"},
      {"@ then other", with(1, 'A'), "无效的数据包, 期望的数据包起始标识为 '@@', 实际数据包起始标识为 '@A'"},
      {"other then @", with(0, 'B'), "无效的数据包, 期望的数据包起始标识为 '@@', 实际数据包起始标识为 'B@'"},
      {"second-last not #", with(good.size() - 2, 'x'),
       "无效的数据包, 期望的数据包结束标识为 '##', 实际数据包结束标识为 'x#'"},
      {"one byte longer", longer, "无效的数据包, 控制单元中的数据长度为 12, 期望总长度为 42, 实际数据包长度为 43"},
  };
  for (const auto& c : cases) {
    auto [pdu, err] = Unmarshal(c.frame);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    // On failure the PDU comes back blank, with no view of the rejected bytes.
    EXPECT_TRUE(pdu.Raw.empty()) << c.name;
    EXPECT_TRUE(pdu.Control.SourceAddress.empty()) << c.name;
  }
}

TEST(Unmarshal, WrongChecksumStillDecodes) {
  base::Bytes f = Hex(kGolden);
  // The checksum is the third byte from the end, before the two end marks.
  f[f.size() - 3] = 0x00;
  auto [pdu, err] = Unmarshal(f);
  // A bad checksum is not an Unmarshal error, so a caller has to ask CheckPass() itself.
  ASSERT_FALSE(err);
  EXPECT_FALSE(pdu.CheckPass());
  EXPECT_EQ(pdu.GotChecksum, 0xb1);
  EXPECT_EQ(pdu.Checksum, 0x00);
}

TEST(Unmarshal, ChecksumWrapsModulo256) {
  // 0xFF (serial) + 0x02 (length) + 0xFD (command) + 0x01 (type) = 0x1FF.
  FrameParts p;
  p.seq = 0x00FF;
  p.major = 0;
  p.time = "000000000000";
  p.source = "000000000000";
  p.command = 0xFD;
  p.type = 0x01;
  p.count = 0;
  // The frame is a temporary and is gone after this statement, so pdu.Raw and pdu.Data.Data must
  // not be read below.
  auto [pdu, err] = Unmarshal(MakeFrame(p));
  ASSERT_FALSE(err);
  EXPECT_EQ(pdu.GotChecksum, 0xFF);
  EXPECT_TRUE(pdu.CheckPass());
}

TEST(Unmarshal, ShortApplicationDataUnitIsEmpty) {
  for (int len : {0, 1}) {
    // Put together by hand because MakeFrame always writes a type and a count, which makes its
    // length field at least 2.
    base::Bytes f = Hex("4040 0100 0100 1e0f08010212 100000000001 000000000000");
    f.push_back(static_cast<uint8_t>(len));
    f.push_back(0);
    f.push_back(2);  // send data
    if (len == 1) f.push_back(0x07);
    unsigned sum = 0;
    // Starts at 2 to leave out the @@ marks, which are not part of the sum.
    for (size_t i = 2; i < f.size(); ++i) sum += f[i];
    f.push_back(static_cast<uint8_t>(sum));
    f.push_back('#');
    f.push_back('#');
    ASSERT_EQ(f.size(), 30u + len);
    auto [pdu, err] = Unmarshal(f);
    ASSERT_FALSE(err) << len << ": " << err.Message();
    EXPECT_TRUE(pdu.CheckPass());
    // For length 1 the lone byte 0x07 is not taken as a type: a unit without room for both type
    // and count reads as empty.
    EXPECT_EQ(pdu.Data.Identifier, 0);
    EXPECT_EQ(pdu.Data.Entries, 0);
    EXPECT_TRUE(pdu.Data.Data.empty());
    // The empty unit makes it a heartbeat, although the command is the one for sending data.
    EXPECT_TRUE(IsHeartbeat(pdu));
  }
}

TEST(Time, DecodeCarriesLikeCalendarArithmetic) {
  struct Case {
    const char* bytes;  // second minute hour day month year
    base::Time want;
  };
  // Out-of-range fields carry over instead of failing. With all zeros, month 0 of 2000 is December
  // 1999, and day 0 of that is 30 November.
  const Case cases[] = {
      {"1e0f08010212", Local(2018, 2, 1, 8, 15, 30)},
      {"000000000000", Local(1999, 11, 30, 0, 0, 0)},
      {"00000001 0d 17", Local(2024, 1, 1, 0, 0, 0)},   // month 13
      {"00001801 01 18", Local(2024, 1, 2, 0, 0, 0)},   // hour 24
      {"3b3b171d 02 18", Local(2024, 2, 29, 23, 59, 59)},  // leap day
      {"00000000 03 18", Local(2024, 2, 29, 0, 0, 0)},  // day 0 of March
  };
  for (const auto& c : cases) {
    const base::Bytes b = Hex(c.bytes);
    EXPECT_EQ(DecodeTime(b.data()), c.want) << c.bytes;
  }
}

TEST(Time, DecodeOfBytesFarOutOfRangeStaysRepresentable) {
  // Year 255 is 2255, and month 255 adds 21 more years, giving 2276 before days are counted. The
  // result is held in 2262, the last year that signed 64-bit nanoseconds since 1970 can reach.
  const uint8_t b[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const base::Time t = DecodeTime(b);
  EXPECT_GT(t, Local(2262, 1, 1, 0, 0, 0));
  EXPECT_EQ(base::ToLocal(t).year, 2262);
}

// The offset cache must agree with the C library in a zone with daylight
// saving, including the hours around both transitions.
TEST(Time, DecodeMatchesLocalTimeAcrossDaylightSaving) {
  // The zone belongs to the whole process, and tzset makes the C library read the new value.
  setenv("TZ", "America/New_York", 1);
  tzset();
  for (int day : {9, 10, 11}) {        // 2025-03-09: spring forward at 02:00
    for (int hour = 0; hour < 24; ++hour) {
      // On 9 March the times from 02:00 to 02:59 do not exist, and on 2 November those from 01:00
      // to 01:59 occur twice. DecodeTime has to pick the same instant as FromLocal in both cases.
      for (int minute : {0, 30, 59}) {
        uint8_t b[6];
        EncodeTimeFields(2025, 3, day, hour, minute, 15, b);
        EXPECT_EQ(DecodeTime(b), base::FromLocal(2025, 3, day, hour, minute, 15)) << day << " " << hour;
        // day - 7 gives 2, 3 and 4 November. Switching between March and November on each step
        // makes a cached offset from the other date show up as a wrong time.
        EncodeTimeFields(2025, 11, day - 7, hour, minute, 15, b);  // 2025-11-02: fall back
        EXPECT_EQ(DecodeTime(b), base::FromLocal(2025, 11, day - 7, hour, minute, 15)) << day << " " << hour;
      }
    }
  }
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  uint8_t b[6];
  // This day was decoded above under New York time, so an offset remembered from there and not
  // dropped on the zone change would give a wrong instant.
  EncodeTimeFields(2025, 3, 9, 12, 0, 0, b);
  EXPECT_EQ(DecodeTime(b), Local(2025, 3, 9, 12, 0, 0));
}

TEST(Time, Encode) {
  uint8_t b[6];
  EncodeTime(Local(2024, 3, 5, 6, 7, 8), b);
  // Second first, year last, and the year as its distance from 2000.
  EXPECT_THAT(b, ::testing::ElementsAre(8, 7, 6, 5, 3, 24));
}

// ---- builder

struct BuiltFrame {
  OwnedPDU pdu;
  Error err;
};

// Builds the golden frame, with setup able to override any control value just before that part is
// attached. Errors from the control part surface in the final b.Build(), which is why nothing is
// checked earlier.
BuiltFrame BuildWith(const std::function<void(ControlPDUBuilder&)>& setup, bool attach_app = true) {
  Builder b;
  auto& c = b.Control();
  c.Seq(0x1234).Version(1, 1).Time(Local(2018, 2, 1, 8, 15, 30));
  c.SourceAddressText("100000000001").TargetAddress(Hex("200000000002"));
  c.SetCommand(Command::SendData);
  setup(c);
  c.Build();
  if (attach_app) b.AppData().DataUnitIdentifier(1).Entries(1).Data(Hex("01028120 00000c0f0617")).Build();
  auto [pdu, err] = b.Build();
  return {std::move(pdu), err};
}

TEST(Builder, BuildsTheGoldenFrame) {
  auto r = BuildWith([](ControlPDUBuilder&) {});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(base::HexEncode(r.pdu->Raw), base::HexEncode(Hex(kGolden)));
  EXPECT_EQ(r.pdu->Checksum, 0xb1);
  EXPECT_EQ(r.pdu->GotChecksum, 0xb1);
  EXPECT_EQ(r.pdu->Control.DataLength, 12);
  EXPECT_EQ(r.pdu->Control.SourceAddress, "100000000001");
  EXPECT_EQ(r.pdu->Control.TargetAddress, "200000000002");
  EXPECT_EQ(base::HexEncode(r.pdu->Data.Data), "0102812000000c0f0617");
  // A copy owns its bytes.
  OwnedPDU copy = r.pdu;
  r.pdu = OwnedPDU();
  EXPECT_EQ(base::HexEncode(copy->Data.Data), "0102812000000c0f0617");
  EXPECT_EQ(copy->Data.Data.data(), copy->Raw.data() + 29);
}

TEST(Builder, AddressForms) {
  for (const char* text : {"0106090A1013", "0106090a1013"}) {
    auto r = BuildWith([&](ControlPDUBuilder& c) { c.SourceAddressText(text); });
    ASSERT_FALSE(r.err) << text;
    // Bytes 12 to 17 hold the source address. Either letter case gives the same bytes, and the
    // decoded address is in lower case.
    EXPECT_EQ(base::HexEncode(r.pdu->Raw.subspan(12, 6)), "0106090a1013");
    EXPECT_EQ(r.pdu->Control.SourceAddress, "0106090a1013");
  }
}

TEST(Builder, ValidationErrors) {
  struct Case {
    const char* name;
    std::function<void(ControlPDUBuilder&)> setup;
    std::string message;
  };
  // Setups replace a valid value with a bad one, so the rest of the frame cannot be the cause of
  // the error. Address messages quote the input in the form it was given, as text or as a byte
  // list.
  const Case cases[] = {
      {"major 2", [](ControlPDUBuilder& c) { c.Version(2, 0); }, "无效的主版本号 2, 主版本号必须为 1"},
      {"5 hex bytes", [](ControlPDUBuilder& c) { c.SourceAddressText("0106090A10"); },
       "无效的源地址 0106090A10, 源地址长度必须为 6 个 hex 字节"},
      {"odd hex", [](ControlPDUBuilder& c) { c.SourceAddressText("0106090A101"); },
       "无效的源地址 0106090A101, 不是有效的 hex 字符串, encoding/hex: odd length hex string"},
      {"5 bytes", [](ControlPDUBuilder& c) { c.SourceAddress(Hex("0102030405")); },
       "无效的源地址 [1 2 3 4 5], 源地址长度必须为 6"},
      {"bad target", [](ControlPDUBuilder& c) { c.TargetAddressText("zz"); },
       "无效的目标地址 zz, 不是有效的 hex 字符串, encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    auto r = BuildWith(c.setup);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err.Message(), c.message) << c.name;
    // Even after an error the OwnedPDU can be dereferenced; it holds an empty PDU.
    EXPECT_TRUE(r.pdu->Raw.empty()) << c.name;
  }
  // Major version 0 is accepted as well as 1.
  for (int major : {0, 1}) {
    EXPECT_FALSE(BuildWith([&](ControlPDUBuilder& c) { c.Version(static_cast<uint8_t>(major), 0); }).err);
  }
}

TEST(Builder, MissingPieces) {
  {
    // Time is checked before any address, and an unset address names <nil>.
    Builder b;
    b.Control().Build();
    b.AppData().Build();
    EXPECT_EQ(b.Build().second.Message(), "未设置发送时间");
  }
  {
    Builder b;
    // The target is set and the source is not, so the message must name the source address.
    b.Control().Time(base::Now()).TargetAddressText("000000000000").Build();
    b.AppData().Build();
    EXPECT_EQ(b.Build().second.Message(), "无效的源地址 <nil>, 不支持的源地址类型 <nil>, 必须为 string 或 []byte");
  }
  {
    Builder b;
    b.Control().Time(base::Now()).SourceAddressText("000000000000").TargetAddressText("000000000000").Build();
    // The control unit is complete here, so what is reported is the application data that was not
    // attached.
    EXPECT_EQ(b.Build().second.Message(), "未定义应用数据单元信息");
  }
  {
    Builder b;
    b.AppData().Build();
    EXPECT_EQ(b.Build().second.Message(), "未定义控制单元信息");
  }
  {
    Builder b;
    b.Control();  // fetched but never attached
    EXPECT_EQ(b.Build().second.Message(), "未定义控制单元信息");
  }
}

TEST(Builder, PartBuildersStayValidAndAttachedOnesAreLive) {
  Builder b;
  ControlPDUBuilder& first = b.Control();
  // Nothing is attached yet, so this call makes a new part. It must not invalidate the first
  // reference, which is used again below.
  ControlPDUBuilder& second = b.Control();  // another, unattached one
  second.Seq(9);
  first.Seq(7).Time(base::Now()).SourceAddressText("000000000001").TargetAddressText("000000000002").Build();
  EXPECT_EQ(&b.Control(), &first);  // now the attached one is returned
  b.AppData().Build();
  first.Version(1, 3);  // attached builders are shared, not copied
  auto [pdu, err] = b.Build();
  ASSERT_FALSE(err) << err.Message();
  // 7 and not 9: the second part was not attached, so its serial does not reach the frame.
  EXPECT_EQ(pdu->Control.Seq, 7);
  EXPECT_EQ(pdu->Control.SubVersion, 3);
  // 30 bytes of envelope and control plus type and count, with no objects.
  EXPECT_EQ(pdu->Raw.size(), 32u);
}

TEST(Answer, ConfirmationOfAFrameWithFiveObjects) {
  FrameParts p;
  p.seq = 0x1234;
  p.type = 2;
  p.count = 5;
  p.source = "100000000001";
  p.target = "0a0b0c0d0e0f";
  // Five component objects of 46 bytes each, two hex digits per byte.
  p.data = std::string(46 * 5 * 2, '0');
  const base::Bytes in = MakeFrame(p);
  auto [received, err] = Unmarshal(in);
  ASSERT_FALSE(err);
  auto [answer, aerr] = BuildAnswer(received.Control, received.Data.Identifier, Command::Confirm);
  ASSERT_FALSE(aerr) << aerr.Message();
  const BytesView raw = answer->Raw;
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(raw[2], 0x34);
  EXPECT_EQ(raw[3], 0x12);
  // The addresses swap: the received target becomes the answer's source, and the received source
  // its target. The serial is kept, low byte first.
  EXPECT_EQ(base::HexEncode(raw.subspan(12, 6)), "0a0b0c0d0e0f");
  EXPECT_EQ(base::HexEncode(raw.subspan(18, 6)), "100000000001");
  // Length 2 means just type and count follow: the received type, 2, and a count of 0 although
  // five objects came in.
  EXPECT_EQ(raw[24], 2);
  EXPECT_EQ(raw[25], 0);
  EXPECT_EQ(raw[26], 3);
  EXPECT_EQ(raw[27], 2);
  EXPECT_EQ(raw[28], 0);
  // The answer itself decodes, with a good checksum and the current time.
  auto [back, berr] = Unmarshal(raw);
  ASSERT_FALSE(berr);
  EXPECT_TRUE(back.CheckPass());
  // The wire time has whole seconds and the clock moves on during the test, so a small difference
  // is allowed.
  EXPECT_LT(std::chrono::abs(back.Control.Time - base::Now()), std::chrono::seconds(5));
}

// The hot path's answer is the builder's, byte for byte (the time field and
// so the checksum aside, which both take from the clock), and fails as it.
TEST(Answer, WrittenAnswerIsTheBuildersAnswer) {
  struct Case {
    uint8_t major;
    uint8_t type;
    const char* source;
    const char* target;
    Command cmd;
  } cases[] = {
      {1, 2, "100000000001", "0a0b0c0d0e0f", Command::Confirm},
      {0, 21, "0A0B0C0D0E0F", "000000000001", Command::Deny},
      {1, 200, "ffffffffffff", "000000000000", Command::Confirm},
  };
  for (const Case& c : cases) {
    FrameParts p;
    p.major = c.major;
    p.type = c.type;
    p.source = c.source;
    p.target = c.target;
    p.data = "01028120 00000c0f0617";
    auto [received, err] = Unmarshal(MakeFrame(p));
    ASSERT_FALSE(err);
    AnswerFrame written;
    size_t size = 0;
    ASSERT_FALSE(WriteAnswer(received.Control, c.type, c.cmd, written, size));
    // The answer fills its fixed buffer completely, so the whole array can be compared.
    ASSERT_EQ(size, written.size());
    auto [built, berr] = BuildAnswer(received.Control, c.type, c.cmd);
    ASSERT_FALSE(berr);
    const base::Bytes a(written.begin(), written.end());
    base::Bytes b(built->Raw.begin(), built->Raw.end());
    ASSERT_EQ(a.size(), b.size());
    // Bytes 6 to 11 are the time. With no objects the checksum follows the count directly, at 29.
    // Copying them over leaves every other byte to be compared.
    for (size_t i : {6, 7, 8, 9, 10, 11, 29}) b[i] = a[i];
    EXPECT_EQ(base::HexEncode(a), base::HexEncode(b)) << c.source;
    auto [back, backErr] = Unmarshal(a);
    ASSERT_FALSE(backErr);
    // The checksum was left out of the comparison above, so it is verified here.
    EXPECT_TRUE(back.CheckPass());
  }
  FrameParts p;
  // A major version that the builder refuses; both ways of answering must give the same message.
  p.major = 2;
  p.data = "01028120 00000c0f0617";
  auto [received, err] = Unmarshal(MakeFrame(p));
  ASSERT_FALSE(err);
  AnswerFrame written;
  size_t size = 0;
  EXPECT_EQ(WriteAnswer(received.Control, 1, Command::Deny, written, size).Message(),
            BuildAnswer(received.Control, 1, Command::Deny).second.Message());
}

TEST(Answer, VersionTwoCannotBeAnswered) {
  FrameParts p;
  p.major = 2;
  p.data = "01028120 00000c0f0617";
  auto [received, err] = Unmarshal(MakeFrame(p));
  ASSERT_FALSE(err);
  // Unmarshal accepts version 2, but the answer takes its version from the received control unit
  // and so runs into the builder's check.
  EXPECT_EQ(BuildAnswer(received.Control, 1, Command::Deny).second.Message(), "无效的主版本号 2, 主版本号必须为 1");
}

TEST(Format, ControlUnitPlusV) {
  const base::Bytes raw = Hex(kGolden);
  auto [pdu, err] = Unmarshal(raw);
  ASSERT_FALSE(err);
  // The serial prints in decimal, 0x1234 = 4660, and the command as its number. The +0800 CST part
  // needs the process to be in the Asia/Shanghai zone.
  EXPECT_EQ(base::Sprintf("%+v", pdu.Control),
            "{Seq:4660 MajorVersion:1 SubVersion:1 Time:2018-02-01 08:15:30 +0800 CST SourceAddress:100000000001 "
            "TargetAddress:200000000002 DataLength:12 Command:2}");
  // Plain %v leaves out the member names and lists the bytes in decimal, so 0x81 0x20 appears as
  // 129 32.
  EXPECT_EQ(base::Sprintf("%v", pdu.Data), "{1 1 [1 2 129 32 0 0 12 15 6 23]}");
}

}  // namespace
}  // namespace protocol
