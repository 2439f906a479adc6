// The whole product with real peers: gbt26875d is configured by the gateway
// stand-in, takes frames from simulated devices and publishes to a real
// broker (mosquitto, rabbitmq-server, the Kafka mock cluster), where a plain
// client of the test reads the records back. The fault runs take a peer
// away in the middle of a run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "pkg/protocol/pdu.h"
#include "tests/e2e/readers.h"
#include "tests/support/servers.h"
#include "tools/uitd-sim/frames.h"

#include "tests/e2e/stack.h"

namespace {

using namespace e2e;

// The AMQP broker takes seconds to boot: it starts with the binary and is
// awaited by the first run that needs it.
class Brokers : public testing::Environment {
 public:
  void SetUp() override { testsupport::Rabbit::Shared().Boot(); }
  void TearDown() override { testsupport::Rabbit::Shared().Shutdown(); }
};
[[maybe_unused]] testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new Brokers);

// ---------------------------------------------------------------- every broker

class EndToEnd : public testing::TestWithParam<Broker> {};

// One frame of uitd-1 and what it must become: a point with these
// converted values, an event, or nothing at all.
struct Unit {
  const char* name;
  std::vector<std::string> args;
  enum { Point, Event, Nothing } out;
  std::string fields;  // Point: the "fields" object; Event: the event id
};

const std::vector<Unit>& Units() {
  static const std::vector<Unit> units = {
      {"system state", {"--type", "1", "--state", "0x0003"}, Unit::Point, R"({"fault":0,"fire":1})"},
      {"component running state", {"--type", "2", "--state", "0x0002", "--description", "二层烟感<3>&"},
       Unit::Point, R"({"smokeDesc":"二层烟感\u003c3\u003e\u0026","smokeFire":1})"},
      {"component analog values", {"--type", "3", "--analog", "3=215", "--analog", "2=7"}, Unit::Point,
       R"({"temperature":21.5})"},
      {"heartbeat", {"--heartbeat"}, Unit::Nothing, ""},
      {"BFF software version", {"--type", "5", "--version", "2.3"}, Unit::Point, R"({"bffVersion":"2.3"})"},
      {"BFF system configuration", {"--type", "6", "--config", "主机配置A"}, Unit::Point,
       R"({"bffConfig":"主机配置A"})"},
      {"BFF system time (no tag may take it)", {"--type", "8"}, Unit::Nothing, ""},
      {"BFF operation record", {"--type", "4", "--operation-flags", "5", "--operator", "7"}, Unit::Event,
       "BuildingFireFlightDeviceOperationRecord"},
      {"UITD running state", {"--type", "21", "--state", "0x0003"}, Unit::Point,
       R"({"uitdFire":1,"uitdState":1})"},
      {"UITD software version", {"--type", "25", "--version", "1.2"}, Unit::Point, R"({"uitdVersion":"1.2"})"},
      {"UITD configuration", {"--type", "26", "--config", "uitd-cfg"}, Unit::Point, R"({"uitdConfig":"uitd-cfg"})"},
      {"UITD operation record", {"--type", "24", "--operation-flags", "5", "--operator", "7"}, Unit::Event,
       "UserInfoTransferDeviceOperationRecord"},
      {"UITD system time", {"--type", "28"}, Unit::Point, R"({"uitdClock":"@"})"},
  };
  return units;
}

TEST_P(EndToEnd, EveryDataUnitBecomesItsRecord) {
  Stack s(GetParam(), "units");
  ASSERT_NO_FATAL_FAILURE(s.Start());
  size_t points = 0, events = 0;
  for (const Unit& u : Units()) {
    SCOPED_TRACE(u.name);
    const int64_t start = NowMilli();
    ASSERT_EQ(s.Uitd(kAddress1, u.args), 0);
    const Window w = Since(start);
    if (u.out == Unit::Point) {
      std::optional<Message> m = s.WaitPoint("uitd-1", points++);
      ASSERT_TRUE(m) << s.Diagnosis();
      ExpectRecord(*m, "uitd-1", u.fields, w);
    } else if (u.out == Unit::Event) {
      std::optional<Json> e = s.WaitGateway([](const Json& j) { return j.value("call", "") == "Event"; }, events++);
      ASSERT_TRUE(e) << s.Diagnosis();
      EXPECT_EQ((*e)["project"], kProject);
      const Json& d = (*e)["data"];
      EXPECT_EQ(d["table"], kTable);
      EXPECT_EQ(d["id"], "uitd-1");
      EXPECT_EQ(d["eventId"], u.fields);
      const int64_t t = d["time"];
      EXPECT_TRUE(w.Holds(t)) << t;
      EXPECT_EQ(d["data"]["operator"], 7);
      EXPECT_EQ(d["data"]["operationTime"], base::FormatDateTime(base::FromUnixMilli(t)));
      EXPECT_EQ(d["data"]["reset"], true);
      EXPECT_EQ(d["data"]["silencer"], false);
      EXPECT_EQ(d["data"]["manualAlarm"], true);
    }
  }
  // Heartbeats, system times and operation records wrote no point: every
  // point there is was expected (later frames' points arrived after them).
  EXPECT_EQ(s.Points("uitd-1").size(), points);
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

TEST_P(EndToEnd, ACommandReachesTheDeviceAndItsAnswerBecomesAPoint) {
  Stack s(GetParam(), "command");
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const int64_t start = NowMilli();
  std::unique_ptr<Proc> device = s.Respond(kAddress2);
  ASSERT_TRUE(s.WaitPoint("uitd-2", 0)) << s.Diagnosis();  // heard: the centre knows its connection

  s.gw().Type(std::string("run t-fire uitd-2 sn-cmd ") + kReadClock);
  std::optional<Json> reply = s.WaitGateway([](const Json& j) { return Stack::Reply(j, "RunStream"); }, 0);
  ASSERT_TRUE(reply) << s.Diagnosis();
  EXPECT_EQ((*reply)["message"], Json::parse(R"({"code":200,"error":"","result":null})"));
  std::optional<Json> log = s.WaitGateway([](const Json& j) { return j.value("call", "") == "CommandLog"; }, 0);
  ASSERT_TRUE(log) << s.Diagnosis();
  EXPECT_EQ((*log)["data"]["serialNo"], "sn-cmd");
  EXPECT_EQ((*log)["data"]["status"], "Success");

  // The device got the read request and answered; the answer is a point.
  EXPECT_EQ(device->WaitExit(), 0) << device->Out();
  EXPECT_NE(device->Out().find("command request(4)"), std::string::npos) << device->Out();
  std::optional<Message> answer = s.WaitPoint("uitd-2", 1);
  ASSERT_TRUE(answer) << s.Diagnosis();
  ExpectRecord(*answer, "uitd-2", R"({"uitdClock":"@"})", Since(start));

  // The outcome also went out as a device log message.
  std::optional<Message> devlog = s.WaitPublished({"logs", kProject, "info", kTable, "uitd-2"}, 0);
  ASSERT_TRUE(devlog) << s.Diagnosis();
  EXPECT_NE(devlog->payload.find("指令执行成功"), std::string::npos) << devlog->payload;
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

INSTANTIATE_TEST_SUITE_P(Brokers, EndToEnd, testing::Values(Broker::Mosquitto, Broker::Rabbit, Broker::Kafka),
                         BrokerName);

// ---------------------------------------------------------------- faults

// Sends fire alarms of uitd-1 until one arrives as its `n`-th point.
bool AlarmsArrive(Stack& s, size_t n, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (s.Uitd(kAddress1, {"--type", "1", "--state", "0x0003"}) != 0) return false;
    if (s.WaitPoint("uitd-1", n, 1s)) return true;
  }
  return false;
}

TEST(Faults, PointsResumeAfterTheBrokerRestarts) {
  Stack s(Broker::Mosquitto, "broker-restart");
  ASSERT_NO_FATAL_FAILURE(s.Start());
  ASSERT_TRUE(AlarmsArrive(s, 0, 20s)) << s.Diagnosis();

  s.mosquitto().Stop();
  // The device side does not depend on the broker: frames are still
  // confirmed while it is away.
  EXPECT_EQ(s.Uitd(kAddress1, {"--type", "21", "--state", "0x0001"}), 0);
  s.mosquitto().Start();
  s.NewReader();

  // The publisher reconnects by itself; whatever was lost while the broker
  // was away, new alarms arrive again.
  EXPECT_TRUE(AlarmsArrive(s, 0, 60s)) << s.Diagnosis();
  EXPECT_TRUE(s.service().Running()) << s.Diagnosis();
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

TEST(Faults, TheDriverReconnectsToARestartedGatewayAndDevicesStayConnected) {
  Stack s(Broker::Mosquitto, "gateway-restart");
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Device dev(s.devicePort(), kAddress1);
  ASSERT_TRUE(dev.SendState(0x0001));
  ASSERT_TRUE(s.WaitPoint("uitd-1", 0)) << s.Diagnosis();
  std::unique_ptr<Proc> device = s.Respond(kAddress2, 2);
  ASSERT_TRUE(s.WaitPoint("uitd-2", 0)) << s.Diagnosis();

  s.StopGateway();
  ASSERT_NO_FATAL_FAILURE(s.StartGateway());
  // Connected again, and configured again by the new stand-in's start request.
  ASSERT_TRUE(s.WaitStarted(0)) << s.Diagnosis();

  // The same connection still carries frames, and they still become points.
  ASSERT_TRUE(dev.SendState(0x0003)) << s.Diagnosis();
  std::optional<Message> m = s.WaitPoint("uitd-1", 1);
  ASSERT_TRUE(m) << s.Diagnosis();
  std::string payload = m->payload;
  CutMember(payload, "time", "T");
  EXPECT_EQ(payload, Record("uitd-1", R"({"uitdFire":1,"uitdState":1})"));

  // Requests of the new stand-in are served: a command reaches a device
  // that stayed connected through the restart.
  s.gw().Type(std::string("run t-fire uitd-2 sn-again ") + kReadClock);
  std::optional<Json> log = s.WaitGateway([](const Json& j) { return j.value("call", "") == "CommandLog"; }, 0);
  ASSERT_TRUE(log) << s.Diagnosis();
  EXPECT_EQ((*log)["data"]["status"], "Success");

  // And after one more start request of the same stand-in.
  s.gw().Type(std::string("start ") + E2E_INSTANCE_PATH);
  ASSERT_TRUE(s.WaitStarted(1)) << s.Diagnosis();
  s.gw().Type(std::string("run t-fire uitd-2 sn-third ") + kReadClock);
  log = s.WaitGateway([](const Json& j) { return j.value("call", "") == "CommandLog"; }, 1);
  ASSERT_TRUE(log) << s.Diagnosis();
  EXPECT_EQ((*log)["data"]["serialNo"], "sn-third");
  EXPECT_EQ((*log)["data"]["status"], "Success");
  EXPECT_EQ(device->WaitExit(), 0) << device->Out();
  EXPECT_NE(device->Out().find("command request(4)"), std::string::npos) << device->Out();
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

// The sample configuration's empty exchange: points go where a consumer of
// amq.topic finds them, as subscribing does.
TEST(Faults, AnEmptyExchangePublishesOnAmqTopic) {
  StackOptions o;
  o.rabbitExchange = "\"\"";
  o.rabbitKey = "data.#";
  Stack s(Broker::Rabbit, "empty-exchange", o);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  EXPECT_NE(s.service().Out().find("mq.rabbit.exchange为空, 发布和订阅使用amq.topic"), std::string::npos)
      << s.Diagnosis();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AlarmsArrive(s, i, 20s)) << s.Diagnosis();
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

TEST(Faults, ADevicePortInUseOpensOnceItComesFree) {
  Stack s(Broker::Mosquitto, "port-taken");
  // Something else holds the device port when the service starts.
  // Not inherited by the processes the test starts, or they would hold it.
  int taken = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(s.devicePort());
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_NO_FATAL_FAILURE(s.StartBrokerAndGateway());
  std::optional<Json> reply = s.WaitGateway([](const Json& j) { return Stack::Reply(j, "StartStream"); }, 0);
  ASSERT_TRUE(reply) << s.Diagnosis();
  EXPECT_EQ((*reply)["message"]["code"], 400) << *reply;

  // Freed: the service listens with the configuration it was given, and
  // frames become points.
  ::close(taken);
  ASSERT_TRUE(s.service().WaitOut("已可用", 20s)) << s.Diagnosis();
  EXPECT_TRUE(AlarmsArrive(s, 0, 30s)) << s.Diagnosis();
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

TEST(Faults, ACommandToAVanishedDeviceFailsCleanly) {
  Stack s(Broker::Mosquitto, "vanish");
  ASSERT_NO_FATAL_FAILURE(s.Start());
  auto dev = std::make_unique<Device>(s.devicePort(), kAddress2);
  ASSERT_TRUE(dev->SendState(0x0001));
  ASSERT_TRUE(s.WaitPoint("uitd-2", 0)) << s.Diagnosis();

  // The device is gone between being heard and the command; once the
  // centre noticed, the command has no connection left to go to.
  const std::string gone = "与客户端的连接已断开";
  const int before = CountOf(s.service().Out(), gone);
  dev->Vanish();
  const auto until = Clock::now() + 20s;
  while (CountOf(s.service().Out(), gone) <= before && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GT(CountOf(s.service().Out(), gone), before) << s.Diagnosis();

  s.gw().Type(std::string("run t-fire uitd-2 sn-gone ") + kReadClock);
  std::optional<Json> reply = s.WaitGateway([](const Json& j) { return Stack::Reply(j, "RunStream"); }, 0);
  ASSERT_TRUE(reply) << s.Diagnosis();
  EXPECT_EQ((*reply)["message"]["code"], 400) << *reply;
  EXPECT_NE((*reply)["message"]["error"], "");
  std::optional<Json> log = s.WaitGateway([](const Json& j) { return j.value("call", "") == "CommandLog"; }, 0);
  ASSERT_TRUE(log) << s.Diagnosis();
  EXPECT_EQ((*log)["data"]["serialNo"], "sn-gone");
  EXPECT_EQ((*log)["data"]["status"], "Failure");
  EXPECT_TRUE(s.WaitPublished({"logs", kProject, "error", kTable, "uitd-2"}, 0)) << s.Diagnosis();

  // The service goes on serving the others.
  EXPECT_TRUE(s.service().Running());
  EXPECT_TRUE(AlarmsArrive(s, 0, 20s)) << s.Diagnosis();
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

// ---------------------------------------------------------------- delivery

// The most memory the process has held resident so far, in MiB; -1 when
// it cannot be read.
struct Outage {
  const char* name;
  std::string mqtt, extra;
  bool retry;
};

class Delivery : public testing::TestWithParam<Outage> {};

// Devices report steadily while the broker is stopped for ten seconds and
// started again. With retrying and acknowledged publishes every frame the
// service confirmed reaches the broker, in each device's order (at least
// once: duplicates are counted, not failed); with the defaults what was
// refused meanwhile is lost, but the service keeps serving. Either way its
// memory stays bounded.
TEST_P(Delivery, ConfirmedFramesAcrossABrokerOutage) {
  constexpr int kDevices = 100;
  StackOptions opts;
  opts.instance = WriteInstance(std::string("delivery-") + GetParam().name, kDevices);
  opts.mqtt = GetParam().mqtt;
  opts.extra = GetParam().extra;
  opts.durable = true;
  Stack s(Broker::Mosquitto, std::string("delivery-") + GetParam().name, opts);
  ASSERT_NO_FATAL_FAILURE(s.Start());

  std::vector<std::unique_ptr<Device>> devs;
  for (int i = 0; i < kDevices; ++i) devs.push_back(std::make_unique<Device>(s.devicePort(), DeviceAddress(i)));
  // Rounds of one frame per device, every 200 ms: about 90 frames per
  // device in all, below the per-connection backlog bound, so that no
  // connection pauses and every device keeps its pace.
  std::vector<std::vector<int>> confirmed(kDevices);
  const auto start = Clock::now();
  bool stopped = false, restarted = false;
  for (int round = 1; Clock::now() - start < 18s; ++round) {
    const auto due = start + round * 200ms;
    for (int i = 0; i < kDevices; ++i) {
      uitdsim::ObjectParams p;
      p.type = 3;
      p.analogs = {{3, static_cast<int16_t>(round)}};
      if (devs[i]->Send(p)) confirmed[i].push_back(round);
    }
    if (!stopped && Clock::now() - start > 3s) {
      s.mosquitto().Stop();
      stopped = true;
    }
    if (!restarted && Clock::now() - start > 13s) {
      s.mosquitto().Start();
      restarted = true;
    }
    std::this_thread::sleep_until(due);
  }
  ASSERT_TRUE(stopped && restarted);

  if (GetParam().retry) {
    // In order: a number never comes after a greater one, except as the
    // repeat of one already delivered.
    ExpectEveryConfirmedFrame(s, confirmed, 60s, false);
  } else {
    // New frames arrive again once the publisher is back.
    Device late(s.devicePort(), "200000000000");
    uitdsim::ObjectParams p;
    p.type = 3;
    p.analogs = {{3, 30000}};
    EXPECT_TRUE(late.Send(p));
    const auto until = Clock::now() + 60s;
    bool back = false;
    while (!back && Clock::now() < until) {
      std::vector<std::vector<int>> got = Received(s, kDevices);
      back = std::find(got[0].begin(), got[0].end(), 30000) != got[0].end();
      if (!back) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(back) << s.Diagnosis();
    size_t sent = 0, arrived = 0;
    for (const auto& c : confirmed) sent += c.size();
    for (const auto& g : Received(s, kDevices)) arrived += g.size();
    std::printf("confirmed frames: %zu, arrived: %zu\n", sent, arrived);
  }
  const double peak = PeakResidentMiB(s.service().pid());
  std::printf("peak resident memory of the service: %.1f MiB\n", peak);
  ExpectWithinMemoryBound(peak);
  EXPECT_TRUE(s.service().Running()) << s.Diagnosis();
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

INSTANTIATE_TEST_SUITE_P(Settings, Delivery,
                         testing::Values(Outage{"retry", ", qos: 1", "output: {retry: true}\n", true},
                                         Outage{"defaults", "", "", false}),
                         [](const testing::TestParamInfo<Outage>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- slow broker

// An MQTT broker that lets clients in and answers their pings but never
// acknowledges a publish: to a publisher waiting for acknowledgements, a
// broker that has become infinitely slow.
class SilentBroker {
 public:
  SilentBroker() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~SilentBroker() {
    stop_ = true;
    thread_.join();
    for (Client& c : clients_) ::close(c.fd);
    ::close(listen_);
  }

  uint16_t port() const { return port_; }
  int connects() const { return connects_; }
  long publishes() const { return publishes_; }

 private:
  struct Client {
    int fd;
    base::Bytes in;
    bool v5 = false;
  };

  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd >= 0) clients_.push_back(Client{fd, {}});
      }
      for (size_t i = fds.size() - 1; i >= 1; --i) {
        if (fds[i].revents == 0) continue;
        Client& c = clients_[i - 1];
        uint8_t buf[16384];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0 || !Take(c, buf, static_cast<size_t>(n))) {
          ::close(c.fd);
          clients_.erase(clients_.begin() + static_cast<long>(i - 1));
        }
      }
    }
  }

  // Cuts whole control packets out of what arrived; false on DISCONNECT.
  bool Take(Client& c, const uint8_t* data, size_t n) {
    c.in.insert(c.in.end(), data, data + n);
    size_t off = 0;
    while (true) {
      // Fixed header: type and flags, then the remaining length in up to
      // four bytes of seven bits each.
      size_t at = off + 1, remaining = 0;
      int shift = 0;
      bool whole = false;
      while (at < c.in.size() && shift <= 21) {
        remaining |= size_t(c.in[at] & 0x7F) << shift;
        shift += 7;
        if ((c.in[at++] & 0x80) == 0) {
          whole = true;
          break;
        }
      }
      if (!whole || c.in.size() - at < remaining) break;
      const uint8_t type = c.in[off] >> 4;
      const uint8_t* body = c.in.data() + at;
      switch (type) {
        case 1:  // CONNECT: protocol name, then its level (5: MQTT 5)
          c.v5 = remaining > 6 && body[6] == 5;
          Reply(c, c.v5 ? base::Bytes{0x20, 0x03, 0, 0, 0} : base::Bytes{0x20, 0x02, 0, 0});
          ++connects_;
          break;
        case 3: ++publishes_; break;  // PUBLISH: kept, never acknowledged
        case 8:                       // SUBSCRIBE: granted at QoS 0
          if (remaining >= 2) {
            Reply(c, c.v5 ? base::Bytes{0x90, 0x04, body[0], body[1], 0, 0} : base::Bytes{0x90, 0x03, body[0], body[1], 0});
          }
          break;
        case 12: Reply(c, base::Bytes{0xD0, 0x00}); break;  // PINGREQ
        case 14: return false;                              // DISCONNECT
        default: break;
      }
      off = at + remaining;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(off));
    return true;
  }

  // Never holds the loop, and with it the destructor's join, for long: a
  // client that reads nothing for a second loses the answer.
  static void Reply(const Client& c, const base::Bytes& b) {
    (void)testsupport::SendWithin(c.fd, b.data(), b.size(), Clock::now() + 1s);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::atomic<long> publishes_{0};
  std::vector<Client> clients_;  // the loop's own
  std::thread thread_;
};

// Devices send 2,000 frames/s for 30 s while the broker takes every
// publish and acknowledges none, with retrying on: each connection's
// output stalls, its backlog reaches the bound and the connection is no
// longer read, so what the devices keep sending waits in their own sockets
// and the service's memory stays bounded.
TEST(SlowBroker, ReadingPausesAndMemoryStaysBounded) {
  constexpr int kDevices = 100;
  SilentBroker broker;
  const std::string instance = testsupport::TempDir() + "/slow-broker-instance.json";
  std::ofstream(instance) << ManyDevicesInstance(kDevices);
  StackOptions opts;
  opts.instance = instance;
  opts.mqttPort = broker.port();
  opts.mqtt = ", qos: 1";
  opts.mqTimeout = "2s";
  opts.extra = "output: {retry: true, drainTimeout: 2s}\n";
  Stack s(Broker::Mosquitto, "slow-broker", opts);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  ASSERT_GE(broker.connects(), 1);

  Proc load(s.dir(), "uitd-load",
            {UITD_SIM_PATH, "--port", std::to_string(s.devicePort()), "--address", "200000000000", "--type", "3",
             "--analog", "3=7", "--load", "--connections", std::to_string(kDevices), "--rate", "2000", "--duration",
             "30"});
  EXPECT_TRUE(load.WaitExit(90s).has_value()) << load.Out() << load.Err();
  const double peak = PeakResidentMiB(s.service().pid());
  const std::string out = s.service().Out() + s.service().Err();
  std::printf("peak resident memory of the service: %.1f MiB; publishes never acknowledged: %ld; connections "
              "paused: %d\n%s",
              peak, broker.publishes(), CountOf(out, "暂停接收"), load.Out().c_str());

  // The connections got as far as their bound and were no longer read (all
  // of them here; half is asked, for a machine slow enough to lag behind).
  EXPECT_GE(CountOf(out, "数据输出积压"), kDevices / 2) << s.Diagnosis();
  EXPECT_GE(CountOf(out, "暂停接收"), kDevices / 2) << s.Diagnosis();
  EXPECT_GT(broker.publishes(), 0);
  ExpectWithinMemoryBound(peak);
  EXPECT_TRUE(s.service().Running()) << s.Diagnosis();
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

}  // namespace
