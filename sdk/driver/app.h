// The two interfaces that join the runtime and the device service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "sdk/driver/entity/entity.h"

namespace driver {

class Driver;

// A point converted and encoded for the broker, ready to publish and to
// publish again (App::PreparePoint).
class PreparedPoint {
 public:
  virtual ~PreparedPoint() = default;
};

// Offered by the runtime to the driver; callable from any of the driver's
// tasks. Operations that may block (broker, gateway) must not be called on an
// I/O thread.
class App {
 public:
  virtual ~App() = default;

  // Looks up a record of a table and decodes it into `dst`.
  virtual base::Error FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                                 json::Json& dst) = 0;
  virtual std::string GetProjectId() = 0;
  // Device log messages (never fail).
  virtual void LogDebug(const std::string& table, const std::string& id, const base::Value& msg) = 0;
  virtual void LogError(const std::string& table, const std::string& id, const base::Value& msg) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id, const base::Value& msg) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id, const base::Value& msg) = 0;
  virtual base::Error RunLog(const base::Context& ctx, const entity::Log& log) = 0;
  // Runs the driver until a termination signal, then the stop sequence,
  // and returns.
  virtual void Start(Driver& driver) = 0;
  virtual base::Error UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                                      const base::Map& fields) = 0;
  virtual base::Error WriteEvent(const base::Context& ctx, const entity::Event& event) = 0;
  virtual base::Error WritePoints(const base::Context& ctx, const entity::Point& point) = 0;

  // Points for callers that keep many in flight and may publish one again
  // (the same record, not a second conversion). PreparePoint converts and
  // encodes: the previous values the range rules compare with take the
  // point's values now. PublishPoint hands it to the broker and returns at
  // once; `done` runs once, on a publisher thread, with null once the broker
  // has the record (acknowledged, when acknowledgements are on) or the
  // failure, and must not block. DropPoint gives a point up after a failure:
  // the values it made previous are taken back, since nobody received them.
  // The defaults write through WritePoints, synchronously.
  using Done = std::function<void(const base::Error& err)>;
  virtual std::pair<std::shared_ptr<const PreparedPoint>, base::Error> PreparePoint(const base::Context& ctx,
                                                                                    const entity::Point& point);
  virtual void PublishPoint(const PreparedPoint& prepared, Done done);
  virtual void DropPoint(const PreparedPoint& prepared) { (void)prepared; }
  virtual base::Error WriteWarning(const base::Context& ctx, const entity::Warn& warn) = 0;
  virtual base::Error WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                           const entity::WarnRecovery& recovery) = 0;
};

// Implemented by the device service. A result is any JSON-encodable value
// (null when absent).
class Driver {
 public:
  virtual ~Driver() = default;
  using Header = std::map<std::string, std::vector<std::string>>;

  virtual std::pair<base::Value, base::Error> BatchRun(const base::Context& ctx, App& app,
                                                       const entity::BatchCommand& cmd) = 0;
  virtual std::pair<base::Value, base::Error> Debug(const base::Context& ctx, App& app, const base::Bytes& req) = 0;
  virtual std::pair<base::Value, base::Error> HttpProxy(const base::Context& ctx, App& app, const std::string& type,
                                                        const Header& header, const base::Bytes& body) = 0;
  virtual std::pair<base::Value, base::Error> Run(const base::Context& ctx, App& app, const entity::Command& cmd) = 0;
  virtual std::pair<std::string, base::Error> Schema(const base::Context& ctx, App& app) = 0;
  virtual base::Error Start(const base::Context& ctx, App& app, const base::Bytes& config) = 0;
  virtual base::Error Stop(const base::Context& ctx, App& app) = 0;
  virtual std::pair<base::Value, base::Error> WriteTag(const base::Context& ctx, App& app,
                                                       const entity::Command& cmd) = 0;
  // At shutdown, after Stop: waits until the output still pending has gone
  // out, or `ctx` ends, and then gives up on what is left. A driver that
  // keeps no output of its own has nothing to wait for.
  virtual void DrainOutput(const base::Context& /*ctx*/) {}
};

// The mark StartApplied puts on an error.
namespace detail {
class StartAppliedError final : public base::ErrorImpl {
 public:
  explicit StartAppliedError(base::Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  const base::Error* Unwrap() const override { return &inner_; }
  const char* TypeName() const override { return inner_.TypeName(); }

 private:
  base::Error inner_;
};
}  // namespace detail

// Whether `e` or an error it wraps was marked with StartApplied.
inline bool IsStartApplied(const base::Error& e) { return e.As<detail::StartAppliedError>() != nullptr; }

// Marks a failure of Driver::Start after which the new configuration has
// taken effect all the same (the device registry is in place and a busy
// listening port is retried): the caller keeps the start's run-time state
// (table caches, group, log level) instead of putting the old one back, and
// still reports the failure. The text, type name and stack are those of `e`.
inline base::Error StartApplied(base::Error e) {
  if (!e || IsStartApplied(e)) return e;
  return base::Error(std::make_shared<const detail::StartAppliedError>(std::move(e)));
}

// The defaults of the prepared-point operations: the point as it came,
// written synchronously when published.
namespace detail {
struct PlainPoint final : PreparedPoint {
  entity::Point point;
};
}  // namespace detail

inline std::pair<std::shared_ptr<const PreparedPoint>, base::Error> App::PreparePoint(const base::Context&,
                                                                                      const entity::Point& point) {
  auto p = std::make_shared<detail::PlainPoint>();
  p->point = point;
  return {std::move(p), nullptr};
}

inline void App::PublishPoint(const PreparedPoint& prepared, Done done) {
  const auto* plain = dynamic_cast<const detail::PlainPoint*>(&prepared);
  if (plain == nullptr) {
    done(base::Error::New("prepared point of another App"));
    return;
  }
  done(WritePoints(base::Context(), plain->point));
}

}  // namespace driver
