// The gateway client: connection loop, health check, the seven request
// streams and the platform calls.
#pragma once

#include "sdk/driver/gateway/grpc_api.h"  // first: see there

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "metrics/metrics.h"
#include "sdk/driver/app.h"
#include "sdk/driver/gateway/client.h"
#include "sdk/driver/gateway/conn.h"
#include "sdk/driver/gateway/pool.h"
#include "sdk/driver/gateway/settings.h"
#include "sdk/driver/gateway/stream.h"

namespace gateway {

class GrpcClient final : public Client {
 public:
  GrpcClient(driver::App& app, driver::Driver& driver, StartState& state, Settings settings,
             metrics::Metrics* m = nullptr);
  // Stops the client if that has not happened yet and waits for its tasks,
  // the request handlers among them.
  ~GrpcClient() override;

  // Starts the connection loop in a task of its own.
  void start();
  void Stop() override;

  base::Error WriteEvent(const base::Context& ctx, const entity::Event& event) override;
  base::Error RunLog(const base::Context& ctx, const entity::Log& log) override;
  base::Error FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                         json::Json& dst) override;
  base::Error UpdateTableData(const base::Context& ctx, const entity::TableData& data, base::Map& dst) override;
  const TableCaches& Caches() const override { return state_.caches(); }

  // Request streams open right now.
  int32_t StreamCount() const { return streamCount_.load(); }

 private:
  template <class Req, class Res>
  struct Kind;

  void loop();
  base::Error run(const base::Context& root);
  base::Error connDriver(const base::Context& ctx);
  void close(const base::Context& ctx);
  void healthCheck(const base::Context& ctx);
  grpc::Status healthRequest(::driver::HealthCheckResponse& resp);

  // The current connection (taken under the read side of lock_).
  std::shared_ptr<Conn> conn() const;
  // One unary platform call, bounded by the caller's deadline or by
  // driverGrpc.timeout when the caller gives none.
  base::Error unary(const base::Context& ctx,
                    const std::function<grpc::Status(Stub&, grpc::ClientContext*)>& call);

  // The seven stream loops of one connection lifetime.
  void startStreams(const base::Context& life, std::vector<std::thread>& threads);
  template <class Req, class Res>
  void streamLoop(const base::Context& life, const Kind<Req, Res>& kind);
  template <class Req, class Res>
  base::Error streamRun(const base::Context& sctx, const Kind<Req, Res>& kind);

  // Request kinds in the order of metrics::kRequestKinds.
  enum RequestKind { kSchemaRequest, kStartRequest, kRunRequest, kWriteTagRequest, kBatchRunRequest, kDebugRequest,
                     kHttpProxyRequest, kRequestKindCount };

  // What each kind does with a received request.
  using SchemaStream = Stream<::driver::SchemaRequest, ::driver::SchemaResult>;
  using StartStream = Stream<::driver::StartRequest, ::driver::StartResult>;
  using RunStream = Stream<::driver::RunRequest, ::driver::RunResult>;
  using BatchRunStream = Stream<::driver::BatchRunRequest, ::driver::BatchRunResult>;
  using DebugStream = Stream<::driver::Debug, ::driver::Debug>;
  using HttpProxyStream = Stream<::driver::HttpProxyRequest, ::driver::HttpProxyResult>;
  void onSchema(const base::Context& sctx, ::driver::SchemaRequest req, std::shared_ptr<SchemaStream> st);
  void onStart(const base::Context& sctx, ::driver::StartRequest req, std::shared_ptr<StartStream> st);
  void onRun(const base::Context& sctx, ::driver::RunRequest req, std::shared_ptr<RunStream> st);
  void onWriteTag(const base::Context& sctx, ::driver::RunRequest req, std::shared_ptr<RunStream> st);
  // Run and write-tag requests: the same frame, another operation.
  using CommandOp = std::pair<base::Value, base::Error> (driver::Driver::*)(const base::Context&, driver::App&,
                                                                            const entity::Command&);
  void runCommand(::driver::RunRequest req, std::shared_ptr<RunStream> st, RequestKind kind, const char* module,
                  CommandOp op, const char* sendFailed);
  void onBatchRun(const base::Context& sctx, ::driver::BatchRunRequest req, std::shared_ptr<BatchRunStream> st);
  void onDebug(const base::Context& sctx, ::driver::Debug req, std::shared_ptr<DebugStream> st);
  void onHttpProxy(const base::Context& sctx, ::driver::HttpProxyRequest req, std::shared_ptr<HttpProxyStream> st);

  // Counts a request answered with `err` (code 400) or without (200).
  void countRequest(RequestKind kind, const base::Error& err);
  base::Error writeEvent(const base::Context& ctx, const entity::Event& event);

  // The context fields every task of the client starts from: its module
  // and, once one is configured or received, the group.
  base::Context withGroup(const base::Context& ctx) const;

  driver::App& app_;
  driver::Driver& driver_;
  StartState& state_;
  const Settings settings_;

  // Figures, resolved once; all unset without metrics.
  metrics::Metrics* const metrics_;
  metrics::Counter* requests_[kRequestKindCount][2] = {};  // [kind][0: 200, 1: 400]
  std::optional<metrics::Output> events_;

  // Guards the replacement of the connection and its stub: written by
  // connDriver and close, read by every call.
  mutable base::SharedMutex lock_;
  std::shared_ptr<Conn> conn_ GUARDED_BY(lock_);

  base::Context root_;           // set by start, before the loop runs
  std::function<void()> clean_;  // cancels root_
  std::atomic<bool> stopped_{false};
  std::atomic<int32_t> streamCount_{0};
  std::thread loop_;
  // Last: destroyed first, so that no handler outlives what it uses.
  HandlerPool pool_;
};

}  // namespace gateway
