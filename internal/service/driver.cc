#include "internal/service/driver.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "internal/model/devices.h"
#include "internal/model/model.h"
#include "internal/model/schema.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "internal/model/output.h"
#include "pkg/protocol/dataunit.h"

namespace service {

ServerOptions QuellmarkDriver::WithDispatcher(ServerOptions opts, Dispatcher& d) {
  opts.dispatcher = &d;
  return opts;
}

QuellmarkDriver::QuellmarkDriver(Runtime& rt, uint16_t port, ServerOptions opts)
    : rt_(rt),
      port_(port),
      dispatcher_(rt, Dispatcher::Options{opts.ack, opts.retryOutput}),
      opts_(std::make_shared<const ServerOptions>(WithDispatcher(std::move(opts), dispatcher_))) {
  // Thousands of devices need thousands of descriptors: take all the
  // process may have.
  RaiseDescriptorLimit();
  if (opts_->metrics) opts_->metrics->outputBacklog.Bind([&backlog = rt.backlog()] { return backlog.total(); });
}

QuellmarkDriver::~QuellmarkDriver() {
  if (opts_->metrics) opts_->metrics->outputBacklog.Bind(nullptr);
}

std::shared_ptr<TcpServer> QuellmarkDriver::server() const {
  base::MutexLock lock(srvMu_);
  return srv_;
}

std::vector<std::shared_ptr<TcpServer>> QuellmarkDriver::servers() const {
  base::MutexLock lock(srvMu_);
  std::vector<std::shared_ptr<TcpServer>> out;
  if (srv_) out.push_back(srv_);
  for (auto it = older_.rbegin(); it != older_.rend(); ++it) out.push_back(*it);
  return out;
}

base::Error QuellmarkDriver::Start(const base::Context& ctx, driver::App& app, const base::Bytes& config) {
  const logger::Logger log = logger::WithContext(ctx);
  const std::string text(config.begin(), config.end());
  log.Infof("启动驱动");
  log.Debugf("启动驱动: config = %s", text);

  model::DriverInstance inst;
  if (base::Error err = model::Unmarshal(text, inst)) {
    log.Errorf("启动驱动: 解析驱动配置失败, config = %s, %+v", text, err);
    return base::Errorf("解析驱动配置失败, %+v", err);
  }
  auto [center, aerr] = inst.Config.Settings.GetAddress();
  if (aerr) {
    log.Errorf("启动驱动: 无效的监控中心地址 '%s', %+v", inst.Config.Settings.Address, aerr);
    return base::Errorf("无效的监控中心地址 '%s', %+v", inst.Config.Settings.Address, aerr);
  }

  // The logging root of the server, its clients and the decoders: the
  // group of this instance (carried by the request) and the project.
  base::Context root;
  if (std::string group = logger::FromGroupContext(ctx); !group.empty()) root = logger::NewGroupContext(root, group);
  const std::string project = app.GetProjectId();
  root = logger::WithProject(root, project);

  base::MutexLock lifecycle(lifecycleMu_);
  stopLocked(ctx);
  dispatcher_.SetApp(app);

  if (inst.Models.empty()) log.Warnf("启动驱动: 该驱动实例未绑定到任何工作表");
  auto devices = std::make_shared<model::BuiltinDevices>();
  for (const model::Model& table : inst.Models) {
    const base::Context tctx = logger::WithTable(ctx, table.Id);
    const model::Model merged = model::mergeConfig(table);
    if (merged.Devices.empty()) {
      logger::WithContext(tctx).Infof("启动驱动: 设备表=%s. 该设备表内没有添加任何设备", table.Id);
      continue;
    }
    for (const model::Device& d : merged.Devices) devices->AddDevice(ctx, d);
  }

  replayLocked(devices, root);

  const auto major = static_cast<uint8_t>(inst.Config.Settings.MajorVersion == 0 ? 1 : inst.Config.Settings.MajorVersion);
  const auto sub = static_cast<uint8_t>(inst.Config.Settings.SubVersion);
  auto srv = TcpServer::NewServer(rt_, port_, std::move(center), major, sub, std::move(devices), root, opts_);
  {
    base::MutexLock lock(srvMu_);
    if (srv_) older_.push_back(std::move(srv_));
    // A server whose connections have all ended is of no more use.
    older_.erase(std::remove_if(older_.begin(), older_.end(),
                                [](const std::shared_ptr<TcpServer>& s) { return s->clientCount() == 0; }),
                 older_.end());
    srv_ = srv;
  }
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());

  if (base::Error err = srv->start(ctx_)) {
    logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("启动驱动: 启动 TCP 服务失败, %+v", err);
    // Answered as a failure, but not given up: the port may come free (a
    // previous process still ending), and the driver must not look alive
    // while it serves no device.
    srv->keepTrying();
    return base::Errorf("启动驱动: 启动 tcp server 失败, %+v", err);
  }
  log.Infof("启动驱动: listening on :%d", port_);
  return nullptr;
}

base::Error QuellmarkDriver::Stop(const base::Context& ctx, driver::App&) {
  base::MutexLock lifecycle(lifecycleMu_);
  stopLocked(ctx);
  return nullptr;
}

void QuellmarkDriver::stopLocked(const base::Context& ctx) {
  std::shared_ptr<TcpServer> s = server();
  if (!s) return;
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("停止驱动");
  // Only the listener closes: connected devices keep their connections and
  // stay reachable for commands through this server.
  s->stop();
  log.Infof("驱动已停止");
}

void QuellmarkDriver::DrainOutput(const base::Context& ctx) {
  for (const std::shared_ptr<TcpServer>& s : servers()) s->closeClients();
  // What is queued goes out (retried, when that is on, while the broker is
  // away) until the deadline.
  while (dispatcher_.pending() > 0 && !ctx.Err()) ctx.SleepFor(std::chrono::milliseconds(10));
  const int64_t left = dispatcher_.pending();
  if (left <= 0) return;
  dispatcher_.GiveUp();
  if (opts_->ack == AckMode::kJournal) {
    // Confirmed and durable: the next start delivers them.
    logger::WithContext(ctx).Warnf("停止驱动: 等待数据输出超时, %d 帧未输出的数据留在本地持久化队列中, 下次启动时输出", left);
    return;
  }
  logger::WithContext(ctx).Warnf("停止驱动: 等待数据输出超时, 放弃 %d 帧未输出的数据", left);
}

void QuellmarkDriver::Recovered(std::vector<journal::Entry> pending) {
  base::MutexLock lifecycle(lifecycleMu_);
  recovered_ = std::move(pending);
}

void QuellmarkDriver::replayLocked(const model::SharedDevices& devices, const base::Context& root) {
  if (recovered_.empty()) return;
  std::vector<journal::Entry> entries = std::move(recovered_);
  recovered_.clear();
  const base::Context ctx = logger::WithModule(root, "客户端");
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("启动驱动: 本地持久化队列中有 %d 帧数据待输出", static_cast<int>(entries.size()));
  journal::Journal* j = opts_->journal;
  std::vector<std::shared_ptr<FrameJob>> jobs;
  for (journal::Entry& e : entries) {
    auto job = std::make_shared<FrameJob>();
    auto [pdu, err] = protocol::Unmarshal(e.rec.payload);
    protocol::DecodedUnit unit;
    if (!err) unit = protocol::DecodeDataUnit(pdu);
    if (err || unit.err) {
      log.Warnf("启动驱动: 本地持久化队列中的数据帧 %d 无法解析, 已丢弃, %v", static_cast<int64_t>(e.id),
                err ? err : unit.err);
      if (j) j->Release(e.id);
      continue;
    }
    FrameJobSink sink(*job);
    model::MapFrame(*devices, pdu.Control.SourceAddress, pdu.Data.Identifier, unit.entries, log, sink);
    const uint64_t id = e.id;
    job->source = pdu.Control.SourceAddress;
    job->log = log;
    job->loggerCtx = ctx;
    job->completed = [j, id](bool delivered) {
      if (delivered && j) j->Release(id);
    };
    jobs.push_back(std::move(job));
  }
  // Before the listener opens: a device's newer frames queue behind these.
  dispatcher_.Submit(std::move(jobs));
}

std::pair<std::string, base::Error> QuellmarkDriver::Schema(const base::Context&, driver::App&) {
  return {std::string(model::Schema()), nullptr};
}

std::pair<base::Value, base::Error> QuellmarkDriver::BatchRun(const base::Context& ctx, driver::App&,
                                                              const entity::BatchCommand& cmd) {
  logger::WithContext(ctx).Infof("批量执行指令, cmd = %+v", cmd);
  return {base::Value(), base::Error::New("不支持批量执行指令")};
}

std::pair<base::Value, base::Error> QuellmarkDriver::WriteTag(const base::Context&, driver::App&,
                                                              const entity::Command&) {
  return {base::Value(), base::Error::New("不支持数据点写入")};
}

std::pair<base::Value, base::Error> QuellmarkDriver::Debug(const base::Context&, driver::App&, const base::Bytes&) {
  return {base::Value(), base::Error::New("不支持 debug")};
}

std::pair<base::Value, base::Error> QuellmarkDriver::HttpProxy(const base::Context&, driver::App&, const std::string&,
                                                               const Header&, const base::Bytes&) {
  return {base::Value(), base::Error::New("不支持 http proxy 功能")};
}

}  // namespace service
