// The device service alone, for load runs: QuellmarkDriver on PORT with an
// App that drops everything, and DEVICES configured devices whose
// addresses count up from 0A0B0C0D0E0F (the addresses uitd-sim uses).
//
//   service_bench_main PORT [DEVICES] [LOG_LEVEL 0-5]
// The process log goes to stdout. With METRICS=1 in the environment the
// device side counts into a metrics registry, as in the service.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fmt.h"
#include "internal/service/driver.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "tests/fakes/quiet_app.h"

namespace {


std::string Config(int devices) {
  std::string list;
  list.reserve(static_cast<size_t>(devices) * 80);
  for (int i = 0; i < devices; ++i) {
    const unsigned low = 0x0D0E0Fu + static_cast<unsigned>(i);
    if (i) list += ',';
    list += base::Sprintf(R"({"id":"dev%d","device":{"settings":{"deviceAddress":"0A0B0C%02X%02X%02X"}}})", i,
                          (low >> 16) & 0xFF, (low >> 8) & 0xFF, low & 0xFF);
  }
  return R"({"device":{"settings":{"address":"000000000000"}},"tables":[{"id":"t1","project":"bench",)"
         R"("device":{"tags":[{"id":"fire","dataUnitType":21,"uitdRunningState":"fire"},)"
         R"({"id":"state","dataUnitType":21,"uitdRunningState":"state"}]},"devices":[)" +
         list + "]}]}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: service_bench_main PORT [DEVICES] [LOG_LEVEL]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int devices = argc > 2 ? std::atoi(argv[2]) : 1000;
  logger::Config lc;
  lc.Level = argc > 3 ? static_cast<logger::LogLevel>(std::atoi(argv[3])) : 4;
  lc.Format = "json";
  lc.Output = "stdout";
  logger::InitLogger(lc);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  signal(SIGPIPE, SIG_IGN);

  fakes::QuietApp app{"bench"};
  metrics::Metrics counted;
  service::ServerOptions opts;
  if (const char* on = std::getenv("METRICS"); on != nullptr && std::string(on) == "1") opts.metrics = &counted;
  service::Runtime rt;
  service::QuellmarkDriver drv(rt, port, opts);
  const std::string cfg = Config(devices);
  if (base::Error err = drv.Start(base::Context(), app, base::Bytes(cfg.begin(), cfg.end()))) {
    std::fprintf(stderr, "start: %s\n", err.Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "service_bench_main: listening on %d with %d devices\n", port, devices);
  int sig = 0;
  sigwait(&set, &sig);
  drv.Stop(base::Context(), app);
  drv.DrainOutput(base::Context());
  rt.Stop();
  return 0;
}
