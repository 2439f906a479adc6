// The host runtime: the `app` object offered to the driver, its creation
// (NewApp), the diagnostics server and the process start-up sequence.
#pragma once

#include <cstddef>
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

// The diagnostics server, serving in a task of its own until it is stopped
// (or destroyed), which joins the task.
// What a request of /status.json asks for: a page of the device list
// (`limit` devices from `offset`), only the addresses that begin with `q`
// (any case) when it is set. The server fills it from the query string:
// a parameter that is not a number is left at its default, a larger limit
// is taken as kMaxLimit.
struct StatusQuery {
  static constexpr size_t kMaxLimit = 1000;
  size_t limit = 100;
  size_t offset = 0;
  std::string q;
};
// The status document (JSON) of the process for one request of
// /status.json; the process's composition root supplies it.
using StatusSource = std::function<std::string(const StatusQuery&)>;

// What a balancer and a supervisor ask: /readyz (200 "ready", or 503 with
// the one-line reason `notReady` gives) and /healthz (200 while `healthy`
// says the process's loops run, 503 otherwise). Either may be empty:
// always ready, always healthy.
struct Probes {
  std::function<std::string()> notReady;
  std::function<bool()> healthy;
};

class Diagnostics {
 public:
  // The diagnostics pages; with `m`, also the operating figures at /metrics;
  // with `status`, the status page at /status and its data at /status.json;
  // and the probes.
  static std::unique_ptr<Diagnostics> StartPprof(const std::string& host, const std::string& port,
                                                 const metrics::Metrics* m = nullptr, StatusSource status = nullptr,
                                                 Probes probes = {});
  // Only /metrics (and the status page with `status`) and the probes, at
  // `host`:`port`.
  static std::unique_ptr<Diagnostics> StartMetrics(const std::string& host, int port, const metrics::Metrics& m,
                                                   StatusSource status = nullptr, Probes probes = {});
  ~Diagnostics();
  void Stop();

 private:
  Diagnostics();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the runtime object

// The settings, the publisher and the gateway client are handed in: the
// process passes the real ones, tests recording fakes. Without a publisher
// the data operations fail with "消息队列未配置"; without a client the
// platform calls fail with "网关连接未实现" — never a false success.
class app final : public App {
 public:
  app(const Config& cfg, mq::Handle mq, gateway::ClientFactory clientFactory);
  ~app() override;

  base::Error FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                         json::Json& dst) override;
  std::string GetProjectId() override;
  void LogDebug(const std::string& table, const std::string& id, const base::Value& msg) override;
  void LogError(const std::string& table, const std::string& id, const base::Value& msg) override;
  void LogInfo(const std::string& table, const std::string& id, const base::Value& msg) override;
  void LogWarn(const std::string& table, const std::string& id, const base::Value& msg) override;
  base::Error RunLog(const base::Context& ctx, const entity::Log& log) override;
  void Start(Driver& driver) override;
  base::Error UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                              const base::Map& fields) override;
  base::Error WriteEvent(const base::Context& ctx, const entity::Event& event) override;
  base::Error WritePoints(const base::Context& ctx, const entity::Point& point) override;
  std::pair<std::shared_ptr<const PreparedPoint>, base::Error> PreparePoint(const base::Context& ctx,
                                                                            const entity::Point& point) override;
  void PublishPoint(const PreparedPoint& prepared, Done done) override;
  void DropPoint(const PreparedPoint& prepared) override;
  base::Error WriteWarning(const base::Context& ctx, const entity::Warn& warn) override;
  base::Error WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                   const entity::WarnRecovery& recovery) override;

  // The runtime's own log message on the message queue ("logs"/topic).
  void Log(const std::string& topic, const base::Value& msg);

  // Start with the wait given: runs the driver (the gateway client) until
  // `waitForEnd` returns, then the stop sequence. `waitForEnd` returns the
  // signal that ended it, or 0 when the process goes on (a standby that
  // lost its leadership).
  void Serve(Driver& driver, const std::function<int()>& waitForEnd);
  // Step 1 of Start: creates and starts the gateway client.
  void StartClient(Driver& driver);
  // The stop sequence after a termination signal: Driver.Stop, the drain
  // of pending output, gateway client, publisher clean-up.
  void Shutdown(Driver& driver, int signal);

  const std::shared_ptr<mq::MQ>& mq() const { return mq_; }
  gateway::TableCaches& caches() { return state_.caches(); }
  gateway::StartState& state() { return state_; }
  void serveDiagnostics(std::unique_ptr<Diagnostics> d) { diagnostics_ = std::move(d); }

 private:
  std::shared_ptr<gateway::Client> client() const;

  const Config cfg_;
  std::shared_ptr<mq::MQ> mq_;
  std::function<void()> clean_;  // releases the publisher; run once
  gateway::StartState state_;
  PointWriter writer_;
  gateway::ClientFactory clientFactory_;
  std::unique_ptr<Diagnostics> diagnostics_;  // set once by NewApp
  mutable base::SharedMutex cliMu_;
  std::shared_ptr<gateway::Client> cli_ GUARDED_BY(cliMu_);
};

// Identity checks of NewApp: "服务id不能为空", "驱动id或name不能为空".
base::Error CheckIdentity(const Config& cfg);
// Sets Log.Syslog from project, service id and driver id.
void ComposeSyslog(Config& cfg);
// The configuration as the debug dump shows it (passwords masked).
std::string ConfigDump(const Config& cfg);

// Creates the runtime object from the configuration: identity checks,
// logger, debug dump, publisher (made by `mqFactory`), diagnostics server.
// A failed check or publisher is written to standard error and to the log,
// and leaves `out` empty: the process then ends with status 2. A publisher
// made without its first connection (mq::Config::ConnectInBackground) is
// one warning, and the runtime object is made.
// `clientFactory` makes the gateway client when App.Start runs. `m`, when
// given, is served at /metrics: on the diagnostics server, or on
// metrics.host:metrics.port when that server is off; `status`, when given,
// is the status page's data, served beside them.
std::unique_ptr<app> NewApp(Config cfg, const mq::Factory& mqFactory, gateway::ClientFactory clientFactory,
                            const metrics::Metrics* m = nullptr, StatusSource status = nullptr, Probes probes = {});

// NewApp in its parts, for a process that runs the driver more than once
// (a hot standby that leads, loses the lead and leads again):
// the process's part, once: identity checks, the logger, the debug dump
// (false when a check failed; said on standard error);
bool InitProcess(Config& cfg);
// the diagnostics server, once (null when it is off);
std::unique_ptr<Diagnostics> StartDiagnostics(const Config& cfg, const metrics::Metrics* m, StatusSource status,
                                              Probes probes);
// and the runtime object with its publisher, for each time the driver runs
// (null when the publisher could not be made; said on standard error and in
// the log). `cfg` as InitProcess left it.
std::unique_ptr<app> NewRunningApp(const Config& cfg, const mq::Factory& mqFactory,
                                   gateway::ClientFactory clientFactory);

// "host:port", the host in brackets when it is an IPv6 literal.
std::string PprofAddress(const std::string& host, const std::string& port);


// The version fixed at build time.
const char* Version();

// Tells the service manager, once, that the process is ready (the device
// port listens). Without a service manager this does nothing.
void NotifyReady();

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it
// starts later) so that App.Start can wait for them.
void BlockTerminationSignals();

// Writes what configuration loading said and returns the exit status it
// asks for (`r.exit_code` is not 0).
int ReportLoadFailure(const LoadResult& r);

}  // namespace driver
