// gbt26875d: monitoring centre of GB/T 26875.3 alarm transmission devices,
// running as a driver of the IoT platform.
#include <chrono>
#include <cstdint>
#include <memory>

#include "internal/service/driver.h"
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
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  driver::Plugins plugins;
  plugins.mq = mq::NewMQ;
  plugins.driver = [](uint16_t port) -> std::unique_ptr<driver::Driver> {
    return std::make_unique<service::QuellmarkDriver>(port, DeviceSideOptions(driver::Cfg.Server));
  };
  plugins.gateway = gateway::NewClient;
  return driver::RunMain(argc, argv, plugins);
}
