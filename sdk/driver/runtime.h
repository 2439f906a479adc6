// The host runtime: the `app` object offered to the driver, its creation
// (NewApp), the diagnostics server and the process start-up sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "sdk/driver/app.h"
#include "base/mutex.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/config.h"
#include "sdk/driver/gateway/client.h"
#include "sdk/driver/point_writer.h"

namespace metrics {
class Metrics;
}  // namespace metrics

namespace driver {

// ---- the runtime object

// The publisher and the gateway client are handed in: the process passes
// the real ones, tests recording fakes. Without a publisher the data
// operations fail with "消息队列未配置"; without a client the platform calls
// fail with "网关连接未实现" — never a false success.
class app final : public App {
 public:
  app(mq::Handle mq, gateway::ClientFactory clientFactory);
  ~app() override;

  base::Error FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                         json::Json& dst) override;
  std::string GetProjectId() override;
  void LogDebug(const std::string& table, const std::string& id, const base::Value& msg) override;
  void LogError(const std::string& table, const std::string& id, const base::Value& msg) override;
  void LogInfo(const std::string& table, const std::string& id, const base::Value& msg) override;
  void LogWarn(const std::string& table, const std::string& id, const base::Value& msg) override;
  base::Error RunLog(const base::Context& ctx, const entity::Log& log) override;
  [[noreturn]] void Start(Driver& driver) override;
  base::Error UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                              const base::Map& fields) override;
  base::Error WriteEvent(const base::Context& ctx, const entity::Event& event) override;
  base::Error WritePoints(const base::Context& ctx, const entity::Point& point) override;
  base::Error WriteWarning(const base::Context& ctx, const entity::Warn& warn) override;
  base::Error WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                   const entity::WarnRecovery& recovery) override;

  // The runtime's own log message on the message queue ("logs"/topic).
  void Log(const std::string& topic, const base::Value& msg);

  // Step 1 of Start: creates and starts the gateway client.
  void StartClient(Driver& driver);
  // The stop sequence after a termination signal, without ending the
  // process: Driver.Stop, gateway client, publisher clean-up.
  void Shutdown(Driver& driver, int signal);

  const std::shared_ptr<mq::MQ>& mq() const { return mq_; }
  gateway::TableCaches& caches() { return caches_; }

 private:
  std::shared_ptr<gateway::Client> client() const;

  std::shared_ptr<mq::MQ> mq_;
  std::function<void()> clean_;  // releases the publisher; run once
  gateway::TableCaches caches_;
  PointWriter writer_;
  gateway::ClientFactory clientFactory_;
  mutable base::SharedMutex cliMu_;
  std::shared_ptr<gateway::Client> cli_ GUARDED_BY(cliMu_);
};

// Identity checks of NewApp: "服务id不能为空", "驱动id或name不能为空".
base::Error CheckIdentity(const Config& cfg);
// Sets Log.Syslog from project, service id and driver id.
void ComposeSyslog(Config& cfg);
// The configuration as the debug dump shows it (passwords masked).
std::string ConfigDump(const Config& cfg);

// Creates the runtime object from Cfg: identity checks, logger, debug dump,
// publisher (made by `mqFactory`), diagnostics server. A failed check or
// publisher ends the process (status 2). `clientFactory` makes the gateway
// client when App.Start runs. `m`, when given, is served at /metrics: on the
// diagnostics server, or on metrics.port when that server is off.
std::unique_ptr<app> NewApp(const mq::Factory& mqFactory, gateway::ClientFactory clientFactory,
                            const metrics::Metrics* m = nullptr);

// "host:port", the host in brackets when it is an IPv6 literal.
std::string PprofAddress(const std::string& host, const std::string& port);
// Serves the diagnostics pages in a task of its own; with `m`, also the
// operating figures at /metrics.
void StartPprof(const std::string& host, const std::string& port, const metrics::Metrics* m = nullptr);
// Serves only /metrics on every local address at `port`, in a task of its own.
void StartMetrics(int port, const metrics::Metrics& m);

// The version fixed at build time.
const char* Version();

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it
// starts later) so that App.Start can wait for them.
void BlockTerminationSignals();

// What the process plugs into the runtime.
struct Plugins {
  std::function<std::unique_ptr<Driver>(uint16_t port)> driver;
  mq::Factory mq;
  gateway::ClientFactory gateway;
  // The figures the components count into, served at /metrics; may be null.
  const metrics::Metrics* metrics = nullptr;
};

// The whole start-up sequence; returns the exit status when start-up ends
// early, otherwise ends the process from App.Start.
int RunMain(int argc, char** argv, const Plugins& plugins);

}  // namespace driver
