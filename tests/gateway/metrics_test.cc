// What the link counts: its state, its streams, failed health checks and
// the requests it answered, by kind and code.
#include "tests/gateway/support.h"  // first: it brings gRPC

#include "metrics/metrics.h"

namespace gwtest {
namespace {

TEST_F(GatewayTest, TheLinkCountsItsStateStreamsAndAnswers) {
  metrics::Metrics m;
  metrics = &m;
  drv.onRun = [](const base::Context&, const entity::Command& cmd) -> FakeDriver::Result {
    if (cmd.SerialNo == "throw") throw std::runtime_error("boom");
    if (cmd.SerialNo == "fail") return {base::Value(), base::Error::New("未找到设备的连接信息")};
    return {base::Value(), nullptr};
  };
  StartClient();
  ASSERT_TRUE(Eventually([&] { return m.gatewayUp.Value() == 1; }));
  EXPECT_EQ(m.gatewayStreams.Value(), 7);

  for (const char* sn : {"ok", "fail", "throw", "ok"}) ASSERT_TRUE(WaitReply(sim->Run("t1", "d1", sn, "{}").at(0)));
  ASSERT_EQ(StartWith("not json")["code"], 400);
  EXPECT_EQ(m.GatewayRequest("run", 200).Value(), 2u);
  EXPECT_EQ(m.GatewayRequest("run", 400).Value(), 2u);  // a failure and an escaped exception
  EXPECT_EQ(m.GatewayRequest("start", 400).Value(), 1u);  // refused before the driver saw it
  EXPECT_EQ(m.GatewayRequest("write_tag", 200).Value(), 0u);
  EXPECT_EQ(m.healthCheckFailures.Value(), 0u);

  // The gateway no longer knows the driver: a failed check, and the link
  // stays down while that lasts.
  sim->SetHealth(gatewaysim::Health::ServiceUnknown);
  ASSERT_TRUE(Eventually([&] { return m.healthCheckFailures.Value() >= 2; }));
  EXPECT_EQ(m.gatewayUp.Value(), 0);
  sim->SetHealth(gatewaysim::Health::Serving);
  EXPECT_TRUE(Eventually([&] { return m.gatewayUp.Value() == 1; }));
  client.reset();  // its tasks count into `m` until it has stopped
}

TEST_F(GatewayTest, EventsCountAsPublishedOrFailedOnTheGateway) {
  metrics::Metrics m;
  metrics = &m;
  StartClient();
  metrics::Output events = m.OutputOf(metrics::kKindEvent, metrics::kBrokerGateway);
  entity::Event ok;
  ok.Table = "t1";
  ok.ID = "d1";
  ok.EventID = "e1";
  ASSERT_FALSE(client->WriteEvent(base::Context(), ok));
  entity::Event bad;  // no table, device or event id: refused before any call
  ASSERT_TRUE(client->WriteEvent(base::Context(), bad));
  EXPECT_EQ(events.published.Value(), 1u);
  EXPECT_EQ(events.failed.Value(), 1u);
  EXPECT_EQ(events.seconds.Read().count, 2u);
  client.reset();  // its tasks count into `m` until it has stopped
}

}  // namespace
}  // namespace gwtest
