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
#include "internal/service/status.h"
#include "pkg/protocol/dataunit.h"

namespace service {

ServerOptions QuellmarkDriver::WithIntake(ServerOptions opts, Intake& in, Presence& presence) {
  opts.intake = &in;
  opts.presence = &presence;
  return opts;
}

Intake::Options QuellmarkDriver::IntakeOptions(const ServerOptions& opts) {
  Intake::Options o;
  o.mode = opts.ack;
  o.journal = opts.journal;
  o.metrics = opts.metrics;
  o.gate = opts.confirmGate;
  o.dedupWindow = opts.dedupWindow;
  return o;
}

QuellmarkDriver::QuellmarkDriver(Runtime& rt, uint16_t port, ServerOptions opts)
    : rt_(rt),
      port_(port),
      dispatcher_(rt, Dispatcher::Options{opts.ack, opts.retryOutput}),
      intake_(rt, dispatcher_, IntakeOptions(opts)),
      presence_(rt, dispatcher_, opts.metrics),
      opts_(std::make_shared<const ServerOptions>(WithIntake(std::move(opts), intake_, presence_))) {
  // Thousands of devices need thousands of descriptors: take all the
  // process may have.
  RaiseDescriptorLimit();
  if (opts_->metrics) opts_->metrics->outputBacklog.Bind([this] { return intake_.held() + intake_.inMemory(); });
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

  // Frames read back from the journal are mapped with the newest tables;
  // what it held at open goes out before any frame of the new listener.
  intake_.SetDevices(devices, root);
  presence_.Started(devices, root, opts_->presenceGrace);
  if (opts_->status != nullptr) {
    std::vector<std::string> addresses;
    addresses.reserve(devices->size());
    devices->ForEach([&](const model::BuiltinDevice& d) { addresses.push_back(d.DeviceAddress); });
    opts_->status->Configured(std::move(addresses));
  }
  if (recoveredCount_ > 0) {
    intake_.Replay(recoveredFirst_, recoveredLast_, recoveredCount_);
    recoveredCount_ = 0;
  }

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
    // while it serves no device. The new registry is in place and is what
    // the port will serve: the caller keeps the rest of this start too.
    srv->keepTrying();
    return driver::StartApplied(base::Errorf("启动驱动: 启动 tcp server 失败, %+v, 配置已生效, 每 %d 秒重试监听", err,
                                             static_cast<int>(TcpServer::kListenRetrySeconds)));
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
  const std::vector<std::shared_ptr<TcpServer>> all = servers();
  for (const std::shared_ptr<TcpServer>& s : all) s->closeClients();
  // Connections end on their I/O threads; what an ending hands over (a
  // device's offline point) is queued by the time it has left its server.
  auto open = [&all] {
    size_t n = 0;
    for (const std::shared_ptr<TcpServer>& s : all) n += s->clientCount();
    return n;
  };
  while (open() > 0 && !ctx.Err()) ctx.SleepFor(std::chrono::milliseconds(5));
  // What is queued goes out (retried, when that is on, while the broker is
  // away) until the deadline.
  while ((dispatcher_.pending() > 0 || intake_.onDiskOnly() > 0) && !ctx.Err()) {
    ctx.SleepFor(std::chrono::milliseconds(10));
  }
  // Durable frames not read back yet are as pending as those in memory.
  const int64_t left = dispatcher_.pending() + static_cast<int64_t>(intake_.onDiskOnly());
  if (left <= 0) return;
  dispatcher_.GiveUp();
  if (opts_->ack == AckMode::kJournal) {
    // Confirmed and durable: the next start delivers them.
    logger::WithContext(ctx).Warnf("停止驱动: 等待数据输出超时, %d 帧未输出的数据留在本地持久化队列中, 下次启动时输出", left);
    return;
  }
  logger::WithContext(ctx).Warnf("停止驱动: 等待数据输出超时, 放弃 %d 帧未输出的数据", left);
}

void QuellmarkDriver::Recovered(const std::vector<journal::Entry>& pending) {
  base::MutexLock lifecycle(lifecycleMu_);
  recoveredCount_ = pending.size();
  if (pending.empty()) return;
  recoveredFirst_ = pending.front().id;
  recoveredLast_ = pending.back().id;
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
