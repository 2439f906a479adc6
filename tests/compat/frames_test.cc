// What devices receive: the answers to their frames and the command frames
// built for the platform's commands.
#include <string>
#include <utility>
#include <vector>

#include "internal/model/command_pdu.h"
#include "pkg/protocol/pdu.h"
#include "tests/compat/support.h"

namespace compat {
namespace {

// A system-state report (type 1, one object) from device 100000000001 to
// centre 200000000002, serial number 0x1234, version 1.1, sent at
// 2018-02-01 08:15:30.
const char kReport[] = "4040341201011e0f08010212100000000001200000000002"
                       "0c000201010102812000000c010717a42323";

// A bad digit marks the test failed but does not stop it: the caller still gets whatever was
// decoded up to then.
base::Bytes Unhex(const std::string& hex) {
  base::Bytes b;
  EXPECT_FALSE(base::HexDecode(hex, b)) << hex;
  return b;
}

TEST(Frames, AnswersAndTheChecksum) {
  // Must outlive every frame made here, since the time below is given as local clock fields with
  // no offset.
  ZoneScope zone;
  std::string out;
  // The report itself, built from its parts: every byte, the checksum among
  // them, follows from the fields.
  {
    protocol::Builder b;
    b.Control()
        .Seq(0x1234)
        .Version(1, 1)
        .Time(base::FromLocal(2018, 2, 1, 8, 15, 30))
        .SourceAddressText("100000000001")
        .TargetAddressText("200000000002")
        .SetCommand(protocol::Command::SendData)
        .Build();
    // These ten bytes with the type and the count make twelve, the length kReport carries as 0c00,
    // low byte first. Its bytes from the serial number to the last data byte add up to 0x1a4, and
    // the low byte, a4, is the checksum before the closing 2323.
    b.AppData().DataUnitIdentifier(1).Entries(1).Data(Unhex("0102812000000c010717")).Build();
    auto [built, err] = b.Build();
    ASSERT_FALSE(err) << err.Message();
    out += "report: " + FrameText(built->Raw) + "\n";
  }
  const base::Bytes report = Unhex(kReport);
  auto [pdu, err] = protocol::Unmarshal(report);
  ASSERT_FALSE(err) << err.Message();
  // The list's element type is deduced from the first entry alone, so that one has to spell out
  // std::pair; the second converts to it.
  for (auto [name, cmd] : {std::pair{"confirm", protocol::Command::Confirm}, {"deny", protocol::Command::Deny}}) {
    // BuildAnswer takes no time argument, so the stamp differs from run to run. Reading the clock
    // on both sides gives StampedFrameText the range it must fall in; the report above has a fixed
    // time and needs only FrameText.
    const base::Time from = base::Now();
    auto [answer, berr] = protocol::BuildAnswer(pdu.Control, pdu.Data.Identifier, cmd);
    const base::Time to = base::Now();
    ASSERT_FALSE(berr) << berr.Message();
    out += std::string(name) + ": " + StampedFrameText(answer->Raw, from, to) + "\n";
  }
  ExpectGolden("answers.txt", out);
}

TEST(Frames, CommandFrames) {
  ZoneScope zone;
  const base::Bytes centre{0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  // No two bytes are alike, so a reversed address, or one swapped with the centre's, changes the
  // golden text.
  const base::Bytes device{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  // Every command the platform may name, with arguments as its forms send
  // them.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"读建筑消防设施系统状态",
       R"({"systems":[{"systemType":1,"systemAddress":2},{"systemType":10,"systemAddress":0}]})"},
      {"读建筑消防设施系统部件状态", R"({"components":[{"systemType":1,"systemAddress":2,"componentAddress":"0001000a"}]})"},
      {"读建筑消防设施部件模拟量值", R"({"components":[{"systemType":1,"systemAddress":2,"componentAddress":"0a0b0c0d"}]})"},
      {"读建筑消防设施操作信息记录",
       R"({"systemType":1,"systemAddress":1,"entries":5,"startTime":"2023-07-01 08:30:00"})"},
      {"读建筑消防设施软件版本", R"({"systemType":1,"systemAddress":2})"},
      {"读建筑消防设施系统配置情况", R"({"systems":[{"systemType":1,"systemAddress":2}]})"},
      {"读建筑消防设施部件配置情况", R"({"components":[{"systemType":1,"systemAddress":2,"componentAddress":"0a0b0c0d"}]})"},
      {"读建筑消防设施系统时间", R"({"systemType":1,"systemAddress":2})"},
      {"读用户信息传输装置运行状态", "{}"},
      {"读用户信息传输装置操作信息记录", R"({"entries":102,"startTime":"2024-01-02 03:04:05"})"},
      {"读用户信息传输装置软件版本", "{}"},
      {"读用户信息传输装置配置情况", "{}"},
      {"读用户信息传输装置系统时间", "{}"},
      {"初始化用户信息传输装置", "{}"},
      {"同步用户信息传输装置时间", "{}"},
      {"查岗命令", R"({"timeout":30})"},
  };
  std::string out;
  for (const auto& [name, params] : commands) {
    const base::Value args = json::ToValue(json::Json::parse(params));
    const base::Time from = base::Now();
    auto [frame, err] = model::NewCommandPDU(name, 1, 1, 0, centre, device, args);
    const base::Time to = base::Now();
    // The first command refused ends the test here, before the golden file is compared; the name
    // tells which one it was.
    ASSERT_FALSE(err) << name << ": " << err.Message();
    // Lines follow the order of the list, so moving or adding a command changes commands.txt too.
    out += name + ": " + StampedFrameText(frame->Raw, from, to) + "\n";
  }
  ExpectGolden("commands.txt", out);
}

}  // namespace
}  // namespace compat
