// A real single-member etcd for the tests of the leader election, on free
// loopback ports with its data in the scratch directory. It can be stopped
// and started again on the same ports and data (a restarted member), and
// paused (a member that holds its connections but answers nothing).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/servers.h"

namespace testsupport {

class EtcdServer {
 public:
  // Plain gRPC on the client port; started at once.
  EtcdServer();
  // TLS on the client port with this certificate (clients must show one
  // the CA signed when `requireCertificate`); started at once.
  explicit EtcdServer(const TLSListener& tls);
  // Killed, its data left for the scratch directory's clean-up.
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  uint16_t port() const { return port_; }
  // host:port of the client port.
  std::string endpoint() const;

  // Starts it (again) and waits until it serves requests; false (and a test
  // failure naming its log) when it did not within the bound.
  bool Start();
  // Ends it (SIGTERM, then SIGKILL) and waits for it.
  void Stop();
  // Stops every thread of it (SIGSTOP): connections stay open, nothing is
  // answered. False when it did not stop within the bound.
  bool Pause();
  // Lets it run again (SIGCONT).
  void Resume();

 private:
  void Init();

  uint16_t port_ = 0, peerPort_ = 0, metricsPort_ = 0;
  std::string dir_, log_;
  std::optional<TLSListener> tls_;
  std::unique_ptr<Child> child_;
  pid_t pid_ = -1;  // etcd's own process, under the child's supervisor
  bool paused_ = false;
};

}  // namespace testsupport
