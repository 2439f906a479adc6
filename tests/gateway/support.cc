/*
 * Reads the process log back as JSON records, polls for conditions, records what reaches a fake
 * driver, and runs a client against a simulated gateway on the loopback. The fixture serves the
 * simulator first and writes its port into the settings; a test may then change both before it
 * starts the client, which is built from those settings. Checks draw on the log after a mark, the
 * calls the driver kept and the lines the simulator kept.
 */
#include "tests/gateway/support.h"

#include <unistd.h>

#include <sstream>
#include <thread>

#include "logger/logger.h"

namespace gwtest {

// ------------------------------------------------------------------ log

void SetUpLog() {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // log.
  testsupport::LogToFile("/tmp/gbt_gateway_tests_" + std::to_string(::getpid()) + ".log", "json");
  logger::SetLevel(5);
}

// `mark` is an offset into the log's text, not a count of records. The log is read again on each
// call, so a line caught half written and skipped now is found by a later call once it is
// complete.
std::vector<json::Json> LogRecords(size_t mark) {
  std::string all = testsupport::ReadLog();
  std::vector<json::Json> out;
  // Nothing has been written since the mark. This also keeps substr from throwing on a position
  // past the end.
  if (mark >= all.size()) return out;
  std::istringstream in(all.substr(mark));
  for (std::string line; std::getline(in, line);) {
    json::Json j;
    if (!json::Parse(line, j)) out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> LogMessages(size_t mark) {
  std::vector<std::string> out;
  for (const json::Json& r : LogRecords(mark)) out.push_back(r.value("msg", ""));
  return out;
}

std::optional<json::Json> WaitLog(const std::string& msg, size_t mark, std::chrono::milliseconds timeout,
                                  const std::function<bool(const json::Json&)>& match) {
  std::optional<json::Json> found;
  // The outcome of the polling is dropped because `found` already tells it: it stays empty when
  // the timeout passes.
  Eventually(
      [&] {
        for (json::Json& r : LogRecords(mark)) {
          if (r.value("msg", "") == msg && (!match || match(r))) {
            found = std::move(r);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

int CountLog(const std::string& msg, size_t mark) {
  int n = 0;
  for (const std::string& m : LogMessages(mark)) n += m == msg;
  return n;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ------------------------------------------------------------------ FakeDriver

void FakeDriver::record(const std::string& op, std::string arg, const base::Context& ctx) {
  base::MutexLock lock(mu_);
  calls_.push_back(Call{op, std::move(arg), ctx.Deadline().has_value(), logger::FromModuleContext(ctx),
                        logger::FromGroupContext(ctx)});
}

std::vector<FakeDriver::Call> FakeDriver::Calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

int FakeDriver::Count(const std::string& op) const {
  base::MutexLock lock(mu_);
  int n = 0;
  for (const Call& c : calls_) n += c.op == op;
  return n;
}

// Like the other operations with a hook, it records the call before it runs the hook, so a hook
// that fails or blocks is still counted. The lock is released by then, which lets a hook call
// Calls or Count.
std::pair<base::Value, base::Error> FakeDriver::BatchRun(const base::Context& ctx, driver::App&,
                                                         const entity::BatchCommand& cmd) {
  record("BatchRun", base::Sprintf("%s %v %s %s", cmd.Table, cmd.Ids, cmd.SerialNo, base::AsText(cmd.Command)), ctx);
  return onBatchRun ? onBatchRun(ctx, cmd) : Result{};
}

std::pair<base::Value, base::Error> FakeDriver::Debug(const base::Context& ctx, driver::App&, const base::Bytes& req) {
  record("Debug", std::string(base::AsText(req)), ctx);
  return onDebug ? onDebug(ctx, req) : Result{};
}

std::pair<base::Value, base::Error> FakeDriver::HttpProxy(const base::Context& ctx, driver::App&,
                                                          const std::string& type, const Header& header,
                                                          const base::Bytes& body) {
  record("HttpProxy", base::Sprintf("%s %v %s", type, header, base::AsText(body)), ctx);
  // This hook gets no context, unlike the other hooks.
  return onHttpProxy ? onHttpProxy(type, header, body) : Result{};
}

std::pair<base::Value, base::Error> FakeDriver::Run(const base::Context& ctx, driver::App&,
                                                    const entity::Command& cmd) {
  record("Run", base::Sprintf("%s %s %s %s", cmd.Table, cmd.Id, cmd.SerialNo, base::AsText(cmd.Command)), ctx);
  return onRun ? onRun(ctx, cmd) : Result{};
}

std::pair<std::string, base::Error> FakeDriver::Schema(const base::Context& ctx, driver::App&) {
  record("Schema", "", ctx);
  return {"({\"schema\":\"<demo>\"})", nullptr};
}

base::Error FakeDriver::Start(const base::Context& ctx, driver::App&, const base::Bytes& config) {
  record("Start", std::string(base::AsText(config)), ctx);
  return onStart ? onStart(ctx, config) : nullptr;
}

std::pair<base::Value, base::Error> FakeDriver::WriteTag(const base::Context& ctx, driver::App&,
                                                         const entity::Command& cmd) {
  record("WriteTag", base::Sprintf("%s %s %s %s", cmd.Table, cmd.Id, cmd.SerialNo, base::AsText(cmd.Command)), ctx);
  return onWriteTag ? onWriteTag(ctx, cmd) : Result{};
}

// ------------------------------------------------------------------ fixture

gateway::Settings Configure(int port) {
  gateway::Settings s;
  s.Id = gateway::Identity{"s1", "p1", "d1", kDriverName};
  grpccfg::Config& g = s.Grpc;
  g.Host = "127.0.0.1";
  g.Port = port;
  g.WaitTime = 100ms;
  g.Timeout = 5s;
  g.Health.RequestTime = 300ms;
  // The streams are counted a second after the start: time enough to open
  // them on a loaded machine.
  g.Health.Retry = 10;
  g.Limit = 4;
  return s;
}

void GatewayTest::SetUp() {
  SetUpLog();
  // Port 0 is a placeholder that Serve overwrites, so the settings must be filled in before Serve
  // runs.
  settings = Configure(0);
  Serve();
  // Taken last, so that searches from `mark` skip what set-up logged.
  mark = LogMark();
}

void GatewayTest::Serve(const gatewaysim::ListenOptions& opts) {
  sim.reset();
  sim = std::make_unique<gatewaysim::Gateway>();
  ASSERT_FALSE(sim->Listen("127.0.0.1", 0, opts));
  // Listen was given port 0, so the port is known only after it succeeds.
  settings.Grpc.Port = sim->port();
}

void GatewayTest::TearDown() {
  // The client goes first, while the gateway it is connected to still exists.
  client.reset();
  sim.reset();
  logger::SetLevel(5);
}

void GatewayTest::StartClient(bool waitStreams) {
  client = std::make_unique<gateway::GrpcClient>(app, drv, state, settings, metrics);
  client->start();
  if (waitStreams) {
    ASSERT_TRUE(WaitStreams(7));
  }
}

bool GatewayTest::WaitStreams(int n, std::chrono::milliseconds timeout) {
  // Each side keeps its own count and one can lag, so both must show exactly `n` in the same pass.
  return Eventually([&] { return client->StreamCount() == n && sim->OpenStreams() == n; }, timeout);
}

std::optional<json::Json> GatewayTest::WaitReply(const std::string& request, std::chrono::milliseconds timeout) {
  // A line with an "event" is not a reply, even if it carries the same request id.
  return sim->WaitLine(
      [&](const json::Json& j) { return !j.contains("event") && j.value("request", "") == request; }, timeout);
}

std::optional<json::Json> GatewayTest::WaitCall(const std::string& call, size_t from,
                                                std::chrono::milliseconds timeout) {
  return sim->WaitLine([&](const json::Json& j) { return !j.contains("event") && j.value("call", "") == call; },
                       timeout, from);
}

json::Json GatewayTest::StartWith(const std::string& doc) {
  std::vector<std::string> ids = sim->StartRaw(doc);
  // EXPECT and not ASSERT, since ASSERT needs a function that returns void. After a failure the
  // caller gets a default Json to compare.
  EXPECT_EQ(ids.size(), 1u);
  if (ids.empty()) return json::Json();
  std::optional<json::Json> reply = WaitReply(ids[0]);
  EXPECT_TRUE(reply.has_value());
  return reply ? (*reply)["message"] : json::Json();
}

}  // namespace gwtest
