// A stand-in for the platform's driver gateway: serves the gateway service
// on a local port, sends the driver requests on its streams, answers its
// health checks and platform calls, and reports everything it receives as
// one JSON line per event. Used by the gateway-sim tool and by the tests.
#pragma once

#include "sdk/driver/gateway/grpc_api.h"  // first: see there

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace gatewaysim {

// What the health check answers.
enum class Health {
  Serving,         // SERVING
  ServiceUnknown,  // SERVICE_UNKNOWN: the gateway does not know the driver
  Unknown,         // UNKNOWN
  NotServing,      // NOT_SERVING
  Silent,          // no answer at all: the driver's request runs into its deadline
};

// Parses "serving", "unknown" (SERVICE_UNKNOWN), "status-unknown" (UNKNOWN),
// "not-serving", "silent".
std::optional<Health> ParseHealth(const std::string& text);

// How one unary call (Event, CommandLog, UpdateTableData, FindTableData) is
// answered instead of the default (accepted; the record found or updated).
struct Answer {
  bool status = true;
  std::string info;
  std::optional<std::string> result;  // the "result" bytes; none: the default
  bool silent = false;                // never answer (the caller's deadline ends the call)
};

// How the stand-in serves: plaintext unless given a certificate and key
// (PEM files); with a client CA as well, it asks every client for a
// certificate and refuses those that CA did not sign.
struct ListenOptions {
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsClientCA;
};

class Gateway {
 public:
  // Every event, as one line of JSON (no newline).
  using Output = std::function<void(const std::string& line)>;

  explicit Gateway(Output out = nullptr);
  // Ends every stream and stops serving.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Serves on host:port (port 0: a free one, see port()).
  base::Error Listen(const std::string& host, int port, const ListenOptions& opts = {});
  int port() const;
  void Shutdown();

  // The instance document sent on every start stream that opens (empty:
  // none is sent).
  void SetInstance(std::string doc);

  // Requests, sent on every open stream of their kind; each returns the
  // request ids it used (none when no such stream is open).
  std::vector<std::string> Start(std::string doc);  // also becomes the instance document
  std::vector<std::string> StartRaw(const std::string& config);  // sent as is, the instance unchanged
  std::vector<std::string> Run(const std::string& table, const std::string& device, const std::string& serial,
                               const std::string& command);
  std::vector<std::string> WriteTag(const std::string& table, const std::string& device, const std::string& serial,
                                    const std::string& command);
  std::vector<std::string> BatchRun(const std::string& table, const std::vector<std::string>& devices,
                                    const std::string& serial, const std::string& command);
  std::vector<std::string> Schema();
  std::vector<std::string> Debug(const std::string& data);
  std::vector<std::string> HttpProxy(const std::string& type, const std::string& headers, const std::string& data);

  void SetHealth(Health h);
  // Problems listed in SERVING answers: error code number and message.
  void SetHealthErrors(std::vector<std::pair<int, std::string>> errors);
  void SetAnswer(const std::string& call, Answer a);
  // Streams of this call are ended at once when they open.
  void RefuseStream(const std::string& call, bool refuse);
  // Ends every open stream in order (the driver sees the end of the stream);
  // returns how many there were.
  int CloseStreams();
  // Open streams that take requests, of one call or of all.
  int OpenStreams(const std::string& call = "") const;

  // One command line as typed on the tool's standard input; failures and
  // results are reported as lines.
  void Execute(const std::string& line);

  // ---- for tests: every line reported so far, and waiting for one.
  std::vector<std::string> Lines() const;
  // Waits until a line after the first `from` matches; returns it.
  std::optional<json::Json> WaitLine(const std::function<bool(const json::Json&)>& match,
                                     std::chrono::milliseconds timeout, size_t from = 0);
  size_t LineCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace gatewaysim
