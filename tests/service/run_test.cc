// Command execution and the refused driver operations.
#include "internal/model/schema.h"
#include "tests/service/support.h"

namespace servicetest {
namespace {


// Runs commands through a driver with a recording app in the platform's place, then checks what
// comes back from four sides: the returned value and error, the run log, the device log and the
// raw frame the simulated device reads. Tests on this fixture call Heard() when a command needs a
// connection to go out on. The DriverOpsTest cases build their own runtime and driver instead,
// because they need one that is not started yet or is started several times with different
// configurations.
class RunTest : public DriverTest {};

struct FailureCase {
  const char* name;
  std::string table, device, command;
  std::string error;
};

// No device connects here, so a correct table, device and command still fail for lack of a
// connection. One error text must turn up unchanged in the returned error and the run log, and
// behind a prefix in the device log.
TEST_F(RunTest, Failures) {
  const std::vector<FailureCase> cases = {
      {"not heard yet", "t1", "d1", kReadState, "未找到设备的连接信息"},
      {"unknown device", "t1", "nope", kReadState, "未找到设备的配置信息"},
      {"wrong table", "t2", "d1", kReadState,
       "设备当前属于设备表 't1' 与指令中的设备表 't2' 不匹配, 请确保调整设备后重启驱动"},
      {"params without the command", "t1", "d1", R"({"name":"读用户信息传输装置运行状态","params":{"x":1}})",
       "未找到指令的配置信息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records pile up across the cases, so each case checks for exactly one more than before it
    // ran.
    const size_t logs = app.RunLogs().size();
    auto [v, err] = Run(c.table, c.device, c.command, "sn-fail");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_TRUE(v.is_null());
    auto runLogs = app.RunLogs();
    ASSERT_EQ(runLogs.size(), logs + 1);
    EXPECT_EQ(runLogs.back().Status, "Failure");
    EXPECT_EQ(runLogs.back().Desc, c.error);
    EXPECT_EQ(runLogs.back().SerialNo, "sn-fail");
    auto dl = app.DeviceLogs();
    ASSERT_FALSE(dl.empty());
    EXPECT_EQ(dl.back().level, "error");
    EXPECT_EQ(dl.back().msg, "指令执行失败, " + c.error);
  }
}

TEST_F(RunTest, FrameThatCannotBeBuilt) {
  // With the device connected, a missing connection cannot be the reason for the failure.
  auto d = Heard();
  auto [v, err] = Run("t1", "d1", R"({"name":"同步用户信息传输装置时钟","params":{"同步用户信息传输装置时钟":{}}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "构建请求报文失败, 不支持的命令: 同步用户信息传输装置时钟");
  EXPECT_EQ(app.RunLogs().back().Status, "Failure");
}

TEST_F(RunTest, NotJsonIsRefusedWithoutRunLog) {
  auto [v, err] = Run("t1", "d1", "{oops");
  ASSERT_TRUE(err);
  // rfind with position 0 is a starts-with test; the parser's own wording after the prefix is left
  // open.
  EXPECT_EQ(err.Message().rfind("解析指令参数失败, ", 0), 0u) << err.Message();
  EXPECT_TRUE(app.RunLogs().empty());
}

TEST_F(RunTest, SuccessNumbersFramesPerConnection) {
  auto d = Heard();
  for (int want = 1; want <= 2; ++want) {
    auto [v, err] = Run("t1", "d1", kReadState, "sn-" + std::to_string(want));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(v.is_null());
    auto frame = d->ReadFrame();
    ASSERT_TRUE(frame);
    const base::Bytes& f = *frame;
    // The frame's number is two bytes, low byte first: 02 00 reads as 2, and 00 01 would be 256.
    EXPECT_EQ(f[2] | (f[3] << 8), want);
    EXPECT_EQ(f[26], 4);   // request
    EXPECT_EQ(f[27], 81);  // read UITD running state
    // Downward frames carry the center as source and the device as target, the reverse of what a
    // device sends.
    EXPECT_EQ(base::Bytes(f.begin() + 12, f.begin() + 18), kCenter);
    EXPECT_EQ(base::Bytes(f.begin() + 18, f.begin() + 24), kDevAddr);
  }
  auto logs = app.RunLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].SerialNo, "sn-2");  // the platform's number, not the frame's
  EXPECT_EQ(logs[1].Status, "Success");
  EXPECT_EQ(logs[1].Desc, "发送成功");
  EXPECT_GT(logs[1].UnixTime, 0);
  auto dl = app.DeviceLogs();
  EXPECT_EQ(dl.back().level, "info");
  EXPECT_EQ(dl.back().table, "t1");
  EXPECT_EQ(dl.back().id, "d1");
  EXPECT_EQ(dl.back().msg, "指令执行成功, 指令结果 <nil>");

  // A new connection counts from 1 again.
  d->Close();
  auto srv = drv->server();
  // The server notices the close asynchronously. Without this wait the next command could still
  // meet the old connection and its running count.
  ASSERT_TRUE(app.WaitFor([&] { return srv->clientCount() == 0; }));
  auto again = Heard();
  ASSERT_FALSE(Run("t1", "d1", kReadState).second);
  auto frame = again->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[2] | ((*frame)[3] << 8), 1);
}

TEST_F(RunTest, RunLogFailureDoesNotChangeTheOutcome) {
  // Taken before the command runs, so that the wait below covers what it logs.
  const size_t mark = LogMark();
  auto d = Heard();
  app.FailRunLog(base::Error::New("gateway gone"));
  auto [v, err] = Run("t1", "d1", kReadState);
  EXPECT_FALSE(err);
  EXPECT_TRUE(WaitLog("上报指令下发结果失败, gateway gone", mark));
}

TEST_F(RunTest, CommandReachesAddressGivenInDecimalForm) {
  // The last byte is 171 in decimal. Its digits differ between the two notations, so a mix-up
  // would miss this connection.
  const base::Bytes d2addr{1, 2, 3, 4, 5, 0xAB};
  auto d = Heard(d2addr);
  auto [v, err] = Run("t2", "d2", R"({"name":"查岗命令","params":{"查岗命令":{"timeout":30}}})");
  ASSERT_FALSE(err) << err.Message();
  auto frame = d->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[26], 1);
  EXPECT_EQ((*frame)[27], 91);
  // The timeout parameter travels as a single byte, 30 being 0x1E.
  EXPECT_EQ((*frame)[29], 30);
}

TEST(DriverOpsTest, RunBeforeStartFailsThroughTheGuard) {
  SetUpLog();
  RecordingApp app;
  service::Runtime rt;
  service::QuellmarkDriver drv(rt, FreePort());
  entity::Command c;
  c.Table = "t1";
  c.Id = "d1";
  c.SerialNo = "s";
  const std::string cmd = kReadState;
  c.Command = base::Bytes(cmd.begin(), cmd.end());
  // Nothing has been started, so the failure is raised inside Run and must come back as an
  // ordinary error, not escape to the caller.
  auto [v, err] = drv.Run(base::Context(), app, c);
  ASSERT_TRUE(err);
  // The guard's text, with nothing of the process's internals: one line,
  // no backtrace.
  EXPECT_EQ(err.Message(),
            "执行指令: panic, {Table:t1 Id:d1 SerialNo:s Command:" + base::Sprintf("%v", c.Command) +
                "}, 驱动尚未启动");
  EXPECT_EQ(err.Message().find('\n'), std::string::npos);
  EXPECT_TRUE(app.RunLogs().empty());
  EXPECT_FALSE(drv.Stop(base::Context(), app));  // nothing to stop
}

TEST(DriverOpsTest, RefusedOperationsAndSchema) {
  SetUpLog();
  RecordingApp app;
  service::Runtime rt;
  // This driver is never started; the refusals and the schema need no server.
  service::QuellmarkDriver drv(rt, 0);
  base::Context ctx;
  EXPECT_EQ(drv.BatchRun(ctx, app, entity::BatchCommand{}).second.Message(), "不支持批量执行指令");
  EXPECT_EQ(drv.WriteTag(ctx, app, entity::Command{}).second.Message(), "不支持数据点写入");
  EXPECT_EQ(drv.Debug(ctx, app, {}).second.Message(), "不支持 debug");
  EXPECT_EQ(drv.HttpProxy(ctx, app, "GET", {}, {}).second.Message(), "不支持 http proxy 功能");
  auto [schema, err] = drv.Schema(ctx, app);
  EXPECT_FALSE(err);
  EXPECT_EQ(schema, std::string(model::Schema()));
}

struct StartFailure {
  std::string config, error;
};

TEST(DriverOpsTest, StartFailuresLeaveTheRunningServer) {
  SetUpLog();
  RecordingApp app;
  const uint16_t port = FreePort();
  service::Runtime rt;
  service::QuellmarkDriver drv(rt, port);
  base::Context ctx;
  const std::string good = StandardConfig();
  ASSERT_FALSE(drv.Start(ctx, app, base::Bytes(good.begin(), good.end())));
  // Kept to compare identity later: a failed Start must leave this very server object in place,
  // not an equal replacement.
  auto running = drv.server();
  // The second address has ten hex digits, which make five bytes, one short of the six required.
  const std::vector<StartFailure> cases = {
      {R"({"device":{"settings":{"address":""}}})", "无效的监控中心地址 '', 监控中心地址为空"},
      {R"({"device":{"settings":{"address":"0106090A10"}}})",
       "无效的监控中心地址 '0106090A10', 无效的监控中心地址 '0106090A10', 必须为 6 个 hex 字节"},
  };
  for (const auto& c : cases) {
    base::Error err = drv.Start(ctx, app, base::Bytes(c.config.begin(), c.config.end()));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
  // A lone brace is incomplete JSON, so this fails at parsing, before any address is looked at.
  base::Error err = drv.Start(ctx, app, base::Bytes{'{'});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("解析驱动配置失败, ", 0), 0u);
  EXPECT_EQ(drv.server(), running);
  EXPECT_TRUE(CanConnect(port));
  // Without tables: a server with no devices, and a warning.
  const size_t mark = LogMark();
  // The address is valid, six decimal numbers, so only the tables are absent and Start succeeds.
  const std::string empty = R"({"device":{"settings":{"address":"1,6,9,10,16,19"}}})";
  ASSERT_FALSE(drv.Start(ctx, app, base::Bytes(empty.begin(), empty.end())));
  EXPECT_TRUE(WaitLog("该驱动实例未绑定到任何工作表", mark));
  EXPECT_EQ(drv.server()->deviceRegistry()->size(), 0u);
  drv.Stop(ctx, app);
  rt.Stop();  // before the driver goes: its completions run on the runtime
}

}  // namespace
}  // namespace servicetest
