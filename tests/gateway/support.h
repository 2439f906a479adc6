// Test support for the gateway link: the process log as JSON records, a
// recording Driver and App, and a fixture that serves the stand-in gateway
// on a free loopback port and points the client at it.
#pragma once

#include "tests/fakes/quiet_app.h"

#include "tools/gateway-sim/sim.h"  // first: it brings gRPC

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "json/json.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"
#include "sdk/driver/gateway/caches.h"
#include "sdk/driver/gateway/grpc_client.h"
#include "tests/support/log.h"
#include "tests/support/servers.h"

namespace gwtest {

using namespace std::chrono_literals;
using testsupport::FreePort;

// ---- the process log (JSON records in a file, debug level)
void SetUpLog();
// Position after the records written so far.
using testsupport::LogMark;
// Records written after `mark`.
std::vector<json::Json> LogRecords(size_t mark = 0);
// Waits for a record after `mark` whose "msg" is `msg` (and that `match`
// accepts, when given); returns it.
std::optional<json::Json> WaitLog(const std::string& msg, size_t mark = 0, std::chrono::milliseconds timeout = 5s,
                                  const std::function<bool(const json::Json&)>& match = nullptr);
int CountLog(const std::string& msg, size_t mark = 0);
// The "msg" of every record after `mark`, in order.
std::vector<std::string> LogMessages(size_t mark = 0);

// Polls `cond` until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s);

// ---- a driver whose operations the test decides; records the calls
class FakeDriver : public driver::Driver {
 public:
  using Result = std::pair<base::Value, base::Error>;

  std::pair<base::Value, base::Error> BatchRun(const base::Context& ctx, driver::App&,
                                               const entity::BatchCommand& cmd) override;
  std::pair<base::Value, base::Error> Debug(const base::Context& ctx, driver::App&, const base::Bytes& req) override;
  std::pair<base::Value, base::Error> HttpProxy(const base::Context& ctx, driver::App&, const std::string& type,
                                                const Header& header, const base::Bytes& body) override;
  std::pair<base::Value, base::Error> Run(const base::Context& ctx, driver::App&, const entity::Command& cmd) override;
  std::pair<std::string, base::Error> Schema(const base::Context& ctx, driver::App&) override;
  base::Error Start(const base::Context& ctx, driver::App&, const base::Bytes& config) override;
  base::Error Stop(const base::Context&, driver::App&) override { return nullptr; }
  std::pair<base::Value, base::Error> WriteTag(const base::Context& ctx, driver::App&,
                                               const entity::Command& cmd) override;

  // Behaviour (set before the client starts).
  std::function<Result(const base::Context&, const entity::Command&)> onRun;
  std::function<Result(const base::Context&, const entity::Command&)> onWriteTag;
  std::function<Result(const base::Context&, const entity::BatchCommand&)> onBatchRun;
  std::function<Result(const base::Context&, const base::Bytes&)> onDebug;
  std::function<Result(const std::string&, const Header&, const base::Bytes&)> onHttpProxy;
  std::function<base::Error(const base::Context&, const base::Bytes&)> onStart;

  // What each call got: the operation's name and its main argument as text.
  struct Call {
    std::string op;
    std::string arg;
    bool hadDeadline = false;
    std::string module;
    std::string group;
  };
  std::vector<Call> Calls() const;
  int Count(const std::string& op) const;

 private:
  void record(const std::string& op, std::string arg, const base::Context& ctx);
  mutable base::Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
};


// The identity the tests run with: the driver name is Chinese on purpose.
inline const char kDriverName[] = "消防驱动";

// The settings of a client of the stand-in on `port`: wait 100 ms, retry
// 10, request time 300 ms, request timeout 5 s.
gateway::Settings Configure(int port);

// Serves the stand-in; the client starts when a test asks for it.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves a new stand-in in place of the current one, as `opts` asks,
  // and points the settings at it.
  void Serve(const gatewaysim::ListenOptions& opts = {});
  // Creates and starts the client; waits for all seven streams on both
  // sides unless told not to.
  void StartClient(bool waitStreams = true);
  bool WaitStreams(int n, std::chrono::milliseconds timeout = 5s);

  // The reply line of a request id.
  std::optional<json::Json> WaitReply(const std::string& request, std::chrono::milliseconds timeout = 5s);
  // The first line with this "call" (after `from` lines).
  std::optional<json::Json> WaitCall(const std::string& call, size_t from = 0,
                                     std::chrono::milliseconds timeout = 5s);
  // Sends a start request with `doc` and waits for its reply.
  json::Json StartWith(const std::string& doc);

  FakeDriver drv;
  fakes::QuietApp app;
  gateway::Settings settings;  // set up for the stand-in; tests may change it before StartClient
  gateway::StartState state{"g0"};
  gateway::TableCaches& caches = state.caches();
  std::unique_ptr<gatewaysim::Gateway> sim;
  std::unique_ptr<gateway::GrpcClient> client;
  metrics::Metrics* metrics = nullptr;  // handed to the client when set
  size_t mark = 0;
};

}  // namespace gwtest
