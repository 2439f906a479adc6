// Kafka publisher on librdkafka. The client is created and checked against
// the brokers at start (kept unchecked, to go on dialling by itself, when
// made to connect in the background). A publish hands the message to the client and hears
// its delivery report on the producer's polling thread, or its deadline on
// the book's thread; many messages are in flight at once. Subscriptions are
// consumer groups of their own, each run by one thread.
//
// Order: the client keeps the messages of one partition in produce order,
// but a retried batch may overtake a later one when several requests are in
// flight. The idempotent producer (which needs acks from all in-sync
// replicas and at most 5 requests in flight) has the broker put them back
// in order; otherwise one request at a time is in flight.
#include <librdkafka/rdkafka.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/fmt.h"
#include "base/mutex.h"
#include "logger/logger.h"
#include "sdk/conn/mq/balancer.h"
#include "sdk/conn/mq/brokers.h"
#include "sdk/conn/mq/deadline.h"
#include "sdk/conn/mq/flights.h"
#include "sdk/conn/mq/tls.h"
#include "sdk/conn/mq/topic.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

// How long start-up waits for the brokers to answer a metadata request, and
// how often it looks meanwhile whether a handshake or login failed.
constexpr auto kConnectCheck = 10s;
constexpr int kConnectTryMs = 250;
// What the clean-up allows queued messages to go out.
constexpr int kFlushMs = 5000;
constexpr int kPollMs = 100;
// Pause between the end of a subscription and the callbacks.
constexpr auto kResubscribePause = 1s;

base::Error KafkaError(rd_kafka_resp_err_t err) { return base::Error::New(rd_kafka_err2str(err)); }

// librdkafka's own records go to the process log.
void LogToLogger(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  const char* name = rk != nullptr ? rd_kafka_name(rk) : "";
  if (level <= 3) {
    logger::Errorf("kafka客户端: 名称=%s,类别=%s. %s", name, fac, buf);
  } else if (level == 4) {
    logger::Warnf("kafka客户端: 名称=%s,类别=%s. %s", name, fac, buf);
  } else {
    logger::Debugf("kafka客户端: 名称=%s,类别=%s. %s", name, fac, buf);
  }
}

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;

base::Error Set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
  char errstr[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    return base::Error::New(errstr);
  }
  return nullptr;
}

// Settings shared by the producing client and the consumers.
base::Error BaseConf(const KafkaConfig& cfg, const std::string& version, ConfPtr& out) {
  ConfPtr conf(rd_kafka_conf_new());
  std::string brokers;
  for (const std::string& b : cfg.Brokers) {
    if (!brokers.empty()) brokers += ',';
    brokers += b;
  }
  if (base::Error err = Set(conf.get(), "bootstrap.servers", brokers)) return err;
  // Used when the broker cannot tell its own protocol version.
  if (base::Error err = Set(conf.get(), "broker.version.fallback", version)) return err;
  if (!cfg.ClientID.empty()) {
    if (base::Error err = Set(conf.get(), "client.id", cfg.ClientID)) return err;
  }
  if (cfg.MaxOpenRequests != 0) {
    if (base::Error err =
            Set(conf.get(), "max.in.flight.requests.per.connection", std::to_string(cfg.MaxOpenRequests))) {
      return err;
    }
  }
  std::vector<KafkaSetting> security;
  if (base::Error err = KafkaSecurity(cfg, security)) return err;
  for (const auto& [name, value] : security) {
    // The message names the setting, never the value (a password).
    if (base::Error err = Set(conf.get(), name.c_str(), value)) return err;
  }
  rd_kafka_conf_set_log_cb(conf.get(), LogToLogger);
  out = std::move(conf);
  return nullptr;
}

struct RkDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};

// Failures that sending the same message again cannot mend.
bool Lasting(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_INVALID_MSG:
    case RD_KAFKA_RESP_ERR_INVALID_RECORD:
    case RD_KAFKA_RESP_ERR__INVALID_ARG:
    case RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED:
      return true;
    default:
      return false;
  }
}

base::Error SendError(base::Error cause) { return base::Errorf("发送消息错误:%w", cause); }
base::Error SendError(rd_kafka_resp_err_t err) {
  base::Error cause = KafkaError(err);
  return SendError(Lasting(err) ? cause : base::Transient(cause));
}

// What the producing client reports: delivery reports to the book, and the
// errors of its links (served by the polls).
class ClientEvents {
 public:
  Flights flights{"gbt-kafka-calls"};

  // A failed TLS handshake or SASL login: the broker will not take this
  // client as it is set, however long start-up waits.
  base::Error Refused() {
    base::MutexLock lock(mu_);
    if (!refused_.empty()) return base::Error::New(refused_);
    return nullptr;
  }
  std::string LastError() {
    base::MutexLock lock(mu_);
    return last_;
  }

  static void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* msg, void* opaque) {
    static_cast<ClientEvents*>(opaque)->flights.Finish(
        Flights::FromOpaque(msg->_private), msg->err == RD_KAFKA_RESP_ERR_NO_ERROR ? base::Error() : SendError(msg->err));
  }
  static void OnError(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
    // What the client logs by itself when nobody takes its errors.
    logger::Errorf("kafka客户端: 名称=%s,类别=ERROR. %s", rd_kafka_name(rk), reason);
    auto* self = static_cast<ClientEvents*>(opaque);
    base::MutexLock lock(self->mu_);
    self->last_ = reason;
    const auto code = static_cast<rd_kafka_resp_err_t>(err);
    if (self->refused_.empty() && (code == RD_KAFKA_RESP_ERR__SSL || code == RD_KAFKA_RESP_ERR__AUTHENTICATION)) {
      self->refused_ = reason;
    }
  }

 private:
  base::Mutex mu_;
  std::string refused_ GUARDED_BY(mu_);
  std::string last_ GUARDED_BY(mu_);
};

int32_t PartitionByBalancer(const rd_kafka_topic_t*, const void* key, size_t keylen, int32_t partitions,
                            void* rkt_opaque, void*) {
  const base::BytesView k(static_cast<const uint8_t*>(key), key == nullptr ? 0 : keylen);
  return static_cast<Balancer*>(rkt_opaque)->Partition(k, partitions);
}

// The producer: serves the client's delivery reports on a thread of its own.
class Producer {
 public:
  explicit Producer(std::shared_ptr<rd_kafka_t> client) : client_(std::move(client)) {
    poller_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "gbt-kafka-dr");
      while (!stop_.load(std::memory_order_relaxed)) rd_kafka_poll(client_.get(), kPollMs);
    });
  }
  ~Producer() {
    stop_ = true;
    poller_.join();
  }

  // Queues one message; its delivery report carries `id`.
  rd_kafka_resp_err_t Send(const std::string& topic, const std::string& key, const base::Bytes& value,
                           std::optional<int32_t> partition, uint64_t id) {
    return rd_kafka_producev(client_.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_KEY(key.data(), key.size()),
                             RD_KAFKA_V_VALUE(const_cast<uint8_t*>(value.data()), value.size()),
                             RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                             RD_KAFKA_V_PARTITION(partition.value_or(RD_KAFKA_PARTITION_UA)),
                             RD_KAFKA_V_OPAQUE(Flights::ToOpaque(id)), RD_KAFKA_V_END);
  }

 private:
  std::shared_ptr<rd_kafka_t> client_;
  std::atomic<bool> stop_{false};
  std::thread poller_;
};

class KafkaPublisher;

// One consumer group subscription and its thread.
struct Subscription {
  KafkaPublisher* owner = nullptr;
  Topic parts;
  std::string pattern;  // the parts joined with "/", read as an MQTT filter
  int split = 0;
  Handler handler;
  base::Context ctx;
  std::function<void()> cancel;
  rd_kafka_t* rk = nullptr;
  std::thread thread;
  std::atomic<bool> finished{false};
};

class KafkaPublisher final : public MQ {
 public:
  KafkaPublisher(const Config& cfg, std::string version, BalancerKind balancer)
      : cfg_(cfg.Kafka),
        timeout_(cfg.Timeout),
        requireAck_(cfg.RequireAck),
        version_(std::move(version)),
        balancer_(balancer) {
    auto [life, stop] = base::WithCancel(base::Context());
    life_ = life;
    stop_life_ = stop;
  }
  ~KafkaPublisher() override { Close(); }

  // Creates the client and waits for the brokers to answer. With
  // `background` a client the brokers did not answer is kept (it goes on
  // connecting by itself, as after a lost connection) and `offline` gets
  // why; settings that cannot work fail either way.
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
  base::Error UnSubscription(const base::Context&, const Topic& parts) override {
    if (parts.empty()) return base::Error::New("topic为空");
    return nullptr;
  }

  // Runs on a subscription's thread.
  void RunSubscription(Subscription& sub);
  void Rebalance(Subscription& sub, rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts);

 private:
  base::Error GetProducer(std::shared_ptr<Producer>& out);
  // Sets what keeps the produced messages in order, and the acknowledgements.
  base::Error OrderAndAcks(rd_kafka_conf_t* conf, rd_kafka_topic_conf_t* tconf);
  void RunCallbacks();

  const KafkaConfig cfg_;
  const std::chrono::nanoseconds timeout_;
  const bool requireAck_;
  const std::string version_;
  Balancer balancer_;
  ClientEvents events_;  // outlives the client, whose reports land here
  Flights& flights_ = events_.flights;
  base::Context life_;  // ends at Close
  std::function<void()> stop_life_;

  // Lock order: mu_, then subs_mu_, then client_mu_. None is held while
  // another is taken today: the callbacks run with no lock held and may
  // publish, subscribe or register more.
  base::SharedMutex mu_ ACQUIRED_BEFORE(subs_mu_, client_mu_);
  std::vector<std::shared_ptr<mq::Callback>> callbacks_ GUARDED_BY(mu_);
  base::SharedMutex client_mu_;
  std::shared_ptr<rd_kafka_t> client_ GUARDED_BY(client_mu_);
  std::shared_ptr<Producer> producer_ GUARDED_BY(client_mu_);
  base::Mutex subs_mu_ ACQUIRED_BEFORE(client_mu_);
  bool closing_ GUARDED_BY(subs_mu_) = false;
  std::map<std::string, std::function<void()>> cancels_ GUARDED_BY(subs_mu_);
  std::vector<std::unique_ptr<Subscription>> subs_ GUARDED_BY(subs_mu_);
  std::once_flag closed_;
};

base::Error KafkaPublisher::Connect(bool background, base::Error& offline) {
  ConfPtr conf;
  if (base::Error err = BaseConf(cfg_, version_, conf)) return base::Errorf("创建kafka客户端错误:%w", err);
  rd_kafka_conf_set_opaque(conf.get(), &events_);
  rd_kafka_conf_set_dr_msg_cb(conf.get(), ClientEvents::OnDelivery);
  rd_kafka_conf_set_error_cb(conf.get(), ClientEvents::OnError);
  rd_kafka_topic_conf_t* tconf = rd_kafka_topic_conf_new();
  rd_kafka_topic_conf_set_partitioner_cb(tconf, PartitionByBalancer);
  rd_kafka_topic_conf_set_opaque(tconf, &balancer_);
  // Once the callers' deadline has passed nobody waits for the message: the
  // client drops it instead of sending it late.
  if (timeout_.count() > 0) {
    const auto ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count());
    char errstr[512];
    if (rd_kafka_topic_conf_set(tconf, "message.timeout.ms", std::to_string(ms).c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      rd_kafka_topic_conf_destroy(tconf);
      return base::Errorf("创建kafka客户端错误:%w", base::Error::New(errstr));
    }
  }
  if (base::Error err = OrderAndAcks(conf.get(), tconf)) {
    rd_kafka_topic_conf_destroy(tconf);
    return base::Errorf("创建kafka客户端错误:%w", err);
  }
  rd_kafka_conf_set_default_topic_conf(conf.get(), tconf);

  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr);
  if (rk == nullptr) return base::Errorf("创建kafka客户端错误:%w", base::Error::New(errstr));
  conf.release();  // owned by the client now
  std::shared_ptr<rd_kafka_t> client(rk, RkDeleter());
  // A broker that refuses the handshake or the login fails start-up at
  // once, with the client's reason; one that does not answer, at the end.
  const auto until = base::Context::Clock::now() + kConnectCheck;
  for (;;) {
    const rd_kafka_metadata_t* md = nullptr;
    const rd_kafka_resp_err_t e = rd_kafka_metadata(rk, 0, nullptr, &md, kConnectTryMs);
    if (e == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      break;
    }
    rd_kafka_poll(rk, 0);
    base::Error failed;
    if (base::Error refused = events_.Refused()) {
      failed = base::Errorf("创建kafka客户端错误:%w", base::Errorf("kafka连接被拒绝: %v", refused));
    } else if (base::Context::Clock::now() >= until) {
      const std::string last = events_.LastError();
      base::Error cause = KafkaError(e);
      if (!last.empty()) cause = base::Errorf("%v (%s)", cause, last);
      failed = base::Errorf("创建kafka客户端错误:%w", cause);
    }
    if (!failed) continue;
    if (!background) return failed;
    // The client retries the brokers by itself; messages produced meanwhile
    // wait in it until they go out or their deadline passes.
    offline = failed;
    break;
  }
  base::WriterLock lock(client_mu_);
  client_ = std::move(client);
  return nullptr;
}

base::Error KafkaPublisher::OrderAndAcks(rd_kafka_conf_t* conf, rd_kafka_topic_conf_t* tconf) {
  std::string acks = cfg_.RequiredAcks;
  if (requireAck_) {
    logger::Infof("kafka发布: acks=all. 要求服务端确认每条消息,不采用配置mq.kafka.requiredAcks=%s", cfg_.RequiredAcks);
    acks = "all";
  }
  // "all" waits for every in-sync replica: a produce is done once the
  // cluster keeps the message whatever one broker does. Empty keeps the
  // client's default, which is the same.
  if (base::EqualFold(acks, "all")) acks = "-1";
  if (!acks.empty()) {
    char errstr[512];
    if (rd_kafka_topic_conf_set(tconf, "request.required.acks", acks.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return base::Error::New(errstr);
    }
  }
  if ((acks.empty() || acks == "-1") && cfg_.MaxOpenRequests <= 5) return Set(conf, "enable.idempotence", "true");
  if (cfg_.MaxOpenRequests != 1) {
    logger::Infof("kafka发布: max.in.flight=1. 保持消息顺序,不采用配置mq.kafka.maxOpenRequests=%d",
                  cfg_.MaxOpenRequests);
  }
  return Set(conf, "max.in.flight.requests.per.connection", "1");
}

base::Error KafkaPublisher::GetProducer(std::shared_ptr<Producer>& out) {
  {
    base::ReaderLock lock(client_mu_);
    if (producer_) {
      out = producer_;
      return nullptr;
    }
  }
  base::WriterLock lock(client_mu_);
  if (!client_) return base::Error::New("客户端为空");
  if (!producer_) producer_ = std::make_shared<Producer>(client_);
  out = producer_;
  return nullptr;
}

void KafkaPublisher::PublishAsync(const Topic& parts, base::Bytes payload, std::chrono::nanoseconds timeout,
                                  PublishDone done) {
  if (parts.empty()) return flights_.Tell(std::move(done), base::Error::New("topic为空"));
  const std::string& topic = parts[0];
  const std::string key = parts.size() == 1 ? parts[0] : JoinTopic(Topic(parts.begin() + 1, parts.end()), "/");
  std::shared_ptr<Producer> producer;
  if (base::Error err = GetProducer(producer)) return flights_.Tell(std::move(done), base::Transient(err));
  // The client also gives a message up by itself after mq.timeout
  // (message.timeout.ms); a report that comes after the deadline is dropped.
  auto expired = [shown = JoinTopic(parts, "/")] {
    return SendError(base::Transient(TimeoutError("发布消息", shown, base::Context())));
  };
  if (timeout <= std::chrono::nanoseconds::zero()) {
    flights_.Add(base::Context::Clock::now(), std::move(done), std::move(expired));
    return;
  }
  const uint64_t id = flights_.Add(DeadlineAfter(timeout), std::move(done), std::move(expired));
  if (rd_kafka_resp_err_t err = producer->Send(topic, key, payload, cfg_.Partition, id);
      err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    // A full queue empties as the cluster answers.
    flights_.Fail(id, err == RD_KAFKA_RESP_ERR__QUEUE_FULL ? SendError(base::Transient(KafkaError(err)))
                                                           : SendError(err));
  }
}

void RebalanceCallback(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                       void* opaque) {
  auto* sub = static_cast<Subscription*>(opaque);
  sub->owner->Rebalance(*sub, rk, err, parts);
}

// librdkafka has no getter for the generation id; its serialized group
// metadata starts with a tag and the id in host order. -1 when that changes.
int32_t GenerationID(rd_kafka_t* rk) {
  int32_t gen = -1;
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(rk);
  if (md == nullptr) return gen;
  void* buf = nullptr;
  size_t size = 0;
  if (rd_kafka_error_t* e = rd_kafka_consumer_group_metadata_write(md, &buf, &size); e != nullptr) {
    rd_kafka_error_destroy(e);
  } else {
    static constexpr char kTag[] = "CGMDv2:";
    constexpr size_t kTagLen = sizeof kTag - 1;
    if (size >= kTagLen + sizeof gen && std::memcmp(buf, kTag, kTagLen) == 0) {
      std::memcpy(&gen, static_cast<const char*>(buf) + kTagLen, sizeof gen);
    }
    rd_kafka_mem_free(rk, buf);
  }
  rd_kafka_consumer_group_metadata_destroy(md);
  return gen;
}

void KafkaPublisher::Rebalance(Subscription& sub, rd_kafka_t* rk, rd_kafka_resp_err_t err,
                               rd_kafka_topic_partition_list_t* parts) {
  char* member = rd_kafka_memberid(rk);
  const std::string memberID = member != nullptr ? member : "";
  if (member != nullptr) rd_kafka_mem_free(rk, member);
  const bool cooperative = std::strcmp(rd_kafka_rebalance_protocol(rk), "COOPERATIVE") == 0;
  auto log = logger::WithContext(sub.ctx);
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    log.Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d", sub.parts, memberID, GenerationID(rk));
    if (cooperative) {
      if (rd_kafka_error_t* e = rd_kafka_incremental_assign(rk, parts)) rd_kafka_error_destroy(e);
    } else {
      rd_kafka_assign(rk, parts);
    }
    return;
  }
  log.Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d", sub.parts, memberID, GenerationID(rk));
  if (cooperative) {
    if (rd_kafka_error_t* e = rd_kafka_incremental_unassign(rk, parts)) rd_kafka_error_destroy(e);
  } else {
    rd_kafka_assign(rk, nullptr);
  }
}

base::Error KafkaPublisher::Consume(const base::Context& ctx, const Topic& parts, int split, Handler handler) {
  if (parts.empty()) return base::Error::New("topic为空");
  auto sub = std::make_unique<Subscription>();
  sub->owner = this;
  sub->parts = parts;
  sub->pattern = JoinTopic(parts, "/");
  sub->split = split;
  sub->handler = std::move(handler);
  auto [subCtx, cancel] = base::WithCancel(ctx);
  sub->ctx = subCtx;
  sub->cancel = cancel;

  ConfPtr conf;
  base::Error err = BaseConf(cfg_, version_, conf);
  if (!err) err = Set(conf.get(), "group.id", cfg_.GroupID);
  // Marked after the handler saw the message; committed by the client when
  // automatic commits are on.
  if (!err) err = Set(conf.get(), "enable.auto.offset.store", "false");
  if (!err && cfg_.AutoCommit) err = Set(conf.get(), "enable.auto.commit", *cfg_.AutoCommit ? "true" : "false");
  if (err) return base::Errorf("创建消费者错误:%w", err);
  rd_kafka_conf_set_opaque(conf.get(), sub.get());
  rd_kafka_conf_set_rebalance_cb(conf.get(), RebalanceCallback);
  char errstr[512];
  sub->rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr);
  if (sub->rk == nullptr) return base::Errorf("创建消费者错误:%w", base::Error::New(errstr));
  conf.release();
  rd_kafka_poll_set_consumer(sub->rk);

  base::MutexLock lock(subs_mu_);
  if (closing_) {
    rd_kafka_destroy(sub->rk);
    return base::Errorf("创建消费者错误:%w", base::Error::New("客户端为空"));
  }
  // Reap subscriptions that have ended (not the one calling from its own
  // callbacks).
  std::erase_if(subs_, [](std::unique_ptr<Subscription>& s) {
    if (!s->finished || s->thread.get_id() == std::this_thread::get_id()) return false;
    s->thread.join();
    return true;
  });
  cancels_[sub->pattern] = cancel;
  Subscription* raw = sub.get();
  raw->thread = std::thread([this, raw] { RunSubscription(*raw); });
  subs_.push_back(std::move(sub));
  return nullptr;
}

void KafkaPublisher::RunSubscription(Subscription& sub) {
  pthread_setname_np(pthread_self(), "gbt-kafka-sub");
  const std::string& topic = sub.parts[0];
  auto log = logger::WithContext(sub.ctx);
  log.Infof("订阅数据,topic:%s", topic);
  base::Error ended;
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), RD_KAFKA_PARTITION_UA);
  const rd_kafka_resp_err_t serr = rd_kafka_subscribe(sub.rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  if (serr != RD_KAFKA_RESP_ERR_NO_ERROR) {
    ended = KafkaError(serr);
    log.Errorf("订阅数据,消费错误,topic:%s,错误:%v", topic, ended);
  }
  while (!ended) {
    if (sub.ctx.Done()) {
      log.Infof("订阅数据,上下文消费错误停止,topic:%s", topic);
      break;
    }
    rd_kafka_message_t* msg = rd_kafka_consumer_poll(sub.rk, kPollMs);
    if (msg == nullptr) continue;
    if (msg->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      rd_kafka_message_destroy(msg);
      continue;
    }
    if (msg->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      ended = base::Error::New(rd_kafka_message_errstr(msg));
      log.Errorf("订阅数据,收到错误,topic:%s,错误:%v", topic, ended);
      rd_kafka_message_destroy(msg);
      break;
    }
    std::string full = rd_kafka_topic_name(msg->rkt);
    full += '/';
    if (msg->key != nullptr) full.append(static_cast<const char*>(msg->key), msg->key_len);
    if (MatchFilter(sub.pattern, full)) {
      const base::BytesView value(static_cast<const uint8_t*>(msg->payload), msg->payload ? msg->len : 0);
      sub.handler(full, SplitN(full, '/', sub.split), value);
    }
    rd_kafka_offset_store(msg->rkt, msg->partition, msg->offset);
    rd_kafka_message_destroy(msg);
  }
  rd_kafka_consumer_close(sub.rk);
  rd_kafka_destroy(sub.rk);
  sub.rk = nullptr;
  if (ended) {
    log.Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", sub.parts, ended);
  } else {
    log.Infof("订阅数据,发起停止,topic:%+v", sub.parts);
  }
  // The callbacks may subscribe again; not while the publisher closes.
  if (!life_.SleepFor(kResubscribePause)) RunCallbacks();
  sub.finished = true;
}

void KafkaPublisher::RunCallbacks() {
  // Run with no lock held, so that they may publish, subscribe or register
  // more; a callback registered meanwhile hears the next round.
  std::vector<std::shared_ptr<mq::Callback>> callbacks;
  {
    base::ReaderLock lock(mu_);
    callbacks = callbacks_;
  }
  for (const auto& cb : callbacks) {
    if (base::Error err = cb->Lost(*this)) logger::Errorf("lost callback err, %s", err);
  }
  for (const auto& cb : callbacks) {
    if (base::Error err = cb->Connect(*this)) logger::Errorf("connect callback err, %s", err);
  }
}

void KafkaPublisher::Close() {
  std::call_once(closed_, [this] {
    stop_life_();
    std::vector<std::unique_ptr<Subscription>> subs;
    {
      base::MutexLock lock(subs_mu_);
      closing_ = true;
      for (auto& [pattern, cancel] : cancels_) cancel();
      cancels_.clear();
      for (auto& s : subs_) s->cancel();
      subs.swap(subs_);
    }
    for (auto& s : subs) s->thread.join();

    std::shared_ptr<rd_kafka_t> client;
    std::shared_ptr<Producer> producer;
    {
      base::WriterLock lock(client_mu_);
      client.swap(client_);
      producer.swap(producer_);
    }
    if (!client) return;
    logger::Infof("关闭kafka客户端");
    if (rd_kafka_resp_err_t e = rd_kafka_flush(client.get(), kFlushMs); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      logger::Errorf("关闭kafka客户端错误:%v", KafkaError(e));
    }
    // What the flush did not get out is told now: no report comes any more.
    producer.reset();
    flights_.FailAll(SendError(base::Transient(base::Error::New("客户端为空"))));
  });
}

}  // namespace

base::Error KafkaSecurity(const KafkaConfig& cfg, std::vector<KafkaSetting>& out) {
  const TLSConfig& tls = cfg.TLS;
  const bool sasl = !cfg.SASL.Mechanism.empty();
  std::string mechanism;
  if (sasl) {
    mechanism = base::ToUpper(cfg.SASL.Mechanism);
    if (mechanism != "PLAIN" && mechanism != "SCRAM-SHA-256" && mechanism != "SCRAM-SHA-512") {
      return base::Errorf("mq.kafka.sasl.mechanism: 不支持%s, 可选PLAIN, SCRAM-SHA-256, SCRAM-SHA-512", cfg.SASL.Mechanism);
    }
  }
  if (tls.Enable && !tls.ServerName.empty()) {
    return base::Errorf("mq.kafka.tls.serverName: 不支持: kafka客户端按集群给出的各broker名称校验其证书");
  }
  if (!tls.Enable && !sasl) return nullptr;
  out.emplace_back("security.protocol", tls.Enable ? (sasl ? "sasl_ssl" : "ssl") : "sasl_plaintext");
  if (tls.Enable) {
    // Empty: the system's trust store.
    if (!tls.CAFile.empty()) out.emplace_back("ssl.ca.location", tls.CAFile);
    if (!tls.CertFile.empty()) out.emplace_back("ssl.certificate.location", tls.CertFile);
    if (!tls.KeyFile.empty()) out.emplace_back("ssl.key.location", tls.KeyFile);
    out.emplace_back("ssl.endpoint.identification.algorithm", tls.InsecureSkipVerify ? "none" : "https");
    out.emplace_back("enable.ssl.certificate.verification", tls.InsecureSkipVerify ? "false" : "true");
  }
  if (sasl) {
    out.emplace_back("sasl.mechanisms", mechanism);
    out.emplace_back("sasl.username", cfg.SASL.Username);
    out.emplace_back("sasl.password", cfg.SASL.Password);
  }
  return nullptr;
}

base::Error ParseKafkaVersion(std::string_view text, std::string& out) {
  if (text.empty()) {
    out = "0.10.2.0";
    return nullptr;
  }
  const std::vector<std::string_view> nums = base::Split(text, '.');
  bool ok = nums.size() == 3 || nums.size() == 4;
  for (std::string_view n : nums) {
    ok = ok && !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  if (!ok) return base::Errorf("解析kafka的version错误:%w", base::Errorf("invalid version `%s`", text));
  out = std::string(text);
  return nullptr;
}

base::Error NewKafka(const Config& cfg, Handle& out) {
  if (cfg.Kafka.Brokers.empty()) return base::Error::New("kafka地址为空");
  if (base::Error err = CheckTLSFiles("mq.kafka", cfg.Kafka.TLS)) return base::Errorf("创建kafka客户端错误:%w", err);
  WarnInsecure("kafka", JoinTopic(cfg.Kafka.Brokers, ","), cfg.Kafka.TLS);
  std::string version;
  if (base::Error err = ParseKafkaVersion(cfg.Kafka.Version, version)) return err;
  BalancerKind balancer = BalancerKind::Hash;
  if (base::Error err = ParseBalancer(cfg.Kafka.Balancer, balancer)) {
    logger::Warnf("初始化消息队列: 类型=kafka. %v, 按 Hash 分区", err);
  }
  auto pub = std::make_shared<KafkaPublisher>(cfg, version, balancer);
  if (base::Error err = pub->Connect(cfg.ConnectInBackground, out.offline)) return err;
  out.mq = pub;
  out.clean = [pub] { pub->Close(); };
  return nullptr;
}

}  // namespace mq
