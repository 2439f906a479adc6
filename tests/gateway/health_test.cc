// The connection loop and the health check.
#include "tests/gateway/support.h"  // first: it brings gRPC

namespace gwtest {
namespace {

// The text is built from the settings at the moment of the call, so a test changes them before it
// starts the client and leaves them alone after. One such record stands for one connection being
// set up, which is why tests count it to detect a rebuild.
std::string ConnectText(const gateway::Settings& s) { return "连接driver: 配置=" + base::Sprintf("%+v", s.Grpc); }

// Health-check lines of the stand-in, in order.
std::vector<json::Json> HealthChecks(const gatewaysim::Gateway& sim) {
  std::vector<json::Json> out;
  for (const std::string& l : sim.Lines()) {
    json::Json j = json::Json::parse(l);
    // The default "" lets a line without a "call" member be skipped instead of raising an
    // exception.
    if (j.value("call", "") == "HealthCheck") out.push_back(j);
  }
  return out;
}

TEST_F(GatewayTest, AHealthyLinkIsCheckedWithTheIdentityAndKept) {
  // The percent sign must come through the log unchanged, which it would not do reliably if the
  // text were used as a format string.
  sim->SetHealthErrors({{1, "启动失败 50%"}});
  StartClient();
  EXPECT_TRUE(WaitLog("健康检查: 找到流数量=7", mark));
  std::vector<json::Json> checks = HealthChecks(*sim);
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0]["service"], "s1");
  EXPECT_EQ(checks[0]["projectId"], "p1");
  EXPECT_EQ(checks[0]["driverId"], "d1");
  EXPECT_TRUE(WaitLog("健康检查: 正常", mark, 1s, [](const json::Json& r) {
    return r.value("module", "") == "健康检查" && r.value("group", "") == "g0";
  }));
  // The gateway's recorded problems are logged, and the link goes on.
  EXPECT_TRUE(WaitLog("健康检查: code=Start,错误=启动失败 50%", mark));
  // Still one connection: a problem reported by a serving gateway does not cause a rebuild.
  EXPECT_EQ(CountLog(ConnectText(settings), mark), 1);
  EXPECT_EQ(CountLog("健康检查: 启动", mark), 1);
}

TEST_F(GatewayTest, ServiceUnknownClosesTheConnectionAtOnceAndReconnectsAfterTheWaitTime) {
  StartClient();
  // Taken before the health state changes, so no SERVICE_UNKNOWN answer can fall outside the
  // range. Earlier serving answers may fall inside it, so the checks below look at the last entry
  // and count only the unknown ones.
  const size_t from = sim->LineCount();
  sim->SetHealth(gatewaysim::Health::ServiceUnknown);
  ASSERT_TRUE(WaitLog("健康检查: 服务端未找到本驱动服务", mark));
  // Restored so that the second connection can last; its seven streams are awaited below.
  sim->SetHealth(gatewaysim::Health::Serving);
  EXPECT_TRUE(Eventually([&] { return CountLog(ConnectText(settings), mark) == 2; }));
  EXPECT_TRUE(WaitStreams(7));
  // No retry between the answer and the end of the streams.
  std::vector<std::string> after;
  for (size_t i = from; i < sim->Lines().size(); ++i) {
    json::Json j = json::Json::parse(sim->Lines()[i]);
    if (j.value("call", "") == "HealthCheck") after.push_back(j["answer"]);
    // Stops at the first closed stream, because later answers may belong to the new connection. A
    // retry on the old one would show up before this point as a second SERVICE_UNKNOWN.
    if (j.value("event", "") == "close") break;
  }
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "SERVICE_UNKNOWN");
  EXPECT_EQ(std::count(after.begin(), after.end(), "SERVICE_UNKNOWN"), 1);
  EXPECT_EQ(CountLog("健康检查: 健康检查第 1 次错误", mark), 0);
}

TEST_F(GatewayTest, AGatewayThatIsDownGetsFourAttemptsThenTheConnectionIsRebuilt) {
  // Three retries follow the first attempt, so 1 + 3 = 4 numbered errors are expected between two
  // connection records.
  settings.Grpc.Health.Retry = 3;
  settings.Grpc.Port = FreePort();
  StartClient(false);
  // The second connection record proves that the first round of attempts is complete in the log.
  ASSERT_TRUE(Eventually([&] { return CountLog(ConnectText(settings), mark) >= 2; }));
  std::vector<std::string> seen;
  for (const std::string& m : LogMessages(mark)) {
    if (m.rfind("健康检查: 健康检查第", 0) == 0 || m == ConnectText(settings)) seen.push_back(m);
  }
  ASSERT_GE(seen.size(), 6u);
  // Only the first six records are compared, one connection, four errors and the next connection,
  // since the loop keeps running and may have logged more.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
            (std::vector<std::string>{ConnectText(settings), "健康检查: 健康检查第 1 次错误", "健康检查: 健康检查第 2 次错误",
                                      "健康检查: 健康检查第 3 次错误", "健康检查: 健康检查第 4 次错误",
                                      ConnectText(settings)}));
  // Each failed attempt carries the transport's error.
  EXPECT_TRUE(WaitLog("健康检查: 健康检查第 1 次错误", mark, 1s, [](const json::Json& r) {
    return r.value("detail", "").rfind("rpc error: code = Unavailable desc = ", 0) == 0;
  }));
  EXPECT_EQ(client->StreamCount(), 0);
  EXPECT_EQ(CountLog("执行指令: stream连接成功", mark), 0);
  EXPECT_GE(CountLog("执行指令: stream创建错误", mark), 1);
}

TEST_F(GatewayTest, AnAnswerAfterAFailedAttemptKeepsTheLink) {
  StartClient();
  // An unanswered check ends by its deadline, so the error here is DeadlineExceeded and not the
  // Unavailable of a closed port.
  sim->SetHealth(gatewaysim::Health::Silent);
  ASSERT_TRUE(WaitLog("健康检查: 健康检查第 1 次错误", mark, 5s, [](const json::Json& r) {
    return r.value("detail", "").rfind("rpc error: code = DeadlineExceeded", 0) == 0;
  }));
  sim->SetHealth(gatewaysim::Health::Serving);
  // The mark is set after the recovery, so a healthy record from before the silence cannot satisfy
  // the waits below.
  const size_t healed = LogMark();
  ASSERT_TRUE(WaitLog("健康检查: 正常", healed));
  EXPECT_TRUE(WaitLog("健康检查: 开始", healed));
  EXPECT_EQ(CountLog(ConnectText(settings), mark), 1);
  EXPECT_EQ(client->StreamCount(), 7);
}

TEST_F(GatewayTest, NotServingAndUnknownAreHealthyAnswers) {
  StartClient();
  for (gatewaysim::Health h : {gatewaysim::Health::NotServing, gatewaysim::Health::Unknown}) {
    sim->SetHealth(h);
    const size_t from = sim->LineCount();
    const std::string want = h == gatewaysim::Health::NotServing ? "NOT_SERVING" : "UNKNOWN";
    // Two answered cycles in a row.
    ASSERT_TRUE(sim->WaitLine([&](const json::Json& j) { return j.value("answer", "") == want; }, 5s, from));
    // Searching again from here demands a further answer, which shows that the loop went on
    // checking after the first one. The single connection record at the end covers both states.
    const size_t next = sim->LineCount();
    ASSERT_TRUE(sim->WaitLine([&](const json::Json& j) { return j.value("answer", "") == want; }, 5s, next));
  }
  EXPECT_EQ(CountLog(ConnectText(settings), mark), 1);
  EXPECT_EQ(client->StreamCount(), 7);
}

TEST_F(GatewayTest, RetryZeroMakesOneAttemptAndExaminesTheStreamsEveryCycle) {
  settings.Grpc.Health.Retry = 0;
  settings.Grpc.Port = FreePort();
  StartClient(false);
  // A second connection with no second numbered error means that one failed attempt was enough for
  // the rebuild.
  ASSERT_TRUE(Eventually([&] { return CountLog(ConnectText(settings), mark) >= 2; }));
  EXPECT_GE(CountLog("健康检查: 健康检查第 1 次错误", mark), 1);
  EXPECT_EQ(CountLog("健康检查: 健康检查第 2 次错误", mark), 0);
}

TEST_F(GatewayTest, RetryZeroAgainstAHealthyGatewayExaminesTheCountInEveryCycle) {
  settings.Grpc.Health.Retry = 0;
  StartClient(false);
  // Every answered cycle looks at the streams (the first may find them
  // still opening and rebuild: that is what a deadline of zero means).
  ASSERT_TRUE(Eventually([&] { return CountLog("健康检查: 正常", mark) >= 3; }));
  // The client is stopped before counting. Otherwise the log could be read between the two records
  // of one cycle and the totals would differ by one.
  client.reset();
  int answered = 0, examined = 0;
  for (const std::string& m : LogMessages(mark)) {
    answered += m == "健康检查: 正常";
    examined += m.rfind("健康检查: 找到流数量=", 0) == 0;
  }
  EXPECT_EQ(examined, answered);
}

TEST_F(GatewayTest, NegativeRetrySendsNoHealthRequestAndOnlyExaminesTheStreams) {
  settings.Grpc.Health.Retry = -1;
  StartClient(false);
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& m : LogMessages(mark)) {
      // Matches on the prefix alone, because the streams may still be opening and any count proves
      // the examination took place.
      if (m.rfind("健康检查: 找到流数量=", 0) == 0) return true;
    }
    return false;
  }));
  client.reset();
  EXPECT_TRUE(HealthChecks(*sim).empty());
  EXPECT_EQ(CountLog("健康检查: 健康检查第 1 次错误", mark), 0);
}

TEST_F(GatewayTest, AMissingStreamAfterTheDeadlineRebuildsTheConnection) {
  // One of the seven streams is refused for the whole test, so the count stays at six and each new
  // connection meets the same refusal.
  sim->RefuseStream("HttpProxyStream", true);
  StartClient(false);
  ASSERT_TRUE(WaitLog("健康检查: 找到流数量不匹配,应为=7,实际为=6", mark));
  EXPECT_TRUE(WaitLog("健康检查: 找到流数量=6", mark));
  EXPECT_TRUE(Eventually([&] { return CountLog(ConnectText(settings), mark) >= 2; }));
  // The refused stream reports its end each time.
  EXPECT_TRUE(WaitLog("httpProxy: stream创建错误", mark, 1s, [](const json::Json& r) {
    return r.value("detail", "") == "rpc error: code = Unimplemented desc = refused by the stand-in";
  }));
}

}  // namespace
}  // namespace gwtest
