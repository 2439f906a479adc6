// The runtime's data output: points, warnings and their recoveries, and
// device log messages, published on the message queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/value.h"
#include "logger/logger.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/app.h"
#include "sdk/driver/entity/entity.h"
#include "sdk/driver/gateway/caches.h"
#include "sdk/driver/value_cache.h"

namespace driver {

// The failure of every data operation when no publisher is configured.
inline constexpr char kNoMQ[] = "消息队列未配置";

// Lets the first of a run of like records through at once, then at most one
// per window, each telling how many were held back before it. Safe from any
// thread.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(10);

  // Whether to write the record noted at `now`; when so, `heldBack` is how
  // many were held back since the last one written.
  bool Admit(Clock::time_point now, uint64_t& heldBack);

 private:
  base::Mutex mu_;
  bool wrote_ GUARDED_BY(mu_) = false;
  Clock::time_point lastWritten_ GUARDED_BY(mu_);
  uint64_t heldBack_ GUARDED_BY(mu_) = 0;
};

class PointWriter {
 public:
  struct Settings {
    std::string project;                       // the topics' second part
    std::chrono::nanoseconds publishTimeout{0};  // mq.timeout: each publish's deadline
  };

  // `mq` may be empty (no publisher configured): every write then fails
  // with "消息队列未配置" and device logs are dropped. `state` resolves the
  // table of a point or warning that names none; its group goes into the
  // records' logging context.
  //
  // Made after the process logger is initialised (NewApp does so): whether
  // debug records are on is read from that logger's level, which follows
  // every later level change.
  PointWriter(std::shared_ptr<mq::MQ> mq, const gateway::StartState& state, Settings settings);
  ~PointWriter();

  PointWriter(const PointWriter&) = delete;
  PointWriter& operator=(const PointWriter&) = delete;

  // Converts the point's values by their tags' rules and publishes one record
  // under "data", project, table, device. A value that cannot be used is
  // logged and left out; the call fails only when none is left or the record
  // cannot be encoded or published. Safe to call from any thread.
  base::Error WritePoints(const base::Context& ctx, const entity::Point& point);

  // The same in steps (App::PreparePoint, PublishPoint, DropPoint): the
  // record is made once and may be published again; the values it takes as
  // previous are put back when it is dropped.
  std::pair<std::shared_ptr<const PreparedPoint>, base::Error> Prepare(const base::Context& ctx,
                                                                      const entity::Point& point);
  void Publish(const PreparedPoint& prepared, App::Done done);
  void Drop(const PreparedPoint& prepared);
  base::Error WriteWarning(const base::Context& ctx, const entity::Warn& warn);
  base::Error WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                   const entity::WarnRecovery& recovery);
  // Device log message; `level` is "debug", "info", "warn" or "error".
  // Never fails: a message without JSON form is dropped; one the publisher
  // refuses is written to the process log as a warning instead (at most one
  // per 10 s, with the count of those held back).
  void DeviceLog(std::string_view level, const std::string& table, const std::string& id, const base::Value& msg);
  // The runtime's own log message under "logs"/topic.
  void Log(const std::string& topic, const base::Value& msg);

 private:
  // The table a point or warning without one belongs to: the device's only
  // configured table.
  base::Error resolveTable(const std::string& device, std::string& table) const;
  struct Prepared;
  base::Error prepare(const base::Context& ctx, const entity::Point& point, Prepared& out);
  // Publishes under a fresh context with the configured publish deadline.
  base::Error publish(mq::Topic topic, std::string_view payload);
  base::Error publishLog(mq::Topic topic, const base::Value& msg);
  // Whether a lost device log is to be written now; `note` gets the count of
  // those held back before it, as text ("" when none).
  bool admitLost(std::string& note);

  std::shared_ptr<mq::MQ> mq_;
  const gateway::StartState& state_;
  const Settings settings_;
  // The level test of every point without a trip through the process-wide
  // logger slot, whose lock all output threads would meet on.
  const logger::Logger levels_;
  ValueCache cacheValue_;
  LogThrottle lostLogs_;
};

}  // namespace driver
