/*
 * Tests how the driver runtime starts, logs, routes output and shuts down. The first tests call
 * single configuration helpers; the rest build an app with NewApp, either bare or with a recording
 * message queue and gateway client plugged in. The bare fixture captures standard output while the
 * app is built, and the tests parse it as one JSON record per line. The plugged fixture shares one
 * sequence list among the driver, the client and the queue's cleanup, which makes the order of
 * shutdown visible.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "sdk/driver/runtime.h"
#include "tests/fakes/fakes.h"

namespace {

using ordered = nlohmann::ordered_json;

// The row with all three values empty fixes the order of the checks: a missing service id is
// reported ahead of a missing driver id or name. A missing driver id and a missing name share one
// message.
TEST(IdentityTest, Checks) {
  struct Case {
    const char* service;
    const char* id;
    const char* name;
    const char* want;  // "" for no error
  } cases[] = {
      {"s1", "d1", "n1", ""},
      {"", "d1", "n1", "服务id不能为空"},
      {"", "", "", "服务id不能为空"},
      {"s1", "d1", "", "驱动id或name不能为空"},
      {"s1", "", "n1", "驱动id或name不能为空"},
  };
  for (const auto& c : cases) {
    driver::Config cfg;
    cfg.ServiceID = c.service;
    cfg.Driver.ID = c.id;
    cfg.Driver.Name = c.name;
    EXPECT_EQ(driver::CheckIdentity(cfg).Message(), c.want);
  }
}

// The preset name is overwritten, not kept as a fallback: p1, s1 and d1 are joined with hyphens.
// The log records checked further down carry the same string as their service.
TEST(SyslogTest, ComposedFromProjectServiceAndDriver) {
  driver::Config cfg;
  cfg.Project = "p1";
  cfg.ServiceID = "s1";
  cfg.Driver.ID = "d1";
  cfg.Log.Syslog.ServiceName = "from-file";  // has no effect
  driver::ComposeSyslog(cfg);
  EXPECT_EQ(cfg.Log.Syslog.ServiceName, "p1-s1-d1");
  EXPECT_EQ(cfg.Log.Syslog.ProjectId, "p1");
}

TEST(ConfigDumpTest, PasswordsMasked) {
  driver::Config cfg;
  cfg.ServiceID = "s1";
  cfg.MQ.MQTT.Password = "tamrix";
  cfg.MQ.Rabbit.Password = "rabbit-secret";
  // Ninety seconds is 60 + 30, so the dump must show 1m30s; a plain count of seconds would fail
  // the check below.
  cfg.DriverGrpc.Timeout = std::chrono::seconds(90);
  std::string dump = driver::ConfigDump(cfg);
  EXPECT_THAT(dump, testing::StartsWith("配置: {ServiceID:s1 GroupID: Project: Driver:{ID: Name:} DriverGrpc:{"));
  EXPECT_THAT(dump, testing::HasSubstr("Timeout:1m30s"));
  EXPECT_THAT(dump, testing::Not(testing::HasSubstr("tamrix")));
  EXPECT_THAT(dump, testing::Not(testing::HasSubstr("rabbit-secret")));
}

// An IPv6 host needs brackets, or its own colons would run into the one before the port. An empty
// host leaves just the colon and port.
TEST(PprofTest, Address) {
  EXPECT_EQ(driver::PprofAddress("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(driver::PprofAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(driver::PprofAddress("", "6060"), ":6060");
}

// A driver that does nothing and succeeds, except that Stop returns an error. RecordingStop reuses
// the empty methods and replaces Stop.
class FailingStop : public driver::Driver {
 public:
  std::pair<base::Value, base::Error> BatchRun(const base::Context&, driver::App&,
                                               const entity::BatchCommand&) override {
    return {};
  }
  std::pair<base::Value, base::Error> Debug(const base::Context&, driver::App&, const base::Bytes&) override {
    return {};
  }
  std::pair<base::Value, base::Error> HttpProxy(const base::Context&, driver::App&, const std::string&,
                                                const Header&, const base::Bytes&) override {
    return {};
  }
  std::pair<base::Value, base::Error> Run(const base::Context&, driver::App&, const entity::Command&) override {
    return {};
  }
  std::pair<std::string, base::Error> Schema(const base::Context&, driver::App&) override { return {}; }
  base::Error Start(const base::Context&, driver::App&, const base::Bytes&) override { return nullptr; }
  base::Error Stop(const base::Context&, driver::App&) override { return base::Error::New("listener busy"); }
  std::pair<base::Value, base::Error> WriteTag(const base::Context&, driver::App&, const entity::Command&) override {
    return {};
  }
};

// The parser throws on a line that isn't JSON, so stray text in the captured output fails the
// test. The ordered JSON type keeps keys as they were written; the default one sorts them and
// would hide their order.
std::vector<ordered> Records(const std::string& out) {
  std::vector<ordered> recs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) recs.push_back(ordered::parse(line));
  }
  return recs;
}

// NewApp in-process (no publisher plugged in, diagnostics off).
class AppTest : public testing::Test {
 protected:
  void SetUp() override {
    // Sets the zone for the whole process, and tzset makes the C library read it again. It is not
    // restored, so tests that run later in the same process see it too.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    driver::Config cfg;
    cfg.ServiceID = "s1";
    cfg.Project = "p1";
    cfg.Driver.ID = "d1";
    cfg.Driver.Name = "n1";
    // This level lets the DEBUG configuration record through, which StartUpRecords reads first.
    cfg.Log.Level = 5;
    cfg.MQ.MQTT.Password = "tamrix";
    // Must begin before NewApp, which writes its first record while it is being built. GoogleTest
    // allows one capture of standard output at a time, so this one is ended here before a test
    // starts its own.
    testing::internal::CaptureStdout();
    app_ = driver::NewApp(cfg, nullptr, nullptr);
    startup_ = testing::internal::GetCapturedStdout();
  }
  std::unique_ptr<driver::app> app_;
  std::string startup_;
};

TEST_F(AppTest, StartUpRecords) {
  auto recs = Records(startup_);
  ASSERT_GE(recs.size(), 1u) << startup_;
  EXPECT_EQ(recs[0]["level"], "DEBUG");
  EXPECT_THAT(recs[0]["msg"].get<std::string>(), testing::StartsWith("配置: {ServiceID:s1"));
  // Searches the raw text of the whole start-up output, so the password would be found in
  // whichever record it turned up.
  EXPECT_EQ(startup_.find("tamrix"), std::string::npos);
}

TEST_F(AppTest, ContextAttributesAfterStartUp) {
  // Only the table and group come from this context. The service and project in the record come
  // from the configuration given at start-up.
  base::Context ctx = logger::NewGroupContext(logger::WithTable(base::Context(), "t1"), "g1");
  testing::internal::CaptureStdout();
  logger::WithContext(ctx).Infof("x");
  auto recs = Records(testing::internal::GetCapturedStdout());
  ASSERT_EQ(recs.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = recs[0].begin(); it != recs[0].end(); ++it) keys.push_back(it.key());
  // ElementsAre checks order and number as well as names, so an added or moved attribute fails
  // here.
  EXPECT_THAT(keys, testing::ElementsAre("time", "level", "msg", "logType", "service", "projectId", "table", "group"));
  EXPECT_EQ(recs[0]["service"], "p1-s1-d1");
  EXPECT_EQ(recs[0]["projectId"], "p1");
}

// The two messages show which route each call takes: points and warnings need the message queue,
// while events, run logs, device lookups and table updates need the gateway. The project id comes
// from the configuration and needs neither.
TEST_F(AppTest, PlatformOperationsFailUntilPluggedIn) {
  base::Context ctx;
  EXPECT_EQ(app_->GetProjectId(), "p1");
  EXPECT_EQ(app_->WritePoints(ctx, entity::Point{}).Message(), "消息队列未配置");
  EXPECT_EQ(app_->WriteWarning(ctx, entity::Warn{}).Message(), "消息队列未配置");
  EXPECT_EQ(app_->WriteWarningRecovery(ctx, "t", "d", entity::WarnRecovery{}).Message(), "消息队列未配置");
  EXPECT_EQ(app_->WriteEvent(ctx, entity::Event{}).Message(), "网关连接未实现");
  EXPECT_EQ(app_->RunLog(ctx, entity::Log{}).Message(), "网关连接未实现");
  json::Json dst;
  EXPECT_EQ(app_->FindDevice(ctx, "t", "d", dst).Message(), "网关连接未实现");
  EXPECT_EQ(app_->UpdateTableData(ctx, "t", "d", base::Map{}).Message(), "网关连接未实现");
}

// The runtime with a recording publisher and gateway client plugged in:
// every operation reaches its seam, and the stop sequence runs in order.
class PluggedAppTest : public testing::Test {
 protected:
  void SetUp() override {
    driver::Config cfg;
    cfg.ServiceID = "s1";
    cfg.Project = "p1";
    cfg.Driver.ID = "d1";
    cfg.Driver.Name = "n1";
    cfg.Log.Level = 4;
    cfg.Log.Output = "stderr";
    mq_ = std::make_shared<fakes::RecordingMQ>();
    // Runs while NewApp builds the app, and records the type it was given so the test can check
    // that the configuration got through. The clean callback only leaves a mark in the sequence.
    mq::Factory mqFactory = [this](const mq::Config& cfg, mq::Handle& out) -> base::Error {
      mqType_ = cfg.Type;
      out.mq = mq_;
      out.clean = [this] { sequence_.push_back("clean"); };
      return nullptr;
    };
    gateway::ClientFactory clientFactory = [this](driver::App&, driver::Driver&, gateway::StartState& state) {
      auto c = std::make_unique<fakes::RecordingGateway>(state.caches());
      // A borrowed pointer: the client itself is handed to whoever called the factory, so gw_ is
      // good only while that owner keeps it. It stays null until StartClient has run.
      gw_ = c.get();
      c->onCall = [this](const std::string& call) {
        if (call == "Stop") sequence_.push_back("client stop");
      };
      return c;
    };
    cfg.MQ.Type = "mqtt";
    app_ = driver::NewApp(cfg, mqFactory, clientFactory);
  }
  std::shared_ptr<fakes::RecordingMQ> mq_;
  fakes::RecordingGateway* gw_ = nullptr;
  std::string mqType_;
  std::vector<std::string> sequence_;
  // Declared last, so it is destroyed first, while the queue and the sequence that its callbacks
  // use still exist.
  std::unique_ptr<driver::app> app_;
};

// Writes into the caller's list through a reference, so that list must outlive the driver.
class RecordingStop : public FailingStop {
 public:
  explicit RecordingStop(std::vector<std::string>& seq) : seq_(seq) {}
  base::Error Stop(const base::Context&, driver::App&) override {
    seq_.push_back("driver stop");
    return nullptr;
  }

 private:
  std::vector<std::string>& seq_;
};

// One continuous run, since each stage builds on the one before: no client, then a started client,
// then a refusing one, then publishing and shutdown.
TEST_F(PluggedAppTest, OperationsReachTheirSeams) {
  EXPECT_EQ(mqType_, "mqtt");
  base::Context ctx;
  // Before App.Start there is no client yet.
  EXPECT_EQ(app_->WriteEvent(ctx, entity::Event{}).Message(), "网关连接未实现");

  RecordingStop drv(sequence_);
  app_->StartClient(drv);
  ASSERT_NE(gw_, nullptr);

  entity::Event ev;
  ev.EventID = "e1";
  EXPECT_TRUE(app_->WriteEvent(ctx, ev).ok());
  entity::Log log;
  log.SerialNo = "42";
  EXPECT_TRUE(app_->RunLog(ctx, log).ok());
  json::Json dst;
  EXPECT_TRUE(app_->FindDevice(ctx, "t1", "d1", dst).ok());
  EXPECT_TRUE(app_->UpdateTableData(ctx, "t1", "d2", base::Map{}).ok());
  EXPECT_THAT(gw_->calls(), testing::ElementsAre("WriteEvent e1", "RunLog 42", "FindDevice t1/d1",
                                                 "UpdateTableData t1/d2"));
  // A refusal comes back as the call's error, not as success.
  gw_->FailWith(base::Error::New("refused"));
  EXPECT_EQ(app_->RunLog(ctx, log).Message(), "refused");

  // From here on the calls go to the message queue instead of the gateway client, so they are
  // checked by topic.
  entity::Point p;
  p.Table = "t1";
  p.ID = "d1";
  entity::Field f;
  f.Tag.ID = "tag1";
  f.Value = base::Value(int64_t{1});
  p.Fields.push_back(f);
  (void)app_->WritePoints(ctx, p);
  entity::Warn w;
  w.TableId = "t1";
  w.TableDataId = "d1";
  (void)app_->WriteWarning(ctx, w);
  entity::WarnRecovery r;
  r.ID = {"w1"};
  (void)app_->WriteWarningRecovery(ctx, "t1", "d1", r);
  app_->LogError("t1", "d1", base::Value("x"));
  app_->Log("runtime", base::Value("y"));
  std::vector<std::string> topics;
  // Formats each topic's parts as a bracketed, space-separated list: data, p1, t1 and d1 become
  // "[data p1 t1 d1]". The topics must come in the order of the calls, and the plain Log topic has
  // no project or device part.
  for (const auto& m : mq_->messages()) topics.push_back(base::Sprintf("%v", m.topic));
  EXPECT_THAT(topics, testing::ElementsAre("[data p1 t1 d1]", "[warningStorage p1 t1 d1]",
                                           "[warningUpdate p1 t1 d1]", "[logs p1 error t1 d1]", "[logs runtime]"));

  // The driver stops first, while the client and queue it writes through are still there; the
  // client follows, and the queue is cleaned up last.
  app_->Shutdown(drv, SIGTERM);
  EXPECT_THAT(sequence_, testing::ElementsAre("driver stop", "client stop", "clean"));
}

// The driver's error must end up as a warning and not cut the shutdown short: the second record,
// which names the signal, proves the sequence went on. The capture starts after SetUp, so start-up
// records don't count towards the two.
TEST_F(AppTest, ShutdownContinuesWhenTheDriverFailsToStop) {
  FailingStop drv;
  testing::internal::CaptureStdout();
  app_->Shutdown(drv, SIGTERM);
  auto recs = Records(testing::internal::GetCapturedStdout());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["msg"], "驱动停止: listener busy");
  EXPECT_EQ(recs[1]["msg"], "关闭服务: 信号=terminated");
}

}  // namespace
