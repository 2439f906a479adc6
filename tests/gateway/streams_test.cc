// The seven request streams over real gRPC against the stand-in.
#include "tests/gateway/support.h"  // first: it brings gRPC

#include <atomic>
#include <future>
#include <stdexcept>

#include "base/fmt.h"
#include "logger/logger.h"

namespace gwtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kRunCommand[] = R"({"name":"查岗命令","params":{"查岗命令":{"timeout":30}}})";

TEST_F(GatewayTest, SevenStreamsOpenWithTheIdentityInHexMetadata) {
  StartClient();
  std::vector<std::string> calls;
  for (const std::string& l : sim->Lines()) {
    json::Json j = json::Json::parse(l);
    if (j.value("event", "") != "open") continue;
    calls.push_back(j["call"]);
    EXPECT_EQ(j["metadata"]["serviceid"], "7331");
    EXPECT_EQ(j["metadata"]["projectid"], "7031");
    EXPECT_EQ(j["metadata"]["driverid"], "6431");
    // 消防驱动: four characters, three UTF-8 bytes each.
    EXPECT_EQ(j["metadata"]["drivername"], "e6b688e998b2e9a9b1e58aa8");
    EXPECT_EQ(j["decoded"]["drivername"], kDriverName);
  }
  EXPECT_THAT(calls, ::testing::UnorderedElementsAre("SchemaStream", "StartStream", "RunStream", "WriteTagStream",
                                                     "BatchRunStream", "DebugStream", "HttpProxyStream"));
  for (const char* prefix : {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    EXPECT_TRUE(WaitLog(std::string(prefix) + ": stream连接成功", mark)) << prefix;
    EXPECT_GE(CountLog(std::string(prefix) + ": 启动stream", mark), 1) << prefix;
  }
  // The stream records carry their kind's module and the group.
  EXPECT_TRUE(WaitLog("执行指令: stream连接成功", mark, 1s, [](const json::Json& r) {
    return r.value("module", "") == "执行指令" && r.value("group", "") == "g0";
  }));
}

// Replies leave as the handlers finish, each with its own request id.
TEST_F(GatewayTest, ParallelRunsAreAnsweredOutOfOrderWithTheirOwnIds) {
  drv.onRun = [&](const base::Context&, const entity::Command& cmd) -> FakeDriver::Result {
    if (cmd.SerialNo == "slow") {
      // Answers once the request that arrived after it has been answered:
      // both run at once.
      if (!WaitCall("RunStream")) return {base::Value(), base::Error::New("not parallel")};
      return {base::Value("slow-result"), nullptr};
    }
    return {base::Value(int64_t{7}), nullptr};
  };
  StartClient();
  std::string slow = sim->Run("t1", "dev1", "slow", kRunCommand).at(0);
  std::string fast = sim->Run("t1", "dev2", "fast", kRunCommand).at(0);
  std::optional<json::Json> fastReply = WaitReply(fast);
  std::optional<json::Json> slowReply = WaitReply(slow);
  ASSERT_TRUE(fastReply && slowReply);
  EXPECT_EQ((*fastReply)["message"], json::Json::parse(R"({"code":200,"error":"","result":7})"));
  EXPECT_EQ((*slowReply)["message"], json::Json::parse(R"({"code":200,"error":"","result":"slow-result"})"));

  std::vector<std::string> order;
  for (const std::string& l : sim->Lines()) {
    json::Json j = json::Json::parse(l);
    if (j.value("call", "") == "RunStream" && !j.contains("event")) order.push_back(j["request"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{fast, slow}));

  // The driver got the request's fields, a deadline and the request's log fields.
  std::vector<FakeDriver::Call> calls = drv.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const FakeDriver::Call& slowCall = calls[0].arg.find(" slow ") != std::string::npos ? calls[0] : calls[1];
  EXPECT_EQ(slowCall.arg, std::string("t1 dev1 slow ") + kRunCommand);
  EXPECT_TRUE(slowCall.hadDeadline);
  EXPECT_EQ(slowCall.module, "执行指令");
  EXPECT_EQ(slowCall.group, "g0");
  EXPECT_TRUE(WaitLog(std::string("执行指令: 设备表=t1,设备=dev1,指令=") + kRunCommand, mark, 1s,
                      [](const json::Json& r) {
                        return r.value("table", "") == "t1" && r.value("tableData", "") == "dev1";
                      }));
}

TEST_F(GatewayTest, AFailingOrThrowingRunIsAnswered400AndTheStreamStaysOpen) {
  drv.onRun = [](const base::Context&, const entity::Command& cmd) -> FakeDriver::Result {
    if (cmd.SerialNo == "throw") throw std::runtime_error("boom 50%");
    if (cmd.SerialNo == "fail") return {base::Value("dropped"), base::Error::New("未找到设备的连接信息")};
    return {base::Value(), nullptr};
  };
  StartClient();
  std::optional<json::Json> thrown = WaitReply(sim->Run("t1", "d1", "throw", "{}").at(0));
  ASSERT_TRUE(thrown);
  EXPECT_EQ((*thrown)["message"], json::Json::parse(R"({"code":400,"error":"boom 50%","result":null})"));
  // The failure is logged with its stack after its text.
  EXPECT_TRUE(Eventually([&] {
    for (const json::Json& r : LogRecords(mark)) {
      const std::string msg = r.value("msg", "");
      if (r.value("level", "") == "ERROR" && msg.rfind("boom 50%\n", 0) == 0) return true;
    }
    return false;
  }));

  std::optional<json::Json> failed = WaitReply(sim->Run("t1", "d1", "fail", "{}").at(0));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["message"], json::Json::parse(R"({"code":400,"error":"未找到设备的连接信息","result":null})"));

  std::optional<json::Json> ok = WaitReply(sim->Run("t1", "d1", "ok", "{}").at(0));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["message"]["code"], 200);
  EXPECT_EQ(client->StreamCount(), 7);
  EXPECT_EQ(CountLog("执行指令: stream创建错误", mark), 0) << [&] {
    std::string all;
    for (const json::Json& r : LogRecords(mark)) all += r.dump() + "\n";
    return all;
  }();
}

TEST_F(GatewayTest, WriteTagBatchRunAndDebugReachTheirOperations) {
  drv.onWriteTag = [](const base::Context&, const entity::Command&) -> FakeDriver::Result {
    return {base::Value(), base::Error::New("不支持数据点写入")};
  };
  drv.onBatchRun = [](const base::Context&, const entity::BatchCommand& c) -> FakeDriver::Result {
    return {base::Value(static_cast<int64_t>(c.Ids.size())), nullptr};
  };
  drv.onDebug = [](const base::Context&, const base::Bytes& d) -> FakeDriver::Result {
    return {base::Value(std::string(base::AsText(d))), nullptr};
  };
  StartClient();
  std::optional<json::Json> wt = WaitReply(sim->WriteTag("t1", "d1", "sn", "{}").at(0));
  std::optional<json::Json> br = WaitReply(sim->BatchRun("t1", {"a", "b"}, "sn2", "{\"x\":1}").at(0));
  std::optional<json::Json> dbg = WaitReply(sim->Debug("ping").at(0));
  ASSERT_TRUE(wt && br && dbg);
  EXPECT_EQ((*wt)["message"], json::Json::parse(R"({"code":400,"error":"不支持数据点写入","result":null})"));
  EXPECT_EQ((*br)["message"], json::Json::parse(R"({"code":200,"error":"","result":2})"));
  EXPECT_EQ((*dbg)["data"], json::Json::parse(R"({"code":200,"error":"","result":"ping"})"));
  EXPECT_EQ(drv.Count("BatchRun"), 1);
  EXPECT_TRUE(WaitLog("批量执行指令: 设备表=t1,设备=[a b],指令={\"x\":1}", mark, 1s, [](const json::Json& r) {
    return r.value("module", "") == "批量执行指令" && r.value("table", "") == "t1";
  }));
  EXPECT_TRUE(WaitLog("写数据点: 设备表=t1,设备=d1,指令={}", mark));
  EXPECT_TRUE(WaitLog("调试: 请求数据=ping", mark));
}

TEST_F(GatewayTest, SchemaTextTravelsAsAJsonString) {
  StartClient();
  std::optional<json::Json> r = WaitReply(sim->Schema().at(0));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["message"]["code"], 200);
  EXPECT_EQ((*r)["message"]["result"], "({\"schema\":\"<demo>\"})");
  EXPECT_TRUE(WaitLog("schema: 接收到查询请求", mark));
}

TEST_F(GatewayTest, ProxyHeadersAbsentValidAndMalformed) {
  StartClient();
  std::optional<json::Json> none = WaitReply(sim->HttpProxy("GET", "", "body").at(0));
  std::optional<json::Json> some = WaitReply(sim->HttpProxy("POST", R"({"A":["1","2"]})", "b2").at(0));
  std::optional<json::Json> bad = WaitReply(sim->HttpProxy("PUT", "[\"no\"]", "b3").at(0));
  ASSERT_TRUE(none && some && bad);
  EXPECT_EQ((*none)["data"]["code"], 200);
  EXPECT_EQ((*some)["data"]["code"], 200);
  EXPECT_EQ((*bad)["data"]["code"], 400);
  EXPECT_EQ((*bad)["data"]["error"],
            "httpProxy流错误:json: cannot unmarshal array into Go value of type http.Header");
  std::vector<FakeDriver::Call> calls = drv.Calls();
  ASSERT_EQ(calls.size(), 2u);  // not called for the malformed headers
  EXPECT_EQ(calls[0].arg, "GET map[] body");
  EXPECT_EQ(calls[1].arg, "POST map[A:[1 2]] b2");
  EXPECT_TRUE(WaitLog("httpProxy: type=PUT,header=[\"no\"],请求数据=b3", mark, 1s,
                      [](const json::Json& r) { return r.value("module", "") == "Http代理"; }));
}

// ------------------------------------------------------------------ start

const char kInstance[] = R"({"id":"i1","groupId":"g-new","tables":[
  {"id":"t1","devices":[{"id":"dev-a"},{"id":"dev-both"}]},
  {"id":"t2","devices":[{"id":"dev-both"}]}]})";

TEST_F(GatewayTest, StartFillsTheCachesTakesTheGroupAndHandsTheWholeDocumentToTheDriver) {
  StartClient();
  json::Json reply = StartWith(kInstance);
  EXPECT_EQ(reply, json::Json::parse(R"({"code":200,"error":"","result":null})"));
  EXPECT_EQ(state.group(), "g-new");
  gateway::TableCaches::Lookup both = caches.Find("dev-both");
  EXPECT_EQ(both.table, "t2");
  EXPECT_EQ(both.tables, 2u);
  EXPECT_EQ(caches.Find("dev-a").table, "t1");
  std::vector<FakeDriver::Call> calls = drv.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arg, kInstance);
  EXPECT_TRUE(calls[0].hadDeadline);
  EXPECT_EQ(calls[0].module, "启动驱动");
  EXPECT_EQ(calls[0].group, "g-new");
  EXPECT_TRUE(WaitLog("start: 接收到开始请求", mark));

  // An empty group id keeps the one in force; the caches are replaced.
  EXPECT_EQ(StartWith(R"({"groupId":"","tables":[{"id":"t3","devices":[{"id":"dev-c"}]}]})")["code"], 200);
  EXPECT_EQ(state.group(), "g-new");
  EXPECT_FALSE(caches.Find("dev-both").found);
  EXPECT_EQ(caches.Find("dev-c").table, "t3");
}

TEST_F(GatewayTest, AStartThatIsNotJsonIsRefusedAtOnceAndChangesNothing) {
  StartClient();
  ASSERT_EQ(StartWith(kInstance)["code"], 200);
  logger::SetLevel(4);
  json::Json reply = StartWith(R"({"debug":true,"groupId":"g-bad", oops})");
  EXPECT_EQ(reply["code"], 400);
  EXPECT_NE(reply["error"], "");
  EXPECT_TRUE(reply["result"].is_null());
  EXPECT_EQ(drv.Count("Start"), 1);
  EXPECT_EQ(caches.Find("dev-both").table, "t2");
  EXPECT_EQ(state.group(), "g-new");
  EXPECT_FALSE(logger::IsLevelEnabled(5));

  // So are a number beyond a double and a document of the wrong shape.
  EXPECT_EQ(StartWith(R"({"tables":[],"limit":1e400})")["code"], 400);
  reply = StartWith(R"({"tables":{"id":"t9"}})");
  EXPECT_EQ(reply["error"],
            "json: cannot unmarshal object into Go struct field Instance.tables of type []entity.Table");
  EXPECT_EQ(drv.Count("Start"), 1);
}

TEST_F(GatewayTest, DebugSwitchesTheLogLevelAndItsAbsenceLeavesIt) {
  StartClient();
  logger::SetLevel(4);
  ASSERT_EQ(StartWith(R"({"debug":true,"tables":[]})")["code"], 200);
  EXPECT_TRUE(logger::IsLevelEnabled(5));
  ASSERT_EQ(StartWith(R"({"tables":[]})")["code"], 200);
  EXPECT_TRUE(logger::IsLevelEnabled(5));
  ASSERT_EQ(StartWith(R"({"debug":false,"tables":[]})")["code"], 200);
  EXPECT_FALSE(logger::IsLevelEnabled(5));
  EXPECT_TRUE(logger::IsLevelEnabled(4));
  ASSERT_EQ(StartWith(R"({"tables":[]})")["code"], 200);
  EXPECT_FALSE(logger::IsLevelEnabled(5));
}

TEST_F(GatewayTest, AFailingDriverStartIsAnswered400) {
  drv.onStart = [](const base::Context&, const base::Bytes&) { return base::Error::New("无效的监控中心地址 'x'"); };
  StartClient();
  EXPECT_EQ(StartWith(R"({"tables":[]})"),
            json::Json::parse(R"({"code":400,"error":"无效的监控中心地址 'x'","result":null})"));
}

// The level, group and caches a start request sets are in force while the
// driver starts; when it refuses the configuration they are put back, so
// that points and warnings do not resolve tables the device side rejected.
TEST_F(GatewayTest, AFailingDriverStartPutsBackTheLevelGroupAndCaches) {
  std::atomic<bool> sawNewTables{false};
  drv.onStart = [&](const base::Context&, const base::Bytes& config) -> base::Error {
    if (base::AsText(config).find("refused") == std::string_view::npos) return nullptr;
    sawNewTables = caches.Find("dev-x").table == "t9" && logger::IsLevelEnabled(5);
    return base::Error::New("无效的监控中心地址 'refused'");
  };
  const char kRefused[] = R"({"refused":1,"debug":true,"groupId":"g-bad","tables":[
    {"id":"t9","devices":[{"id":"dev-a"},{"id":"dev-x"}]}]})";
  StartClient();
  logger::SetLevel(4);

  // The first start of all refused: back to the configured group and no tables.
  EXPECT_EQ(StartWith(kRefused)["code"], 400);
  EXPECT_TRUE(sawNewTables);
  EXPECT_EQ(state.group(), "g0");
  EXPECT_EQ(caches.size(), 0u);
  EXPECT_FALSE(logger::IsLevelEnabled(5));
  EXPECT_TRUE(logger::IsLevelEnabled(4));

  // After a good start: back to its settings.
  ASSERT_EQ(StartWith(kInstance)["code"], 200);
  sawNewTables = false;
  EXPECT_EQ(StartWith(kRefused)["code"], 400);
  EXPECT_TRUE(sawNewTables);
  EXPECT_EQ(state.group(), "g-new");
  EXPECT_EQ(caches.Find("dev-a").table, "t1");
  gateway::TableCaches::Lookup both = caches.Find("dev-both");
  EXPECT_EQ(both.table, "t2");
  EXPECT_EQ(both.tables, 2u);
  EXPECT_FALSE(caches.Find("dev-x").found);
  EXPECT_FALSE(logger::IsLevelEnabled(5));

  // A refused request that switches debug off gives debug back.
  logger::SetLevel(5);
  EXPECT_EQ(StartWith(R"({"refused":1,"debug":false,"tables":[]})")["code"], 400);
  EXPECT_TRUE(logger::IsLevelEnabled(5));
  EXPECT_EQ(caches.Find("dev-a").table, "t1");
  logger::SetLevel(4);

  // Refused without a "debug" member: the level is not touched.
  EXPECT_EQ(StartWith(R"({"refused":1,"tables":[]})")["code"], 400);
  EXPECT_FALSE(logger::IsLevelEnabled(5));
  EXPECT_EQ(state.group(), "g-new");
}

// A start that failed only after its configuration took effect (a busy
// device port, retried by the driver with the new registry) keeps the level,
// group and caches it set, so that they agree with the devices the retried
// port will serve; it is still answered 400 with the driver's text. Any other
// failure puts them back.
TEST_F(GatewayTest, AStartThatTookEffectKeepsItsSettingsAndIsStillAnswered400) {
  const std::string kBusy = "启动驱动: 启动 tcp server 失败, listen tcp :9000: bind: address already in use, "
                            "配置已生效, 每 2 秒重试监听";
  struct Case {
    const char* name;
    base::Error err;
    bool kept;
  } cases[] = {
      {"marked", driver::StartApplied(base::Error::New(kBusy)), true},
      {"marked, then wrapped", base::Errorf("%w", driver::StartApplied(base::Error::New(kBusy))), true},
      {"ordinary", base::Error::New(kBusy), false},
  };
  // Set before each request and read by its handler, on another thread.
  std::atomic<const base::Error*> failWith{nullptr};
  drv.onStart = [&](const base::Context&, const base::Bytes& config) -> base::Error {
    if (base::AsText(config).find("busy") == std::string_view::npos) return nullptr;
    return *failWith.load();
  };
  const char kBusyStart[] = R"({"busy":1,"debug":true,"groupId":"g-busy","tables":[
    {"id":"t9","devices":[{"id":"dev-a"},{"id":"dev-x"}]}]})";
  StartClient();
  for (const Case& c : cases) {
    ASSERT_EQ(StartWith(kInstance)["code"], 200) << c.name;
    logger::SetLevel(4);
    failWith.store(&c.err);
    json::Json reply = StartWith(kBusyStart);
    EXPECT_EQ(reply["code"], 400) << c.name;
    EXPECT_EQ(reply["error"], kBusy) << c.name;
    EXPECT_TRUE(reply["result"].is_null()) << c.name;
    EXPECT_EQ(state.group(), c.kept ? "g-busy" : "g-new") << c.name;
    EXPECT_EQ(caches.Find("dev-a").table, c.kept ? "t9" : "t1") << c.name;
    EXPECT_EQ(caches.Find("dev-x").found, c.kept) << c.name;
    EXPECT_EQ(caches.Find("dev-both").found, !c.kept) << c.name;
    EXPECT_EQ(logger::IsLevelEnabled(5), c.kept) << c.name;
  }
  logger::SetLevel(4);
  EXPECT_FALSE(driver::StartApplied(base::Error()));
}

// Start requests are handled side by side: when an earlier one is refused
// after a later one has arrived, the later one's settings stand.
TEST_F(GatewayTest, ARefusedStartLeavesTheSettingsOfALaterOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The future by value: its state goes with the handler, once the client's
  // threads have been joined, not under a handler that may still read it.
  drv.onStart = [released](const base::Context&, const base::Bytes& config) -> base::Error {
    if (base::AsText(config).find("slow") == std::string_view::npos) return nullptr;
    released.wait_for(5s);
    return base::Error::New("启动驱动: 启动 tcp server 失败, 端口 9000 已被占用");
  };
  StartClient();
  std::vector<std::string> slow =
      sim->StartRaw(R"({"slow":1,"groupId":"g-slow","tables":[{"id":"t8","devices":[{"id":"dev-s"}]}]})");
  ASSERT_EQ(slow.size(), 1u);
  ASSERT_TRUE(Eventually([&] { return drv.Count("Start") == 1; }));
  ASSERT_EQ(StartWith(kInstance)["code"], 200);
  release.set_value();
  std::optional<json::Json> reply = WaitReply(slow[0]);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["message"]["code"], 400);
  EXPECT_EQ(state.group(), "g-new");
  EXPECT_EQ(caches.Find("dev-a").table, "t1");
  EXPECT_FALSE(caches.Find("dev-s").found);
}

TEST_F(GatewayTest, TheInstanceOfTheStandInIsSentWhenTheStartStreamOpens) {
  sim->SetInstance(kInstance);
  StartClient();
  EXPECT_TRUE(Eventually([&] { return drv.Count("Start") == 1; }));
  std::optional<json::Json> reply = WaitCall("StartStream");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["message"]["code"], 200);
}

// ------------------------------------------------------------------ stream ends

TEST_F(GatewayTest, ClosedStreamsCountDownAndEachReopensAfterTheWaitTime) {
  settings.Grpc.WaitTime = 400ms;
  settings.Grpc.Health.Retry = 1000;  // the stream count is not examined meanwhile
  StartClient();
  const size_t before = LogMark();
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_EQ(sim->CloseStreams(), 7);
  EXPECT_TRUE(Eventually([&] { return client->StreamCount() == 0; }, 2s));
  ASSERT_TRUE(WaitStreams(7));
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 400ms);
  for (const char* prefix : {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    // An orderly end reads as the end of the stream.
    EXPECT_TRUE(WaitLog(std::string(prefix) + ": stream创建错误", before, 1s,
                        [](const json::Json& r) { return r.value("detail", "") == "EOF"; }))
        << prefix;
    EXPECT_TRUE(WaitLog(std::string(prefix) + ": stream连接成功", before)) << prefix;
  }
  EXPECT_EQ(CountLog("连接driver: 配置=" + base::Sprintf("%+v", settings.Grpc), mark), 1);
  // Requests flow again.
  std::optional<json::Json> r = WaitReply(sim->Run("t", "d", "s", "{}").at(0));
  ASSERT_TRUE(r);
}

TEST_F(GatewayTest, StoppingEndsEveryLoopWithItsOwnText) {
  StartClient();
  client->Stop();
  EXPECT_TRUE(WaitLog("停止驱动管理连接", mark));
  for (const char* prefix : {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    EXPECT_TRUE(WaitLog(std::string(prefix) + ": 通过上下文关闭stream检查", mark)) << prefix;
  }
  EXPECT_TRUE(WaitLog("健康检查: 停止", mark));
  EXPECT_TRUE(Eventually([&] { return sim->OpenStreams() == 0; }));
  // No new lifetime begins.
  client.reset();
  EXPECT_EQ(CountLog("健康检查: 启动", mark), 1);
}

}  // namespace
}  // namespace gwtest
