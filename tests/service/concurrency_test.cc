// Many connections at once, commands racing devices that come and go. Run
// under TSan as well; kept short.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <asio/post.hpp>

#include "base/context.h"
#include "internal/service/runtime.h"
#include "tests/service/support.h"

namespace servicetest {
namespace {

constexpr int kDevices = 24;

base::Bytes Address(int i) { return base::Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x00, static_cast<uint8_t>(i)}; }

std::string ManyDevicesConfig() {
  std::string devices;
  for (int i = 0; i < kDevices; ++i) {
    if (i) devices += ",";
    devices += R"({"id":"dev)" + std::to_string(i) + R"(","device":{"settings":{"deviceAddress":")" +
               base::HexEncode(Address(i), true) + R"("}}})";
  }
  return R"({"device":{"settings":{"address":"000000000001"}},"tables":[{"id":"t1","project":"p1",
    "device":{"tags":[{"id":"uitdFire","dataUnitType":21,"uitdRunningState":"fire"}]},"devices":[)" +
         devices + "]}]}";
}

TEST(ConcurrencyTest, CommandsRaceTrafficAndDisconnects) {
  SetUpLog();
  // Debug records of every frame would dominate the run time under TSan.
  logger::SetLevel(3);
  RecordingApp recording;
  RecordingApp* app = &recording;
  service::Runtime rt;
  const uint16_t port = FreePort();
  service::QuellmarkDriver drv(rt, port);
  // The runtime stops before the driver goes, however the test ends:
  // connections still open hand their frames to the driver's dispatcher.
  struct StopFirst {
    service::Runtime& rt;
    ~StopFirst() { rt.Stop(); }
  } stopFirst{rt};
  const std::string cfg = ManyDevicesConfig();
  ASSERT_FALSE(drv.Start(base::Context(), *app, base::Bytes(cfg.begin(), cfg.end())));

  std::atomic<bool> stop{false};
  std::atomic<int> confirmed{0}, commandsOk{0};
  std::vector<std::thread> threads;
  // Steady devices: frames as fast as they are answered.
  for (int i = 0; i < kDevices - 4; ++i) {
    threads.emplace_back([&, i] {
      Device d(port);
      uitdsim::ObjectParams s;
      s.type = 21;
      for (uint16_t seq = 1; !stop; ++seq) {
        if (!d.Send(DeviceFrame(s, seq, protocol::Command::SendData, Address(i)))) break;
        // Commands for this device arrive in between; skip them.
        for (int tries = 0; tries < 4; ++tries) {
          auto f = d.ReadFrame(2s);
          if (!f) break;
          if ((*f)[26] == 3) {
            confirmed++;
            break;
          }
        }
      }
    });
  }
  // Flapping devices: connect, speak, vanish (sometimes mid-frame).
  for (int i = kDevices - 4; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      uitdsim::ObjectParams s;
      s.type = 21;
      for (uint16_t seq = 1; !stop; ++seq) {
        Device d(port);
        base::Bytes f = DeviceFrame(s, seq, protocol::Command::SendData, Address(i));
        d.Send(f);
        if (seq % 3 == 0) d.Send(base::Bytes(f.begin(), f.begin() + 10));
        if (seq % 2 == 0) d.ReadFrame(50ms);
        d.Close();
      }
    });
  }
  const std::set<std::string> allowed = {"未找到设备的连接信息", "客户端连接已断开"};
  std::atomic<int> unexpected{0};
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        const int dev = (n * 4 + w) % kDevices;
        entity::Command c;
        c.Table = "t1";
        c.Id = "dev" + std::to_string(dev);
        c.SerialNo = std::to_string(n);
        const std::string body = R"({"name":"读用户信息传输装置运行状态","params":{"读用户信息传输装置运行状态":{}}})";
        c.Command = base::Bytes(body.begin(), body.end());
        // A deadline, so that the join below waits for no command longer
        // than that; a command it ends fails as a write to its device.
        auto [dctx, cancel] = base::WithTimeout(base::Context(), testsupport::kStepBound);
        auto [v, err] = drv.Run(dctx, *app, c);
        cancel();
        if (!err) {
          commandsOk++;
        } else if (!allowed.count(err.Message()) && err.Message().rfind("向客户端 '", 0) != 0) {
          unexpected++;
          ADD_FAILURE() << err.Message();
        }
      }
    });
  }
  // A restart in the middle: old connections stay, new ones go to the new server.
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(drv.Start(base::Context(), *app, base::Bytes(cfg.begin(), cfg.end())));
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : threads) t.join();
  drv.Stop(base::Context(), *app);
  logger::SetLevel(5);

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(confirmed.load(), kDevices);
  EXPECT_GT(commandsOk.load(), 0);
  auto srv = drv.server();
  EXPECT_TRUE(app->WaitFor([&] { return srv->clientCount() == 0; }, 10s));
}

}  // namespace
}  // namespace servicetest
