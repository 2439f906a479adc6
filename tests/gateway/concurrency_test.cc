// Streams ending while handlers reply, start requests refilling the caches
// while they are read, a stop while requests are handled. Run under TSan.
#include "tests/gateway/support.h"  // first: it brings gRPC

#include <atomic>
#include <random>
#include <thread>

namespace gwtest {
namespace {

TEST_F(GatewayTest, StreamsEndingWhileHandlersReplyLoseOnlyThoseReplies) {
  drv.onRun = [](const base::Context&, const entity::Command& cmd) -> FakeDriver::Result {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::hash<std::string>{}(cmd.SerialNo) % 20));
    return {base::Value(cmd.SerialNo), nullptr};
  };
  settings.Grpc.Health.Retry = 1000;  // only the stream ends are under test
  StartClient();
  auto replies = [&] {
    int n = 0;
    for (const std::string& l : sim->Lines()) {
      json::Json j = json::Json::parse(l);
      n += j.value("call", "") == "RunStream" && !j.contains("event");
    }
    return n;
  };
  int sent = 0;
  for (int round = 0; round < 3; ++round) {
    const int before = replies();
    for (int i = 0; i < 30; ++i) sent += sim->Run("t", "d", "sn-" + std::to_string(round * 100 + i), "{}").size();
    // The streams end while some replies are still to come.
    ASSERT_TRUE(Eventually([&] { return replies() >= before + 5; }));
    sim->CloseStreams();
    ASSERT_TRUE(WaitStreams(7));
  }
  EXPECT_TRUE(Eventually([&] { return drv.Count("Run") == sent; }));
  // Every handler has finished: its reply left, or its loss was logged, or
  // it left just as the stand-in ended the stream.
  client.reset();
  EXPECT_LE(replies() + CountLog("执行指令: 执行指令结果返回到驱动管理错误", mark), sent);
  EXPECT_GE(replies(), 15);
}

TEST_F(GatewayTest, StartRequestsRefillTheCachesWhileTheyAreRead) {
  StartClient();
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        gateway::TableCaches::Lookup l = caches.Find("dev-both");
        if (l.found && l.table != "t1" && l.table != "t2") ++odd;
        if (l.tables > 2) ++odd;
        (void)state.group();
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    const std::string group = "g" + std::to_string(i);
    sim->StartRaw(R"({"groupId":")" + group +
                  R"(","tables":[{"id":"t1","devices":[{"id":"dev-both"},{"id":"x)" + std::to_string(i) +
                  R"("}]},{"id":"t2","devices":[{"id":"dev-both"}]}]})");
  }
  EXPECT_TRUE(Eventually([&] { return drv.Count("Start") == 20; }));
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
  gateway::TableCaches::Lookup l = caches.Find("dev-both");
  EXPECT_EQ(l.table, "t2");
  EXPECT_EQ(l.tables, 2u);
  EXPECT_EQ(state.group(), "g19");
}

TEST_F(GatewayTest, AStopWhileARequestIsHandledLosesOnlyItsReply) {
  std::atomic<bool> entered{false};
  drv.onRun = [&](const base::Context&, const entity::Command&) -> FakeDriver::Result {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return {};
  };
  StartClient();
  sim->Run("t", "d", "sn", "{}");
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  client->Stop();
  client.reset();  // waits for the handler
  EXPECT_EQ(CountLog("执行指令: 执行指令结果返回到驱动管理错误", mark), 1);
}

}  // namespace
}  // namespace gwtest
