// The product and its peers for one end-to-end run, shared by the suites
// of the e2e binary: the broker, a reader on it, the gateway stand-in,
// gbt26875d configured by it, and devices of the test's own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

namespace e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::FreePort;
using testsupport::Proc;
using Clock = std::chrono::steady_clock;


using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::FreePort;
using testsupport::Proc;
using Clock = std::chrono::steady_clock;

inline constexpr char kProject[] = "e2e";
inline constexpr char kTable[] = "t-fire";
inline constexpr char kExchange[] = "amq.topic";
inline constexpr char kAddress1[] = "0A0B0C0D0E0F";  // uitd-1
inline constexpr char kAddress2[] = "0A0B0C0D0E10";  // uitd-2, configured as 10,11,12,13,14,16
inline constexpr char kReadClock[] =
    R"({"name":"读用户信息传输装置系统时间","params":{"读用户信息传输装置系统时间":{}}})";

enum class Broker { Mosquitto, Rabbit, Kafka };

inline std::string BrokerName(const testing::TestParamInfo<Broker>& p) {
  switch (p.param) {
    case Broker::Mosquitto: return "Mosquitto";
    case Broker::Rabbit: return "Rabbit";
    case Broker::Kafka: return "Kafka";
  }
  return "";
}

inline int64_t NowMilli() { return base::UnixMilli(base::Now()); }

// Times a device puts into its frames are whole local seconds of the moment
// it sent them: a record made from a frame sent within [from, to] carries
// a time in this window.
struct Window {
  int64_t from = 0, to = 0;
  bool Holds(int64_t ms) const { return ms >= from && ms <= to; }
};

inline Window Since(int64_t startMilli) { return Window{startMilli / 1000 * 1000 - 1000, NowMilli() + 1000}; }

// The instant of a local "YYYY-MM-DD hh:mm:ss" text; -1 if it is not one.
inline int64_t LocalTextMilli(const std::string& text) {
  base::LocalTime l;
  if (!base::ParseDateTime(text, l)) return -1;
  return base::UnixMilli(base::FromLocal(l.year, l.month, l.day, l.hour, l.minute, l.second));
}

// Cuts the value of the member `"name":` (a number or a string without
// escapes) out of a JSON text and puts `placeholder` in its place; returns
// the value's text (strings without quotes), or nullopt without such member.
inline std::optional<std::string> CutMember(std::string& json, const std::string& name, const std::string& placeholder) {
  const std::string head = "\"" + name + "\":";
  const size_t at = json.find(head);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = at + head.size();
  size_t end = begin;
  std::string value;
  if (begin < json.size() && json[begin] == '"') {
    end = json.find('"', begin + 1);
    if (end == std::string::npos) return std::nullopt;
    value = json.substr(begin + 1, end - begin - 1);
    ++end;
  } else {
    end = json.find_first_of(",}", begin);
    if (end == std::string::npos) return std::nullopt;
    value = json.substr(begin, end - begin);
  }
  json.replace(begin, end - begin, placeholder);
  return value;
}

// A point record of `device` with these converted values, "time" left as T.
inline std::string Record(const std::string& device, const std::string& fields) {
  return R"({"id":")" + device + R"(","cid":"","source":"device","fields":)" + fields +
         R"(,"time":T,"fieldTypes":null})";
}

// Checks one point record byte for byte except its time, which must lie in
// `w`; a value "@" in `fields` stands for the device's clock text, which
// must lie in `w` too.
inline void ExpectRecord(const Message& m, const std::string& device, const std::string& fields, const Window& w) {
  std::string payload = m.payload;
  const std::optional<std::string> time = CutMember(payload, "time", "T");
  ASSERT_TRUE(time) << m.payload;
  EXPECT_TRUE(w.Holds(std::stoll(*time))) << *time << " not in [" << w.from << ", " << w.to << "]";
  if (fields.find("\"@\"") != std::string::npos) {
    const std::optional<std::string> clock = CutMember(payload, "uitdClock", "\"@\"");
    ASSERT_TRUE(clock) << m.payload;
    EXPECT_TRUE(w.Holds(LocalTextMilli(*clock))) << *clock;
  }
  EXPECT_EQ(payload, Record(device, fields));
}

// A device of the test's own on one TCP connection, for the runs that must
// see that very connection survive or vanish.
class Device {
 public:
  Device(uint16_t port, const std::string& address) {
    EXPECT_TRUE(Connect(port)) << "device port " << port;
    address_ = uitdsim::ParseAddress(address, 6).first;
  }
  // A device whose connection may be refused (the service is down): null
  // then.
  static std::unique_ptr<Device> TryConnect(uint16_t port, const std::string& address) {
    std::unique_ptr<Device> d(new Device());
    if (!d->Connect(port)) return nullptr;
    d->address_ = uitdsim::ParseAddress(address, 6).first;
    return d;
  }
  ~Device() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one data unit of the UITD running state; true once the centre
  // confirmed it on this connection.
  bool SendState(uint16_t flags) {
    uitdsim::ObjectParams p;
    p.type = 21;
    p.state = flags;
    return Send(p);
  }

  // Sends one frame of these objects; true once the centre confirmed it
  // within `wait`.
  bool Send(const uitdsim::ObjectParams& p, std::chrono::milliseconds wait = 10s) {
    auto [objects, err] = uitdsim::EncodeObjects(p);
    if (err) return false;
    uitdsim::FrameHeader h;
    h.seq = ++seq_;
    h.source = address_;
    h.target = base::Bytes(6, 0);
    auto [frame, berr] = uitdsim::BuildFrame(h, p.type, uitdsim::ObjectCount(p), objects);
    if (berr) return false;
    const base::Bytes raw(frame->Raw.begin(), frame->Raw.end());
    // The service may stop reading this connection (its backlog bound): the
    // frame then goes unconfirmed within `wait`, it does not block.
    const auto until = Clock::now() + wait;
    if (testsupport::SendWithin(fd_, raw.data(), raw.size(), until).kind != testsupport::SendOutcome::kSent) {
      return false;
    }
    // The answer: the next whole frame on the connection.
    while (Clock::now() < until) {
      protocol::SplitResult r = protocol::Split(held_);
      if (r.frame) {
        auto [pdu, uerr] = protocol::Unmarshal(*r.frame);
        const bool confirmed = !uerr && pdu.Control.Command == protocol::Command::Confirm && pdu.Control.Seq == h.seq;
        held_.erase(held_.begin(), held_.begin() + static_cast<long>(r.consumed));
        return confirmed;
      }
      held_.erase(held_.begin(), held_.begin() + static_cast<long>(r.consumed));
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      uint8_t buf[1024];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;  // the centre closed the connection
      held_.insert(held_.end(), buf, buf + n);
    }
    return false;
  }

  // Gone without a goodbye: the connection is reset.
  void Vanish() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  Device() = default;
  // A service that is up but not accepting fails the connect at the bound.
  bool Connect(uint16_t port) {
    fd_ = testsupport::ConnectWithin("127.0.0.1", port, testsupport::kStepBound);
    return fd_ >= 0;
  }

  int fd_ = -1;
  base::Bytes address_, held_;
  uint16_t seq_ = 0;
};

inline int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The product and its peers for one run: a broker, a reader on it, the
// gateway stand-in, gbt26875d configured by it.
struct StackOptions {
  std::string instance = E2E_INSTANCE_PATH;
  std::string mqtt;   // more members of the service's mq.mqtt map
  std::string extra;  // more lines of the service's configuration
  bool durable = false;  // persistent broker and subscriber session
  std::string mqTimeout = "10s";
  // mq.rabbit.exchange as written in the configuration, and the pattern the
  // reader binds with on amq.topic.
  std::string rabbitExchange = kExchange;
  std::string rabbitKey = "#";
  // An MQTT broker of the test's own on this port instead of mosquitto
  // (nothing reads the records back then).
  uint16_t mqttPort = 0;
};

class Stack {
 public:
  Stack(Broker broker, const std::string& name, StackOptions opts = {}) : broker_(broker), opts_(std::move(opts)) {
    static int serial = 0;
    dir_ = testsupport::TempDir() + "/" + name + "-" + std::to_string(++serial);
    std::filesystem::create_directories(dir_);
    devicePort_ = FreePort();
    gatewayPort_ = FreePort();
  }

  // Broker, reader, stand-in and service, until the service was configured.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartBrokerAndGateway());
    ASSERT_TRUE(WaitStarted(0)) << gw_->Out() << service_->Out() << service_->Err();
  }

  // The same, without waiting for the start request's answer.
  void StartBrokerAndGateway() {
    switch (broker_) {
      case Broker::Mosquitto:
        if (opts_.mqttPort != 0) break;
        mosquitto_ = std::make_unique<testsupport::Mosquitto>(0, opts_.durable);
        reader_ = e2e::NewMqttReader(dir_, mosquitto_->port(), opts_.durable);
        break;
      case Broker::Rabbit:
        ASSERT_TRUE(testsupport::Rabbit::Shared().WaitReady()) << "rabbitmq-server did not start";
        reader_ = e2e::NewRabbitReader(testsupport::Rabbit::Shared().port(), kExchange, opts_.rabbitKey);
        break;
      case Broker::Kafka: {
        kafka_ = std::make_unique<Proc>(dir_, "kafka-mock",
                                        std::vector<std::string>{KAFKA_MOCK_PATH, "--topic", "data:1", "--topic", "logs:1"},
                                        true);
        ASSERT_TRUE(kafka_->WaitOut("\n", 20s)) << kafka_->Err();
        bootstrap_ = kafka_->Out();
        bootstrap_.pop_back();
        reader_ = e2e::NewKafkaReader(bootstrap_, {"data", "logs"});
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    WriteConfig();
    StartService();
  }

  // The service alone, on the configuration written by Start; a new start
  // request of the stand-in configures it (`starts` counts those so far).
  void StartService() {
    static int serial = 0;
    service_ = std::make_unique<Proc>(dir_, "gbt26875d-" + std::to_string(++serial),
                                      std::vector<std::string>{GBT26875D_PATH, "--config", dir_});
  }
  // Gone at once, as in a crash or a power cut of the process: nothing of
  // its shutdown runs.
  void KillService() {
    ::kill(service_->pid(), SIGKILL);
    service_->WaitExit(10s);
  }
  // The service again after a kill; true once the stand-in has started it
  // (the `n`-th start request answered since the stand-in began).
  bool RestartService(size_t n, std::chrono::milliseconds timeout = 30s) {
    StartService();
    return WaitStarted(n, timeout);
  }

  void StartGateway() {
    static int serial = 0;
    gw_ = std::make_unique<Proc>(dir_, "gateway-sim-" + std::to_string(++serial),
                                 std::vector<std::string>{GATEWAY_SIM_PATH, "--port", std::to_string(gatewayPort_),
                                                          "--instance", opts_.instance},
                                 true);
    ASSERT_TRUE(testsupport::WaitListening(*gw_)) << gw_->Err();
  }

  // True once the stand-in saw the `n`-th start request answered with 200.
  bool WaitStarted(size_t n, std::chrono::milliseconds timeout = 30s) {
    return WaitGateway([](const Json& j) { return Reply(j, "StartStream"); }, n, timeout).has_value();
  }

  // The `n`-th line of the stand-in that matches.
  std::optional<Json> WaitGateway(const std::function<bool(const Json&)>& match, size_t n,
                                  std::chrono::milliseconds timeout = 20s) {
    const auto until = Clock::now() + timeout;
    while (true) {
      size_t seen = 0;
      for (Json& j : testsupport::JsonLines(gw_->Out())) {
        if (match(j) && seen++ == n) return std::move(j);
      }
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  static bool Reply(const Json& j, const std::string& call) {
    return j.value("call", "") == call && !j.contains("event") && j.contains("message");
  }

  // Where the broker puts a message of these topic parts: MQTT topic or
  // AMQP routing key (key empty), or Kafka topic and key.
  Message Where(const std::vector<std::string>& parts) const {
    auto join = [&](size_t from, const char* sep) {
      std::string s;
      for (size_t i = from; i < parts.size(); ++i) s += (i > from ? sep : "") + parts[i];
      return s;
    };
    switch (broker_) {
      case Broker::Mosquitto: return Message{join(0, "/"), "", ""};
      case Broker::Rabbit: return Message{join(0, "."), "", ""};
      case Broker::Kafka: return Message{parts[0], join(1, "/"), ""};
    }
    return {};
  }

  std::vector<Message> Published(const std::vector<std::string>& parts) {
    const Message where = Where(parts);
    std::vector<Message> out;
    for (Message& m : reader_->All()) {
      if (m.topic == where.topic && m.key == where.key) out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<Message> Points(const std::string& device) { return Published({"data", kProject, kTable, device}); }

  // The `n`-th message of these topic parts (0: the first).
  std::optional<Message> WaitPublished(const std::vector<std::string>& parts, size_t n,
                                       std::chrono::milliseconds timeout = 20s) {
    const auto until = Clock::now() + timeout;
    while (true) {
      std::vector<Message> got = Published(parts);
      if (got.size() > n) return got[n];
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::optional<Message> WaitPoint(const std::string& device, size_t n, std::chrono::milliseconds timeout = 20s) {
    return WaitPublished({"data", kProject, kTable, device}, n, timeout);
  }

  // Runs uitd-sim to its end; its exit status (0: every frame confirmed).
  int Uitd(const std::string& address, std::vector<std::string> args) {
    static int serial = 0;
    args.insert(args.begin(), {UITD_SIM_PATH, "--port", std::to_string(devicePort_), "--address", address});
    Proc p(dir_, "uitd-sim-" + std::to_string(++serial), args);
    const std::optional<int> rc = p.WaitExit(30s);
    if (rc != 0) ADD_FAILURE() << p.Out() << p.Err();
    return rc.value_or(-1);
  }

  std::unique_ptr<Proc> Respond(const std::string& address, int commands = 1) {
    static int serial = 0;
    auto p = std::make_unique<Proc>(
        dir_, "uitd-respond-" + std::to_string(++serial),
        std::vector<std::string>{UITD_SIM_PATH, "--port", std::to_string(devicePort_), "--address", address, "--type",
                                 "21", "--state", "0x0001", "--respond", "--commands", std::to_string(commands),
                                 "--duration", "60"});
    EXPECT_TRUE(p->WaitOut("responding to commands")) << p->Out() << p->Err();
    return p;
  }

  Proc& gw() { return *gw_; }
  Proc& service() { return *service_; }
  testsupport::Mosquitto& mosquitto() { return *mosquitto_; }
  uint16_t devicePort() const { return devicePort_; }
  const std::string& dir() const { return dir_; }
  // A new subscriber (the old one may have lost its connection).
  void NewReader() { reader_ = e2e::NewMqttReader(dir_, mosquitto_->port()); }
  void StopGateway() { gw_.reset(); }
  // The ends of what the stand-in and the service wrote.
  std::string Diagnosis() {
    auto tail = [](std::string s) { return s.size() > 6000 ? "..." + s.substr(s.size() - 6000) : s; };
    return "\nstand-in:\n" + tail(gw_->Out()) + "\nservice:\n" + tail(service_->Out() + service_->Err());
  }

 private:
  void WriteConfig() {
    std::ofstream f(dir_ + "/config.yaml");
    f << "serviceId: s-e2e\nproject: " << kProject << "\n"
      << "driver: {id: gbt26875, name: 消防监控中心}\n"
      << "server: {port: " << devicePort_ << "}\n"
      << "driverGrpc:\n  host: 127.0.0.1\n  port: " << gatewayPort_ << "\n  waitTime: 200ms\n  timeout: 10s\n"
      << "  health: {requestTime: 2s, retry: 3}\n"
      << "log: {level: 4, format: text}\n"
      << "mq:\n  timeout: " << opts_.mqTimeout << "\n";
    switch (broker_) {
      case Broker::Mosquitto:
        f << "  type: mqtt\n  mqtt: {host: 127.0.0.1, port: " << (mosquitto_ ? mosquitto_->port() : opts_.mqttPort)
          << opts_.mqtt << "}\n";
        break;
      case Broker::Rabbit:
        f << "  type: rabbit\n  rabbit: {host: 127.0.0.1, port: " << testsupport::Rabbit::Shared().port()
          << ", username: guest, password: guest, exchange: " << opts_.rabbitExchange << "}\n";
        break;
      case Broker::Kafka:
        f << "  type: kafka\n  kafka: {brokers: [\"" << bootstrap_ << "\"], version: 2.8.0}\n";
        break;
    }
    f << opts_.extra;
  }

  Broker broker_;
  StackOptions opts_;
  std::string dir_, bootstrap_;
  uint16_t devicePort_ = 0, gatewayPort_ = 0;
  // Declared so that the service goes first, the broker last.
  std::unique_ptr<testsupport::Mosquitto> mosquitto_;
  std::unique_ptr<Proc> kafka_;
  std::unique_ptr<e2e::Reader> reader_;
  std::unique_ptr<Proc> gw_;
  std::unique_ptr<Proc> service_;
};

inline double PeakResidentMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // "VmHWM:   1234 kB"
  }
  return -1;
}

// A generous bound on the service's resident memory under load. Under
// AddressSanitizer its quarantine and shadow memory are most of the figure:
// only the plain build is held to it.
inline void ExpectWithinMemoryBound(double peakMiB) {
#if defined(GBT_UNDER_ASAN)
  (void)peakMiB;
#else
  EXPECT_GT(peakMiB, 0);
  EXPECT_LT(peakMiB, 200.0);
#endif
}

// Many devices, one tag each: an analog value that carries the frame's
// number in the device's sequence, so that the records show what arrived
// and in which order.
inline std::string ManyDevicesInstance(int devices) {
  std::string out = R"({"id":"gbt26875-delivery","name":"delivery","driverType":"gbt26875","groupId":"",)"
                    R"("device":{"settings":{"address":"000000000001","majorVersion":1,"subVersion":0}},)"
                    R"("tables":[{"id":"t-fire","project":"e2e","device":{"tags":[)"
                    R"({"id":"n","dataUnitType":3,"systemType":1,"systemAddress":1,"componentType":1,)"
                    R"("componentAddress":"00000001","buildingComponentAnalog":"temperature"}]},"devices":[)";
  for (int i = 0; i < devices; ++i) {
    char addr[24];
    std::snprintf(addr, sizeof addr, "2000000000%02X", i);
    out += std::string(i ? "," : "") + R"({"id":"dev-)" + std::to_string(i) +
           R"(","device":{"settings":{"deviceAddress":")" + addr + R"("}}})";
  }
  return out + "]}]}";
}


// ---- many numbered devices

inline std::string DeviceAddress(int i) {
  char addr[24];
  std::snprintf(addr, sizeof addr, "2000000000%02X", i);
  return addr;
}

inline std::string WriteInstance(const std::string& name, int devices) {
  const std::string path = testsupport::TempDir() + "/" + name + "-instance.json";
  std::ofstream(path) << ManyDevicesInstance(devices);
  return path;
}

// The analog values of each device's records, in order of arrival. `S`:
// anything with the points of a device (Stack, or a pair of services).
template <class S>
inline std::vector<std::vector<int>> Received(S& s, int devices) {
  std::vector<std::vector<int>> got(devices);
  for (int i = 0; i < devices; ++i) {
    for (const Message& m : s.Points("dev-" + std::to_string(i))) {
      got[i].push_back(Json::parse(m.payload)["fields"]["n"].get<int>());
    }
  }
  return got;
}

inline bool AllArrived(const std::vector<std::vector<int>>& confirmed, const std::vector<std::vector<int>>& got) {
  for (size_t i = 0; i < confirmed.size(); ++i) {
    for (int n : confirmed[i]) {
      if (std::find(got[i].begin(), got[i].end(), n) == got[i].end()) return false;
    }
  }
  return true;
}

// Waits until every confirmed value has arrived; prints the duplicates and
// checks each device's order apart from repeats (a repeat may come late;
// what is new never overtakes what came before it). With
// `orderOfConfirmedOnly`, values the devices sent and never had confirmed
// stay out of the order (they may come late from a dropped connection).
template <class S>
inline void ExpectEveryConfirmedFrame(S& s, const std::vector<std::vector<int>>& confirmed,
                                      std::chrono::seconds timeout = 60s, bool orderOfConfirmedOnly = true) {
  const int devices = static_cast<int>(confirmed.size());
  std::vector<std::vector<int>> got;
  const auto until = Clock::now() + timeout;
  do {
    std::this_thread::sleep_for(300ms);
    got = Received(s, devices);
  } while (!AllArrived(confirmed, got) && Clock::now() < until);
  ASSERT_TRUE(AllArrived(confirmed, got)) << "first device received " << testing::PrintToString(got[0])
                                          << ", confirmed " << testing::PrintToString(confirmed[0]) << s.Diagnosis();
  size_t sent = 0, duplicates = 0;
  for (int i = 0; i < devices; ++i) {
    sent += confirmed[i].size();
    int highest = 0;
    std::set<int> seen;
    for (int n : got[i]) {
      if (!seen.insert(n).second) {
        ++duplicates;
        continue;
      }
      // Frames the device gave up on unconfirmed (its connection was
      // dropped) may still have been read from the old connection and come
      // late; the order is that of the confirmed ones.
      if (orderOfConfirmedOnly && std::find(confirmed[i].begin(), confirmed[i].end(), n) == confirmed[i].end()) {
        continue;
      }
      EXPECT_GT(n, highest) << "dev-" << i << " out of order";
      highest = n;
    }
  }
  std::printf("confirmed frames: %zu, duplicates delivered: %zu\n", sent, duplicates);
}

// A device of the test's own that connects again when its connection is
// gone (the service was killed, a take-over moved it), as a UITD does.
class Uitd {
 public:
  Uitd(uint16_t port, std::string address) : port_(port), address_(std::move(address)) {}

  // Sends the analog value `n`; true once it was confirmed. A connection
  // that fails is dropped, and the next call connects again.
  bool Send(int n, std::chrono::milliseconds wait = 10s) {
    if (!dev_) dev_ = Device::TryConnect(port_, address_);
    if (!dev_) return false;
    uitdsim::ObjectParams p;
    p.type = 3;
    p.analogs = {{3, static_cast<int16_t>(n)}};
    if (dev_->Send(p, wait)) return true;
    dev_.reset();
    return false;
  }

 private:
  uint16_t port_;
  std::string address_;
  std::unique_ptr<Device> dev_;
};

}  // namespace e2e
