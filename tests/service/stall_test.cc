// A device that stops reading and a platform that stops answering affect
// only their own connection's work, never other devices.
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/context.h"
#include "internal/service/runtime.h"
#include "logger/logger.h"
#include "tests/service/support.h"
#include "tools/uitd-sim/frames.h"

namespace servicetest {
namespace {


class StallTest : public DriverTest {
 protected:
  std::pair<base::Value, base::Error> RunWithin(const std::string& table, const std::string& id,
                                                std::chrono::milliseconds deadline) {
    entity::Command c;
    c.Table = table;
    c.Id = id;
    c.SerialNo = "sn";
    c.Command = Bytes(kReadState);
    auto [dctx, cancel] = base::WithTimeout(ctx, deadline);
    auto result = drv->Run(dctx, app, c);
    cancel();
    return result;
  }
};

TEST_F(StallTest, CommandToADeviceThatStopsReadingFailsAtTheDeadline) {
  // The stalled device: heard once, then it only sends. A small receive
  // buffer makes its answers pile up in our queue after a few kilobytes.
  Device stalled(port, "127.0.0.1", 4096);
  uitdsim::ObjectParams s;
  s.type = 21;
  stalled.Send(DeviceFrame(s));
  std::shared_ptr<service::TcpClient> client;
  ASSERT_TRUE(app.WaitFor([&] { return (client = drv->server()->findClient("0A0B0C0D0E0F")) != nullptr; }));
  uitdsim::FrameHeader h;
  h.source = kDevAddr;
  h.target = kCenter;
  const base::Bytes heartbeat = uitdsim::HeartbeatFrame(h);
  // Heartbeats go in small paced batches: a sanitizer build on a busy
  // machine falls behind a sender that floods, and the answers to a backlog
  // it reads after the loop could reach the pause bound, where the command
  // is refused at once instead of waiting for its deadline. An answer being
  // written counts as queued for a moment, so the device is known stuck only
  // once the queue, well past one answer, holds still. Their records would
  // only slow the test.
  constexpr size_t kStuck = 16 * 1024;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // What is queued once it holds still; nothing when the deadline passed.
  const auto settled = [&]() -> std::optional<size_t> {
    size_t last = client->queuedBytes();
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const size_t now = client->queuedBytes();
      if (now == last) return now;
      last = now;
    }
    return std::nullopt;
  };
  logger::SetLevel(3);
  size_t queued = 0;
  // Every send has a bound: were the service to stop reading this device
  // before its answers pile up (the pause this test leads to), a blocking
  // send would hold the test past its own deadline.
  bool sending = true;
  while (sending && queued < kStuck && std::chrono::steady_clock::now() < until) {
    for (int i = 0; sending && i < 16; ++i) sending = stalled.Send(heartbeat);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!sending || client->queuedBytes() < kStuck) continue;
    const std::optional<size_t> held = settled();
    if (!held) break;
    queued = *held;
  }
  logger::SetLevel(5);
  ASSERT_TRUE(sending) << "the service stopped taking the stalled device's frames with only "
                       << client->queuedBytes() << " bytes of answers queued for it (" << kStuck << " wanted)";
  ASSERT_GE(queued, kStuck) << "the answers queued for the stalled device did not reach " << kStuck
                            << " bytes and hold still within 60 s";
  ASSERT_LT(queued, 256u * 1024) << "the service fell far behind the sender";

  auto other = Heard(kSecondAddr);
  const auto start = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return RunWithin("t1", "d1", std::chrono::milliseconds(1500)); });
  // Meanwhile the other device's commands go through at once.
  for (int i = 0; i < 3; ++i) {
    auto [v, err] = RunWithin("t2", "d2", std::chrono::milliseconds(1500));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(other->ReadFrame().has_value());
  }
  EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  auto [v, err] = testsupport::GetWithin(pending, std::chrono::seconds(30), "a command with a 1.5 s deadline");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("向客户端 '", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("发送数据失败"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("context deadline exceeded"), std::string::npos) << err.Message();
  EXPECT_LT(took, std::chrono::milliseconds(1500 + 1000));
  EXPECT_EQ(app.RunLogs().back().Status, "Failure");
  // The connection that would not take the command is closed.
  EXPECT_TRUE(stalled.WaitClosed(std::chrono::seconds(15)));
}

TEST_F(StallTest, HungPlatformCallsDoNotHoldConnections) {
  // The broker takes writes and never answers.
  app.HoldWrites(true);
  constexpr int kBusy = 8;
  uitdsim::ObjectParams fire;
  fire.type = 1;
  fire.systemType = 1;
  fire.systemAddress = 2;
  fire.state = 0x0002;  // fire alarm: d1 has a tag for it
  std::vector<std::unique_ptr<Device>> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(std::make_unique<Device>(port));
    busy.back()->Send(DeviceFrame(fire));
    ASSERT_TRUE(busy.back()->ReadFrame().has_value());
  }
  ASSERT_TRUE(app.WaitFor([&] { return app.heldWrites >= kBusy; }));

  // A device that connects now is still accepted and confirmed.
  auto fresh = Heard(kSecondAddr);
  // A connection that ends still leaves the table.
  const size_t before = drv->server()->clientCount();
  busy.front()->Close();
  EXPECT_TRUE(app.WaitFor([&] { return drv->server()->clientCount() == before - 1; }));

  app.HoldWrites(false);
}

}  // namespace
}  // namespace servicetest
