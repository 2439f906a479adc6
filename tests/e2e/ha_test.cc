// A hot-standby pair with the real binaries: two gbt26875d elected on a
// real etcd, HAProxy in front of their device ports (PROXY v2, health checks
// on /readyz), one gateway stand-in and mosquitto. Both instances' /readyz
// are polled all through every test: never two leaders.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/journal/journal.h"
#include "tests/e2e/stack.h"
#include "tests/support/etcd.h"

namespace {

using namespace e2e;

struct PairOptions {
  std::string ack = "delivered";
  int devices = 10;
  std::string journalDir;  // journal mode: the directory both instances share
};

class Pair {
 public:
  static constexpr int kA = 0, kB = 1;

  Pair(const std::string& name, PairOptions opts) : opts_(std::move(opts)) {
    static int serial = 0;
    dir_ = testsupport::TempDir() + "/ha-" + name + "-" + std::to_string(++serial);
    std::filesystem::create_directories(dir_);
    frontPort_ = FreePort();
    gatewayPort_ = FreePort();
    for (Instance& i : inst_) {
      i.port = FreePort();
      i.metrics = FreePort();
    }
  }
  ~Pair() {
    stopPolling_ = true;
    if (poller_.joinable()) poller_.join();
  }

  void Start() {
    ASSERT_TRUE(etcd_.Start());
    mosquitto_ = std::make_unique<testsupport::Mosquitto>(0, true);
    reader_ = NewMqttReader(dir_, mosquitto_->port(), true);
    instance_ = WriteInstance(std::filesystem::path(dir_).filename().string(), opts_.devices);
    gw_ = std::make_unique<Proc>(dir_, "gateway-sim",
                                 std::vector<std::string>{GATEWAY_SIM_PATH, "--port", std::to_string(gatewayPort_),
                                                          "--instance", instance_},
                                 true);
    ASSERT_TRUE(testsupport::WaitListening(*gw_)) << gw_->Err();
    WriteHaproxy();
    haproxy_ = std::make_unique<Proc>(dir_, "haproxy",
                                      std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", dir_ + "/haproxy.cfg"});
    ASSERT_TRUE(testsupport::WaitPort(frontPort_, 10s)) << haproxy_->Out() << haproxy_->Err();
    for (int i : {kA, kB}) {
      WriteConfig(i);
      StartInstance(i);
      // The first one leads before the second comes: the roles are known.
      if (i == kA) {
        ASSERT_TRUE(WaitLeader(kA, 20s)) << Diagnosis();
      }
    }
    ASSERT_TRUE(WaitServed(20s)) << Diagnosis();
    poller_ = std::thread([this] { Poll(); });
  }

  // True once a device that connects through the balancer has a frame
  // confirmed (the balancer's health checks have found the leader).
  bool WaitServed(std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
      // An address no table has: confirmed at once, nothing published.
      if (auto probe = Device::TryConnect(frontPort_, "2000000000FF"); probe && probe->SendState(0x0001)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void StartInstance(int i) {
    static int serial = 0;
    inst_[i].proc = std::make_unique<Proc>(
        dir_, "gbt26875d-" + std::string(1, static_cast<char>('a' + i)) + "-" + std::to_string(++serial),
        std::vector<std::string>{GBT26875D_PATH, "--config", dir_ + "/" + Name(i)});
  }
  void Kill(int i) {
    ::kill(inst_[i].proc->pid(), SIGKILL);
    inst_[i].proc->WaitExit(10s);
  }
  std::optional<int> Term(int i) { return inst_[i].proc->Stop(); }

  // 200 from /readyz: the instance leads, listens and has its broker.
  bool Ready(int i) { return testsupport::HttpGet(inst_[i].metrics, "/readyz").find(" 200 ") != std::string::npos; }
  std::string Readyz(int i) { return testsupport::HttpGet(inst_[i].metrics, "/readyz"); }
  bool WaitLeader(int i, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
      if (Ready(i)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Times /readyz said 200 on both at once.
  int TwoLeaders() const { return twoLeaders_.load(); }

  std::vector<Message> Points(const std::string& device) {
    std::vector<Message> out;
    for (Message& m : reader_->All()) {
      if (m.topic == "data/e2e/t-fire/" + device) out.push_back(std::move(m));
    }
    return out;
  }
  std::string Diagnosis() {
    auto tail = [](std::string s) { return s.size() > 4000 ? "..." + s.substr(s.size() - 4000) : s; };
    std::string d = "\nstand-in:\n" + tail(gw_ ? gw_->Out() : "");
    for (int i : {kA, kB}) {
      if (inst_[i].proc) d += "\n" + Name(i) + ":\n" + tail(inst_[i].proc->Out() + inst_[i].proc->Err());
    }
    return d;
  }

  uint16_t devicePort() const { return frontPort_; }
  Proc& gw() { return *gw_; }
  testsupport::EtcdServer& etcd() { return etcd_; }
  const std::string& dir() const { return dir_; }

  // Open start streams the stand-in sees now: more than one is two drivers
  // for one service.
  int OpenStartStreams() {
    int open = 0;
    for (const Json& j : testsupport::JsonLines(gw_->Out())) {
      if (j.value("call", "") != "StartStream") continue;
      const std::string e = j.value("event", "");
      if (e == "open") ++open;
      if (e == "close") --open;
    }
    return open;
  }

 private:
  struct Instance {
    uint16_t port = 0, metrics = 0;
    std::unique_ptr<Proc> proc;
  };
  static std::string Name(int i) { return i == kA ? "a" : "b"; }

  void WriteHaproxy() {
    std::ofstream f(dir_ + "/haproxy.cfg");
    f << "global\n  maxconn 4000\n"
      << "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 60s\n  timeout server 60s\n"
      << "frontend devices\n  bind 127.0.0.1:" << frontPort_ << "\n  default_backend gbt\n"
      << "backend gbt\n  option httpchk GET /readyz\n  http-check expect status 200\n"
      << "  default-server inter 200ms fall 1 rise 1 on-marked-down shutdown-sessions send-proxy-v2\n";
    for (int i : {kA, kB}) {
      f << "  server " << Name(i) << " 127.0.0.1:" << inst_[i].port << " check port " << inst_[i].metrics << "\n";
    }
  }

  void WriteConfig(int i) {
    const std::string d = dir_ + "/" + Name(i);
    std::filesystem::create_directories(d);
    std::ofstream f(d + "/config.yaml");
    f << "serviceId: s-ha\nproject: " << kProject << "\n"
      << "driver: {id: gbt26875, name: 消防监控中心}\n"
      << "server: {port: " << inst_[i].port << ", proxyProtocol: true, trustedProxies: [127.0.0.1/32]}\n"
      << "metrics: {host: 127.0.0.1, port: " << inst_[i].metrics << "}\n"
      << "driverGrpc:\n  host: 127.0.0.1\n  port: " << gatewayPort_ << "\n  waitTime: 200ms\n  timeout: 10s\n"
      << "  health: {requestTime: 2s, retry: 3}\n"
      << "log: {level: 4, format: text}\n"
      << "mq:\n  timeout: 10s\n  type: mqtt\n  mqtt: {host: 127.0.0.1, port: " << mosquitto_->port()
      << ", qos: 1, connectTimeout: 2}\n"
      << "ha:\n  enable: true\n  etcd: {endpoints: [" << etcd_.endpoint() << "]}\n  lease: 2s\n  name: "
      << Name(i) << "\n"
      << "output: {ack: " << opts_.ack << ", drainTimeout: 5s"
      << (opts_.journalDir.empty() ? "" : ", journal: {dir: " + opts_.journalDir + "}") << "}\n";
  }

  void Poll() {
    while (!stopPolling_) {
      if (Ready(kA) && Ready(kB)) twoLeaders_++;
      if (OpenStartStreams() > 1) twoLeaders_++;
      std::this_thread::sleep_for(50ms);
    }
  }

  PairOptions opts_;
  std::string dir_, instance_;
  uint16_t frontPort_ = 0, gatewayPort_ = 0;
  testsupport::EtcdServer etcd_;
  std::unique_ptr<testsupport::Mosquitto> mosquitto_;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<Proc> gw_;
  std::unique_ptr<Proc> haproxy_;
  Instance inst_[2];
  std::atomic<bool> stopPolling_{false};
  std::atomic<int> twoLeaders_{0};
  std::thread poller_;
};

// The devices report numbered values; what each had confirmed is kept.
struct Devices {
  Devices(Pair& p, int n) {
    for (int i = 0; i < n; ++i) devs.emplace_back(p.devicePort(), DeviceAddress(i));
    confirmed.resize(n);
  }
  // One round: every device sends its next number (a device sends a frame
  // not confirmed again, as a UITD does).
  void Round() {
    ++n;
    for (size_t i = 0; i < devs.size(); ++i) {
      if (devs[i].Send(n, 2s)) {
        confirmed[i].push_back(n);
        last = Clock::now();
      }
    }
  }
  std::vector<Uitd> devs;
  std::vector<std::vector<int>> confirmed;
  int n = 0;
  Clock::time_point last{};
};

// The leader dies (kill -9) under traffic: the standby leads within the
// lease and 2 s, the devices come back through HAProxy, every frame ever
// confirmed reaches the subscriber, a command reaches a device after the
// take-over, and the old instance, started again, stands by.
TEST(HotStandby, TheStandbyTakesOverWhenTheLeaderDies) {
  Pair p("kill", {});
  ASSERT_NO_FATAL_FAILURE(p.Start());
  Devices d(p, 10);
  for (int i = 0; i < 10; ++i) d.Round();
  const auto killedAt = Clock::now();
  p.Kill(Pair::kA);
  ASSERT_TRUE(p.WaitLeader(Pair::kB, 2s + 2s)) << p.Readyz(Pair::kB) << p.Diagnosis();
  const auto tookOver = Clock::now() - killedAt;
  ASSERT_TRUE(p.WaitServed(10s)) << p.Diagnosis();
  const auto served = Clock::now() - killedAt;
  std::printf("take-over after kill -9: leading after %lld ms, devices served after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(tookOver).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(served).count()));
  for (int i = 0; i < 10; ++i) d.Round();
  for (size_t i = 0; i < d.confirmed.size(); ++i) EXPECT_GE(d.confirmed[i].size(), 15u) << i;

  // A command reaches a device through the new leader.
  auto responder = std::make_unique<Proc>(
      p.dir(), "uitd-respond",
      std::vector<std::string>{UITD_SIM_PATH, "--port", std::to_string(p.devicePort()), "--address", DeviceAddress(3),
                               "--type", "21", "--state", "0x0001", "--respond", "--commands", "1", "--duration", "30"});
  ASSERT_TRUE(responder->WaitOut("responding to commands")) << responder->Out() << responder->Err();
  p.gw().Type(std::string("run t-fire dev-3 sn-ha ") + kReadClock);
  bool logged = false;
  for (auto until = Clock::now() + 15s; !logged && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    for (const Json& j : testsupport::JsonLines(p.gw().Out())) {
      if (j.value("call", "") == "CommandLog" && j.dump().find("sn-ha") != std::string::npos &&
          j.dump().find("Success") != std::string::npos) {
        logged = true;
      }
    }
  }
  EXPECT_TRUE(logged) << p.gw().Out();

  // The old instance comes back and stands by.
  p.StartInstance(Pair::kA);
  std::string readyz;
  // It knows it stands by before it has read who leads ("leader: none").
  for (auto until = Clock::now() + 10s;
       readyz.find("standby, leader: b") == std::string::npos && Clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    readyz = p.Readyz(Pair::kA);
  }
  EXPECT_NE(readyz.find(" 503 "), std::string::npos) << readyz;
  EXPECT_NE(readyz.find("standby, leader: b"), std::string::npos) << readyz << p.Diagnosis();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(p.Ready(Pair::kA));
  EXPECT_TRUE(p.Ready(Pair::kB));

  ExpectEveryConfirmedFrame(p, d.confirmed);
  EXPECT_EQ(p.TwoLeaders(), 0);
}

// SIGTERM on the leader hands over: the standby leads within 2 s, nothing
// confirmed is lost.
TEST(HotStandby, ATerminatedLeaderHandsOver) {
  Pair p("term", {});
  ASSERT_NO_FATAL_FAILURE(p.Start());
  Devices d(p, 10);
  for (int i = 0; i < 5; ++i) d.Round();
  for (size_t i = 0; i < d.confirmed.size(); ++i) ASSERT_EQ(d.confirmed[i].size(), 5u) << i;
  std::thread term([&] { EXPECT_EQ(p.Term(Pair::kA), 0); });
  const auto termAt = Clock::now();
  // The standby leads once the old leader has drained and resigned.
  const bool led = p.WaitLeader(Pair::kB, 2s + 5s /* drain */);
  const auto after = Clock::now() - termAt;
  term.join();
  ASSERT_TRUE(led) << p.Diagnosis();
  std::printf("hand-over after SIGTERM: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
  ASSERT_TRUE(p.WaitServed(10s)) << p.Diagnosis();
  for (int i = 0; i < 5; ++i) d.Round();
  ExpectEveryConfirmedFrame(p, d.confirmed);
  EXPECT_EQ(p.TwoLeaders(), 0);
}

// etcd stops answering under the leader: no confirmation later than the
// lease after the leader's last renewal began (that began before the
// pause); once etcd is back exactly one instance leads.
TEST(HotStandby, ALeaderThatLosesEtcdStopsConfirmingWithinItsLease) {
  Pair p("etcd", {});
  ASSERT_NO_FATAL_FAILURE(p.Start());
  Devices d(p, 5);
  for (int i = 0; i < 5; ++i) d.Round();
  const auto pausedAt = Clock::now();
  ASSERT_TRUE(p.etcd().Pause());
  // The devices keep sending for twice the lease.
  while (Clock::now() - pausedAt < 4s) d.Round();
  EXPECT_LE(d.last, pausedAt + 2s) << "confirmed " << std::chrono::duration_cast<std::chrono::milliseconds>(d.last - pausedAt).count()
                                   << " ms after etcd stopped";
  EXPECT_FALSE(p.Ready(Pair::kA));
  p.etcd().Resume();
  bool one = false;
  for (auto until = Clock::now() + 15s; !one && Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    one = p.Ready(Pair::kA) != p.Ready(Pair::kB);
  }
  EXPECT_TRUE(one) << p.Readyz(Pair::kA) << p.Readyz(Pair::kB) << p.Diagnosis();
  ASSERT_TRUE(p.WaitServed(10s)) << p.Diagnosis();
  for (int i = 0; i < 5; ++i) d.Round();
  ExpectEveryConfirmedFrame(p, d.confirmed);
  EXPECT_EQ(p.TwoLeaders(), 0);
}

// Journal mode on a directory both instances reach: the leader dies, the
// new leader replays what it had confirmed; a second writer is refused.
TEST(HotStandby, TheNewLeaderReplaysTheSharedJournal) {
  const std::string journal = testsupport::TempDir() + "/ha-shared-journal";
  PairOptions o;
  o.ack = "journal";
  o.journalDir = journal;
  Pair p("journal", o);
  ASSERT_NO_FATAL_FAILURE(p.Start());
  Devices d(p, 10);
  for (int i = 0; i < 10; ++i) d.Round();

  // The leader holds the journal: anyone else is refused.
  journal::Recovery none;
  auto [other, err] = journal::Journal::Open(journal::Options{journal}, none);
  EXPECT_FALSE(other);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("目录已被另一个进程使用"), std::string::npos) << err.Message();

  p.Kill(Pair::kA);
  ASSERT_TRUE(p.WaitLeader(Pair::kB, 2s + 2s)) << p.Diagnosis();
  ASSERT_TRUE(p.WaitServed(10s)) << p.Diagnosis();
  for (int i = 0; i < 10; ++i) d.Round();
  ExpectEveryConfirmedFrame(p, d.confirmed);
  EXPECT_EQ(p.TwoLeaders(), 0);
}

}  // namespace
