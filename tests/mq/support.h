// Test support for the publishers: brokers started and stopped by the test
// binary on free loopback ports, the process log in a file, and an inbox
// that collects what a subscription hands its handler.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "sdk/conn/mq/mq.h"
#include "tests/support/log.h"
#include "tests/support/servers.h"

namespace mqtest {

using namespace std::chrono_literals;

using testsupport::Child;
using testsupport::FreePort;
using testsupport::Mosquitto;
using testsupport::Rabbit;
using testsupport::TempDir;
using testsupport::WaitPort;

// The process log at debug level in a file of the scratch directory.
using testsupport::CountLog;
using testsupport::LogMark;
using testsupport::WaitLog;

// Collects the messages a handler receives.
class Inbox {
 public:
  struct Msg {
    std::string topic;
    std::vector<std::string> parts;
    std::string payload;
  };
  mq::Handler Handler();
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = 10s);
  std::vector<Msg> All();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Msg> msgs_ GUARDED_BY(mu_);
};

// The outcomes of numbered asynchronous publishes: each `done` is counted,
// so a second call shows, and its error and time kept.
class Outcomes {
 public:
  struct Outcome {
    int calls = 0;
    base::Error err;
    std::chrono::steady_clock::time_point at;
  };
  // The `done` of publish number `i`.
  mq::PublishDone Done(size_t i);
  // Until `n` publishes have an outcome; false when the timeout came first.
  bool WaitAll(size_t n, std::chrono::milliseconds timeout = 20s);
  std::vector<Outcome> All();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Outcome> got_ GUARDED_BY(mu_);
  size_t told_ GUARDED_BY(mu_) = 0;
};

// NewMQ that must succeed (a failure fails the test).
mq::Handle MustConnect(const mq::Config& cfg);

// A context with a deadline `d` from now (the cancel function is dropped:
// the deadline ends it).
base::Context WithTimeout(std::chrono::milliseconds d);

// A callback that counts its calls and records their order.
class RecordingCallback : public mq::Callback {
 public:
  // Runs on each Connect before it is recorded, e.g. to subscribe again.
  std::function<base::Error(mq::MQ&)> onConnect;
  // Likewise on each Lost.
  std::function<base::Error(mq::MQ&)> onLost;
  base::Error Connect(mq::MQ& m) override;
  base::Error Lost(mq::MQ& m) override;
  std::vector<std::string> Calls();
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout = 20s);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace mqtest
