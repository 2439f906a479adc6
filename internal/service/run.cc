// Command execution: finds the device's connection, writes the command
// frame and reports the outcome (reply, command log, device log).
#include <exception>
#include <string>

#include "base/fmt.h"
#include "base/time.h"
#include "internal/model/model.h"
#include "internal/service/driver.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace service {

namespace {

// The guard's answer to a failure that escaped a command. The record keeps
// the stack where the failure has one; the reply the platform shows its
// operators carries the failure's text only.
std::pair<base::Value, base::Error> Guarded(const base::Context& ctx, const entity::Command& cmd,
                                            const base::Error& failure) {
  logger::WithContext(ctx).Errorf("执行指令: panic, %+v, %+v", cmd, failure);
  return {base::Value(), base::Errorf("执行指令: panic, %+v, %v", cmd, failure.Message())};
}

}  // namespace

std::pair<base::Value, base::Error> QuellmarkDriver::Run(const base::Context& ctx, driver::App& app,
                                                         const entity::Command& cmd) {
  // Whatever goes wrong inside must come back as this request's error, not
  // end the process.
  metrics::Metrics* m = opts_->metrics;
  try {
    base::Error err = runCommand(ctx, app, cmd);
    if (m) (err ? m->commandsFailed : m->commandsSent).Inc();
    return {base::Value(), std::move(err)};
  } catch (const std::exception& e) {
    if (m) m->commandsFailed.Inc();
    return Guarded(ctx, cmd, base::Error::WithStack(e.what()));
  } catch (...) {
    if (m) m->commandsFailed.Inc();
    return Guarded(ctx, cmd, base::Error::WithStack("unknown exception"));
  }
}

base::Error QuellmarkDriver::runCommand(const base::Context& ctx, driver::App& app, const entity::Command& cmd) {
  model::Command command;
  if (base::Error err = model::Unmarshal(base::AsText(cmd.Command), command)) {
    return base::Errorf("解析指令参数失败, %+v", err);
  }
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. %+v", cmd.Table, cmd.Id, cmd.SerialNo, command);

  std::shared_ptr<TcpServer> s = server();
  if (!s) {
    // No start has made a server yet: failed as the guard fails any other
    // escaped failure, without a run log entry.
    return Guarded(ctx, cmd, base::Error::New("驱动尚未启动")).second;
  }
  base::Error err = sendCommand(ctx, *s, cmd, command);

  entity::Log entry;
  entry.SerialNo = cmd.SerialNo;
  if (err) {
    log.Errorf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 发送失败, %+v", cmd.Table, cmd.Id, cmd.SerialNo, err);
    app.LogError(cmd.Table, cmd.Id, base::Value(base::Sprintf("指令执行失败, %+v", err)));
    entry.Status = "Failure";
    entry.Desc = err.Message();
  } else {
    log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. 执行结果 %+v", cmd.Table, cmd.Id, cmd.SerialNo, nullptr);
    app.LogInfo(cmd.Table, cmd.Id, base::Value(base::Sprintf("指令执行成功, 指令结果 %+v", nullptr)));
    entry.Status = "Success";
    entry.Desc = "发送成功";
  }
  entry.UnixTime = base::UnixMilli(base::Now());
  if (base::Error rerr = app.RunLog(base::Context(), entry)) {
    log.Errorf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 上报指令下发结果失败, %+v", cmd.Table, cmd.Id, cmd.SerialNo,
               rerr);
  }
  return err;
}

base::Error QuellmarkDriver::sendCommand(const base::Context& ctx, const TcpServer& newest, const entity::Command& cmd,
                                         const model::Command& command) {
  // The device as the current configuration has it.
  TcpServer::ResolvedCommand resolved;
  if (base::Error err = newest.resolveCommand(cmd.Table, cmd.Id, command, resolved)) return err;
  // Its connection, wherever it was accepted: a device keeps its connection
  // for days, across gateway restarts and new start requests. Newest first.
  for (const std::shared_ptr<TcpServer>& srv : servers()) {
    std::shared_ptr<TcpClient> target = srv->findClient(resolved.deviceAddress);
    if (target) return srv->writeCommand(ctx, cmd.SerialNo, cmd.Table, cmd.Id, command, resolved, *target);
  }
  return base::Error::New("未找到设备的连接信息");
}

}  // namespace service
