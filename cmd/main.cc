// gbt26875d: monitoring centre of GB/T 26875.3 alarm transmission devices,
// running as a driver of the IoT platform.
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "internal/service/driver.h"
#include "sdk/conn/mq/counted.h"
#include "metrics/metrics.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/gateway/gateway.h"
#include "sdk/driver/runtime.h"

namespace {

// The device side's settings from the process configuration.
service::ServerOptions DeviceSideOptions(const driver::ServerConfig& c) {
  service::ServerOptions o;
  o.writeStallTimeout = c.WriteStallTimeout;
  o.frameTimeout = c.FrameTimeout;
  o.idleTimeout = c.IdleTimeout;
  o.keepAliveIdle = std::chrono::duration_cast<std::chrono::seconds>(c.KeepAliveIdle);
  o.keepAliveInterval = std::chrono::duration_cast<std::chrono::seconds>(c.KeepAliveInterval);
  o.keepAliveCount = c.KeepAliveCount;
  o.maxConnections = c.MaxConnections;
  o.retryOutput = driver::Cfg.Output.Retry;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Never destroyed: tasks still counting while the process ends must not
  // find it gone.
  auto* m = new metrics::Metrics();
  driver::Plugins plugins;
  plugins.mq = counted::Factory(mq::NewMQ, *m);
  plugins.driver = [m](uint16_t port) -> std::unique_ptr<driver::Driver> {
    service::ServerOptions o = DeviceSideOptions(driver::Cfg.Server);
    o.metrics = m;
    return std::make_unique<service::QuellmarkDriver>(port, std::move(o));
  };
  plugins.gateway = [m](driver::App& app, driver::Driver& d, gateway::TableCaches& caches) {
    return gateway::NewClient(app, d, caches, m);
  };
  plugins.metrics = m;
  return driver::RunMain(argc, argv, plugins);
}
