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

namespace mqtest {

using namespace std::chrono_literals;

// The suite's scratch directory (removed at the end).
const std::string& TempDir();
uint16_t FreePort();
// Polls until a TCP connect to the loopback port succeeds.
bool WaitPort(uint16_t port, std::chrono::milliseconds timeout);

// A program with everything it starts, ended when dropped (SIGTERM to the
// program, after 30 s SIGKILL to all of it) and also when the test binary
// dies, however it dies: no broker outlives a crashed run.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath);
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Returns when the program and what it started have ended.
  void Stop();

 private:
  pid_t pid_ = -1;  // the supervisor
  int link_ = -1;   // closing it asks the supervisor to stop
};

class Mosquitto {
 public:
  // On a free port unless one is given.
  explicit Mosquitto(uint16_t port = 0);
  uint16_t port() const { return port_; }
  void Start();
  void Stop() { child_.reset(); }

 private:
  uint16_t port_;
  std::string conf_;
  std::unique_ptr<Child> child_;
};

// One broker for the whole binary, started in the background when the
// binary starts (it takes seconds) and awaited by the first test that needs it.
class Rabbit {
 public:
  static Rabbit& Shared();
  // Blocks until the AMQP port answers; false when it never did.
  bool WaitReady();
  uint16_t port() const { return port_; }
  // The broker's own process (the Erlang VM), for SIGSTOP/SIGCONT.
  pid_t VmPid() const;
  void Start();
  void Stop();

  // Internal: started and ended by the test environment.
  void Boot();
  void Shutdown();

 private:
  std::string dir_;
  uint16_t port_ = 0, epmdPort_ = 0, distPort_ = 0;
  std::unique_ptr<Child> epmd_, server_;
};

// The process log at debug level in a file of the scratch directory.
size_t LogMark();
bool WaitLog(const std::string& text, size_t mark = 0, std::chrono::milliseconds timeout = 10s);
int CountLog(const std::string& text, size_t mark = 0);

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
