// Servers the tests start themselves on free loopback ports, and the
// processes that run them: a broker never outlives the test binary, however
// that ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/bounded.h"

namespace testsupport {

using namespace std::chrono_literals;

// A scratch directory of this test binary, removed when it exits (kept
// with GBT_TEST_KEEP_TMP set).
const std::string& TempDir();
// Binds the socket to 127.0.0.1:port (0: a port the kernel picks) and
// returns the port it got, or 0.
uint16_t BindLoopback(int fd, uint16_t port = 0);
// A loopback port that was free a moment ago, outside the range the kernel
// gives outgoing connections, and not handed out before in this process.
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

// A program of ours whose standard output and error go to files of `dir`
// (NAME.out, NAME.err), read back while it runs; its standard input is a
// pipe when asked for. Ended (SIGTERM, then SIGKILL) when dropped, and
// killed when the test binary dies.
// Sends SIGSTOP to `pid` and returns once every thread of it has stopped:
// kill returns when the signal is queued, and a loaded machine may let the
// process run on for a while. False when it did not stop within 10 s.
bool Freeze(pid_t pid);

class Proc {
 public:
  Proc(const std::string& dir, const std::string& name, std::vector<std::string> argv, bool withStdin = false);
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  // Writes one line to its standard input; a test failure instead when
  // the program does not take it within kStepBound (it stopped reading).
  void Type(const std::string& line);
  // Ends its standard input.
  void CloseStdin();
  std::string Out() const;
  std::string Err() const;
  // Waits until the output holds `text`.
  bool WaitOut(const std::string& text, std::chrono::milliseconds timeout = 20s) const;
  // Exit status once the process ended by itself within the timeout (-1:
  // ended by a signal).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 20s);
  // True while it has not ended.
  bool Running();
  // Asks it to end (SIGTERM) and waits; its exit status when it ended by
  // itself in time, none when it had to be killed or had ended before.
  std::optional<int> Stop();

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int in_ = -1;
};

std::string ReadFile(const std::string& path);

// A plain HTTP/1.0 GET of `path` on the loopback port: the whole response,
// headers included; "" when nothing accepts the connection.
std::string HttpGet(int port, const std::string& path);
// The same for any method and IPv4 address, giving up (with what came so
// far) once `timeout` has passed since the call: connecting, sending the
// request and reading the response share it.
std::string HttpRequest(const std::string& host, int port, const std::string& method, const std::string& path,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Output lines that are JSON documents (the gateway stand-in prints one per
// event), and waiting for one that matches.
std::vector<nlohmann::json> JsonLines(const std::string& text);
std::optional<nlohmann::json> WaitJsonLine(const Proc& p, const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds timeout = 20s);

// The port the gateway stand-in listens on, once its output says so.
std::optional<int> WaitListening(const Proc& gatewaySim, std::chrono::milliseconds timeout = 20s);

// A TLS listener's certificates (PEM paths, e.g. from TestCerts()).
struct TLSListener {
  std::string ca, cert, key;
  bool requireCertificate = false;  // clients must show one the CA signed
};

class Mosquitto {
 public:
  // On a free port unless one is given; started at once.
  // `persistent`: sessions and their queued messages outlive a restart
  // (saved when it stops).
  explicit Mosquitto(uint16_t port = 0, bool persistent = false);
  // With only a TLS listener, on a free port.
  explicit Mosquitto(const TLSListener& tls);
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
  // The AMQP-over-TLS port (the server certificate of TestCerts(); client
  // certificates are checked when shown, not required).
  uint16_t tlsPort() const { return tlsPort_; }
  // Runs rabbitmqctl against this node; its exit status (output in the
  // node's directory, ctl.out).
  int Ctl(const std::vector<std::string>& args);
  // The broker's own process (the Erlang VM), for SIGSTOP/SIGCONT.
  pid_t VmPid() const;
  void Start();
  void Stop();

  // Started and ended by a test environment of the binary.
  void Boot();
  void Shutdown();

 private:
  std::vector<std::string> Env() const;

  std::string dir_;
  uint16_t port_ = 0, tlsPort_ = 0, epmdPort_ = 0, distPort_ = 0;
  std::unique_ptr<Child> epmd_, server_;
};

}  // namespace testsupport
