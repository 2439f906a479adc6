// gbt26875d: monitoring centre of GB/T 26875.3 alarm transmission devices,
// running as a driver of the IoT platform. The composition root: the
// configuration is read here, once, and each component is given what it
// needs of it.
//
// Alone, the process runs the driver from start to the termination signal.
// As one of a hot-standby pair (ha.enable) it campaigns on etcd and runs
// the driver only while it leads: a standby holds no gateway link, no
// device port and no broker connection.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fmt.h"
#include "base/time.h"
#include "internal/capture/capture.h"
#include "internal/ha/elector.h"
#include "internal/ha/etcd_store.h"
#include "internal/journal/journal.h"
#include "internal/service/driver.h"
#include "internal/service/runtime.h"
#include "internal/service/status.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "sdk/conn/mq/counted.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/gateway/gateway.h"
#include "sdk/driver/runtime.h"

namespace {

// What main reads of the configuration beyond the records.
struct Settings {
  service::AckMode ack = service::AckMode::kImmediate;
  service::AllowList allow;
  service::AllowList trustedProxies;
  bool confirmUnknownUnits = false;
  // Opened once the logging is set up; none with capture.dir empty.
  std::unique_ptr<capture::Writer> capture;
};

// The device side's settings from the process configuration.
service::ServerOptions DeviceSideOptions(const driver::Config& cfg, const Settings& s, journal::Journal* j,
                                         metrics::Metrics& m, service::StatusBoard& board,
                                         std::function<bool()> gate) {
  const driver::ServerConfig& c = cfg.Server;
  service::ServerOptions o;
  o.writeStallTimeout = c.WriteStallTimeout;
  o.frameTimeout = c.FrameTimeout;
  o.idleTimeout = c.IdleTimeout;
  o.keepAliveIdle = std::chrono::duration_cast<std::chrono::seconds>(c.KeepAliveIdle);
  o.keepAliveInterval = std::chrono::duration_cast<std::chrono::seconds>(c.KeepAliveInterval);
  o.keepAliveCount = c.KeepAliveCount;
  o.maxConnections = c.MaxConnections;
  o.retryOutput = cfg.Output.Retry;
  o.allow = s.allow;
  o.proxyProtocol = c.ProxyProtocol;
  o.trustedProxies = s.trustedProxies;
  o.ack = s.ack;
  o.journal = j;
  o.metrics = &m;
  o.status = &board;
  o.confirmGate = std::move(gate);
  o.presenceGrace = c.PresenceGrace;
  o.clockSkewWarning = c.ClockSkewWarning;
  o.timeSync = c.TimeSync;
  o.dedupWindow = c.DedupWindow;
  o.answerDataUnit = c.AnswerDataUnit;
  o.confirmUnknownUnits = s.confirmUnknownUnits;
  o.capture = s.capture.get();
  // Ready once the device port listens: after the first start that opens
  // it, or when a port that was taken comes free.
  o.listening = [] { driver::NotifyReady(); };
  return o;
}

// The journal's figures as the metrics show them.
metrics::JournalFigures Figures(const journal::Journal& j) {
  const journal::Stats s = j.stats();
  metrics::JournalFigures f;
  f.bytes = s.bytes;
  f.entries = s.entries;
  if (s.oldestTimeMs != 0) {
    f.oldestAgeSeconds = static_cast<double>(base::UnixMilli(base::Now()) - s.oldestTimeMs) / 1000.0;
    if (f.oldestAgeSeconds < 0) f.oldestAgeSeconds = 0;
  }
  f.appendErrors = s.appendErrors;
  for (size_t i = 0; i < journal::kSyncBucketCount; ++i) {
    f.bounds.push_back(journal::kSyncBuckets[i]);
    f.cumulative.push_back(s.syncBuckets[i]);
  }
  f.syncs = s.syncs;
  f.syncSeconds = s.syncSeconds;
  return f;
}

// What the threads are given to end once the stop sequence has run. A
// platform call that hangs past it (a gateway that stopped answering
// mid-call) must not keep the process from ending.
constexpr auto kJoinDeadline = std::chrono::seconds(30);

int ConfigFailure(const std::string& text) { return driver::ReportLoadFailure(driver::LoadResult{1, text, {}}); }

// Checks what the loader cannot; fills the defaults that depend on other
// settings. Non-zero: the exit status.
int Check(driver::LoadResult& r, Settings& s) {
  driver::Config& cfg = r.cfg;
  if (base::Error err = service::ParseAckMode(cfg.Output.Ack, s.ack)) {
    return ConfigFailure(base::Sprintf("读取配置错误, output.ack: %s", err.Message()));
  }
  if (s.ack == service::AckMode::kJournal && cfg.Output.Journal.Dir.empty()) {
    return ConfigFailure("读取配置错误, output.journal.dir: output.ack 为 journal 时必须设置");
  }
  if (base::Error err = service::AllowList::Parse(cfg.Server.Allow, s.allow)) {
    return ConfigFailure(base::Sprintf("读取配置错误, server.allow: %s", err.Message()));
  }
  if (base::Error err = service::AllowList::Parse(cfg.Server.TrustedProxies, s.trustedProxies)) {
    return ConfigFailure(base::Sprintf("读取配置错误, server.trustedProxies: %s", err.Message()));
  }
  if (cfg.Server.ProxyProtocol && s.trustedProxies.empty()) {
    // A header from anyone could claim any device's address.
    return ConfigFailure("读取配置错误, server.trustedProxies: server.proxyProtocol 为 true 时必须设置");
  }
  const std::string unknown = base::ToLower(std::string(base::TrimSpace(cfg.Server.UnknownUnits)));
  if (unknown == "confirm") {
    s.confirmUnknownUnits = true;
  } else if (unknown != "deny") {
    return ConfigFailure(
        base::Sprintf("读取配置错误, server.unknownUnits: 不支持的取值 '%s', 可选 deny, confirm", cfg.Server.UnknownUnits));
  }
  const std::pair<const char*, std::chrono::nanoseconds> durations[] = {
      {"server.presenceGrace", cfg.Server.PresenceGrace},
      {"server.clockSkewWarning", cfg.Server.ClockSkewWarning},
      {"server.timeSync", cfg.Server.TimeSync},
      {"server.dedupWindow", cfg.Server.DedupWindow},
  };
  for (const auto& [key, d] : durations) {
    if (d < std::chrono::nanoseconds(0)) return ConfigFailure(base::Sprintf("读取配置错误, %s: 不能为负数", key));
  }
  if (cfg.Server.TimeSync > std::chrono::nanoseconds(0) && cfg.Server.TimeSync < std::chrono::seconds(1)) {
    return ConfigFailure(base::Sprintf("读取配置错误, server.timeSync: %s 小于 1s (0 为关闭)",
                                       driver::FormatDuration(cfg.Server.TimeSync)));
  }
  driver::HAConfig& ha = cfg.HA;
  if (ha.Enable) {
    if (ha.Etcd.Endpoints.empty()) return ConfigFailure("读取配置错误, ha.etcd.endpoints: ha.enable 为 true 时必须设置");
    if (ha.Lease < std::chrono::seconds(2)) {
      // etcd raises shorter leases to its minimum: the leader would count on
      // a lease it does not have.
      return ConfigFailure(base::Sprintf("读取配置错误, ha.lease: %s 小于 2s", driver::FormatDuration(ha.Lease)));
    }
    if (ha.Election.empty()) ha.Election = "gbt26875/" + cfg.ServiceID;
    if (ha.Name.empty()) {
      char host[256] = {};
      ::gethostname(host, sizeof host - 1);
      ha.Name = base::Sprintf("%s:%d", host, static_cast<int>(r.server_port));
    }
  }
  // A frame confirmed only once its output is acknowledged, or once it is
  // in the journal (released when acknowledged), needs the broker to say so.
  if (s.ack != service::AckMode::kImmediate) cfg.MQ.RequireAck = true;
  // The journal keeps what the broker has not taken: start without it
  // rather than leave the devices with no centre at all.
  if (s.ack == service::AckMode::kJournal) cfg.MQ.ConnectInBackground = true;
  return 0;
}

// The journal of journal mode, opened (null and a record when it cannot be).
std::unique_ptr<journal::Journal> OpenJournal(const driver::Config& cfg, journal::Recovery& recovered,
                                              base::Error& failure) {
  journal::Options jo;
  jo.dir = cfg.Output.Journal.Dir;
  jo.maxBytes = cfg.Output.Journal.MaxBytes;
  auto [j, err] = journal::Journal::Open(jo, recovered);
  if (err) {
    failure = err;
    return nullptr;
  }
  if (!recovered.damage.empty()) {
    logger::Warnf("打开本地持久化队列: 目录=%s. 发现损坏的数据, 已跳过: %s", jo.dir, recovered.damage);
  }
  logger::Infof("打开本地持久化队列: 目录=%s. 待输出 %d 帧", jo.dir, static_cast<int>(recovered.pending.size()));
  return std::move(j);
}

// The capture of capture.dir, opened once per process (it takes the
// directory's lock); false and a record when it cannot be.
bool OpenCapture(const driver::Config& cfg, Settings& s) {
  if (cfg.Capture.Dir.empty()) return true;
  capture::Options o;
  o.dir = cfg.Capture.Dir;
  o.maxBytes = cfg.Capture.MaxBytes;
  auto [w, err] = capture::Writer::Open(o);
  if (err) {
    const std::string text = base::Sprintf("打开报文抓包目录失败, 目录=%s, %v", o.dir, err);
    logger::Errorf("%s", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return false;
  }
  logger::Infof("报文抓包: 目录=%s,上限=%d 字节", o.dir, static_cast<int64_t>(o.maxBytes));
  s.capture = std::move(w);
  return true;
}

// The device side of one run of the driver: its threads, the driver, and
// the journal they write. The journal is closed after the threads end.
struct DeviceSide {
  std::shared_ptr<service::Runtime> rt = std::make_shared<service::Runtime>();
  std::unique_ptr<journal::Journal> journal;
  std::unique_ptr<service::QuellmarkDriver> drv;
};

void StartDeviceSide(DeviceSide& d, const driver::Config& cfg, const Settings& s, metrics::Metrics& m,
                     service::StatusBoard& board, journal::Recovery& recovered, std::function<bool()> gate,
                     uint16_t port) {
  if (d.journal) m.journal.Bind([j = d.journal.get()] { return Figures(*j); });
  d.drv = std::make_unique<service::QuellmarkDriver>(
      *d.rt, port, DeviceSideOptions(cfg, s, d.journal.get(), m, board, std::move(gate)));
  if (d.journal) {
    // Only their ids are kept: the frames are read back from the journal
    // as the output takes them.
    d.drv->Recovered(recovered.pending);
    recovered.pending = {};
  }
}

// After the stop sequence: the threads end (bounded by `deadline`, past
// which the process ends), then the journal writes its last releases.
void StopDeviceSide(DeviceSide& d, metrics::Metrics& m, std::chrono::seconds deadline) {
  std::atomic<bool> joined{false};
  std::thread watchdog([&joined, deadline] {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!joined.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (joined.load()) return;
    logger::Errorf("关闭服务: 线程 %d 秒内未结束, 强制退出", static_cast<int>(deadline.count()));
    std::fflush(nullptr);
    std::_Exit(0);
  });
  d.rt->Stop();
  joined = true;
  watchdog.join();
  if (d.journal) {
    m.journal.Bind(nullptr);
    d.journal->Close();
  }
}

gateway::ClientFactory GatewayClients(const driver::Config& cfg, metrics::Metrics& m) {
  const gateway::Settings settings = driver::GatewaySettings(cfg);
  return [&m, settings](driver::App& a, driver::Driver& d, gateway::StartState& state) {
    return gateway::NewClient(a, d, state, settings, &m);
  };
}

// Why /readyz says no ("" when ready): the device port and the broker.
std::string DeviceSideNotReady(const metrics::Metrics& m) {
  if (m.devicePortListening.Value() != 1) return "device port not listening";
  if (m.brokerUp.Value() != 1) return "broker not connected";
  return "";
}

// ---------------------------------------------------------------- alone

int RunAlone(driver::LoadResult& r, Settings& s, metrics::Metrics& m, service::StatusBoard& board) {
  // The device side, once it exists, for the liveness probe.
  std::mutex sideMu;
  std::shared_ptr<service::Runtime> side;
  driver::Probes probes;
  probes.notReady = [&m] { return DeviceSideNotReady(m); };
  probes.healthy = [&sideMu, &side] {
    std::shared_ptr<service::Runtime> rt;
    {
      std::lock_guard<std::mutex> lk(sideMu);
      rt = side;
    }
    return !rt || rt->Responsive(std::chrono::seconds(1));
  };
  std::unique_ptr<driver::app> app = driver::NewApp(
      r.cfg, counted::Factory(mq::NewMQ, m), GatewayClients(r.cfg, m), &m,
      [&board, &m, broker = base::ToLower(r.cfg.MQ.Type)](const driver::StatusQuery& q) {
        return board.Json(m, driver::Version(), broker, nullptr, service::StatusQuery{q.limit, q.offset, q.q});
      },
      probes);
  if (!app) return 2;
  logger::Infof("输出: 确认方式=%s", service::AckModeName(s.ack));
  if (!OpenCapture(r.cfg, s)) return 2;

  DeviceSide d;
  journal::Recovery recovered;
  if (s.ack == service::AckMode::kJournal) {
    base::Error err;
    d.journal = OpenJournal(r.cfg, recovered, err);
    if (!d.journal) {
      const std::string text = base::Sprintf("打开本地持久化队列失败, 目录=%s, %v", r.cfg.Output.Journal.Dir, err);
      logger::Errorf("%s", text);
      std::fprintf(stderr, "%s\n", text.c_str());
      return 2;
    }
  }
  StartDeviceSide(d, r.cfg, s, m, board, recovered, nullptr, r.server_port);
  {
    std::lock_guard<std::mutex> lk(sideMu);
    side = d.rt;
  }
  app->Start(*d.drv);  // returns once the stop sequence has run
  StopDeviceSide(d, m, kJoinDeadline);
  {
    std::lock_guard<std::mutex> lk(sideMu);
    side.reset();
  }
  return 0;
}

// ---------------------------------------------------------------- standby

// What the standby's loop waits for: a termination signal, or a change of
// leadership (told by the elector).
class Events {
 public:
  void Signal(int sig) {
    std::lock_guard<std::mutex> lk(mu_);
    signal_ = sig;
    cv_.notify_all();
  }
  void Changed() {
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  }
  // Waits until `pred` or a signal; the signal (0: none).
  int WaitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lk(mu_);
    // Polled as well: the elector changes its role without this lock.
    while (signal_ == 0 && !pred()) cv_.wait_for(lk, std::chrono::milliseconds(100));
    return signal_;
  }
  int signal() {
    std::lock_guard<std::mutex> lk(mu_);
    return signal_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int signal_ = 0;
};

int RunAsPair(driver::LoadResult& r, Settings& s, metrics::Metrics& m, service::StatusBoard& board) {
  driver::Config& cfg = r.cfg;
  if (!driver::InitProcess(cfg)) return 2;
  if (!OpenCapture(cfg, s)) return 2;
  const driver::HAConfig& hc = cfg.HA;

  ha::EtcdSettings es;
  es.endpoints = hc.Etcd.Endpoints;
  es.tls = hc.Etcd.TLS.Enable;
  es.caFile = hc.Etcd.TLS.CAFile;
  es.certFile = hc.Etcd.TLS.CertFile;
  es.keyFile = hc.Etcd.TLS.KeyFile;
  es.serverName = hc.Etcd.TLS.ServerName;
  // A call may take no more than a renewal's share of the lease.
  es.callTimeout = std::min<std::chrono::milliseconds>(
      std::chrono::milliseconds(1000), std::chrono::duration_cast<std::chrono::milliseconds>(hc.Lease) / 3);
  auto [store, serr] = ha::EtcdStore::Connect(es);
  if (serr) {
    const std::string text = base::Sprintf("主备选举: 连接 etcd 失败, %v", serr);
    logger::Errorf("%s", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return 2;
  }
  Events events;
  m.haEnabled = true;
  ha::Elector::Hooks hooks;
  hooks.elected = [&] {
    m.haLeader.Set(1);
    m.haTransitions.Inc();
    events.Changed();
  };
  hooks.fenced = [&](const std::string&) {
    m.haLeader.Set(0);
    m.haTransitions.Inc();
    events.Changed();
  };
  hooks.renewFailed = [&m] { m.haRenewFailures.Inc(); };
  ha::Elector elector(*store, ha::ElectionSettings{hc.Election, hc.Name,
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(hc.Lease)},
                      hooks);

  std::mutex sideMu;
  std::shared_ptr<service::Runtime> side;
  driver::Probes probes;
  probes.notReady = [&m, &elector] {
    if (elector.role() != ha::Role::kLeader) {
      const std::string leader = elector.leader();
      return std::string("standby, leader: ") + (leader.empty() ? "none" : leader);
    }
    return DeviceSideNotReady(m);
  };
  probes.healthy = [&sideMu, &side, &elector] {
    if (!elector.looping(ha::Elector::Clock::now())) return false;
    std::shared_ptr<service::Runtime> rt;
    {
      std::lock_guard<std::mutex> lk(sideMu);
      rt = side;
    }
    return !rt || rt->Responsive(std::chrono::seconds(1));
  };
  auto status = [&board, &m, &elector, broker = base::ToLower(cfg.MQ.Type)](const driver::StatusQuery& q) {
    service::StatusBoard::HaView v;
    v.role = ha::RoleName(elector.role());
    v.election = elector.settings().election;
    v.leader = elector.leader();
    v.name = elector.settings().name;
    return board.Json(m, driver::Version(), broker, &v, service::StatusQuery{q.limit, q.offset, q.q});
  };
  std::unique_ptr<driver::Diagnostics> diagnostics = driver::StartDiagnostics(cfg, &m, status, probes);

  // The termination signals: blocked in every thread, taken here.
  std::thread signals([&events] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    events.Signal(sig);
  });
  signals.detach();

  logger::Infof("输出: 确认方式=%s", service::AckModeName(s.ack));
  elector.Start();
  const auto leading = [&elector] { return elector.role() == ha::Role::kLeader; };
  int exitCode = 0;
  int journalRetries = 0;
  while (events.WaitFor(leading) == 0) {
    // Leading: the driver runs as a single instance's does, until a signal
    // or the loss of the lead.
    DeviceSide d;
    journal::Recovery recovered;
    if (s.ack == service::AckMode::kJournal) {
      base::Error err;
      d.journal = OpenJournal(cfg, recovered, err);
      if (!d.journal) {
        // The previous leader may still be letting go of it (its lock):
        // tried again while this instance leads; nothing is confirmed
        // meanwhile, the device port stays closed.
        if (journalRetries++ % 20 == 0) {
          logger::Warnf("打开本地持久化队列失败, 目录=%s, 稍后重试, %v", cfg.Output.Journal.Dir, err);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
      journalRetries = 0;
    }
    std::unique_ptr<driver::app> app = driver::NewRunningApp(cfg, counted::Factory(mq::NewMQ, m), GatewayClients(cfg, m));
    if (!app) {
      exitCode = 2;
      break;
    }
    StartDeviceSide(d, cfg, s, m, board, recovered, [&elector] { return elector.MayConfirm(); }, r.server_port);
    {
      std::lock_guard<std::mutex> lk(sideMu);
      side = d.rt;
    }
    app->Serve(*d.drv, [&] { return events.WaitFor([&] { return !leading(); }); });
    // The device side's threads may still call the runtime object: they
    // end first.
    StopDeviceSide(d, m, kJoinDeadline);
    app.reset();
    {
      std::lock_guard<std::mutex> lk(sideMu);
      side.reset();
    }
    if (events.signal() != 0) break;
    logger::Warnf("主备选举: 选举=%s,名称=%s. 已停止服务设备, 重新竞选", hc.Election, hc.Name);
  }
  // A leader leaves once its output has drained: the standby takes over at
  // once instead of waiting for the lease to expire.
  elector.Stop();
  m.haLeader.Set(0);
  if (diagnostics) diagnostics->Stop();
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread started from here on inherits the blocked mask, so only
  // the main thread's wait receives the termination signals.
  driver::BlockTerminationSignals();
  driver::LoadResult r = driver::LoadConfig(argc, argv);
  if (r.exit_code != 0) return driver::ReportLoadFailure(r);
  Settings s;
  if (int code = Check(r, s)) return code;
  logger::PlainPrintln(std::string("版本:  ") + driver::Version());

  // Outlive everything that counts or reports into them.
  metrics::Metrics m;
  service::StatusBoard board;
  if (r.cfg.HA.Enable) return RunAsPair(r, s, m, board);
  return RunAlone(r, s, m, board);
}
