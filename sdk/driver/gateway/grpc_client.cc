// The gateway client.
//
// gRPC API: the synchronous one. Every stream has exactly one long-lived
// reader that blocks in Read, and every request is handed to a driver
// operation that blocks (a command waits on a device socket, a start
// replaces the TCP server), so each needs a thread of its own anyway: the
// seven receive loops own one each, the handlers run on HandlerPool. The
// callback API would save the seven receive threads at the price of a
// reactor state machine per stream kind, with its write queue and its
// completion ordering, for no gain in what the link can do. Replies from
// several handlers meet on a stream's send lock (Stream::Send), which is
// all the synchronous API asks of concurrent writers.
//
// Threads: the connection loop (it also runs the health check), seven
// stream loops per connection lifetime, and the handler pool. Lock order:
// lock_ (the connection), then a Conn's own lock; a stream's send lock is
// never held together with either.
#include "sdk/driver/gateway/grpc_client.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <utility>

#include "base/fmt.h"
#include "logger/logger.h"
#include "sdk/driver/gateway/gateway.h"
#include "sdk/driver/gateway/instance.h"
#include "sdk/driver/gateway/metadata.h"
#include "sdk/driver/gateway/replies.h"

namespace gateway {

namespace {

using Steady = std::chrono::steady_clock;
constexpr int32_t kStreams = 7;

std::chrono::system_clock::time_point ToSystem(Steady::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Steady::now());
}

void LogError(const base::Context& ctx, const base::Error& err, const char* text) {
  logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("%s", text);
}

// The unexpected-failure guard of the request handlers: a failure that
// escapes a driver operation becomes the request's error (and is logged),
// and the stream and the process go on.
template <class Op>
auto Guarded(const base::Context& ctx, Op&& op) -> decltype(op()) {
  using Result = decltype(op());
  auto failed = [&](base::Error err) {
    Result r{};
    r.second = std::move(err);
    return r;
  };
  try {
    return op();
  } catch (const std::exception& e) {
    base::Error err = base::Error::WithStack(e.what());
    logger::WithContext(ctx).Errorf("%+v", err);
    return failed(err);
  } catch (const char* text) {
    logger::WithContext(ctx).Errorf("%v", text);
    return failed(base::Error::New(text));
  } catch (const std::string& text) {
    logger::WithContext(ctx).Errorf("%v", text);
    return failed(base::Error::New(text));
  } catch (...) {
    const char* text = "unknown exception";
    logger::WithContext(ctx).Errorf("%v", text);
    return failed(base::Error::New(text));
  }
}

// The request context of one handler: the deadline driverGrpc.timeout
// counts from the start of the handling, whatever happens to the stream
// meanwhile; released when the handler ends.
class RequestScope {
 public:
  RequestScope(const base::Context& parent, std::chrono::nanoseconds timeout) {
    std::tie(ctx, release_) = base::WithTimeout(parent, timeout);
  }
  ~RequestScope() { release_(); }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  base::Context ctx;

 private:
  std::function<void()> release_;
};

// Sends a reply and logs the kind's text when it cannot leave.
template <class St, class Res>
void Reply(const base::Context& ctx, St& st, const Res& res, const char* sendFailed) {
  if (base::Error err = st.Send(res)) LogError(ctx, err, sendFailed);
}

}  // namespace

// A stream kind: how to open it and what its texts and module are.
template <class Req, class Res>
struct GrpcClient::Kind {
  const char* prefix;
  const char* module;
  std::unique_ptr<grpc::ClientReaderWriter<Res, Req>> (*open)(Stub&, grpc::ClientContext*);
  void (GrpcClient::*onRequest)(const base::Context&, Req, std::shared_ptr<Stream<Req, Res>>);
};

std::unique_ptr<Client> NewClient(driver::App& app, driver::Driver& driver, StartState& state, Settings settings,
                                  metrics::Metrics* m) {
  auto c = std::make_unique<GrpcClient>(app, driver, state, std::move(settings), m);
  c->start();
  return c;
}

GrpcClient::GrpcClient(driver::App& app, driver::Driver& driver, StartState& state, Settings settings,
                       metrics::Metrics* m)
    : app_(app), driver_(driver), state_(state), settings_(std::move(settings)), metrics_(m) {
  if (!m) return;
  for (int k = 0; k < kRequestKindCount; ++k) {
    requests_[k][0] = &m->GatewayRequest(metrics::kRequestKinds[k], 200);
    requests_[k][1] = &m->GatewayRequest(metrics::kRequestKinds[k], 400);
  }
  events_.emplace(m->OutputOf(metrics::kKindEvent, metrics::kBrokerGateway));
}

void GrpcClient::countRequest(RequestKind kind, const base::Error& err) {
  if (metrics::Counter* c = requests_[kind][err ? 1 : 0]) c->Inc();
}

GrpcClient::~GrpcClient() {
  if (!stopped_.load()) Stop();
  if (loop_.joinable()) loop_.join();
}

// ------------------------------------------------------------------ connection

base::Context GrpcClient::withGroup(const base::Context& ctx) const {
  std::string group = state_.group();
  return group.empty() ? ctx : logger::NewGroupContext(ctx, std::move(group));
}

void GrpcClient::start() {
  streamCount_ = 0;
  std::tie(root_, clean_) = base::WithCancel(withGroup(logger::WithModule(base::Context(), "运行驱动")));
  loop_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "gbt-gateway");
    loop();
  });
}

void GrpcClient::Stop() {
  stopped_ = true;
  const base::Context ctx = withGroup(logger::WithModule(base::Context(), "运行驱动"));
  logger::WithContext(ctx).Infof("停止驱动管理连接");
  if (clean_) clean_();
  close(ctx);
}

void GrpcClient::loop() {
  while (!root_.Done()) {
    const auto wait = settings_.Grpc.WaitTime;
    if (base::Error err = run(root_)) logger::WithContext(root_).Errorf("%v", err);
    root_.SleepFor(wait);
  }
}

base::Error GrpcClient::run(const base::Context& root) {
  if (base::Error err = connDriver(root)) return err;
  auto [life, end] = base::WithCancel(root);
  std::vector<std::thread> streams;
  startStreams(life, streams);
  healthCheck(life);
  if (metrics_) metrics_->gatewayUp.Set(0);
  end();
  close(life);
  // Closing ended every call, so the loops are on their way out.
  for (std::thread& t : streams) t.join();
  return nullptr;
}

base::Error GrpcClient::connDriver(const base::Context& ctx) {
  base::WriterLock lock(lock_);
  const grpccfg::Config& cfg = settings_.Grpc;
  logger::WithContext(ctx).Infof("连接driver: 配置=%+v", cfg);
  const std::string target = base::Sprintf("%s:%d", cfg.Host, cfg.Port);

  grpc::ChannelArguments args;
  const int64_t limit = static_cast<int64_t>(cfg.Limit) * 1048576;
  const int bytes = static_cast<int>(std::clamp<int64_t>(limit, 0, INT_MAX));
  args.SetMaxReceiveMessageSize(bytes);
  args.SetMaxSendMessageSize(bytes);
  // Channels to one target otherwise share their transports process-wide:
  // a rebuilt connection would reuse the one judged broken.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The channel connects on first use and re-establishes a dropped
  // transport on its own: a gateway that is down shows as failing stream
  // openings and health requests, not as a failed dial.
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (base::Error err = TransportCredentials(cfg.TLS, args, creds)) return err;
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, creds, args);
  if (!channel) return base::Errorf("grpc.Dial error: %w", base::Error::New("no channel for " + target));
  conn_ = std::make_shared<Conn>(std::move(channel), cfg.TLS);
  return nullptr;
}

void GrpcClient::close(const base::Context& ctx) {
  base::WriterLock lock(lock_);
  if (!conn_) return;
  if (base::Error err = conn_->Close()) logger::WithContext(ctx).Errorf("关闭grpc连接. %v", err);
}

std::shared_ptr<Conn> GrpcClient::conn() const {
  base::ReaderLock lock(lock_);
  return conn_;
}

// ------------------------------------------------------------------ health check

grpc::Status GrpcClient::healthRequest(::driver::HealthCheckResponse& resp) {
  std::shared_ptr<Conn> c = conn();
  if (!c) return Conn::ClosingStatus();
  ::driver::HealthCheckRequest req;
  req.set_service(settings_.Id.ServiceID);
  req.set_projectid(settings_.Id.Project);
  req.set_driverid(settings_.Id.DriverID);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + settings_.Grpc.Health.RequestTime);
  return c->Call(cc, [&](Stub& s, grpc::ClientContext* cctx) { return s.HealthCheck(cctx, req, &resp); });
}

void GrpcClient::healthCheck(const base::Context& ctx) {
  const logger::Logger life = logger::WithContext(ctx);
  life.Infof("健康检查: 启动");
  const int64_t retry = settings_.Grpc.Health.Retry;
  auto wait = settings_.Grpc.WaitTime;
  auto streamDeadline = Steady::now() + wait * retry;
  while (true) {
    if (ctx.Done()) {
      life.Infof("健康检查: 停止");
      return;
    }
    wait = settings_.Grpc.WaitTime;
    const base::Context cctx = withGroup(logger::WithModule(ctx, "健康检查"));
    const logger::Logger log = logger::WithContext(cctx);
    log.Debugf("健康检查: 开始");

    bool failed = false;
    for (int64_t attempt = 1; attempt <= retry + 1; ++attempt) {
      ::driver::HealthCheckResponse resp;
      grpc::Status s = healthRequest(resp);
      if (!s.ok()) {
        logger::WithContext(logger::NewErrorContext(cctx, StatusError(s)))
            .Errorf("健康检查: 健康检查第 %d 次错误", attempt);
        if (metrics_) metrics_->healthCheckFailures.Inc();
        failed = true;
        if (ctx.SleepFor(wait)) break;  // stopped: no more attempts
        continue;
      }
      switch (resp.status()) {
        case ::driver::HealthCheckResponse::SERVING:
          log.Debugf("健康检查: 正常");
          for (const ::driver::Error& e : resp.errors()) {
            log.Errorf("健康检查: code=%s,错误=%s", ::driver::Error_ErrorCode_Name(e.code()), e.message());
          }
          failed = false;
          break;
        case ::driver::HealthCheckResponse::SERVICE_UNKNOWN:
          log.Errorf("健康检查: 服务端未找到本驱动服务");
          if (metrics_) metrics_->healthCheckFailures.Inc();
          failed = true;
          break;
        default:  // UNKNOWN, NOT_SERVING: the gateway still knows the driver
          failed = false;
          break;
      }
      break;
    }
    if (ctx.Done()) continue;
    if (failed) return;
    if (metrics_) metrics_->gatewayUp.Set(1);

    if (Steady::now() > streamDeadline) {
      streamDeadline = Steady::now() + wait * retry;
      const int32_t n = streamCount_.load();
      log.Debugf("健康检查: 找到流数量=%d", n);
      if (n < kStreams) {
        log.Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", kStreams, n);
        return;
      }
    }
    ctx.SleepFor(wait);
  }
}

// ------------------------------------------------------------------ streams

void GrpcClient::startStreams(const base::Context& life, std::vector<std::thread>& threads) {
  using namespace ::driver;
  static const Kind<SchemaRequest, SchemaResult> kSchema{
      "schema", "Schema", [](Stub& s, grpc::ClientContext* c) { return s.SchemaStream(c); }, &GrpcClient::onSchema};
  static const Kind<StartRequest, StartResult> kStart{
      "start", "启动驱动", [](Stub& s, grpc::ClientContext* c) { return s.StartStream(c); }, &GrpcClient::onStart};
  static const Kind<RunRequest, RunResult> kRun{
      "执行指令", "执行指令", [](Stub& s, grpc::ClientContext* c) { return s.RunStream(c); }, &GrpcClient::onRun};
  static const Kind<RunRequest, RunResult> kWriteTag{
      "写数据点", "写数据点", [](Stub& s, grpc::ClientContext* c) { return s.WriteTagStream(c); },
      &GrpcClient::onWriteTag};
  static const Kind<BatchRunRequest, BatchRunResult> kBatchRun{
      "批量执行指令", "批量执行指令", [](Stub& s, grpc::ClientContext* c) { return s.BatchRunStream(c); },
      &GrpcClient::onBatchRun};
  static const Kind<Debug, Debug> kDebug{
      "调试", "调试", [](Stub& s, grpc::ClientContext* c) { return s.DebugStream(c); }, &GrpcClient::onDebug};
  static const Kind<HttpProxyRequest, HttpProxyResult> kHttpProxy{
      "httpProxy", "Http代理", [](Stub& s, grpc::ClientContext* c) { return s.HttpProxyStream(c); },
      &GrpcClient::onHttpProxy};

  auto spawn = [&](auto& kind) {
    threads.emplace_back([this, life, &kind] {
      pthread_setname_np(pthread_self(), "gbt-gw-stream");
      streamLoop(life, kind);
    });
  };
  spawn(kSchema);
  spawn(kStart);
  spawn(kRun);
  spawn(kWriteTag);
  spawn(kBatchRun);
  spawn(kDebug);
  spawn(kHttpProxy);
}

template <class Req, class Res>
void GrpcClient::streamLoop(const base::Context& life, const Kind<Req, Res>& kind) {
  for (bool first = true;; first = false) {
    if (!first) life.SleepFor(settings_.Grpc.WaitTime);
    if (life.Done()) {
      logger::WithContext(life).Infof("%s: 通过上下文关闭stream检查", kind.prefix);
      return;
    }
    // An open stream ends with the connection, not with the lifetime's
    // context: replies already on their way may still leave.
    const base::Context sctx = logger::WithModule(withGroup(life.WithoutCancel()), kind.module);
    logger::WithContext(sctx).Infof("%s: 启动stream", kind.prefix);
    if (base::Error err = streamRun(sctx, kind)) {
      logger::WithContext(logger::NewErrorContext(sctx, err)).Errorf("%s: stream创建错误", kind.prefix);
    }
  }
}

template <class Req, class Res>
base::Error GrpcClient::streamRun(const base::Context& sctx, const Kind<Req, Res>& kind) {
  const base::Context mctx =
      GetGrpcContext(sctx, settings_.Id.ServiceID, settings_.Id.Project, settings_.Id.DriverID, settings_.Id.DriverName);
  std::shared_ptr<Conn> c = conn();
  auto st = std::make_shared<Stream<Req, Res>>(c, OutgoingMetadata(mctx));
  if (!st->Open(kind.open)) return StatusError(Conn::ClosingStatus());

  // Opening returns once the call has a transport or has failed. A call
  // that failed shows at its first Read; one that looked unready but
  // delivers a request was open after all.
  bool opened = false;
  auto markOpen = [&] {
    opened = true;
    logger::WithContext(sctx).Infof("%s: stream连接成功", kind.prefix);
    streamCount_.fetch_add(1);
    if (metrics_) metrics_->gatewayStreams.Inc();
  };
  if (c->Ready()) markOpen();
  Req req;
  while (st->Read(&req)) {
    if (!opened) markOpen();
    (this->*kind.onRequest)(sctx, std::move(req), st);
    req = Req();
  }
  if (opened) {
    streamCount_.fetch_sub(1);
    if (metrics_) metrics_->gatewayStreams.Dec();
  }
  bool halfCloseFailed = false;
  grpc::Status status = st->End(halfCloseFailed);
  if (halfCloseFailed) {
    LogError(sctx, base::Error::New("half-close failed"), base::Sprintf("%s: stream关闭错误", kind.prefix).c_str());
  }
  // An orderly end by the gateway is the end of the received stream.
  return status.ok() ? base::Error::New("EOF") : StatusError(status);
}

// ------------------------------------------------------------------ request handlers

void GrpcClient::onSchema(const base::Context&, ::driver::SchemaRequest req, std::shared_ptr<SchemaStream> st) {
  pool_.Submit([this, req = std::move(req), st = std::move(st)] {
    RequestScope scope{base::Context(), settings_.Grpc.Timeout};
    const base::Context ctx = withGroup(logger::WithModule(scope.ctx, "Schema"));
    logger::WithContext(ctx).Debugf("schema: 接收到查询请求");
    auto [schema, err] = Guarded(ctx, [&] { return driver_.Schema(ctx, app_); });
    ::driver::SchemaResult res;
    res.set_request(req.request());
    res.set_message(SchemaEnvelope(schema, err));
    countRequest(kSchemaRequest, err);
    Reply(ctx, *st, res, "schema: 配置返回到驱动管理错误");
  });
}

void GrpcClient::onStart(const base::Context& sctx, ::driver::StartRequest req, std::shared_ptr<StartStream> st) {
  base::Context ctx = logger::WithModule(sctx, "启动驱动");
  logger::WithContext(ctx).Debugf("start: 接收到开始请求");

  Instance inst;
  if (base::Error err = DecodeInstance(base::AsBytes(req.config()), inst)) {
    // Answered here: nothing of the runtime's state has changed.
    ::driver::StartResult res;
    res.set_request(req.request());
    res.set_message(Envelope(base::Value(), err));
    countRequest(kStartRequest, err);
    Reply(ctx, *st, res, "start: 解析配置的错误返回到驱动管理错误");
    return;
  }
  // What this request replaces is kept, to be put back if the driver
  // refuses the configuration: points and warnings must not resolve tables,
  // nor records carry a group, that the device side never took.
  std::optional<logger::LogLevel> levelBefore;
  auto before = std::make_shared<StartState::Before>(state_.Replace(inst.GroupId, [&](TableCaches& caches) {
    if (inst.Debug) {
      // The logger keeps the level, not the number it was set with.
      levelBefore = 0;
      for (logger::LogLevel n : {5u, 4u, 3u}) {
        if (logger::IsLevelEnabled(n)) {
          levelBefore = n;
          break;
        }
      }
      logger::SetLevel(*inst.Debug ? 5 : 4);
    }
    FillCaches(inst, caches);
  }));
  ctx = withGroup(ctx);

  pool_.Submit([this, ctx, req = std::move(req), st = std::move(st), before, levelBefore] {
    RequestScope scope{ctx, settings_.Grpc.Timeout};
    const base::Context& rctx = scope.ctx;
    const base::Bytes config(req.config().begin(), req.config().end());
    const base::Error err =
        Guarded(rctx, [&] { return std::pair<int, base::Error>(0, driver_.Start(rctx, app_, config)); }).second;
    // A later start request's settings stand whatever became of this one.
    // A failure marked StartApplied left the new configuration in force (the
    // driver serves the new devices once its port is free): the caches,
    // group and level stay with it, and only the failure is reported.
    if (err && !::driver::IsStartApplied(err)) {
      state_.Restore(std::move(*before), [&] {
        if (levelBefore) logger::SetLevel(*levelBefore);
      });
    }
    ::driver::StartResult res;
    res.set_request(req.request());
    res.set_message(Envelope(base::Value(), err));
    countRequest(kStartRequest, err);
    Reply(rctx, *st, res, "start: 启动驱动结果返回到驱动管理错误");
  });
}

namespace {

entity::Command CommandOf(const ::driver::RunRequest& req) {
  entity::Command cmd;
  cmd.Table = req.tableid();
  cmd.Id = req.id();
  cmd.SerialNo = req.serialno();
  cmd.Command.assign(req.command().begin(), req.command().end());
  return cmd;
}

}  // namespace

void GrpcClient::onRun(const base::Context&, ::driver::RunRequest req, std::shared_ptr<RunStream> st) {
  runCommand(std::move(req), std::move(st), kRunRequest, "执行指令", &driver::Driver::Run,
             "执行指令: 执行指令结果返回到驱动管理错误");
}

void GrpcClient::onWriteTag(const base::Context&, ::driver::RunRequest req, std::shared_ptr<RunStream> st) {
  runCommand(std::move(req), std::move(st), kWriteTagRequest, "写数据点", &driver::Driver::WriteTag,
             "写数据点: 写数据点执行结果返回到驱动管理错误");
}

void GrpcClient::runCommand(::driver::RunRequest req, std::shared_ptr<RunStream> st, RequestKind kind,
                            const char* module, CommandOp op, const char* sendFailed) {
  pool_.Submit([this, req = std::move(req), st = std::move(st), kind, module, op, sendFailed] {
    RequestScope scope{base::Context(), settings_.Grpc.Timeout};
    const base::Context ctx = withGroup(logger::NewTDMContext(scope.ctx, req.tableid(), req.id(), module));
    logger::WithContext(ctx).Debugf("%s: 设备表=%s,设备=%s,指令=%s", module, req.tableid(), req.id(), req.command());
    const entity::Command cmd = CommandOf(req);
    auto [result, err] = Guarded(ctx, [&] { return (driver_.*op)(ctx, app_, cmd); });
    ::driver::RunResult res;
    res.set_request(req.request());
    res.set_message(Envelope(result, err));
    countRequest(kind, err);
    Reply(ctx, *st, res, sendFailed);
  });
}

void GrpcClient::onBatchRun(const base::Context&, ::driver::BatchRunRequest req, std::shared_ptr<BatchRunStream> st) {
  pool_.Submit([this, req = std::move(req), st = std::move(st)] {
    RequestScope scope{base::Context(), settings_.Grpc.Timeout};
    const base::Context ctx = withGroup(logger::WithTable(logger::WithModule(scope.ctx, "批量执行指令"), req.tableid()));
    entity::BatchCommand cmd;
    cmd.Table = req.tableid();
    cmd.Ids.assign(req.id().begin(), req.id().end());
    cmd.SerialNo = req.serialno();
    cmd.Command.assign(req.command().begin(), req.command().end());
    logger::WithContext(ctx).Debugf("批量执行指令: 设备表=%s,设备=%+v,指令=%s", cmd.Table, cmd.Ids, req.command());
    auto [result, err] = Guarded(ctx, [&] { return driver_.BatchRun(ctx, app_, cmd); });
    ::driver::BatchRunResult res;
    res.set_request(req.request());
    res.set_message(Envelope(result, err));
    countRequest(kBatchRunRequest, err);
    Reply(ctx, *st, res, "批量执行指令: 批量执行指令结果返回到驱动管理错误");
  });
}

void GrpcClient::onDebug(const base::Context&, ::driver::Debug req, std::shared_ptr<DebugStream> st) {
  pool_.Submit([this, req = std::move(req), st = std::move(st)] {
    RequestScope scope{base::Context(), settings_.Grpc.Timeout};
    const base::Context ctx = withGroup(logger::WithModule(scope.ctx, "调试"));
    logger::WithContext(ctx).Debugf("调试: 请求数据=%s", req.data());
    const base::Bytes data(req.data().begin(), req.data().end());
    auto [result, err] = Guarded(ctx, [&] { return driver_.Debug(ctx, app_, data); });
    ::driver::Debug res;
    res.set_request(req.request());
    res.set_data(Envelope(result, err));
    countRequest(kDebugRequest, err);
    Reply(ctx, *st, res, "调试: 调试结果返回到驱动管理错误");
  });
}

void GrpcClient::onHttpProxy(const base::Context&, ::driver::HttpProxyRequest req,
                             std::shared_ptr<HttpProxyStream> st) {
  pool_.Submit([this, req = std::move(req), st = std::move(st)] {
    RequestScope scope{base::Context(), settings_.Grpc.Timeout};
    const base::Context ctx = withGroup(logger::WithModule(scope.ctx, "Http代理"));
    logger::WithContext(ctx).Debugf("httpProxy: type=%s,header=%s,请求数据=%s", req.type(), req.headers(), req.data());
    driver::Driver::Header header;
    std::pair<base::Value, base::Error> out;
    if (base::Error herr = req.headers().empty() ? nullptr : DecodeHeader(base::AsBytes(req.headers()), header)) {
      out.second = base::Errorf("httpProxy流错误:%v", herr);
    } else {
      const base::Bytes body(req.data().begin(), req.data().end());
      out = Guarded(ctx, [&] { return driver_.HttpProxy(ctx, app_, req.type(), header, body); });
    }
    ::driver::HttpProxyResult res;
    res.set_request(req.request());
    res.set_data(Envelope(out.first, out.second));
    countRequest(kHttpProxyRequest, out.second);
    Reply(ctx, *st, res, "httpProxy: 请求结果返回到驱动管理错误");
  });
}

// ------------------------------------------------------------------ platform calls

base::Error GrpcClient::unary(const base::Context& ctx,
                              const std::function<grpc::Status(Stub&, grpc::ClientContext*)>& call) {
  if (base::Error err = ctx.Err()) {
    const bool expired = err.Message() == "context deadline exceeded";
    return base::Errorf("rpc error: code = %s desc = %s", expired ? "DeadlineExceeded" : "Canceled", err);
  }
  std::shared_ptr<Conn> c = conn();
  if (!c) return base::Transient(base::Error::New("rpc error: code = Unavailable desc = no connection to the gateway yet"));
  // A caller without a deadline gets driverGrpc.timeout: a gateway that
  // accepts the call and never answers must not hold the caller forever.
  const Steady::time_point deadline = ctx.Deadline().value_or(Steady::now() + settings_.Grpc.Timeout);
  grpc::ClientContext cc;
  cc.set_deadline(ToSystem(deadline));
  const grpc::Status status = c->Call(cc, call);
  base::Error err = StatusError(status);
  // The link down, a gateway that did not answer in time, or a connection
  // being replaced: the same call may pass later. A refusal would not.
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return base::Transient(err);
    default:
      return err;
  }
}

namespace {

// The platform's refusal, its text taken literally.
base::Error Refused(const ::driver::Response& resp) {
  if (resp.status()) return nullptr;
  return base::Error::New(resp.info());
}

::driver::Request PlatformRequest(const std::string& project, std::string data) {
  ::driver::Request req;
  req.set_project(project);
  req.set_data(std::move(data));
  return req;
}

}  // namespace

base::Error GrpcClient::WriteEvent(const base::Context& ctx, const entity::Event& event) {
  if (!events_) return writeEvent(ctx, event);
  const Steady::time_point start = Steady::now();
  base::Error err = writeEvent(ctx, event);
  events_->seconds.Observe(Steady::now() - start);
  (err ? events_->failed : events_->published).Inc();
  return err;
}

base::Error GrpcClient::writeEvent(const base::Context& ctx, const entity::Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) {
    return base::Error::New("表、设备或事件ID为空");
  }
  std::string data;
  if (base::Error err = entity::ToJson(event, data)) return err;
  const ::driver::Request req = PlatformRequest(settings_.Id.Project, std::move(data));
  ::driver::Response resp;
  if (base::Error err = unary(ctx, [&](Stub& s, grpc::ClientContext* c) { return s.Event(c, req, &resp); })) {
    return err;
  }
  return Refused(resp);
}

base::Error GrpcClient::RunLog(const base::Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return base::Error::New("流水号为空");
  const ::driver::Request req = PlatformRequest(settings_.Id.Project, entity::ToJson(log));
  ::driver::Response resp;
  if (base::Error err = unary(ctx, [&](Stub& s, grpc::ClientContext* c) { return s.CommandLog(c, req, &resp); })) {
    return err;
  }
  return Refused(resp);
}

base::Error GrpcClient::UpdateTableData(const base::Context& ctx, const entity::TableData& data, base::Map& dst) {
  if (data.TableID.empty() || data.ID.empty()) return base::Error::New("表或记录id为空");
  std::string text;
  if (base::Error err = entity::ToJson(data, text)) return err;
  const ::driver::Request req = PlatformRequest(settings_.Id.Project, std::move(text));
  ::driver::Response resp;
  if (base::Error err =
          unary(ctx, [&](Stub& s, grpc::ClientContext* c) { return s.UpdateTableData(c, req, &resp); })) {
    return err;
  }
  if (base::Error err = Refused(resp)) return err;
  // The platform accepted the update; an answer without the updated record
  // is no reason to report a failure that would invite a repeat.
  if (resp.result().empty()) return nullptr;
  return DecodeMap(base::AsBytes(resp.result()), dst);
}

base::Error GrpcClient::FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                                   json::Json& dst) {
  if (id.empty()) return base::Error::New("设备ID为空");
  ::driver::TableDataRequest req;
  req.set_projectid(settings_.Id.Project);
  req.set_service(settings_.Id.ServiceID);
  req.set_driverid(settings_.Id.DriverID);
  req.set_tableid(table);
  req.set_tabledataid(id);
  ::driver::Response resp;
  if (base::Error err = unary(ctx, [&](Stub& s, grpc::ClientContext* c) { return s.FindTableData(c, req, &resp); })) {
    return err;
  }
  if (base::Error err = Refused(resp)) return err;
  if (base::Error err = json::Parse(resp.result(), dst)) return base::Errorf("解析请求结果错误: %v", err);
  return nullptr;
}

}  // namespace gateway
