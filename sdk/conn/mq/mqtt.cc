// MQTT publisher on the Paho asynchronous C client. The client reconnects by
// itself; the publisher tells the registered callbacks about every
// (re)connection and loss.
//
// Paho's C++ wrapper is not used: its token signals completion after
// releasing its lock, so a waiter that drops the token at once can destroy
// it while Paho still signals it. Completions here go through a book of
// calls by id (Flights).
#include <MQTTAsync.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "logger/logger.h"
#include "sdk/conn/mq/brokers.h"
#include "sdk/conn/mq/deadline.h"
#include "sdk/conn/mq/flights.h"
#include "sdk/conn/mq/tls.h"
#include "sdk/conn/mq/topic.h"
#include "sdk/conn/mq/worker.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

// Back-off of the automatic reconnection.
constexpr int kMinRetrySeconds = 1;
constexpr int kMaxRetrySeconds = 600;
// What the clean-up allows for outstanding work.
constexpr int kDisconnectGraceMs = 250;
// Publishes Paho queues before it writes them. Its default (100) would
// refuse publishes of a connection in use by many callers, each of which
// keeps a window of its own in flight; this bound only guards the memory.
// As many QoS 1 publishes may wait for their PUBACK (Paho's maxInflight).
constexpr int kMaxQueued = 65535;

// Shared by all clients and never destroyed: Paho may complete a call after
// its caller, or even its publisher, is gone. Its thread ends the calls of
// every client at their deadlines.
Flights& Book() {
  static Flights* book = new Flights("gbt-mqtt-calls");
  return *book;
}

base::Error MqttError(int code, const char* message) {
  if (message == nullptr || *message == '\0') message = MQTTAsync_strerror(code);
  return base::Errorf("MQTT error [%d]: %s", code, message != nullptr ? message : "");
}

// What Paho refuses for the call itself rather than for the link's state:
// the same publish fails again however often it is tried.
bool Lasting(int code) {
  switch (code) {
    case MQTTASYNC_BAD_UTF8_STRING:
    case MQTTASYNC_NULL_PARAMETER:
    case MQTTASYNC_TOPICNAME_TRUNCATED:
    case MQTTASYNC_BAD_STRUCTURE:
    case MQTTASYNC_BAD_QOS:
    case MQTTASYNC_WRONG_MQTT_VERSION:
      return true;
    default:
      return false;
  }
}

base::Error PublishError(int code, const char* message) {
  base::Error err = MqttError(code, message);
  return Lasting(code) ? err : base::Transient(err);
}

void OnSuccess(void* ctx, MQTTAsync_successData*) { Book().Finish(Flights::FromOpaque(ctx), nullptr); }
void OnSuccess5(void* ctx, MQTTAsync_successData5*) { Book().Finish(Flights::FromOpaque(ctx), nullptr); }
// A failure without data still has to fail.
int FailureCode(int code) { return code != MQTTASYNC_SUCCESS ? code : MQTTASYNC_FAILURE; }
// A call Paho took and then failed failed on the link or at the broker.
template <class Data>
void OnFailureOf(void* ctx, Data* f) {
  Book().Finish(Flights::FromOpaque(ctx), base::Transient(MqttError(FailureCode(f != nullptr ? f->code : MQTTASYNC_FAILURE),
                                                                    f != nullptr ? f->message : nullptr)));
}
void OnFailure(void* ctx, MQTTAsync_failureData* f) { OnFailureOf(ctx, f); }
void OnFailure5(void* ctx, MQTTAsync_failureData5* f) { OnFailureOf(ctx, f); }

// Starts one Paho call: `opts` wired to the book, `start` making the call
// and giving Paho's answer. A refused call never completes in Paho, so the
// book tells its failure (`refused` makes it); either way `done` hears the
// outcome once.
template <class Options, class Start>
void Begin(Options& opts, bool v5, const Deadline& deadline, PublishDone done, std::function<base::Error()> expired,
           Start start, base::Error (*refused)(int, const char*) = MqttError) {
  const uint64_t id = Book().Add(deadline, std::move(done), std::move(expired));
  if (v5) {
    opts.onSuccess5 = OnSuccess5;
    opts.onFailure5 = OnFailure5;
  } else {
    opts.onSuccess = OnSuccess;
    opts.onFailure = OnFailure;
  }
  opts.context = Flights::ToOpaque(id);
  if (const int rc = start(); rc != MQTTASYNC_SUCCESS) Book().Fail(id, refused(rc, nullptr));
}

// One Paho call waited for: its outcome, or `expired()` at the deadline.
template <class Options, class Start>
base::Error Await(Options& opts, bool v5, const Deadline& deadline, std::function<base::Error()> expired, Start start) {
  Waiter w;
  Begin(opts, v5, deadline, w.Done(), std::move(expired), std::move(start));
  return w.Wait();
}

class MQTTPublisher final : public MQ {
 public:
  MQTTPublisher(const Config& cfg)
      : cfg_(cfg.MQTT),
        timeout_(cfg.Timeout),
        v5_(cfg.MQTT.ProtocolVersion == MQTTVERSION_5),
        qos_(cfg.RequireAck ? 1 : static_cast<int>(cfg.MQTT.Qos)),
        requireAck_(cfg.RequireAck),
        events_("gbt-mqtt") {}
  ~MQTTPublisher() override {
    Close();
    // Ends Paho's calls into this object.
    if (client_ != nullptr) MQTTAsync_destroy(&client_);
  }

  // Connects, and waits for the first connection's report. `offline` gets
  // why the connection failed when the client was kept all the same to go
  // on trying (`background`); settings that cannot work fail either way.
  base::Error Connect(bool background, base::Error& offline);
  void Close();

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    base::WriterLock lock(mu_);
    callbacks_.push_back(std::move(cb));
  }
  base::Error Consume(const base::Context& ctx, const Topic& parts, int split, Handler handler) override;
  base::Error Publish(const base::Context& ctx, const Topic& parts, base::BytesView payload) override {
    return PublishAndWait(*this, ctx, timeout_, parts, payload);
  }
  void PublishAsync(const Topic& parts, base::Bytes payload, std::chrono::nanoseconds timeout,
                    PublishDone done) override;
  base::Error UnSubscription(const base::Context& ctx, const Topic& parts) override;

 private:
  struct Route {
    int split;
    Handler handler;
  };

  // Paho's threads.
  static void Connected(void* ctx, char*) {
    auto* self = static_cast<MQTTPublisher*>(ctx);
    self->events_.Post([self] { self->OnConnected(); });
  }
  static void Lost(void* ctx, char* cause) {
    auto* self = static_cast<MQTTPublisher*>(ctx);
    // Paho mostly gives no reason.
    std::string text = cause != nullptr && *cause != '\0' ? cause : "connection lost";
    self->events_.Post([self, text = std::move(text)] { self->OnLost(text); });
  }
  static int Arrived(void* ctx, char* topic, int topicLen, MQTTAsync_message* msg);

  // The worker thread.
  void OnConnected();
  void OnLost(const std::string& cause);
  // The registered callbacks as they are now: they run with no lock held,
  // so that they may publish, subscribe or register more.
  std::vector<std::shared_ptr<mq::Callback>> Callbacks() {
    base::ReaderLock lock(mu_);
    return callbacks_;
  }

  const MQTTConfig cfg_;
  const std::chrono::nanoseconds timeout_;
  const bool v5_;
  const int qos_;
  const bool requireAck_;
  MQTTAsync client_ = nullptr;

  // Lock order: mu_, then routes_mu_, then first_mu_. None is held while
  // another is taken today; user code (callbacks, handlers) runs with none
  // held.
  base::SharedMutex mu_ ACQUIRED_BEFORE(routes_mu_, first_mu_);
  std::vector<std::shared_ptr<mq::Callback>> callbacks_ GUARDED_BY(mu_);
  base::SharedMutex routes_mu_ ACQUIRED_BEFORE(first_mu_);
  std::map<std::string, Route> routes_ GUARDED_BY(routes_mu_);

  // Paho may report the first connection after its connect call completed;
  // creation waits for that report, so that a callback registered later
  // hears of reconnections only.
  base::Mutex first_mu_;
  base::CondVar first_cv_;
  bool reported_ GUARDED_BY(first_mu_) = false;

  // Runs callbacks and handlers off Paho's threads, in arrival order: they
  // may call back into the publisher and wait for the broker, which on
  // Paho's own thread would wait for itself.
  Worker events_;
  std::once_flag closed_;
};

base::Error MQTTPublisher::Connect(bool background, base::Error& offline) {
  const int version = static_cast<int>(cfg_.ProtocolVersion);
  if (version != MQTTVERSION_3_1 && version != MQTTVERSION_3_1_1 && version != MQTTVERSION_5) {
    return base::Errorf("不支持的MQTT协议版本: %d", version);
  }
  if (cfg_.Qos > 1) return base::Errorf("不支持的MQTT服务质量等级: %d", static_cast<int>(cfg_.Qos));
  if (requireAck_) logger::Infof("MQTT发布: qos=1. 要求服务端确认每条消息,不采用配置mq.mqtt.qos=%d", static_cast<int>(cfg_.Qos));
  const TLSConfig& tls = cfg_.TLS;
  // ssl:// when TLS is on: Paho's SSL library does the handshake and never
  // falls back to plain TCP.
  const std::string uri = cfg_.DNS();
  if (tls.Enable) {
    if (base::Error err = CheckTLSFiles("mq.mqtt", tls)) return err;
    // Paho checks the certificate against the host of the address and sends
    // that as the server name; it has no setting for another name.
    if (!tls.ServerName.empty() && tls.ServerName != cfg_.Host && !tls.InsecureSkipVerify) {
      return base::Errorf(
          "MQTT连接: 地址=%s. 不支持mq.mqtt.tls.serverName=%s: 证书按mq.mqtt.host校验, 请把host设为证书上的名称", uri,
          tls.ServerName);
    }
    WarnInsecure("MQTT", uri, tls);
  }
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
  create.MQTTVersion = version;
  create.maxBufferedMessages = kMaxQueued;
  // No client id: the broker assigns one (allowed with a clean session).
  if (int rc = MQTTAsync_createWithOptions(&client_, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                           &create);
      rc != MQTTASYNC_SUCCESS) {
    client_ = nullptr;
    return MqttError(rc, nullptr);
  }
  MQTTAsync_setCallbacks(client_, this, Lost, Arrived, nullptr);
  MQTTAsync_setConnected(client_, this, Connected);

  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  if (v5_) {
    opts = MQTTAsync_connectOptions_initializer5;
    opts.cleanstart = 1;
  } else {
    opts.cleansession = 1;
  }
  opts.MQTTVersion = version;
  opts.keepAliveInterval = static_cast<int>(cfg_.KeepAlive);
  opts.connectTimeout = static_cast<int>(cfg_.ConnectTimeout);
  opts.automaticReconnect = 1;
  opts.maxInflight = kMaxQueued;
  opts.minRetryInterval = kMinRetrySeconds;
  opts.maxRetryInterval = kMaxRetrySeconds;
  if (!cfg_.Username.empty()) opts.username = cfg_.Username.c_str();
  if (!cfg_.Password.empty()) opts.password = cfg_.Password.c_str();
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  if (tls.Enable) {
    // Empty: the system's trust store.
    if (!tls.CAFile.empty()) ssl.trustStore = tls.CAFile.c_str();
    if (!tls.CertFile.empty()) ssl.keyStore = tls.CertFile.c_str();
    if (!tls.KeyFile.empty()) ssl.privateKey = tls.KeyFile.c_str();
    // The chain against the CA, then the host against the certificate.
    ssl.enableServerCertAuth = tls.InsecureSkipVerify ? 0 : 1;
    ssl.verify = tls.InsecureSkipVerify ? 0 : 1;
    opts.ssl = &ssl;
  }
  // Paho ends the attempt after the connect timeout; the margin only guards
  // against a report that never comes. In the background the start does
  // not wait that long (with automatic reconnection Paho reports a refused
  // first attempt only at the connect timeout): the service starts, and the
  // connection comes when it comes.
  const auto guard = base::Context::Clock::now() +
                     (background ? std::min<std::chrono::seconds>(std::chrono::seconds(cfg_.ConnectTimeout), 3s)
                                 : std::chrono::seconds(cfg_.ConnectTimeout) + 10s);
  if (base::Error err = Await(opts, v5_, guard, [] { return base::Error::New("MQTT连接超时"); },
                              [&] { return MQTTAsync_connect(client_, &opts); })) {
    if (tls.Enable) {
      // Paho tells only that the connection failed: a handshake of our own
      // tells why, when it was the handshake.
      std::string reason = ProbeHandshake(cfg_.Host, cfg_.Port, tls, std::chrono::seconds(cfg_.ConnectTimeout));
      err = reason.empty() ? base::Errorf("MQTT连接: 地址=%s. %v", uri, err)
                           : base::Errorf("MQTT连接: 地址=%s. TLS握手失败: %s", uri, reason);
    }
    if (!background) return err;
    // Paho's automatic reconnection takes over a failed first attempt too
    // (the client is to be connected until disconnected), with the same
    // back-off as after a lost connection; the connected report of its
    // first success runs the callbacks.
    offline = err;
    return nullptr;
  }

  base::MutexLock lock(first_mu_);
  while (!reported_ && first_cv_.WaitUntil(first_mu_, guard)) {
  }
  return nullptr;
}

void MQTTPublisher::Close() {
  std::call_once(closed_, [this] {
    // Also while reconnecting: a disconnect ends the reconnection attempts.
    if (client_ != nullptr) {
      MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
      opts.timeout = kDisconnectGraceMs;
      (void)Await(opts, v5_, base::Context::Clock::now() + 1s + kDisconnectGraceMs * 1ms,
                  [] { return base::Error::New("MQTT断开超时"); },
                  [&] { return MQTTAsync_disconnect(client_, &opts); });
    }
    events_.Stop();
  });
}

void MQTTPublisher::PublishAsync(const Topic& parts, base::Bytes payload, std::chrono::nanoseconds timeout,
                                 PublishDone done) {
  std::string topic = JoinTopic(parts, "/");
  auto expired = [topic] { return base::Transient(TimeoutError("发布消息", topic, base::Context())); };
  if (timeout <= std::chrono::nanoseconds::zero()) {
    // Over before it began: the book's thread tells it at once.
    Book().Add(base::Context::Clock::now(), std::move(done), std::move(expired));
    return;
  }
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  // Paho copies the payload before the call returns, and queues it behind
  // the earlier ones: one thread writes them in call order.
  msg.payload = payload.data();
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = qos_;
  msg.retained = 0;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  // A QoS 0 publish completes once written, a QoS 1 one with the broker's
  // PUBACK; failures of the link are worth trying again (PublishError).
  Begin(opts, v5_, DeadlineAfter(timeout), std::move(done), std::move(expired),
        [&] { return MQTTAsync_sendMessage(client_, topic.c_str(), &msg, &opts); }, PublishError);
}

base::Error MQTTPublisher::Consume(const base::Context& ctx, const Topic& parts, int split, Handler handler) {
  const std::string filter = JoinTopic(parts, "/");
  {
    // Routed before subscribing, so that the first message finds it.
    base::WriterLock lock(routes_mu_);
    routes_[filter] = Route{split, std::move(handler)};
  }
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  base::Error err = Await(opts, v5_, OperationDeadline(ctx, timeout_),
                          [filter, ctx] { return TimeoutError("订阅数据", filter, ctx); },
                          [&] { return MQTTAsync_subscribe(client_, filter.c_str(), 0, &opts); });
  if (err) {
    base::WriterLock lock(routes_mu_);
    routes_.erase(filter);
  }
  return err;
}

base::Error MQTTPublisher::UnSubscription(const base::Context& ctx, const Topic& parts) {
  const std::string filter = JoinTopic(parts, "/");
  {
    base::WriterLock lock(routes_mu_);
    routes_.erase(filter);
  }
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  return Await(opts, v5_, OperationDeadline(ctx, timeout_),
               [filter, ctx] { return TimeoutError("取消订阅", filter, ctx); },
               [&] { return MQTTAsync_unsubscribe(client_, filter.c_str(), &opts); });
}

int MQTTPublisher::Arrived(void* ctx, char* topicName, int topicLen, MQTTAsync_message* msg) {
  auto* self = static_cast<MQTTPublisher*>(ctx);
  std::string topic = topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : std::string(topicName);
  std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  MQTTAsync_freeMessage(&msg);
  MQTTAsync_free(topicName);

  std::vector<Route> matched;
  {
    base::ReaderLock lock(self->routes_mu_);
    for (const auto& [filter, route] : self->routes_) {
      if (MatchFilter(filter, topic)) matched.push_back(route);
    }
  }
  if (!matched.empty()) {
    self->events_.Post([topic = std::move(topic), payload = std::move(payload), matched = std::move(matched)] {
      for (const Route& r : matched) r.handler(topic, SplitN(topic, '/', r.split), base::AsBytes(payload));
    });
  }
  return 1;  // taken
}

void MQTTPublisher::OnConnected() {
  logger::Infof("MQTT 已连接");
  for (const auto& cb : Callbacks()) {
    if (base::Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
  }
  base::MutexLock lock(first_mu_);
  reported_ = true;
  first_cv_.NotifyAll();
}

void MQTTPublisher::OnLost(const std::string& cause) {
  logger::Errorf("MQTT Lost错误: %s", cause);
  for (const auto& cb : Callbacks()) {
    if (base::Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
  }
}

}  // namespace

base::Error NewMQTT(const Config& cfg, Handle& out) {
  auto pub = std::make_shared<MQTTPublisher>(cfg);
  if (base::Error err = pub->Connect(cfg.ConnectInBackground, out.offline)) return err;
  out.mq = pub;
  out.clean = [pub] { pub->Close(); };
  return nullptr;
}

}  // namespace mq
