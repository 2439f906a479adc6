/*
 * Answers the driver interface with no device behind it. The request methods ignore their
 * arguments and pair an empty value with an error from one shared helper, so a caller has to test
 * the error and not the value. No method reads or changes state, so no call depends on an earlier
 * one.
 */
#include "cmd/stub_driver.h"

namespace cmd {
namespace {
// One source for the refusal, so that the requests and Start fail with the same text.
base::Error Refused() { return base::Error::New("设备服务未编入"); }
}  // namespace

std::pair<base::Value, base::Error> StubDriver::BatchRun(const base::Context&, driver::App&,
                                                         const entity::BatchCommand&) {
  return {base::Value(), Refused()};
}
std::pair<base::Value, base::Error> StubDriver::Debug(const base::Context&, driver::App&, const base::Bytes&) {
  return {base::Value(), Refused()};
}
std::pair<base::Value, base::Error> StubDriver::HttpProxy(const base::Context&, driver::App&, const std::string&,
                                                          const Header&, const base::Bytes&) {
  return {base::Value(), Refused()};
}
std::pair<base::Value, base::Error> StubDriver::Run(const base::Context&, driver::App&, const entity::Command&) {
  return {base::Value(), Refused()};
}
// An empty string comes back here in place of a Value; the error alone marks it as no schema.
std::pair<std::string, base::Error> StubDriver::Schema(const base::Context&, driver::App&) {
  return {std::string(), Refused()};
}
// Start fails too: the gateway must not believe the device side is listening.
base::Error StubDriver::Start(const base::Context&, driver::App&, const base::Bytes&) { return Refused(); }
// Stop has nothing to release.
base::Error StubDriver::Stop(const base::Context&, driver::App&) { return nullptr; }
std::pair<base::Value, base::Error> StubDriver::WriteTag(const base::Context&, driver::App&, const entity::Command&) {
  return {base::Value(), Refused()};
}

}  // namespace cmd
