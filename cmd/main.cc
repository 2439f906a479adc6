// gbt26875d: monitoring centre of GB/T 26875.3 alarm transmission devices,
// running as a driver of the IoT platform. The composition root: the
// configuration is read here, once, and each component is given what it
// needs of it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "internal/service/driver.h"
#include "internal/service/runtime.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "sdk/conn/mq/counted.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/gateway/gateway.h"
#include "sdk/driver/runtime.h"

namespace {

// The device side's settings from the process configuration.
service::ServerOptions DeviceSideOptions(const driver::Config& cfg, metrics::Metrics& m) {
  const driver::ServerConfig& c = cfg.Server;
  service::ServerOptions o;
  o.writeStallTimeout = c.WriteStallTimeout;
  o.frameTimeout = c.FrameTimeout;
  o.idleTimeout = c.IdleTimeout;
  o.keepAliveIdle = std::chrono::duration_cast<std::chrono::seconds>(c.KeepAliveIdle);
  o.keepAliveInterval = std::chrono::duration_cast<std::chrono::seconds>(c.KeepAliveInterval);
  o.keepAliveCount = c.KeepAliveCount;
  o.maxConnections = c.MaxConnections;
  o.retryOutput = cfg.Output.Retry;
  o.metrics = &m;
  return o;
}

// What the threads are given to end once the stop sequence has run. A
// platform call that hangs past it (a gateway that stopped answering
// mid-call) must not keep the process from ending.
constexpr auto kJoinDeadline = std::chrono::seconds(30);

}  // namespace

int main(int argc, char** argv) {
  // Every thread started from here on inherits the blocked mask, so only
  // the main thread's wait receives the termination signals.
  driver::BlockTerminationSignals();
  driver::LoadResult r = driver::LoadConfig(argc, argv);
  if (r.exit_code != 0) return driver::ReportLoadFailure(r);
  logger::PlainPrintln(std::string("版本:  ") + driver::Version());

  // Outlives everything that counts into it.
  metrics::Metrics m;
  const gateway::Settings gatewaySettings = driver::GatewaySettings(r.cfg);
  std::unique_ptr<driver::app> app = driver::NewApp(
      r.cfg, counted::Factory(mq::NewMQ, m),
      [&m, gatewaySettings](driver::App& a, driver::Driver& d, gateway::StartState& state) {
        return gateway::NewClient(a, d, state, gatewaySettings, &m);
      },
      &m);
  if (!app) return 2;

  service::Runtime rt;
  service::QuellmarkDriver drv(rt, r.server_port, DeviceSideOptions(r.cfg, m));
  app->Start(drv);  // returns once the stop sequence has run

  // Joins the device side's threads; a watchdog ends the process if that
  // takes longer than it may.
  std::thread watchdog([] {
    std::this_thread::sleep_for(kJoinDeadline);
    logger::Errorf("关闭服务: 线程 %d 秒内未结束, 强制退出", static_cast<int>(kJoinDeadline.count()));
    std::fflush(nullptr);
    std::_Exit(0);
  });
  watchdog.detach();
  rt.Stop();
  return 0;
}
