// Settings of the gateway link ("driverGrpc.") and the identity the client
// presents to the gateway. Read once at start-up and handed to the client.
#pragma once

#include <chrono>
#include <string>

#include "base/fmt.h"

// The namespace is not called `grpc` so that code in namespace driver can
// still name gRPC's own types.
namespace grpccfg {

struct Health {
  std::chrono::nanoseconds RequestTime{0};
  int Retry = 0;
};

// TLS of the gateway link ("driverGrpc.tls."): off by default (plaintext,
// as the gateway has always been reached).
struct TLS {
  bool Enable = false;
  std::string CAFile;    // the gateway's CA; the system's store when empty
  std::string CertFile;  // client certificate, when the gateway asks for one
  std::string KeyFile;
  std::string ServerName;  // the name checked; the host when empty
};

struct Config {
  std::string Host;
  int Port = 0;
  grpccfg::Health Health;
  std::chrono::nanoseconds WaitTime{0};
  std::chrono::nanoseconds Timeout{0};
  int Limit = 0;  // MiB
  grpccfg::TLS TLS;
};

// %v / %+v of the records (durations as 1m30s).
void GoFormat(std::string& out, const base::FmtOpts& s, const Health& h);
void GoFormat(std::string& out, const base::FmtOpts& s, const TLS& t);
void GoFormat(std::string& out, const base::FmtOpts& s, const Config& c);

}  // namespace grpccfg

namespace gateway {

// Who this driver is, as the gateway's calls and metadata name it.
struct Identity {
  std::string ServiceID;
  std::string Project;
  std::string DriverID;
  std::string DriverName;
};

struct Settings {
  grpccfg::Config Grpc;
  Identity Id;
};

}  // namespace gateway
