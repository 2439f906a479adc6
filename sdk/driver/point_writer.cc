#include "sdk/driver/point_writer.h"

#include "logger/logger.h"
#include "sdk/driver/config.h"

namespace driver {

namespace {
const char kNoMQ[] = "消息队列未配置";
}  // namespace

PointWriter::PointWriter(std::shared_ptr<mq::MQ> mq, const gateway::TableCaches& caches)
    : mq_(std::move(mq)), caches_(caches) {}

PointWriter::~PointWriter() = default;

// Placeholder bodies: each call reaches the publisher under its topic; the
// records themselves are written by the point writer proper.
base::Error PointWriter::WritePoints(const base::Context& ctx, const entity::Point& point) {
  if (!mq_) return base::Error::New(kNoMQ);
  return mq_->Publish(ctx, {"data", Cfg.Project, point.Table, point.ID}, {});
}

base::Error PointWriter::WriteWarning(const base::Context& ctx, const entity::Warn& warn) {
  if (!mq_) return base::Error::New(kNoMQ);
  return mq_->Publish(ctx, {"warningStorage", Cfg.Project, warn.TableId, warn.TableDataId}, {});
}

base::Error PointWriter::WriteWarningRecovery(const base::Context& ctx, const std::string& table,
                                              const std::string& id, const entity::WarnRecovery&) {
  if (!mq_) return base::Error::New(kNoMQ);
  return mq_->Publish(ctx, {"warningUpdate", Cfg.Project, table, id}, {});
}

void PointWriter::DeviceLog(std::string_view level, const std::string& table, const std::string& id,
                            const base::Value& msg) {
  if (!mq_) {
    logger::Warnf("设备日志: 设备表=%s,设备=%s,级别=%s. %s: %v", table, id, level, kNoMQ, msg);
    return;
  }
  (void)mq_->Publish(base::Context(), {"logs", Cfg.Project, std::string(level), table, id}, {});
}

void PointWriter::Log(const std::string& topic, const base::Value&) {
  if (!mq_) return;
  (void)mq_->Publish(base::Context(), {"logs", topic}, {});
}

}  // namespace driver
