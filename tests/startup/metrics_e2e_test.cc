// The real binary counts what really happened: a simulated device's frames,
// the answers it got and the points that reached the broker show on
// /metrics, served by the diagnostics server or by a listener of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::Proc;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The body of GET `path` on the loopback port; empty when nothing answers.
std::string Get(int port, const std::string& path) {
  const std::string resp = testsupport::HttpGet(port, path);
  const size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

// The value of one series ("name" or "name{labels}") in an exposition;
// absent when the series is not there.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

// Scrapes until `done` holds for the text (or a generous guard passes, which
// only a broken build reaches); returns the last text.
std::string ScrapeUntil(int port, const std::function<bool(const std::string&)>& done) {
  const auto guard = Clock::now() + 30s;
  std::string text;
  while (Clock::now() < guard) {
    text = Get(port, "/metrics");
    if (!text.empty() && done(text)) break;
    std::this_thread::sleep_for(20ms);
  }
  return text;
}

bool Is(const std::string& text, const std::string& series, double want) {
  std::optional<double> v = Sample(text, series);
  return v && *v == want;
}

class MetricsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir); }
  const std::string dir = testsupport::TempDir() + "/metrics-e2e";
};

TEST_F(MetricsEndToEnd, ScrapeMatchesWhatTheDeviceSentAndTheBrokerGot) {
  testsupport::Mosquitto broker;
  Proc gw(dir, "gateway-sim", {GATEWAY_SIM_PATH, "--port", "0", "--instance", SAMPLE_INSTANCE_PATH}, true);
  const std::optional<int> gwPort = testsupport::WaitListening(gw);
  ASSERT_TRUE(gwPort) << gw.Err();

  const int devicePort = FreePort();
  const int pprofPort = FreePort();
  std::ofstream(dir + "/config.yaml") << "serviceId: s-metrics\n"
                                      << "driver: {id: gbt26875, name: 消防监控中心}\n"
                                      << "server: {port: " << devicePort << "}\n"
                                      << "driverGrpc:\n  host: 127.0.0.1\n  port: " << *gwPort
                                      << "\n  waitTime: 200ms\n  timeout: 10s\n"
                                      << "  health: {requestTime: 2s, retry: 3}\n"
                                      << "mq:\n  type: mqtt\n  mqtt: {host: 127.0.0.1, port: " << broker.port() << "}\n"
                                      << "pprof: {enable: true, host: 127.0.0.1, port: \"" << pprofPort << "\"}\n";
  Proc service(dir, "gbt26875d", {GBT26875D_PATH, "--config", dir});
  std::optional<Json> started = testsupport::WaitJsonLine(gw, [](const Json& j) {
    return j.value("call", "") == "StartStream" && !j.contains("event");
  });
  ASSERT_TRUE(started) << service.Out() << service.Err();

  // The link is up once a health check has passed and all streams opened.
  std::string text = ScrapeUntil(pprofPort, [](const std::string& t) {
    return Is(t, "gbt26875_gateway_up", 1) && Is(t, "gbt26875_gateway_streams_open", 7);
  });
  EXPECT_TRUE(Is(text, "gbt26875_gateway_up", 1)) << text;
  EXPECT_TRUE(Is(text, "gbt26875_gateway_streams_open", 7)) << text;
  EXPECT_TRUE(Is(text, "gbt26875_gateway_requests_total{kind=\"start\",code=\"200\"}", 1)) << text;

  // A device of table t-fire: every state frame maps to one point.
  constexpr int kFrames = 25, kHeartbeats = 4;
  Proc data(dir, "uitd-data",
            {UITD_SIM_PATH, "--port", std::to_string(devicePort), "--address", "0A0B0C0D0E0F", "--type", "1",
             "--state", "0x0003", "--frames", std::to_string(kFrames)});
  ASSERT_EQ(data.WaitExit(), 0) << data.Out() << data.Err();
  Proc beats(dir, "uitd-heartbeat",
             {UITD_SIM_PATH, "--port", std::to_string(devicePort), "--address", "0A0B0C0D0E0F", "--heartbeat",
              "--frames", std::to_string(kHeartbeats)});
  ASSERT_EQ(beats.WaitExit(), 0) << beats.Out() << beats.Err();

  // Output runs behind the answers: wait for the last point and for both
  // connections to be gone.
  text = ScrapeUntil(pprofPort, [&](const std::string& t) {
    return Is(t, "gbt26875_published_total{kind=\"point\",broker=\"mqtt\"}", kFrames) &&
           Is(t, "gbt26875_connections_open", 0) && Is(t, "gbt26875_output_backlog_frames", 0);
  });
  const struct {
    const char* series;
    double want;
  } want[] = {
      {"gbt26875_frames_received_total{command=\"send_data\",type=\"1\"}", kFrames},
      {"gbt26875_frames_received_total{command=\"send_data\",type=\"none\"}", kHeartbeats},
      {"gbt26875_heartbeats_total", kHeartbeats},
      {"gbt26875_confirmations_total", kFrames + kHeartbeats},
      {"gbt26875_denials_total", 0},
      {"gbt26875_checksum_failures_total", 0},
      {"gbt26875_published_total{kind=\"point\",broker=\"mqtt\"}", kFrames},
      {"gbt26875_publish_failed_total{kind=\"point\",broker=\"mqtt\"}", 0},
      {"gbt26875_publish_duration_seconds_count{kind=\"point\",broker=\"mqtt\"}", kFrames},
      {"gbt26875_connections_open", 0},
      {"gbt26875_output_backlog_frames", 0},
      {"gbt26875_paused_connections", 0},
  };
  for (const auto& w : want) {
    std::optional<double> got = Sample(text, w.series);
    ASSERT_TRUE(got) << w.series << "\n" << text;
    EXPECT_EQ(*got, w.want) << w.series;
  }
  service.Stop();
}

TEST_F(MetricsEndToEnd, OwnListenerWhenDiagnosticsAreOff) {
  testsupport::Mosquitto broker;
  const int metricsPort = FreePort();
  std::ofstream(dir + "/config.yaml") << "serviceId: s-metrics\n"
                                      << "driver: {id: gbt26875, name: 消防监控中心}\n"
                                      << "driverGrpc: {host: 127.0.0.1, port: 1, waitTime: 200ms}\n"
                                      << "mq:\n  mqtt: {host: 127.0.0.1, port: " << broker.port() << "}\n"
                                      << "metrics: {port: " << metricsPort << "}\n";
  Proc service(dir, "gbt26875d-own", {GBT26875D_PATH, "--config", dir});
  // metrics.host left at its default: the loopback only.
  ASSERT_TRUE(service.WaitOut("metrics启动: 地址=127.0.0.1:" + std::to_string(metricsPort))) << service.Out();
  ASSERT_TRUE(testsupport::WaitPort(static_cast<uint16_t>(metricsPort), 20s));
  const std::string text = Get(metricsPort, "/metrics");
  EXPECT_TRUE(Is(text, "gbt26875_connections_open", 0)) << text;
  // No gateway listens on port 1.
  EXPECT_TRUE(Is(text, "gbt26875_gateway_up", 0)) << text;
  EXPECT_THAT(Get(metricsPort, "/debug/pprof/"), ::testing::Not(::testing::HasSubstr("profile")));
  // The status page comes with the figures.
  const Json status = Json::parse(Get(metricsPort, "/status.json"), nullptr, false);
  ASSERT_TRUE(status.is_object()) << Get(metricsPort, "/status.json");
  EXPECT_EQ(status["devices"], Json::array());
  EXPECT_EQ(status["service"]["gateway"]["up"], false);
  EXPECT_EQ(status["service"]["broker"], Json::parse(R"({"type":"mqtt","up":true})"));
  service.Stop();
}

}  // namespace
