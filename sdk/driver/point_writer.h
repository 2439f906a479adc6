// The runtime's data output: points, warnings and their recoveries, and
// device log messages, published on the message queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/entity/entity.h"
#include "sdk/driver/gateway/caches.h"

namespace driver {

class PointWriter {
 public:
  // `mq` may be empty (no publisher configured): every write then fails
  // with "消息队列未配置" and device logs are dropped. `caches` resolve the
  // table of a point or warning that names none.
  PointWriter(std::shared_ptr<mq::MQ> mq, const gateway::TableCaches& caches);
  ~PointWriter();

  PointWriter(const PointWriter&) = delete;
  PointWriter& operator=(const PointWriter&) = delete;

  base::Error WritePoints(const base::Context& ctx, const entity::Point& point);
  base::Error WriteWarning(const base::Context& ctx, const entity::Warn& warn);
  base::Error WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                   const entity::WarnRecovery& recovery);
  // Device log message; `level` is "debug", "info", "warn" or "error".
  // Never fails: encoding and publish errors are dropped.
  void DeviceLog(std::string_view level, const std::string& table, const std::string& id, const base::Value& msg);
  // The runtime's own log message under "logs"/topic.
  void Log(const std::string& topic, const base::Value& msg);

 private:
  std::shared_ptr<mq::MQ> mq_;
  const gateway::TableCaches& caches_;
};

}  // namespace driver
