// One device on a connection of the running service: the frames it gets
// back, the command the platform sends it, what the platform is told of
// that command, and the log records an operator's alerts look for.
#include <string>
#include <vector>

#include "internal/service/driver.h"
#include "tests/compat/support.h"

namespace compat {
namespace {

// The device's own running state: fire.
base::Bytes StateReport(uint16_t seq) {
  base::Bytes objects{0x03};
  objects.insert(objects.end(), kNoon.begin(), kNoon.end());
  return DeviceFrame(21, 1, objects, seq, base::FromLocal(2023, 7, 1, 12, 0, 5));
}

TEST(Session, FramesCommandsAndTheirRecords) {
  ZoneScope zone;
  ServiceRig s;
  ASSERT_FALSE(s.Start(kInstance));
  Device d(s.port);
  std::string frames;
  auto answer = [&](const char* name, const base::Bytes& sent) {
    const base::Time from = base::Now();
    d.Send(sent);
    std::optional<base::Bytes> got = d.ReadFrame();
    const base::Time to = base::Now();
    ASSERT_TRUE(got) << name;
    frames += std::string(name) + ": " + StampedFrameText(*got, from, to) + "\n";
  };
  answer("confirm", StateReport(0x1234));
  // A link heartbeat: a send-data frame without an application data unit.
  {
    base::Bytes beat{0x40, 0x40, 0x35, 0x12, 0x01, 0x00};
    beat.insert(beat.end(), kNoon.begin(), kNoon.end());
    beat.insert(beat.end(), {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0, 0, 0, 0, 0, 1, 0x00, 0x00, 0x02});
    unsigned sum = 0;
    for (size_t i = 2; i < beat.size(); ++i) sum += beat[i];
    beat.insert(beat.end(), {static_cast<uint8_t>(sum), 0x23, 0x23});
    answer("confirm heartbeat", beat);
  }
  // Type 7 (component configuration) has no decoder here.
  answer("deny", DeviceFrame(7, 1, {0x01, 0x02, 0x1f, 0x0a, 0x0b, 0x0c, 0x0d, 0x00}, 0x1235, base::Now()));
  {
    const base::Time from = base::Now();
    auto [v, err] = s.Run("t1", "d1", kReadState, "sn-1");
    ASSERT_FALSE(err) << err.Message();
    std::optional<base::Bytes> got = d.ReadFrame();
    const base::Time to = base::Now();
    ASSERT_TRUE(got);
    frames += "command: " + StampedFrameText(*got, from, to) + "\n";
  }
  ExpectGolden("session_frames.txt", frames);

  ASSERT_TRUE(s.Run("t2", "d1", kReadState, "sn-2").second);
  std::string told;
  for (const entity::Log& l : s.app.RunLogs()) told += "run log " + entity::ToJson(l) + "\n";
  for (const std::string& m : s.app.DeviceLogs()) told += "device log " + m + "\n";
  ExpectGolden("session_platform.txt", told);
}

TEST(Session, ConnectionLogTexts) {
  ServiceRig s;
  ASSERT_FALSE(s.Start(kInstance));
  const size_t mark = LogMark();
  Device d(s.port);
  std::string out;
  // Each record is awaited before the next frame goes out: the scanner
  // skips a broken frame when a whole one follows it in the same read.
  auto expect = [&](const char* part) { out += WaitRecord(part, mark) + "\n"; };
  // A length field one short of the frame.
  base::Bytes badLength = StateReport(1);
  badLength[24] -= 1;
  d.Send(badLength);
  expect("解析客户端数据失败, (");
  base::Bytes badSum = StateReport(2);
  badSum[badSum.size() - 3] ^= 0xFF;
  d.Send(badSum);
  expect("校验码不匹配");
  // Type 7 (component configuration) has no decoder here.
  d.Send(DeviceFrame(7, 1, {0x01, 0x02, 0x1f, 0x0a, 0x0b, 0x0c, 0x0d, 0x00}, 3, base::FromLocal(2023, 7, 1, 12, 0, 5)));
  ASSERT_TRUE(d.ReadFrame());  // the denial
  expect("应用数据单元信息失败");
  d.Close();
  expect("与客户端的连接已断开");
  expect("' 断开连接");
  ExpectGolden("log_texts_connection.txt", out);
}

// A platform that stops taking points: the connection stops reading at its
// backlog bound, and reads again once the backlog has gone out.
TEST(Session, OutputBacklogLogTexts) {
  ServiceRig s;
  ASSERT_FALSE(s.Start(kInstance));
  const size_t mark = LogMark();
  s.app.Hold(true);
  Device d(s.port);
  for (int i = 0; i < 160; ++i) d.Send(StateReport(static_cast<uint16_t>(i)));
  std::string out = WaitRecord("暂停接收", mark) + "\n";
  s.app.Hold(false);
  out += WaitRecord("恢复接收", mark) + "\n";
  ExpectGolden("log_texts_backlog.txt", out);
}

}  // namespace
}  // namespace compat
