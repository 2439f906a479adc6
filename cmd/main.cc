// gbt26875d: monitoring centre of GB/T 26875.3 alarm transmission devices,
// running as a driver of the IoT platform.
#include <cstdint>
#include <memory>

#include "internal/service/driver.h"
#include "sdk/driver/runtime.h"

int main(int argc, char** argv) {
  driver::Plugins plugins;
  plugins.driver = [](uint16_t port) -> std::unique_ptr<driver::Driver> {
    return std::make_unique<service::QuellmarkDriver>(port);
  };
  return driver::RunMain(argc, argv, plugins);
}
