// gbt26875d: monitoring centre of GB/T 26875.3 alarm transmission devices,
// running as a driver of the IoT platform.
#include <cstdint>
#include <memory>

#include "sdk/driver/runtime.h"

#ifdef GBT_STUB_DRIVER
#include "cmd/stub_driver.h"
#else
#include "internal/service/driver.h"
#endif

int main(int argc, char** argv) {
  return driver::RunMain(argc, argv, [](uint16_t port) -> std::unique_ptr<driver::Driver> {
#ifdef GBT_STUB_DRIVER
    return std::make_unique<cmd::StubDriver>(port);
#else
    return std::make_unique<service::QuellmarkDriver>(port);
#endif
  });
}
