// The real binaries over real sockets: gbt26875d dials gateway-sim, is
// configured by its start request, accepts a uitd-sim device, reports its
// operation record as an event, and carries a command typed into the
// stand-in to a uitd-sim that answers commands; and the same link over
// TLS with client certificates on both sides.
#include "tests/gateway/support.h"  // first: it brings gRPC

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/gateway/certs.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::Proc;
using Json = nlohmann::json;

std::optional<Json> WaitLine(const Proc& p, const std::function<bool(const Json&)>& match,
                             std::chrono::milliseconds timeout = 20s) {
  return testsupport::WaitJsonLine(p, match, timeout);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir); }
  // Removed with the scratch directory when the binary exits.
  const std::string dir = testsupport::TempDir() + "/gateway-e2e";
};

TEST_F(EndToEnd, StartEventAndCommandThroughTheStandIn) {
  // The broker the service publishes to.
  testsupport::Mosquitto broker;

  Proc gw(dir, "gateway-sim", {GATEWAY_SIM_PATH, "--port", "0", "--instance", SAMPLE_INSTANCE_PATH}, true);
  const std::optional<int> gwPort = testsupport::WaitListening(gw);
  ASSERT_TRUE(gwPort) << gw.Err();

  const int devicePort = FreePort();
  std::ofstream(dir + "/config.yaml") << "serviceId: s-e2e\n"
                                      << "driver: {id: gbt26875, name: 消防监控中心}\n"
                                      << "server: {port: " << devicePort << "}\n"
                                      << "driverGrpc:\n  host: 127.0.0.1\n  port: " << *gwPort
                                      << "\n  waitTime: 200ms\n  timeout: 10s\n"
                                      << "  health: {requestTime: 2s, retry: 3}\n"
                                      << "mq:\n  type: mqtt\n  mqtt: {host: 127.0.0.1, port: " << broker.port() << "}\n"
                                      << "log: {level: 5}\n";
  Proc service(dir, "gbt26875d", {GBT26875D_PATH, "--config", dir});

  // Configured by the stand-in's start request.
  std::optional<Json> started = WaitLine(gw, [](const Json& j) {
    return j.value("call", "") == "StartStream" && !j.contains("event");
  });
  ASSERT_TRUE(started) << gw.Out() << service.Out() << service.Err();
  EXPECT_EQ((*started)["message"], Json::parse(R"({"code":200,"error":"","result":null})"));

  // An operation record of the transmission device becomes an event.
  Proc record(dir, "uitd-record",
              {UITD_SIM_PATH, "--port", std::to_string(devicePort), "--address", "0A0B0C0D0E0F", "--type", "24"});
  EXPECT_EQ(record.WaitExit(), 0) << record.Out() << record.Err();
  std::optional<Json> event = WaitLine(gw, [](const Json& j) { return j.value("call", "") == "Event"; });
  ASSERT_TRUE(event) << service.Out();
  EXPECT_EQ((*event)["data"]["table"], "t-fire");
  EXPECT_EQ((*event)["data"]["id"], "uitd-1");
  EXPECT_EQ((*event)["project"], "default");

  // A device that answers commands; the command typed into the stand-in
  // reaches it.
  Proc device(dir, "uitd-respond",
              {UITD_SIM_PATH, "--port", std::to_string(devicePort), "--address", "0A0B0C0D0E0F", "--type", "21",
               "--respond", "--commands", "1", "--duration", "20"});
  ASSERT_TRUE(device.WaitOut("responding to commands")) << device.Out() << device.Err();
  gw.Type(R"(run t-fire uitd-1 sn-e2e {"name":"读用户信息传输装置系统时间","params":{"读用户信息传输装置系统时间":{}}})");

  std::optional<Json> reply = WaitLine(gw, [](const Json& j) {
    return j.value("call", "") == "RunStream" && !j.contains("event");
  });
  ASSERT_TRUE(reply) << gw.Out() << service.Out();
  EXPECT_EQ((*reply)["message"], Json::parse(R"({"code":200,"error":"","result":null})"));
  std::optional<Json> log = WaitLine(gw, [](const Json& j) { return j.value("call", "") == "CommandLog"; });
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["data"]["serialNo"], "sn-e2e");
  EXPECT_EQ((*log)["data"]["status"], "Success");
  EXPECT_EQ((*log)["data"]["desc"], "发送成功");

  EXPECT_EQ(device.WaitExit(), 0) << device.Out();
  EXPECT_THAT(device.Out(), ::testing::HasSubstr("command request(4)"));

  // The service stops cleanly, and the stand-in sees its streams end.
  service.Stop();
  EXPECT_TRUE(WaitLine(gw, [](const Json& j) { return j.value("event", "") == "close"; }, 10s));
}

TEST_F(EndToEnd, TheServiceIsStartedOverMutualTLS) {
  const gwtest::Certs& certs = gwtest::Certs::Shared();
  ASSERT_EQ(certs.error, "");
  testsupport::Mosquitto broker;

  Proc gw(dir, "gateway-sim-tls",
          {GATEWAY_SIM_PATH, "--port", "0", "--instance", SAMPLE_INSTANCE_PATH, "--tls-cert", certs.serverCert,
           "--tls-key", certs.serverKey, "--tls-client-ca", certs.ca},
          true);
  const std::optional<int> gwPort = testsupport::WaitListening(gw);
  ASSERT_TRUE(gwPort) << gw.Err();

  const std::string conf = dir + "/tls";
  std::filesystem::create_directories(conf);
  std::ofstream(conf + "/config.yaml") << "serviceId: s-tls\n"
                                       << "driver: {id: gbt26875, name: 消防监控中心}\n"
                                       << "server: {port: " << FreePort() << "}\n"
                                       << "driverGrpc:\n  host: 127.0.0.1\n  port: " << *gwPort
                                       << "\n  waitTime: 200ms\n  timeout: 10s\n"
                                       << "  health: {requestTime: 2s, retry: 3}\n"
                                       << "  tls: {enable: true, caFile: " << certs.ca << ", certFile: "
                                       << certs.clientCert << ", keyFile: " << certs.clientKey
                                       << ", serverName: localhost}\n"
                                       << "mq:\n  type: mqtt\n  mqtt: {host: 127.0.0.1, port: " << broker.port()
                                       << "}\n"
                                       << "log: {level: 5}\n";
  Proc service(dir, "gbt26875d-tls", {GBT26875D_PATH, "--config", conf});

  // The stand-in knows the driver by its certificate, and configures it.
  std::optional<Json> open = WaitLine(gw, [](const Json& j) { return j.value("event", "") == "open"; });
  ASSERT_TRUE(open) << gw.Out() << gw.Err() << service.Out() << service.Err();
  EXPECT_EQ(open->value("client", ""), gwtest::Certs::kClientName);
  std::optional<Json> started = WaitLine(gw, [](const Json& j) {
    return j.value("call", "") == "StartStream" && !j.contains("event");
  });
  ASSERT_TRUE(started) << gw.Out() << service.Out() << service.Err();
  EXPECT_EQ((*started)["message"], Json::parse(R"({"code":200,"error":"","result":null})"));
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
