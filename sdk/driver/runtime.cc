#include "sdk/driver/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "logger/logger.h"

#ifndef GBT_VERSION
#define GBT_VERSION "dev"
#endif

namespace driver {

namespace {

std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}
MQFactory& MQHook() {
  static MQFactory f;
  return f;
}
GatewayFactory& GatewayHook() {
  static GatewayFactory f;
  return f;
}

const char kNoMQ[] = "消息队列未配置";
const char kNoGateway[] = "网关连接未实现";

// Start-up aborts go to standard error whatever the logger's output is.
[[noreturn]] void Abort(const std::string& msg) {
  time_t now = std::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, msg.c_str());
  std::fflush(nullptr);
  std::_Exit(2);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return "signal";
  }
}

}  // namespace

void SetMQFactory(MQFactory f) {
  std::lock_guard<std::mutex> lk(HookMu());
  MQHook() = std::move(f);
}

void SetGatewayFactory(GatewayFactory f) {
  std::lock_guard<std::mutex> lk(HookMu());
  GatewayHook() = std::move(f);
}

const char* Version() { return GBT_VERSION; }

// ------------------------------------------------------------------ app

app::app(MQHandle mq) : mq_(std::move(mq.mq)), clean_(std::move(mq.clean)) {}

app::~app() = default;

// Until the gateway client and the publisher are plugged in, every platform
// operation fails openly instead of pretending the data went out.
base::Error app::FindDevice(const base::Context&, const std::string&, const std::string&, json::Json&) {
  return base::Error::New(kNoGateway);
}

std::string app::GetProjectId() { return Cfg.Project; }

void app::LogDebug(const std::string& table, const std::string& id, const base::Value& msg) {
  logger::Warnf("设备日志: 设备表=%s,设备=%s,级别=debug. %s: %v", table, id, kNoMQ, msg);
}
void app::LogError(const std::string& table, const std::string& id, const base::Value& msg) {
  logger::Warnf("设备日志: 设备表=%s,设备=%s,级别=error. %s: %v", table, id, kNoMQ, msg);
}
void app::LogInfo(const std::string& table, const std::string& id, const base::Value& msg) {
  logger::Warnf("设备日志: 设备表=%s,设备=%s,级别=info. %s: %v", table, id, kNoMQ, msg);
}
void app::LogWarn(const std::string& table, const std::string& id, const base::Value& msg) {
  logger::Warnf("设备日志: 设备表=%s,设备=%s,级别=warn. %s: %v", table, id, kNoMQ, msg);
}

base::Error app::RunLog(const base::Context&, const entity::Log&) { return base::Error::New(kNoGateway); }

base::Error app::UpdateTableData(const base::Context&, const std::string&, const std::string&, const base::Map&) {
  return base::Error::New(kNoGateway);
}

base::Error app::WriteEvent(const base::Context&, const entity::Event&) { return base::Error::New(kNoGateway); }

base::Error app::WritePoints(const base::Context&, const entity::Point&) { return base::Error::New(kNoMQ); }

base::Error app::WriteWarning(const base::Context&, const entity::Warn&) { return base::Error::New(kNoMQ); }

base::Error app::WriteWarningRecovery(const base::Context&, const std::string&, const std::string&,
                                      const entity::WarnRecovery&) {
  return base::Error::New(kNoMQ);
}

void app::Shutdown(Driver& driver, int signal) {
  if (base::Error err = driver.Stop(base::Context::Background(), *this)) {
    logger::Warnf("驱动停止: %v", err);
  }
  if (cli_) {
    cli_->Stop();
    cli_.reset();
  }
  if (clean_) {
    auto clean = std::move(clean_);
    clean_ = nullptr;
    clean();
  }
  logger::Debugf("关闭服务: 信号=%v", SignalName(signal));
}

void app::Start(Driver& driver) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the gateway tasks start so that none of them takes the signal.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  GatewayFactory factory;
  {
    std::lock_guard<std::mutex> lk(HookMu());
    factory = GatewayHook();
  }
  if (factory) {
    cli_ = factory(*this, driver);
  } else {
    logger::Errorf("启动网关客户端: 地址=%s:%d. %s", Cfg.DriverGrpc.Host, Cfg.DriverGrpc.Port, kNoGateway);
  }

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // Later signals stay blocked and pending: the stop sequence runs once.
  Shutdown(driver, sig);
  std::fflush(nullptr);
  std::_Exit(0);
}

// ------------------------------------------------------------------ NewApp

base::Error CheckIdentity(const Config& cfg) {
  if (cfg.ServiceID.empty()) return base::Error::New("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return base::Error::New("驱动id或name不能为空");
  return nullptr;
}

void ComposeSyslog(Config& cfg) {
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = base::Sprintf("%s-%s-%s", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
}

std::string ConfigDump(const Config& cfg) {
  Config shown = cfg;
  shown.MQ.MQTT.Password = "******";
  shown.MQ.Rabbit.Password = "******";
  return base::Sprintf("配置: %+v", shown);
}

std::unique_ptr<app> NewApp() {
  if (base::Error err = CheckIdentity(Cfg)) Abort(err.Message());
  ComposeSyslog(Cfg);
  logger::InitLogger(Cfg.Log);
  if (logger::IsLevelEnabled(5)) logger::Debugf("%s", ConfigDump(Cfg));

  MQFactory factory;
  {
    std::lock_guard<std::mutex> lk(HookMu());
    factory = MQHook();
  }
  MQHandle handle;
  if (factory) {
    if (base::Error err = factory(Cfg.MQ, handle)) Abort(base::Sprintf("初始化消息队列错误,%s", err));
  } else {
    logger::Errorf("初始化消息队列: 类型=%s. %s", Cfg.MQ.Type, kNoMQ);
  }
  auto a = std::make_unique<app>(std::move(handle));
  if (Cfg.Pprof.Enable) StartPprof(Cfg.Pprof.Host, Cfg.Pprof.Port);
  return a;
}

// ------------------------------------------------------------------ start-up

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunMain(int argc, char** argv, std::function<std::unique_ptr<Driver>(uint16_t port)> make_driver) {
  // Every task started from here on inherits the blocked mask, so only the
  // main thread's sigwait receives the termination signals.
  BlockTerminationSignals();
  LoadResult r = LoadConfig(argc, argv);
  if (r.exit_code == 2) {
    std::fputs(r.message.c_str(), stderr);
    if (!r.message.empty() && r.message.back() != '\n') std::fputc('\n', stderr);
    return 2;
  }
  if (r.exit_code != 0) {
    logger::PlainPrintln(r.message);
    return r.exit_code;
  }
  Cfg = std::move(r.cfg);
  logger::PlainPrintln(std::string("版本:  ") + Version());
  std::unique_ptr<app> a = NewApp();
  std::unique_ptr<Driver> drv = make_driver(r.server_port);
  a->Start(*drv);
}

}  // namespace driver
