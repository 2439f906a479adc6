// A stand-in driver used while the device service is not linked in: it
// accepts Start/Stop and refuses every request, so nothing is reported as
// done that was not done.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sdk/driver/app.h"

namespace cmd {

class StubDriver : public driver::Driver {
 public:
  explicit StubDriver(uint16_t port) : port_(port) {}

  std::pair<base::Value, base::Error> BatchRun(const base::Context&, driver::App&,
                                               const entity::BatchCommand&) override;
  std::pair<base::Value, base::Error> Debug(const base::Context&, driver::App&, const base::Bytes&) override;
  std::pair<base::Value, base::Error> HttpProxy(const base::Context&, driver::App&, const std::string&,
                                                const Header&, const base::Bytes&) override;
  std::pair<base::Value, base::Error> Run(const base::Context&, driver::App&, const entity::Command&) override;
  std::pair<std::string, base::Error> Schema(const base::Context&, driver::App&) override;
  base::Error Start(const base::Context&, driver::App&, const base::Bytes&) override;
  base::Error Stop(const base::Context&, driver::App&) override;
  std::pair<base::Value, base::Error> WriteTag(const base::Context&, driver::App&, const entity::Command&) override;

 private:
  uint16_t port_;
};

}  // namespace cmd
