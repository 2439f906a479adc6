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
#include "sdk/driver/config.h"

namespace mq {
class MQ;  // the message-queue publisher
}  // namespace mq

namespace driver {

// ---- plug-in points filled by the message-queue and gateway areas

// A created publisher and the function that releases it.
struct MQHandle {
  std::shared_ptr<mq::MQ> mq;
  std::function<void()> clean;
};
// Creates the publisher from the settings; an error aborts start-up.
using MQFactory = std::function<base::Error(const mq::Config& cfg, MQHandle& out)>;

// A running gateway client; Stop ends its tasks.
class GatewayClient {
 public:
  virtual ~GatewayClient() = default;
  virtual void Stop() = 0;
};
// Creates and starts the gateway client (its loop runs in tasks of its own).
using GatewayFactory = std::function<std::unique_ptr<GatewayClient>(App& app, Driver& driver)>;

void SetMQFactory(MQFactory f);
void SetGatewayFactory(GatewayFactory f);

// ---- the runtime object

class app final : public App {
 public:
  explicit app(MQHandle mq);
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

  // The stop sequence after a termination signal, without ending the
  // process: Driver.Stop, gateway client, clean hook.
  void Shutdown(Driver& driver, int signal);

  const std::shared_ptr<mq::MQ>& mq() const { return mq_; }

 private:
  std::shared_ptr<mq::MQ> mq_;
  std::unique_ptr<GatewayClient> cli_;
  std::function<void()> clean_;
};

// Identity checks of NewApp: "服务id不能为空", "驱动id或name不能为空".
base::Error CheckIdentity(const Config& cfg);
// Sets Log.Syslog from project, service id and driver id.
void ComposeSyslog(Config& cfg);
// The configuration as the debug dump shows it (passwords masked).
std::string ConfigDump(const Config& cfg);

// Creates the runtime object from Cfg: identity checks, logger, debug dump,
// publisher, diagnostics server. A failed check ends the process (status 2).
std::unique_ptr<app> NewApp();

// "host:port", the host in brackets when it is an IPv6 literal.
std::string PprofAddress(const std::string& host, const std::string& port);
// Serves the diagnostics pages in a task of its own.
void StartPprof(const std::string& host, const std::string& port);

// The version fixed at build time.
const char* Version();

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it
// starts later) so that App.Start can wait for them.
void BlockTerminationSignals();

// The whole start-up sequence; returns the exit status when start-up ends
// early, otherwise ends the process from App.Start.
int RunMain(int argc, char** argv, std::function<std::unique_ptr<Driver>(uint16_t port)> make_driver);

}  // namespace driver
