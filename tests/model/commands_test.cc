// Command frames: every row byte for byte (apart from the send time), the
// argument checks in their order, and the component address decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "tests/model/support.h"
#include "internal/model/command_pdu.h"
#include "internal/model/model.h"
#include "json/json.h"

namespace model {
namespace {

// Builds command frames with NewCommandPDU from a command name and JSON argument text, then
// compares the bytes or the exact error text. build() fixes the sequence number, second version
// byte and both addresses, so table rows vary only in name and arguments. params() supplies the
// generic value the builder reads, and expectFrame() assembles the expected frame by hand around
// the row's objects. Later tests decode a built frame again, switch the process time zone, or take
// the target address from device settings.
const base::Bytes kSource = {0x01, 0x06, 0x09, 0x0A, 0x10, 0x13};
const base::Bytes kTarget = {0x10, 0x00, 0x00, 0x00, 0x00, 0x01};

// Arguments as the run request hands them over: a generically decoded value.
base::Value params(const std::string& text) {
  json::Json j;
  base::Error err = json::Parse(text, j);
  // A non-fatal check is used because the fatal ASSERT macros do not compile in a function that
  // returns a value. After a parse failure the test goes on with whatever j holds.
  EXPECT_FALSE(err) << text;
  return json::ToValue(j);
}

// major defaults to 1, which the successful rows use; only the version checks pass another value.
CommandPDUResult build(const std::string& name, const base::Value& p, uint8_t major = 1) {
  return NewCommandPDU(name, 0x1234, major, 7, kSource, kTarget, p);
}

// The whole frame apart from the six time bytes, the checksum included.
void expectFrame(const protocol::PDU& pdu, uint8_t cmd, uint8_t type, uint8_t count, const base::Bytes& objects,
                 const std::string& what) {
  base::Bytes raw(pdu.Raw.begin(), pdu.Raw.end());
  // The 32 fixed bytes are 2 start, 2 sequence, 2 version, 6 time, 12 address, 2 length, 1
  // command, 2 for type and count, 1 checksum and 2 end. The check is fatal because the time bytes
  // are then copied by position, which would run past the end of a short frame.
  ASSERT_EQ(raw.size(), 32 + objects.size()) << what;
  // The sequence number 0x1234 is written low byte first, hence 0x34, 0x12.
  base::Bytes want = {0x40, 0x40, 0x34, 0x12, 1, 7};
  // The send time comes from the clock and cannot be predicted, so it is taken from the frame
  // under test. The checksum computed below still covers it.
  want.insert(want.end(), raw.begin() + 6, raw.begin() + 12);  // time
  want.insert(want.end(), kSource.begin(), kSource.end());
  want.insert(want.end(), kTarget.begin(), kTarget.end());
  // The length counts the type and count bytes as well as the objects: a single object byte gives
  // 3, written as 03 00.
  const size_t len = objects.size() + 2;
  want.push_back(static_cast<uint8_t>(len & 0xFF));
  want.push_back(static_cast<uint8_t>(len >> 8));
  want.push_back(cmd);
  want.push_back(type);
  want.push_back(count);
  want.insert(want.end(), objects.begin(), objects.end());
  uint8_t sum = 0;
  // Summing starts at index 2, which leaves out the two start bytes, and wraps modulo 256. It must
  // run before the checksum and end bytes are appended.
  for (size_t i = 2; i < want.size(); ++i) sum = static_cast<uint8_t>(sum + want[i]);
  want.push_back(sum);
  want.push_back(0x23);
  want.push_back(0x23);
  EXPECT_EQ(base::HexEncode(raw, true), base::HexEncode(want, true)) << what;

  // The result holds decoded fields beside the raw bytes, so both are checked to agree with the
  // row.
  EXPECT_EQ(static_cast<uint8_t>(pdu.Control.Command), cmd) << what;
  EXPECT_EQ(pdu.Data.Identifier, type) << what;
  EXPECT_EQ(pdu.Data.Entries, count) << what;
  EXPECT_EQ(pdu.Control.Seq, 0x1234) << what;
}

// One successful command. objects holds only what follows the type and count bytes, since
// expectFrame() adds those itself.
struct RowCase {
  std::string name;
  std::string params;  // JSON text
  uint8_t cmd;
  uint8_t type;
  uint8_t count;
  std::string objects;  // hex
};

TEST(NewCommandPDU, EveryRow) {
  // Shared by the three commands that take a component list. Each element becomes six bytes, so
  // the first gives 01 02 00 01 00 0A. The second address has blanks around it and lower-case
  // digits, both of which must be accepted.
  const std::string comp = R"({"components":[{"systemType":1,"systemAddress":2,"componentAddress":"0001000A"},
                                             {"systemType":3,"systemAddress":4,"componentAddress":" 0a0b0c0d "}]})";
  // For the operation record, 01 01 are the system type and address, 05 the entries, and 00 1E 08
  // 01 07 17 the start time as second, minute, hour, day, month and two-digit year: 30 is 1E and
  // 23 is 17. Commands without parameters give one 00 byte whatever value they are handed, even
  // text or a list. A system type of 300 is 0x12C and keeps only 2C.
  const std::vector<RowCase> rows = {
      {"读建筑消防设施系统状态", R"({"systems":[{"systemType":1,"systemAddress":2},{"systemType":10,"systemAddress":0}]})",
       4, 61, 2, "01020A00"},
      {"读建筑消防设施系统部件状态", comp, 4, 62, 2, "01020001000A03040A0B0C0D"},
      {"读建筑消防设施部件模拟量值", comp, 4, 63, 2, "01020001000A03040A0B0C0D"},
      {"读建筑消防设施操作信息记录",
       R"({"systemType":1,"systemAddress":1,"entries":5,"startTime":"2023-07-01 08:30:00"})", 4, 64, 1,
       "010105001E08010717"},
      {"读建筑消防设施软件版本", R"({"systemType":1,"systemAddress":3})", 4, 65, 1, "0103"},
      {"读建筑消防设施系统配置情况", R"({"systems":[{"systemType":1,"systemAddress":2}]})", 4, 66, 1, "0102"},
      {"读建筑消防设施部件配置情况", comp, 4, 67, 2, "01020001000A03040A0B0C0D"},
      {"读建筑消防设施系统时间", R"({"systemType":300,"systemAddress":2})", 4, 68, 1, "2C02"},
      {"读用户信息传输装置运行状态", "null", 4, 81, 1, "00"},
      {"读用户信息传输装置操作信息记录", R"({"entries":102,"startTime":"2024-01-02 03:04:05"})", 4, 84, 1,
       "66050403020118"},
      {"读用户信息传输装置软件版本", R"("anything")", 4, 85, 1, "00"},
      {"读用户信息传输装置配置情况", "[1,2]", 4, 86, 1, "00"},
      {"读用户信息传输装置系统时间", "{}", 4, 88, 1, "00"},
      {"初始化用户信息传输装置", "null", 1, 89, 1, "00"},
      {"同步用户信息传输装置时间", "null", 1, 90, 1, "00"},
      {"查岗命令", R"({"timeout":30})", 1, 91, 1, "1E"},
      {"查岗命令", R"({"timeout":300})", 1, 91, 1, "2C"},
      // Low bytes of out-of-range values, no range check.
      {"读建筑消防设施系统状态", R"({"systems":[{"systemType":-1,"systemAddress":256}]})", 4, 61, 1, "FF00"},
      // Absent keys leave zero values.
      {"读建筑消防设施软件版本", R"({"SystemType":5})", 4, 65, 1, "0500"},
  };
  for (const auto& r : rows) {
    auto [pdu, err] = build(r.name, params(r.params));
    // Fatal, so that the frame of a failed build is not compared.
    ASSERT_FALSE(err) << r.name << ": " << err.Message();
    expectFrame(pdu.pdu(), r.cmd, r.type, r.count, Hex(r.objects), r.name + " " + r.params);
  }
}

TEST(NewCommandPDU, FrameDecodesAndCarriesCurrentTime) {
  auto [pdu, err] = build("查岗命令", params(R"({"timeout":30})"));
  ASSERT_FALSE(err);
  // Decoding the raw bytes proves the frame stands by itself, without relying on the fields the
  // builder filled in.
  auto [decoded, derr] = protocol::Unmarshal(pdu->Raw);
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_TRUE(decoded.CheckPass());
  EXPECT_EQ(decoded.Control.SourceAddress, "0106090a1013");
  EXPECT_EQ(decoded.Control.TargetAddress, "100000000001");
  auto age = base::Now() - decoded.Control.Time;
  // Five seconds leave room for a slow run, while a wrong time zone would be off by far more. The
  // absolute value also catches a stamp in the future.
  EXPECT_LT(std::chrono::abs(age), std::chrono::seconds(5));
}

TEST(NewCommandPDU, LimitsPerRow) {
  // element is the JSON text repeated to fill the list, and limit is the largest count the command
  // accepts.
  struct Limit {
    std::string name;
    const char* list;
    const char* element;
    int limit;
  };
  const std::string sys = R"({"systemType":1,"systemAddress":2})";
  const std::string com = R"({"systemType":1,"systemAddress":2,"componentAddress":"00000001"})";
  // The rows keep pointers into sys and com, so those strings must outlive the table and stay
  // unchanged.
  const std::vector<Limit> limits = {
      {"读建筑消防设施系统状态", "systems", sys.c_str(), 102},
      {"读建筑消防设施系统部件状态", "components", com.c_str(), 22},
      {"读建筑消防设施部件模拟量值", "components", com.c_str(), 63},
      {"读建筑消防设施系统配置情况", "systems", sys.c_str(), 3},
      {"读建筑消防设施部件配置情况", "components", com.c_str(), 26},
  };
  // Joins n copies with commas: n = 2 gives {"systems":[E,E]} and n = 0 an empty list.
  auto list = [](const char* key, const char* element, int n) {
    std::string s = std::string("{\"") + key + "\":[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(element);
    return s + "]}";
  };
  for (const auto& l : limits) {
    const std::string msg = "命令参数配置不正确, 信息对象数目必须在 1-" + std::to_string(l.limit) + " 之间";
    // An empty list, a missing key and one element too many must all give the same range message;
    // the exact limit must then succeed. Together they pin both ends of the range.
    EXPECT_EQ(build(l.name, params(list(l.list, l.element, 0))).second.Message(), msg) << l.name;
    EXPECT_EQ(build(l.name, params("{}")).second.Message(), msg) << l.name;
    EXPECT_EQ(build(l.name, params(list(l.list, l.element, l.limit + 1))).second.Message(), msg) << l.name;
    auto [pdu, err] = build(l.name, params(list(l.list, l.element, l.limit)));
    ASSERT_FALSE(err) << l.name << ": " << err.Message();
    EXPECT_EQ(pdu->Data.Entries, l.limit);
  }
}

// what labels the row in failure output, and error is the complete expected message.
struct FailCase {
  const char* what;
  std::string name;
  std::string params;
  std::string error;
};

TEST(NewCommandPDU, Failures) {
  // The address under test sits between a good one and the bad "xx". An error naming the middle
  // one shows that the good one passed and that checking stopped at the first bad address.
  const std::string comps = R"({"components":[{"componentAddress":"00000001"},{"componentAddress":"%s"},
                                              {"componentAddress":"xx"}]})";
  auto withAddr = [&](const std::string& a) {
    // Works on a copy so that the template keeps its %s marker for the next call. The marker is
    // replaced by plain text search, not by printf formatting.
    std::string s = comps;
    return s.replace(s.find("%s"), 2, a);
  };
  // Has 23 elements, one above the limit of 22, each with an invalid address. Both checks would
  // fail, so the message reveals which runs first.
  std::string tooManyBad = R"({"components":[)";
  for (int i = 0; i < 23; ++i) tooManyBad += std::string(i ? "," : "") + R"({"componentAddress":"bad"})";
  tooManyBad += "]}";

  // For arguments of the wrong kind the message carries the printed value, so null appears as
  // <nil> and {"systemType":"1"} as map[systemType:1], without quotes around the text. Address
  // messages quote the input untrimmed.
  const std::vector<FailCase> cases = {
      {"type-62 name from the type table", "读建筑消防设施部件运行状态", "{}", "不支持的命令: 读建筑消防设施部件运行状态"},
      {"clock name from the type table", "同步用户信息传输装置时钟", "null", "不支持的命令: 同步用户信息传输装置时钟"},
      {"name with a trailing blank", "查岗命令 ", "null", "不支持的命令: 查岗命令 "},
      {"null arguments", "读建筑消防设施系统状态", "null", "命令参数配置不正确, <nil>"},
      {"null inspection arguments", "查岗命令", "null", "命令参数配置不正确, <nil>"},
      {"list of wrong kind", "读建筑消防设施系统状态", R"({"systems":"x"})", "命令参数配置不正确, map[systems:x]"},
      {"text for a number", "读建筑消防设施软件版本", R"({"systemType":"1"})", "命令参数配置不正确, map[systemType:1]"},
      {"fraction for an integer", "查岗命令", R"({"timeout":1.5})", "命令参数配置不正确, map[timeout:1.5]"},
      {"arguments not an object", "查岗命令", "[30]", "命令参数配置不正确, [30]"},
      {"seven hex digits", "读建筑消防设施系统部件状态", withAddr("0001000"),
       "无效的部件地址 '0001000', 不是个有效的 hex 字符串"},
      {"address text kept unchanged", "读建筑消防设施系统部件状态", withAddr(" 000100g "),
       "无效的部件地址 ' 000100g ', 不是个有效的 hex 字符串"},
      {"three bytes", "读建筑消防设施部件模拟量值", withAddr("000100"),
       "无效的部件地址 '000100', 必须为长度为 4 个 hex 字节的字符串"},
      {"decimal form with a blank after a comma", "读建筑消防设施部件配置情况", withAddr("0, 1,0,10"),
       "无效的部件地址 '0, 1,0,10', 必须为 4 个数字(0-255)组成并且以逗号分隔"},
      {"decimal form of three numbers", "读建筑消防设施部件配置情况", withAddr("0,1,10"),
       "无效的部件地址 '0,1,10', 必须为 4 个数字(0-255)组成并且以逗号分隔"},
      {"empty address", "读建筑消防设施部件配置情况", withAddr(""),
       "无效的部件地址 '', 必须为长度为 4 个 hex 字节的字符串"},
      {"count checked before addresses", "读建筑消防设施系统部件状态", tooManyBad,
       "命令参数配置不正确, 信息对象数目必须在 1-22 之间"},
      {"entries checked before start time", "读建筑消防设施操作信息记录", R"({"entries":0,"startTime":"x"})",
       "命令参数配置不正确, 信息对象数目必须在 1-102 之间"},
      {"too many entries", "读用户信息传输装置操作信息记录", R"({"entries":103,"startTime":"2024-01-02 03:04:05"})",
       "命令参数配置不正确, 信息对象数目必须在 1-102 之间"},
      {"start time with T", "读用户信息传输装置操作信息记录", R"({"entries":1,"startTime":"2024-01-02T03:04:05"})",
       "命令参数配置不正确, 无效的开始时间 '2024-01-02T03:04:05', parsing time \"2024-01-02T03:04:05\" as "
       "\"2006-01-02 15:04:05\": cannot parse \"2024-01-02T03:04:05\" as \"2006-01-02 15:04:05\""},
      {"start time absent", "读建筑消防设施操作信息记录", R"({"entries":1})",
       "命令参数配置不正确, 无效的开始时间 '', parsing time \"\" as \"2006-01-02 15:04:05\": cannot parse \"\" as "
       "\"2006-01-02 15:04:05\""},
      {"start time out of range", "读建筑消防设施操作信息记录", R"({"entries":1,"startTime":"2024-02-30 00:00:00"})",
       "命令参数配置不正确, 无效的开始时间 '2024-02-30 00:00:00', parsing time \"2024-02-30 00:00:00\": day out of "
       "range"},
  };
  for (const auto& c : cases) {
    auto [pdu, err] = build(c.name, params(c.params));
    EXPECT_EQ(err.Message(), c.error) << c.what;
    // A refused command must leave no bytes behind that could be taken for a frame. The result can
    // still be read through -> after an error.
    EXPECT_TRUE(pdu->Raw.empty()) << c.what;
  }
}

TEST(NewCommandPDU, BuilderErrorsPassThrough) {
  // Major version 2 is refused with the builder's own text, without the prefix used for argument
  // errors. Version 0 is accepted, as the next case shows.
  auto [pdu, err] = build("查岗命令", params(R"({"timeout":1})"), 2);
  EXPECT_EQ(err.Message(), "无效的主版本号 2, 主版本号必须为 1");
  EXPECT_TRUE(pdu->Raw.empty());

  auto [pdu0, err0] = build("查岗命令", params(R"({"timeout":1})"), 0);
  EXPECT_FALSE(err0) << err0.Message();

  auto [pduSrc, errSrc] =
      NewCommandPDU("查岗命令", 1, 1, 0, base::Bytes{1, 2, 3, 4, 5}, kTarget, params(R"({"timeout":1})"));
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(errSrc.Message().rfind("无效的源地址 ", 0), 0u) << errSrc.Message();
}

// Sets TZ for one scope and puts the earlier state back in the destructor, so a failed ASSERT that
// returns early still restores it. The environment belongs to the whole process, so no other
// thread may be reading it meanwhile.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    // Remembers whether TZ existed at all, because an unset variable and an empty one are
    // different states to restore.
    had_ = old != nullptr;
    // The text is copied now because the setenv call below may invalidate the pointer from getenv.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; the destructor does the same after restoring.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(NewCommandPDU, StartTimeIsWrittenAsGivenInAnyZone) {
  // On 2024-03-10 New York clocks skip from 02:00 to 03:00, so 02:30 does not exist there.
  // Converting the text through local time would shift the hour in that zone.
  for (const char* tz : {"UTC", "Asia/Shanghai", "America/New_York"}) {
    ZoneGuard zone(tz);
    auto [pdu, err] =
        build("读用户信息传输装置操作信息记录", params(R"({"entries":1,"startTime":"2024-03-10 02:30:00"})"));
    ASSERT_FALSE(err) << tz << ": " << err.Message();
    // Reads as 1 entry, second 00, minute 1E (30), hour 02, day 0A (10), month 03 and year 18
    // (24).
    EXPECT_EQ(base::HexEncode(pdu->Data.Data, true), "01001E020A0318") << tz;
  }
}

TEST(DecodeComponentAddress, Forms) {
  // A leading tab and a trailing blank are trimmed before decoding.
  auto [b, err] = decodeComponentAddress("\t0001000a ");
  ASSERT_FALSE(err);
  EXPECT_EQ(b, (base::Bytes{0x00, 0x01, 0x00, 0x0A}));
  // The decimal form a tag's component address may be written in.
  auto [d, derr] = decodeComponentAddress(" 0,1,0,10 ");
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_EQ(d, (base::Bytes{0x00, 0x01, 0x00, 0x0A}));
  // An odd digit count is reported as bad hex, while ten valid digits, which make five bytes, are
  // reported as a wrong length.
  EXPECT_EQ(decodeComponentAddress("0001000").second.Message(), "无效的部件地址 '0001000', 不是个有效的 hex 字符串");
  EXPECT_EQ(decodeComponentAddress("0001000A00").second.Message(),
            "无效的部件地址 '0001000A00', 必须为长度为 4 个 hex 字节的字符串");
}

// A device configured with its address in the decimal form, asked for a
// component configured in the decimal form: the frame goes to that address
// and names that component, as with the hex forms.
TEST(NewCommandPDU, ReachesADeviceAndComponentConfiguredInTheDecimalForm) {
  for (const char* device : {"16,0,0,0,0,1", "100000000001"}) {
    DeviceSettings settings;
    settings.DeviceAddress = device;
    base::Bytes target;
    // When ok is false the first value is the refusal text, which is why the assertion prints it.
    // On success target receives the six bytes that go into the frame.
    auto [normalized, ok] = settings.GetDeviceAddress("d1", &target);
    ASSERT_TRUE(ok) << normalized;
    for (const char* component : {"0,1,0,10", "0001000A"}) {
      const std::string args = std::string(R"({"components":[{"systemType":1,"systemAddress":2,"componentAddress":")") +
                               component + R"("}]})";
      auto [pdu, err] = NewCommandPDU("读建筑消防设施系统部件状态", 1, 1, 0, kSource, target, params(args));
      ASSERT_FALSE(err) << device << " " << component << ": " << err.Message();
      auto [decoded, derr] = protocol::Unmarshal(pdu->Raw);
      ASSERT_FALSE(derr) << derr.Message();
      // The decimal 16 is 0x10, so both device spellings must give the same target address, just
      // as both component spellings give 0001000A.
      EXPECT_EQ(decoded.Control.TargetAddress, "100000000001") << device;
      EXPECT_EQ(base::HexEncode(decoded.Data.Data, true), "01020001000A") << component;
    }
  }
}

}  // namespace
}  // namespace model
