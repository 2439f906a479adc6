// gbt26875d: monitoring centre of GB/T 26875.3 alarm transmission devices,
// running as a driver of the IoT platform. The composition root: the
// configuration is read here, once, and each component is given what it
// needs of it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

#include "base/fmt.h"
#include "base/time.h"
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

// The device side's settings from the process configuration.
service::ServerOptions DeviceSideOptions(const driver::Config& cfg, service::AckMode ack, service::AllowList allow,
                                         journal::Journal* j, metrics::Metrics& m, service::StatusBoard& board) {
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
  o.allow = std::move(allow);
  o.ack = ack;
  o.journal = j;
  o.metrics = &m;
  o.status = &board;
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

}  // namespace

int main(int argc, char** argv) {
  // Every thread started from here on inherits the blocked mask, so only
  // the main thread's wait receives the termination signals.
  driver::BlockTerminationSignals();
  driver::LoadResult r = driver::LoadConfig(argc, argv);
  if (r.exit_code != 0) return driver::ReportLoadFailure(r);
  service::AckMode ack = service::AckMode::kImmediate;
  if (base::Error err = service::ParseAckMode(r.cfg.Output.Ack, ack)) {
    return driver::ReportLoadFailure(
        driver::LoadResult{1, base::Sprintf("读取配置错误, output.ack: %s", err.Message()), {}});
  }
  if (ack == service::AckMode::kJournal && r.cfg.Output.Journal.Dir.empty()) {
    return driver::ReportLoadFailure(
        driver::LoadResult{1, "读取配置错误, output.journal.dir: output.ack 为 journal 时必须设置", {}});
  }
  service::AllowList allow;
  if (base::Error err = service::AllowList::Parse(r.cfg.Server.Allow, allow)) {
    return driver::ReportLoadFailure(
        driver::LoadResult{1, base::Sprintf("读取配置错误, server.allow: %s", err.Message()), {}});
  }
  // A frame confirmed only once its output is acknowledged, or once it is
  // in the journal (released when acknowledged), needs the broker to say so.
  if (ack != service::AckMode::kImmediate) r.cfg.MQ.RequireAck = true;
  // The journal keeps what the broker has not taken: start without it
  // rather than leave the devices with no centre at all.
  if (ack == service::AckMode::kJournal) r.cfg.MQ.ConnectInBackground = true;
  logger::PlainPrintln(std::string("版本:  ") + driver::Version());

  // Outlive everything that counts or reports into them.
  metrics::Metrics m;
  service::StatusBoard board;
  const gateway::Settings gatewaySettings = driver::GatewaySettings(r.cfg);
  std::unique_ptr<driver::app> app = driver::NewApp(
      r.cfg, counted::Factory(mq::NewMQ, m),
      [&m, gatewaySettings](driver::App& a, driver::Driver& d, gateway::StartState& state) {
        return gateway::NewClient(a, d, state, gatewaySettings, &m);
      },
      &m, [&board, &m, broker = base::ToLower(r.cfg.MQ.Type)] { return board.Json(m, driver::Version(), broker); });
  if (!app) return 2;
  logger::Infof("输出: 确认方式=%s", service::AckModeName(ack));

  std::unique_ptr<journal::Journal> journal;
  journal::Recovery recovered;
  if (ack == service::AckMode::kJournal) {
    journal::Options jo;
    jo.dir = r.cfg.Output.Journal.Dir;
    jo.maxBytes = r.cfg.Output.Journal.MaxBytes;
    auto [j, err] = journal::Journal::Open(jo, recovered);
    if (err) {
      const std::string text = base::Sprintf("打开本地持久化队列失败, 目录=%s, %v", jo.dir, err);
      logger::Errorf("%s", text);
      std::fprintf(stderr, "%s\n", text.c_str());
      return 2;
    }
    journal = std::move(j);
    if (!recovered.damage.empty()) {
      logger::Warnf("打开本地持久化队列: 目录=%s. 发现损坏的数据, 已跳过: %s", jo.dir, recovered.damage);
    }
    logger::Infof("打开本地持久化队列: 目录=%s. 待输出 %d 帧", jo.dir, static_cast<int>(recovered.pending.size()));
    m.journal.Bind([j = journal.get()] { return Figures(*j); });
  }

  service::Runtime rt;
  service::QuellmarkDriver drv(rt, r.server_port,
                               DeviceSideOptions(r.cfg, ack, std::move(allow), journal.get(), m, board));
  if (journal) {
    // Only their ids are kept: the frames are read back from the journal
    // as the output takes them.
    drv.Recovered(recovered.pending);
    recovered.pending = {};
  }
  app->Start(drv);  // returns once the stop sequence has run

  // Joins the device side's threads; a watchdog ends the process if that
  // takes longer than it may.
  std::thread watchdog([] {
    std::this_thread::sleep_for(kJoinDeadline);
    logger::Errorf("关闭服务: 线程 %d 秒内未结束, 强制退出", static_cast<int>(kJoinDeadline.count()));
    std::fflush(nullptr);
    std::_Exit(0);
  });
  watchdog.detach();
  rt.Stop();
  if (journal) {
    m.journal.Bind(nullptr);
    // The releases of what went out last reach the disk.
    journal->Close();
  }
  return 0;
}
