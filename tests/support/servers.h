// Servers the tests start themselves on free loopback ports, and the
// processes that run them: a broker never outlives the test binary, however
// that ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// A scratch directory of this test binary, removed when it exits (kept
// with GBT_TEST_KEEP_TMP set).
const std::string& TempDir();
// A port that was free a moment ago.
uint16_t FreePort();
// Polls until a TCP connect to the loopback port succeeds.
bool WaitPort(uint16_t port, std::chrono::milliseconds timeout);

// A child process, ended (SIGTERM, then SIGKILL) when dropped. It also ends
// when the test binary dies, so no broker outlives a crashed run.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath);
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Asks the program to end, waits for it (its whole process group).
  void Stop();

 private:
  pid_t pid_ = -1;
  int link_ = -1;
};

class Mosquitto {
 public:
  // On a free port unless one is given; started at once.
  explicit Mosquitto(uint16_t port = 0);
  uint16_t port() const { return port_; }
  void Start();
  void Stop() { child_.reset(); }

 private:
  uint16_t port_;
  std::string conf_;
  std::unique_ptr<Child> child_;
};

// One AMQP broker for the whole binary, booted in the background (it takes
// seconds) and awaited by the first test that needs it.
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

  // Started and ended by a test environment of the binary.
  void Boot();
  void Shutdown();

 private:
  std::string dir_;
  uint16_t port_ = 0, epmdPort_ = 0, distPort_ = 0;
  std::unique_ptr<Child> epmd_, server_;
};

}  // namespace testsupport
