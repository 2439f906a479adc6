// One device on a connection of the running service: the frames it gets
// back (in each ack mode), the commands the platform sends it (across
// starts, with component addresses in either form), what the platform is
// told of a command, and the log records an operator's alerts look for.
#include <map>
#include <string>
#include <vector>

#include "internal/service/driver.h"
#include "sdk/driver/gateway/replies.h"
#include "tests/compat/support.h"

namespace compat {
namespace {

// The device's own running state: fire.
base::Bytes StateReport(uint16_t seq) {
  base::Bytes objects{0x03};
  objects.insert(objects.end(), kNoon.begin(), kNoon.end());
  return DeviceFrame(21, 1, objects, seq, base::FromLocal(2023, 7, 1, 12, 0, 5));
}

// Sets the checksum of a frame whose bytes were changed.
void Resum(base::Bytes& frame) {
  unsigned sum = 0;
  for (size_t i = 2; i < frame.size() - 3; ++i) sum += frame[i];
  frame[frame.size() - 3] = static_cast<uint8_t>(sum);
}

// A link heartbeat: a send-data frame without an application data unit.
base::Bytes Heartbeat(uint16_t seq) {
  base::Bytes beat{0x40, 0x40, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 0x01, 0x00};
  beat.insert(beat.end(), kNoon.begin(), kNoon.end());
  beat.insert(beat.end(), {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0, 0, 0, 0, 0, 1, 0x00, 0x00, 0x02, 0x00, 0x23, 0x23});
  Resum(beat);
  return beat;
}

uint16_t SeqOf(base::BytesView frame) { return static_cast<uint16_t>(frame[2] | (frame[3] << 8)); }

std::string Reply(const std::pair<base::Value, base::Error>& r) { return gateway::Envelope(r.first, r.second); }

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
  answer("confirm heartbeat", Heartbeat(0x1235));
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
  // What goes beyond the bound waits in the sockets' buffers; a send that
  // finds no room fails the test instead of waiting on for good.
  for (int i = 0; i < 160 && d.Send(StateReport(static_cast<uint16_t>(i))); ++i) {
  }
  std::string out = WaitRecord("暂停接收", mark) + "\n";
  s.app.Hold(false);
  out += WaitRecord("恢复接收", mark) + "\n";
  ExpectGolden("log_texts_backlog.txt", out);
}

// What a device is answered in each output.ack mode. immediate: every
// decoded frame at once. delivered: once everything it produced is through;
// a frame whose output failed for a reason that may pass is not answered,
// and the device sends it again. journal: once the frame is durable in the
// journal, whatever becomes of its output. In every mode a frame with nothing
// for the platform (a heartbeat, a device not configured) is answered at
// once, even while the platform does not answer; and a frame whose output is
// refused for good is answered (its output is dropped).
TEST(Session, AnswersInEachAckMode) {
  ZoneScope zone;
  const base::Bytes elsewhere{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};  // no device of kInstance
  struct Sent {
    std::string name;
    base::Bytes frame;
  };
  const std::pair<const char*, Ack> modes[] = {
      {"immediate", Ack::kImmediate}, {"delivered", Ack::kDelivered}, {"journal", Ack::kJournal}};
  std::string out;
  for (const auto& [mode, ack] : modes) {
    ServiceRig s(0, ack);
    ASSERT_FALSE(s.Start(kInstance));
    Device d(s.port);
    // Sends the frames of one step, then reads answers until the one to the
    // last of them: each answer read is written with the name of the frame
    // it answers.
    auto step = [&, mode = std::string(mode)](const std::vector<Sent>& frames) {
      std::map<uint16_t, std::string> names;
      for (const Sent& f : frames) names[SeqOf(f.frame)] = f.name;
      const base::Time from = base::Now();
      for (const Sent& f : frames) d.Send(f.frame);
      while (true) {
        std::optional<base::Bytes> got = d.ReadFrame();
        if (!got) {
          out += mode + ": no answer to " + frames.back().name + "\n";
          return;
        }
        const uint16_t seq = SeqOf(*got);
        const auto name = names.find(seq);
        out += mode + ": " + (name != names.end() ? name->second : "an answer to no frame of this step") + ": " +
               StampedFrameText(*got, from, base::Now()) + "\n";
        if (seq == SeqOf(frames.back().frame)) return;
      }
    };
    step({{"report 1, output through", StateReport(1)}});
    s.app.Hold(true);
    step({{"heartbeat 2, the platform not answering", Heartbeat(2)}});
    step({{"report 3 of a device not configured, the platform not answering",
           DeviceFrame(21, 1, {0x03, 0, 0, 0x0c, 0x01, 0x07, 0x17}, 3, base::Now(), elsewhere)}});
    s.app.Hold(false);
    s.app.Refuse(base::Transient(base::Error::New("broker away")), 1);
    step({{"report 4, output refused for now", StateReport(4)}, {"report 5, output through", StateReport(5)}});
    step({{"report 4 sent again, output through", StateReport(4)}});
    s.app.Refuse(base::Error::New("refused"), 1);
    step({{"report 6, output refused for good", StateReport(6)}});
  }
  ExpectGolden("answers_by_ack_mode.txt", out);
}

// A frame of a major version the answer cannot echo (other than 0 and 1):
// its data is taken, it gets no answer, and one warning says so.
TEST(Session, UnsupportedVersionLogText) {
  ZoneScope zone;
  ServiceRig s;
  ASSERT_FALSE(s.Start(kInstance));
  const size_t mark = LogMark();
  Device d(s.port);
  base::Bytes v2 = StateReport(1);
  v2[4] = 2;
  Resum(v2);
  const base::Time from = base::Now();
  d.Send(v2);
  d.Send(StateReport(2));
  // In immediate mode a frame is answered as it is read: the first answer
  // to come is the second frame's.
  std::optional<base::Bytes> got = d.ReadFrame();
  ASSERT_TRUE(got);
  std::string out = "first answer: " + StampedFrameText(*got, from, base::Now()) + "\n";
  out += WaitRecord("不支持的协议版本", mark) + "\n";
  ExpectGolden("log_texts_version.txt", out);
}

// A journal that refuses frames (full): the frame is not answered, the
// connection stops reading until the next sweep, and an error says so.
TEST(Session, JournalRefusedLogText) {
  // Not even one frame fits.
  ServiceRig s(0, Ack::kJournal, 1);
  ASSERT_FALSE(s.Start(kInstance));
  const size_t mark = LogMark();
  Device d(s.port);
  d.Send(StateReport(1));
  ExpectGolden("log_texts_journal.txt", WaitRecord("本地持久化队列失败", mark) + "\n");
}

// A start whose port is taken is answered with a failure (replies.txt) but
// applied: the port is tried again every 2 s and opens once it is free,
// serving the configuration of that start.
TEST(Session, PortRetryLogTexts) {
  ZoneScope zone;
  auto holder = std::make_unique<ServiceRig>();
  ASSERT_FALSE(holder->Start(kInstance));
  ServiceRig s(holder->port);
  const size_t mark = LogMark();
  ASSERT_TRUE(s.Start(kInstance));
  std::string out = WaitRecord("启动 TCP 服务失败", mark) + "\n";
  holder.reset();
  out += WaitRecord("已可用", mark) + "\n";
  Device d(s.port);
  const base::Time from = base::Now();
  d.Send(StateReport(1));
  std::optional<base::Bytes> got = d.ReadFrame();
  ASSERT_TRUE(got);
  out += "answer on the port once open: " + StampedFrameText(*got, from, base::Now()) + "\n";
  ExpectGolden("log_texts_port.txt", out);
}

// A start replaces the listener, not the connections: a device connected
// before it is still reached by commands. The command frame speaks as the
// centre that accepted the connection (its address and versions); the
// newest configuration says which devices there are.
TEST(Session, CommandsReachConnectionsOfEarlierStarts) {
  ZoneScope zone;
  // Centre 1,2,3,4,5,6 with version 1.2; d1 as before, and d2.
  const char kNewer[] = R"({
    "device": {"settings": {"address": "1,2,3,4,5,6", "majorVersion": 1, "subVersion": 2}},
    "tables": [{"id": "t1", "project": "P",
      "device": {"tags": [{"id": "uitdFire", "dataUnitType": 21, "uitdRunningState": "fire"}]},
      "devices": [{"id": "d1", "device": {"settings": {"deviceAddress": "0A0B0C0D0E0F"}}},
                  {"id": "d2", "device": {"settings": {"deviceAddress": "0102030405AB"}}}]}]
  })";
  const base::Bytes d2{0x01, 0x02, 0x03, 0x04, 0x05, 0xAB};
  ServiceRig s;
  ASSERT_FALSE(s.Start(kInstance));
  Device before(s.port);
  before.Send(StateReport(1));
  ASSERT_TRUE(before.ReadFrame());
  ASSERT_FALSE(s.Start(kNewer));
  Device after(s.port);
  after.Send(DeviceFrame(21, 1, {0x03, 0, 0, 0x0c, 0x01, 0x07, 0x17}, 1, base::Now(), d2));
  ASSERT_TRUE(after.ReadFrame());

  std::string out;
  auto command = [&](const std::string& name, const std::string& device, Device& on) {
    const base::Time from = base::Now();
    out += name + ": " + Reply(s.Run("t1", device, kReadState, "sn-1")) + "\n";
    std::optional<base::Bytes> got = on.ReadFrame();
    out += name + ", the device receives: " + (got ? StampedFrameText(*got, from, base::Now()) : "nothing") + "\n";
  };
  command("d1, connected before the second start", "d1", before);
  command("d2, connected after it", "d2", after);
  ExpectGolden("commands_across_starts.txt", out);
}

// A component address of a command in either form: 8 hex digits (either
// case) or 4 decimal numbers 0-255 separated by commas, blanks around the
// whole ignored; and the replies to the forms that are refused.
TEST(Session, ComponentAddressForms) {
  ZoneScope zone;
  ServiceRig s;
  ASSERT_FALSE(s.Start(kInstance));
  Device d(s.port);
  d.Send(StateReport(1));
  ASSERT_TRUE(d.ReadFrame());
  const char* forms[] = {
      "0a0b0c0d", "0A0B0C0D", "10,11,12,13", " 10,11,12,13 ",
      // refused
      "10,11,12", "10, 11, 12, 13", "10,11,12,256", "0a0b0c", "0a0b0c0g",
  };
  std::string out;
  for (const char* form : forms) {
    const std::string command =
        std::string(R"({"name":"读建筑消防设施部件模拟量值","params":{"读建筑消防设施部件模拟量值":{"components":[)") +
        R"({"systemType":1,"systemAddress":2,"componentAddress":")" + form + R"("}]}}})";
    const base::Time from = base::Now();
    const auto reply = s.Run("t1", "d1", command, "sn-1");
    out += "'" + std::string(form) + "': " + Reply(reply) + "\n";
    if (reply.second) continue;
    std::optional<base::Bytes> got = d.ReadFrame();
    out += "'" + std::string(form) + "', the device receives: " +
           (got ? StampedFrameText(*got, from, base::Now()) : "nothing") + "\n";
  }
  ExpectGolden("command_addresses.txt", out);
}

}  // namespace
}  // namespace compat
