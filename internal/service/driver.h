// The device service as a driver of the platform: starts the TCP server of
// each instance configuration, executes commands, answers the schema
// request and refuses the operations it does not offer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/value.h"
#include "internal/journal/journal.h"
#include "internal/service/dispatch.h"
#include "internal/service/intake.h"
#include "internal/service/presence.h"
#include "internal/service/options.h"
#include "internal/service/runtime.h"
#include "internal/service/server.h"
#include "sdk/driver/app.h"

namespace service {

class QuellmarkDriver : public driver::Driver {
 public:
  // `rt` runs the connections and their output; it outlives the driver and
  // is stopped after the driver's Stop and DrainOutput, and before the
  // driver is destroyed: work still queued on it refers to the driver.
  QuellmarkDriver(Runtime& rt, uint16_t port, ServerOptions opts = {});
  ~QuellmarkDriver() override;

  std::pair<base::Value, base::Error> BatchRun(const base::Context& ctx, driver::App& app,
                                               const entity::BatchCommand& cmd) override;
  std::pair<base::Value, base::Error> Debug(const base::Context& ctx, driver::App& app,
                                            const base::Bytes& req) override;
  std::pair<base::Value, base::Error> HttpProxy(const base::Context& ctx, driver::App& app, const std::string& type,
                                                const Header& header, const base::Bytes& body) override;
  std::pair<base::Value, base::Error> Run(const base::Context& ctx, driver::App& app,
                                          const entity::Command& cmd) override;
  std::pair<std::string, base::Error> Schema(const base::Context& ctx, driver::App& app) override;
  base::Error Start(const base::Context& ctx, driver::App& app, const base::Bytes& config) override;
  base::Error Stop(const base::Context& ctx, driver::App& app) override;
  void DrainOutput(const base::Context& ctx) override;
  std::pair<base::Value, base::Error> WriteTag(const base::Context& ctx, driver::App& app,
                                               const entity::Command& cmd) override;

  // Journal mode: the entries the journal held at start-up, delivered
  // before anything else once the first start has supplied the tables
  // (read back from the journal as the output takes them).
  void Recovered(const std::vector<journal::Entry>& pending);

  // The server of the last start (empty before the first).
  std::shared_ptr<TcpServer> server() const;
  // Every server that may still hold connections, newest first.
  std::vector<std::shared_ptr<TcpServer>> servers() const;
  // Output handed on and not yet done (connections' and recovered frames).
  int64_t pendingOutput() const { return dispatcher_.pending(); }
  const Intake& intake() const { return intake_; }
  const Presence& presence() const { return presence_; }
  uint16_t port() const { return port_; }

 private:
  base::Error runCommand(const base::Context& ctx, driver::App& app, const entity::Command& cmd);
  base::Error sendCommand(const base::Context& ctx, const TcpServer& newest, const entity::Command& cmd,
                          const model::Command& command);
  void stopLocked(const base::Context& ctx) REQUIRES(lifecycleMu_);
  static ServerOptions WithIntake(ServerOptions opts, Intake& in, Presence& presence);
  static Intake::Options IntakeOptions(const ServerOptions& opts);

  Runtime& rt_;
  uint16_t port_;
  Dispatcher dispatcher_;
  Intake intake_;
  Presence presence_;
  std::shared_ptr<const ServerOptions> opts_;

  // Lock order: lifecycleMu_ (held through a whole Start or Stop) before
  // srvMu_ (held only to read or replace the server reference, so that a
  // concurrent Run sees the previous or the new server, never a partial one).
  base::Mutex lifecycleMu_ ACQUIRED_BEFORE(srvMu_);
  base::Context ctx_ GUARDED_BY(lifecycleMu_);
  std::function<void()> cancel_ GUARDED_BY(lifecycleMu_);
  // What the journal held at open: ids, and how many.
  uint64_t recoveredFirst_ GUARDED_BY(lifecycleMu_) = 0;
  uint64_t recoveredLast_ GUARDED_BY(lifecycleMu_) = 0;
  size_t recoveredCount_ GUARDED_BY(lifecycleMu_) = 0;
  mutable base::Mutex srvMu_;
  std::shared_ptr<TcpServer> srv_ GUARDED_BY(srvMu_);
  // Earlier servers, kept while connections accepted by them are open.
  std::vector<std::shared_ptr<TcpServer>> older_ GUARDED_BY(srvMu_);
};

}  // namespace service
