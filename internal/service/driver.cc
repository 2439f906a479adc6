#include "internal/service/driver.h"

#include <string>
#include <vector>

#include "base/fmt.h"
#include "internal/model/devices.h"
#include "internal/model/model.h"
#include "internal/model/schema.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "pkg/protocol/dataunit.h"

namespace service {

QuellmarkDriver::QuellmarkDriver(Runtime& rt, uint16_t port, ServerOptions opts)
    : rt_(rt), port_(port), opts_(std::make_shared<const ServerOptions>(std::move(opts))) {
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

  const auto major = static_cast<uint8_t>(inst.Config.Settings.MajorVersion == 0 ? 1 : inst.Config.Settings.MajorVersion);
  const auto sub = static_cast<uint8_t>(inst.Config.Settings.SubVersion);
  auto srv = TcpServer::NewServer(rt_, port_, std::move(center), major, sub, app, std::move(devices), root, opts_);
  {
    base::MutexLock lock(srvMu_);
    srv_ = srv;
  }
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());

  if (base::Error err = srv->start(ctx_)) {
    logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("启动驱动: 启动 TCP 服务失败, %+v", err);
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
  if (std::shared_ptr<TcpServer> s = server()) s->closeClients();
  // Workers finish what is queued (retrying, when on, while the broker
  // is away) until the deadline.
  OutputBacklog& backlog = rt_.backlog();
  while (backlog.total() > 0 && !ctx.Err()) ctx.SleepFor(std::chrono::milliseconds(10));
  const int64_t left = backlog.total();
  if (left <= 0) return;
  rt_.gate().GiveUp();
  logger::WithContext(ctx).Warnf("停止驱动: 等待数据输出超时, 放弃 %d 帧未输出的数据", left);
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
