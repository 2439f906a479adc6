// The process configuration: records and the loader (command line,
// configuration file, environment, built-in defaults). Loaded once by the
// entry point, which hands each component the settings it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "logger/logger.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/gateway/settings.h"

namespace driver {

struct DriverIdentity {
  std::string ID;
  std::string Name;
};

struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
};

// Device-side connection settings ("server."; server.port is read on its own).
struct ServerConfig {
  std::chrono::nanoseconds WriteStallTimeout{0};
  std::chrono::nanoseconds FrameTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds KeepAliveIdle{0};
  std::chrono::nanoseconds KeepAliveInterval{0};
  int KeepAliveCount = 0;
  int MaxConnections = 0;  // 0: the descriptor limit minus a reserve
  // Networks devices may connect from (CIDR, IPv4 or IPv6); empty: any.
  std::vector<std::string> Allow;
  // Every connection begins with a PROXY protocol header (v1 or v2) from
  // one of TrustedProxies (CIDR): the header names the device.
  bool ProxyProtocol = false;
  std::vector<std::string> TrustedProxies;
  // After a start, configured devices with an `online` tag not heard within
  // this long are said offline once.
  std::chrono::nanoseconds PresenceGrace{0};
  // A frame whose time differs from its arrival by more than this is said
  // (0: never); with TimeSync the device's clock is set (0: never).
  std::chrono::nanoseconds ClockSkewWarning{0};
  std::chrono::nanoseconds TimeSync{0};
  // A frame that repeats one output within this long is confirmed, not
  // output again (0: every frame is output).
  std::chrono::nanoseconds DedupWindow{0};
  // Answers carry the data unit type and a count of 0 (false: an empty
  // application data unit, as other centres send).
  bool AnswerDataUnit = true;
  // Frames of data unit types not decoded: "deny" or "confirm".
  std::string UnknownUnits;
};

// Raw frames kept as evidence ("capture."): pcap files.
struct CaptureConfig {
  std::string Dir;  // empty: off
  uint64_t MaxBytes = 0;
};

// Hot standby ("ha."): one leader elected on etcd.
struct HAConfig {
  bool Enable = false;
  struct {
    std::vector<std::string> Endpoints;  // host:port
    struct {
      bool Enable = false;
      std::string CAFile, CertFile, KeyFile, ServerName;
    } TLS;
  } Etcd;
  std::string Election;  // the leader key; empty: "gbt26875/<serviceId>"
  std::chrono::nanoseconds Lease{0};
  std::string Name;  // this instance; empty: host name and device port
};

// What becomes of output the platform did not take ("output.").
struct OutputConfig {
  // Output that failed for a reason that may pass (broker or gateway not
  // reachable, timed out) is tried again, in order per connection, instead
  // of being dropped.
  bool Retry = false;
  // At shutdown, how long output still pending is waited for.
  std::chrono::nanoseconds DrainTimeout{0};
  // When a frame is confirmed to its device: "immediate" (at once),
  // "delivered" (once everything it produced is acknowledged) or
  // "journal" (once it is durable in the journal below).
  std::string Ack;
  struct {
    std::string Dir;
    uint64_t MaxBytes = 0;  // reading pauses when the entries not yet acknowledged reach it
  } Journal;
};

// The operating figures' own listener ("metrics."), for when the
// diagnostics server (which also serves them) is off.
struct MetricsConfig {
  int Port = 0;  // 0: no listener of its own
  std::string Host;  // the address it listens on
};

struct Config {
  std::string ServiceID;
  // The group at start-up; a start request may name another, which the
  // runtime keeps (gateway::StartState), not this record.
  std::string GroupID;
  std::string Project;
  DriverIdentity Driver;
  grpccfg::Config DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  ServerConfig Server;
  OutputConfig Output;
  // Not part of the debug dump, whose text stays as it is.
  MetricsConfig Metrics;
  HAConfig HA;
  CaptureConfig Capture;
};

void GoFormat(std::string& out, const base::FmtOpts& s, const DriverIdentity& d);
void GoFormat(std::string& out, const base::FmtOpts& s, const PprofConfig& p);
void GoFormat(std::string& out, const base::FmtOpts& s, const ServerConfig& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const OutputConfig& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const Config& c);

// What the gateway client is given of the configuration.
gateway::Settings GatewaySettings(const Config& cfg);

// Go-style duration text (1m30s, 600ns, 1.5s, 0s) and its parser.
std::string FormatDuration(std::chrono::nanoseconds d);
base::Error ParseDuration(std::string_view text, std::chrono::nanoseconds& out);

// Outcome of configuration loading. exit_code 0: `cfg` and `server_port` are
// valid. Otherwise the process ends with exit_code after writing `message`:
// 2 - the flag parser's error and usage text (as is); 1 - one loader line
// ("读取配置错误, ..."), written with the date prefix.
struct LoadResult {
  int exit_code = 0;
  std::string message;
  Config cfg;
  uint16_t server_port = 0;
};

// Parses argv (argv[0] is the program) and reads configuration file and
// environment.
LoadResult LoadConfig(int argc, const char* const* argv);

}  // namespace driver
