#include "sdk/driver/runtime.h"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/time.h"
#include "logger/logger.h"

#ifndef GBT_VERSION
#define GBT_VERSION "dev"
#endif

namespace driver {

namespace {

const char kNoGateway[] = "网关连接未实现";

// Start-up failures go to standard error whatever the logger's output is,
// and to the log once it is set up (an operator who reads only the log
// file must see why the process ended).
void StartupFailure(const std::string& msg, bool logReady) {
  std::fprintf(stderr, "%s %s\n", base::DateTimeText(base::ToLocal(base::Now()), '/', ' ').c_str(), msg.c_str());
  if (logReady) logger::Errorf("%s", msg);
  std::fflush(nullptr);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return "signal";
  }
}

}  // namespace

const char* Version() { return GBT_VERSION; }

void NotifyReady() {
  static std::atomic<bool> told{false};
  // Without a service manager this does nothing.
  if (!told.exchange(true)) sd_notify(0, "READY=1");
}

// ------------------------------------------------------------------ app

app::app(const Config& cfg, mq::Handle mq, gateway::ClientFactory clientFactory)
    : cfg_(cfg),
      mq_(std::move(mq.mq)),
      clean_(std::move(mq.clean)),
      state_(cfg.GroupID),
      writer_(mq_, state_, PointWriter::Settings{cfg.Project, cfg.MQ.Timeout}),
      clientFactory_(std::move(clientFactory)) {}

app::~app() = default;

std::shared_ptr<gateway::Client> app::client() const {
  base::ReaderLock lock(cliMu_);
  return cli_;
}

base::Error app::FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                            json::Json& dst) {
  std::shared_ptr<gateway::Client> c = client();
  if (!c) return base::Error::New(kNoGateway);
  return c->FindDevice(ctx, table, id, dst);
}

std::string app::GetProjectId() { return cfg_.Project; }

void app::LogDebug(const std::string& table, const std::string& id, const base::Value& msg) {
  writer_.DeviceLog("debug", table, id, msg);
}
void app::LogError(const std::string& table, const std::string& id, const base::Value& msg) {
  writer_.DeviceLog("error", table, id, msg);
}
void app::LogInfo(const std::string& table, const std::string& id, const base::Value& msg) {
  writer_.DeviceLog("info", table, id, msg);
}
void app::LogWarn(const std::string& table, const std::string& id, const base::Value& msg) {
  writer_.DeviceLog("warn", table, id, msg);
}

void app::Log(const std::string& topic, const base::Value& msg) { writer_.Log(topic, msg); }

base::Error app::RunLog(const base::Context& ctx, const entity::Log& log) {
  std::shared_ptr<gateway::Client> c = client();
  if (!c) return base::Error::New(kNoGateway);
  return c->RunLog(ctx, log);
}

base::Error app::UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                                 const base::Map& fields) {
  std::shared_ptr<gateway::Client> c = client();
  if (!c) return base::Error::New(kNoGateway);
  entity::TableData data;
  data.TableID = table;
  data.ID = id;
  data.Data = fields;
  base::Map dropped;  // the updated record is not used
  return c->UpdateTableData(ctx, data, dropped);
}

base::Error app::WriteEvent(const base::Context& ctx, const entity::Event& event) {
  std::shared_ptr<gateway::Client> c = client();
  if (!c) return base::Error::New(kNoGateway);
  return c->WriteEvent(ctx, event);
}

base::Error app::WritePoints(const base::Context& ctx, const entity::Point& point) {
  return writer_.WritePoints(ctx, point);
}

std::pair<std::shared_ptr<const PreparedPoint>, base::Error> app::PreparePoint(const base::Context& ctx,
                                                                              const entity::Point& point) {
  return writer_.Prepare(ctx, point);
}

void app::PublishPoint(const PreparedPoint& prepared, Done done) { writer_.Publish(prepared, std::move(done)); }

void app::DropPoint(const PreparedPoint& prepared) { writer_.Drop(prepared); }

base::Error app::WriteWarning(const base::Context& ctx, const entity::Warn& warn) {
  return writer_.WriteWarning(ctx, warn);
}

base::Error app::WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                      const entity::WarnRecovery& recovery) {
  return writer_.WriteWarningRecovery(ctx, table, id, recovery);
}

void app::StartClient(Driver& driver) {
  if (!clientFactory_) {
    logger::Errorf("启动网关客户端: 地址=%s:%d. %s", cfg_.DriverGrpc.Host, cfg_.DriverGrpc.Port, kNoGateway);
    return;
  }
  std::shared_ptr<gateway::Client> c = clientFactory_(*this, driver, state_);
  base::WriterLock lock(cliMu_);
  cli_ = std::move(c);
}

void app::Shutdown(Driver& driver, int signal) {
  if (base::Error err = driver.Stop(base::Context::Background(), *this)) {
    logger::Warnf("驱动停止: %v", err);
  }
  {
    // Before the gateway client and the publisher go: what is still on its
    // way out needs both. Not after a lost lead (no signal): a new leader
    // may already be taking over, and two drivers must never be on the
    // gateway (nor two publishers on the broker) at once; what is left
    // stays with the devices or in the journal.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                           signal == 0 ? std::chrono::nanoseconds(0) : cfg_.Output.DrainTimeout);
    driver.DrainOutput(ctx);
    cancel();
  }
  // The client object stays: a platform call still running on another
  // thread keeps its reference and fails once the connection is closed.
  if (std::shared_ptr<gateway::Client> c = client()) c->Stop();
  if (clean_) {
    auto clean = std::move(clean_);
    clean_ = nullptr;
    clean();
  }
  if (diagnostics_) diagnostics_->Stop();
  logger::Debugf("关闭服务: 信号=%v", SignalName(signal));
}

void app::Start(Driver& driver) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the gateway tasks start so that none of them takes the signal.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Serve(driver, [&set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
  });
}

void app::Serve(Driver& driver, const std::function<int()>& waitForEnd) {
  StartClient(driver);
  const int sig = waitForEnd();
  if (sig != 0) sd_notify(0, "STOPPING=1");
  // Later signals stay blocked and pending: the stop sequence runs once.
  Shutdown(driver, sig);
  // The client's handlers call the driver: it goes first.
  base::WriterLock lock(cliMu_);
  cli_.reset();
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
  if (!shown.MQ.Kafka.SASL.Password.empty()) shown.MQ.Kafka.SASL.Password = "******";
  return base::Sprintf("配置: %+v", shown);
}

bool InitProcess(Config& cfg) {
  if (base::Error err = CheckIdentity(cfg)) {
    StartupFailure(err.Message(), false);
    return false;
  }
  ComposeSyslog(cfg);
  logger::InitLogger(cfg.Log);
  if (logger::IsLevelEnabled(5)) logger::Debugf("%s", ConfigDump(cfg));
  return true;
}

std::unique_ptr<Diagnostics> StartDiagnostics(const Config& cfg, const metrics::Metrics* m, StatusSource status,
                                              Probes probes) {
  if (cfg.Pprof.Enable) return Diagnostics::StartPprof(cfg.Pprof.Host, cfg.Pprof.Port, m, std::move(status), probes);
  if (m && cfg.Metrics.Port != 0) {
    return Diagnostics::StartMetrics(cfg.Metrics.Host, cfg.Metrics.Port, *m, std::move(status), probes);
  }
  return nullptr;
}

std::unique_ptr<app> NewRunningApp(const Config& cfg, const mq::Factory& mqFactory,
                                   gateway::ClientFactory clientFactory) {
  mq::Handle handle;
  if (mqFactory) {
    if (base::Error err = mqFactory(cfg.MQ, handle)) {
      StartupFailure(base::Sprintf("初始化消息队列错误,%s", err), true);
      return nullptr;
    }
    // Made to connect in the background: said once here; the publisher goes
    // on dialling as after a lost connection, and the outputs that fail
    // meanwhile are the journal's to try again.
    if (handle.offline) logger::Warnf("初始化消息队列: 类型=%s. 连接失败, 后台重试连接, %v", cfg.MQ.Type, handle.offline);
  } else {
    logger::Errorf("初始化消息队列: 类型=%s. %s", cfg.MQ.Type, kNoMQ);
  }
  return std::make_unique<app>(cfg, std::move(handle), std::move(clientFactory));
}

std::unique_ptr<app> NewApp(Config cfg, const mq::Factory& mqFactory, gateway::ClientFactory clientFactory,
                            const metrics::Metrics* m, StatusSource status, Probes probes) {
  if (!InitProcess(cfg)) return nullptr;
  std::unique_ptr<app> a = NewRunningApp(cfg, mqFactory, std::move(clientFactory));
  if (!a) return nullptr;
  if (std::unique_ptr<Diagnostics> d = StartDiagnostics(cfg, m, std::move(status), std::move(probes))) {
    a->serveDiagnostics(std::move(d));
  }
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

int ReportLoadFailure(const LoadResult& r) {
  if (r.exit_code == 2) {
    std::fputs(r.message.c_str(), stderr);
    if (!r.message.empty() && r.message.back() != '\n') std::fputc('\n', stderr);
    return 2;
  }
  logger::PlainPrintln(r.message);
  return r.exit_code;
}

}  // namespace driver
