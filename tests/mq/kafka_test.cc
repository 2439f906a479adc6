// The Kafka publisher against librdkafka's mock cluster (brokers in this
// process on loopback ports). A plain consumer reads back what arrived.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/conn/mq/balancer.h"
#include "sdk/conn/mq/mq.h"
#include "tests/mq/support.h"
#include "tests/support/certs.h"

#ifndef GBT_UNDER_TSAN
#define GBT_UNDER_TSAN 0
#endif

namespace {

using namespace mqtest;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

class MockCluster {
 public:
  explicit MockCluster(int brokers = 1) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // This handle only hosts the cluster; its complaints are of no interest.
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    mc_ = rd_kafka_mock_cluster_new(rk_, brokers);
  }
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mc_); }
  void Topic(const std::string& name, int partitions) {
    ASSERT_EQ(rd_kafka_mock_topic_create(mc_, name.c_str(), partitions, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  rd_kafka_mock_cluster_t* get() { return mc_; }

 private:
  rd_kafka_t* rk_;
  rd_kafka_mock_cluster_t* mc_;
};

struct Record {
  int32_t partition;
  std::string key, value;
};

// Reads `topic` from the beginning until `want` records arrived.
std::vector<Record> ReadBack(const MockCluster& mc, const std::string& topic, int partitions, size_t want) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", mc.bootstraps().c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "reader", err, sizeof err);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) {
    rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  std::vector<Record> out;
  const auto until = Clock::now() + 10s;
  while (out.size() < want && Clock::now() < until) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      out.push_back(Record{m->partition, std::string(static_cast<const char*>(m->key), m->key_len),
                           std::string(static_cast<const char*>(m->payload), m->len)});
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return out;
}

class Kafka : public testing::Test {
 protected:
  void SetUp() override {
#if GBT_UNDER_TSAN
    // The sanitizer does not see threads started with thrd_create, as
    // librdkafka starts its own, and fails inside them.
    GTEST_SKIP() << "librdkafka under ThreadSanitizer";
#endif
  }
};

mq::Config KafkaConfig(const MockCluster& mc) {
  mq::Config cfg;
  cfg.Type = "kafka";
  cfg.Timeout = 10s;
  cfg.Kafka.Brokers = {mc.bootstraps()};
  cfg.Kafka.Version = "2.8.0";
  cfg.Kafka.GroupID = "g1";
  cfg.Kafka.ClientID = "gbt-test";
  return cfg;
}

// Made to connect in the background, a publisher whose brokers do not
// answer is made all the same once the start-up check gives up; the client
// goes on dialling, and a publish goes out once the brokers are back.
TEST_F(Kafka, ConnectsInTheBackgroundWhenTheBrokersComeLater) {
  MockCluster mc;
  mc.Topic("data", 1);
  ASSERT_EQ(rd_kafka_mock_broker_set_down(mc.get(), 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  mq::Config cfg = KafkaConfig(mc);
  cfg.ConnectInBackground = true;
  mq::Handle h;
  ASSERT_FALSE(mq::NewMQ(cfg, h));
  ASSERT_TRUE(h.mq);
  EXPECT_EQ(h.offline.Message().rfind("创建kafka客户端错误:", 0), 0u) << h.offline.Message();
  // Another topic, so that what the client still holds of it when the
  // brokers return does not mix with the read-back below.
  const base::Error down = h.mq->Publish(WithTimeout(1s), {"away"}, base::AsBytes(""));
  EXPECT_TRUE(base::IsTransient(down)) << down.Message();

  ASSERT_EQ(rd_kafka_mock_broker_set_up(mc.get(), 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  ASSERT_FALSE(h.mq->Publish(WithTimeout(30s), {"data", "p1", "t1", "d1"}, base::AsBytes("late")));
  auto data = ReadBack(mc, "data", 1, 1);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].value, "late");
  h.clean();
}

TEST_F(Kafka, TopicAndKeyOfAPointAndOfASinglePart) {
  MockCluster mc;
  mc.Topic("data", 4);
  mc.Topic("x", 1);
  mq::Config cfg = KafkaConfig(mc);
  cfg.Type = "Kafka";
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"data", "p1", "t1", "d1"}, base::AsBytes("v1")));
  ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"x"}, base::AsBytes("v2")));
  auto data = ReadBack(mc, "data", 4, 1);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].key, "p1/t1/d1");
  EXPECT_EQ(data[0].value, "v1");
  EXPECT_EQ(data[0].partition, mq::HashPartition(base::AsBytes("p1/t1/d1"), 4));
  auto x = ReadBack(mc, "x", 1, 1);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].key, "x");
  h.clean();
}

// Each balancer setting, as the partitioner of the client, against the
// partitions worked out by hand for the same keys.
TEST_F(Kafka, AllReplicasAcknowledge) {
  MockCluster mc;
  mc.Topic("data", 1);
  mq::Config cfg = KafkaConfig(mc);
  cfg.Kafka.RequiredAcks = "all";
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"data", "p1", "t1", "d1"}, base::AsBytes("v1")));
  EXPECT_EQ(ReadBack(mc, "data", 1, 1).size(), 1u);
  h.clean();
}

TEST_F(Kafka, BalancersPlaceKnownKeys) {
  MockCluster mc;
  const Strings keys = {"p1/t1/d1", "p1/t2/d1", "x", "a", "foobar", "p1/error/t1/d1"};
  struct Case {
    const char* balancer;
    int32_t (*want)(base::BytesView, int32_t);
  } cases[] = {
      {"", mq::HashPartition},
      {"Hash", mq::HashPartition},
      {"ReferenceHash", mq::ReferenceHashPartition},
      {"CRC32Balancer", mq::Crc32Partition},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string topic = "bal" + std::to_string(n++);
    mc.Topic(topic, 4);
    mq::Config cfg = KafkaConfig(mc);
    cfg.Kafka.Balancer = c.balancer;
    mq::Handle h = MustConnect(cfg);
    ASSERT_TRUE(h.mq);
    for (const std::string& key : keys) {
      ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {topic, key}, base::AsBytes(key)));
    }
    for (const Record& r : ReadBack(mc, topic, 4, keys.size())) {
      EXPECT_EQ(r.partition, c.want(base::AsBytes(r.key), 4)) << c.balancer << " " << r.key;
    }
    h.clean();
  }

  // "Murmur2Balancer" is round robin over the partitions.
  mc.Topic("rr", 4);
  mq::Config cfg = KafkaConfig(mc);
  cfg.Kafka.Balancer = "Murmur2Balancer";
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"rr", "same-key"}, base::AsBytes(std::to_string(i))));
  }
  auto got = ReadBack(mc, "rr", 4, 8);
  ASSERT_EQ(got.size(), 8u);
  for (const Record& r : got) EXPECT_EQ(r.partition, std::stoi(r.value) % 4) << r.value;
  h.clean();
}

TEST_F(Kafka, ConfiguredPartitionOnEveryMessage) {
  MockCluster mc;
  mc.Topic("data", 4);
  mq::Config cfg = KafkaConfig(mc);
  cfg.Kafka.Partition = 3;
  cfg.Kafka.Balancer = "CRC32Balancer";
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  for (const char* dev : {"d1", "d2", "d3", "d4", "d5"}) {
    ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"data", "p1", "t1", dev}, base::AsBytes(dev)));
  }
  auto got = ReadBack(mc, "data", 4, 5);
  ASSERT_EQ(got.size(), 5u);
  for (const Record& r : got) EXPECT_EQ(r.partition, 3) << r.key;
  h.clean();
}

TEST_F(Kafka, SubscriptionFilterAndItsEnd) {
  MockCluster mc;
  mc.Topic("data", 1);  // one partition: the messages keep their order
  mq::Handle h = MustConnect(KafkaConfig(mc));
  ASSERT_TRUE(h.mq);
  auto cb = std::make_shared<RecordingCallback>();
  h.mq->Callback(cb);
  Inbox in;
  const size_t mark = LogMark();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ASSERT_FALSE(h.mq->Consume(ctx, {"data", "+", "t1", "#"}, -1, in.Handler()));
  ASSERT_TRUE(WaitLog("kafka handler setup,topic:[data + t1 #],MemberID:", mark, 20s));
  EXPECT_TRUE(WaitLog("订阅数据,topic:data", mark));

  // A new group starts at the newest offset once its position is known:
  // send probes until one arrives, then the messages under test.
  const auto until = Clock::now() + 20s;
  while (in.All().empty() && Clock::now() < until) {
    ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"data", "p0", "t1", "probe"}, base::AsBytes("")));
    in.WaitCount(1, 200ms);
  }
  ASSERT_FALSE(in.All().empty());
  for (const char* table : {"t1", "t2", "t1"}) {
    ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"data", "p1", table, "d1"}, base::AsBytes(table)));
  }
  ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"data", "p1", "t1", "last"}, base::AsBytes("")));
  std::vector<Inbox::Msg> got;
  const auto until2 = Clock::now() + 10s;
  while (Clock::now() < until2) {
    got.clear();
    for (const auto& m : in.All()) {
      if (m.topic.find("probe") == std::string::npos) got.push_back(m);
    }
    if (!got.empty() && got.back().topic == "data/p1/t1/last") break;
    in.WaitCount(in.All().size() + 1, 100ms);
  }
  ASSERT_EQ(got.size(), 3u);  // the t2 message came between and was dropped
  EXPECT_EQ(got[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(got[0].parts, (Strings{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(got[1].topic, "data/p1/t1/d1");
  EXPECT_EQ(got[1].payload, "t1");

  // The end of the subscription is logged, then the callbacks run.
  cancel();
  EXPECT_TRUE(WaitLog("订阅数据,上下文消费错误停止,topic:data", mark));
  EXPECT_TRUE(WaitLog("kafka handler cleanup,topic:[data + t1 #]", mark));
  EXPECT_TRUE(WaitLog("订阅数据,发起停止,topic:[data + t1 #]", mark));
  ASSERT_TRUE(cb->WaitCalls(2));
  EXPECT_EQ(cb->Calls(), (Strings{"lost", "connect"}));
  h.clean();
}

TEST_F(Kafka, DeliversAfterTheBrokerReturns) {
  MockCluster mc;
  mc.Topic("data", 1);
  mq::Config cfg = KafkaConfig(mc);
  cfg.Timeout = 30s;
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"data", "before"}, base::AsBytes("1")));

  ASSERT_EQ(rd_kafka_mock_broker_set_down(mc.get(), 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  auto sent = std::async(std::launch::async, [&] {
    return h.mq->Publish(WithTimeout(30s), {"data", "while", "down"}, base::AsBytes("2"));
  });
  // Still waiting for the acknowledgement while the broker is away.
  EXPECT_EQ(sent.wait_for(500ms), std::future_status::timeout);
  ASSERT_EQ(rd_kafka_mock_broker_set_up(mc.get(), 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  base::Error err = testsupport::GetWithin(sent, 60s, "a publish with a 30 s deadline");
  EXPECT_FALSE(err) << err.Message();
  auto got = ReadBack(mc, "data", 1, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].key, "while/down");
  h.clean();
}

// A broker that takes its time answering: the publish returns at its own
// deadline rather than the client's much longer one.
TEST_F(Kafka, PublishGivesUpAtTheDeadline) {
  MockCluster mc;
  mc.Topic("data", 1);
  mq::Handle h = MustConnect(KafkaConfig(mc));
  ASSERT_TRUE(h.mq);
  ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"data", "warm"}, base::AsBytes("")));
  ASSERT_EQ(rd_kafka_mock_broker_set_rtt(mc.get(), 1, 5000), RD_KAFKA_RESP_ERR_NO_ERROR);
  const auto start = Clock::now();
  base::Error err = h.mq->Publish(WithTimeout(300ms), {"data", "p1", "t1", "d1"}, base::AsBytes(""));
  const auto took = Clock::now() - start;
  EXPECT_EQ(err.Message(), "发送消息错误:发布消息超时,topic:data/p1/t1/d1,错误:context deadline exceeded");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  rd_kafka_mock_broker_set_rtt(mc.get(), 1, 0);
  h.clean();
}

TEST_F(Kafka, EmptyTopicAndTheCleanUp) {
  MockCluster mc;
  mq::Handle h = MustConnect(KafkaConfig(mc));
  ASSERT_TRUE(h.mq);
  EXPECT_EQ(h.mq->Publish(WithTimeout(1s), {}, base::AsBytes("")).Message(), "topic为空");
  EXPECT_EQ(h.mq->Consume(WithTimeout(1s), {}, -1, nullptr).Message(), "topic为空");
  EXPECT_EQ(h.mq->UnSubscription(WithTimeout(1s), {}).Message(), "topic为空");
  EXPECT_FALSE(h.mq->UnSubscription(WithTimeout(1s), {"data"}));
  const size_t mark = LogMark();
  h.clean();
  EXPECT_TRUE(WaitLog("关闭kafka客户端", mark));
  EXPECT_EQ(h.mq->Publish(WithTimeout(1s), {"data"}, base::AsBytes("")).Message(), "客户端为空");
}

}  // namespace

namespace {

// Many messages in flight over four partitions, while the cluster fails
// some produce requests with a retriable error: every message arrives once,
// each key's in call order, whichever way order is kept (the idempotent
// producer with acks from all replicas; one request in flight with acks 1).
TEST_F(Kafka, ManyInFlightKeepEachKeysOrderAcrossRetries) {
  struct Case {
    const char* acks;
  } cases[] = {{""}, {"1"}};
  for (const Case& c : cases) {
    MockCluster mc;
    mc.Topic("order", 4);
    mq::Config cfg = KafkaConfig(mc);
    cfg.Kafka.RequiredAcks = c.acks;
    mq::Handle h = MustConnect(cfg);
    ASSERT_TRUE(h.mq);
    ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"order", "warm"}, base::AsBytes("")));
    // Produce is request type 0.
    rd_kafka_mock_push_request_errors(mc.get(), 0, 4, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS,
                                      RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS, RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT,
                                      RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
    constexpr size_t kCount = 1000;
    Outcomes out;
    for (size_t i = 0; i < kCount; ++i) {
      const std::string value = std::to_string(i);
      h.mq->PublishAsync({"order", "d" + std::to_string(i % 4)}, base::Bytes(value.begin(), value.end()), 20s,
                         out.Done(i));
    }
    ASSERT_TRUE(out.WaitAll(kCount, 30s)) << c.acks;
    for (const auto& o : out.All()) {
      EXPECT_EQ(o.calls, 1);
      EXPECT_FALSE(o.err) << o.err.Message();
    }
    std::map<std::string, int> last;
    size_t seen = 0;
    for (const Record& r : ReadBack(mc, "order", 4, kCount + 1)) {
      if (r.key == "warm") continue;
      ++seen;
      const int v = std::stoi(r.value);
      auto it = last.find(r.key);
      if (it != last.end()) {
        EXPECT_LT(it->second, v) << c.acks << " " << r.key;
      }
      last[r.key] = v;
    }
    EXPECT_EQ(seen, kCount) << c.acks;
    h.clean();
  }
}

// The broker answers after the timeout: done tells the timeout then (not
// before), and the delivery report that comes later finds nothing, though
// the caller's state behind done is gone.
TEST_F(Kafka, AsyncTimeoutAndTheLateReport) {
  MockCluster mc;
  mc.Topic("data", 1);
  mq::Config cfg = KafkaConfig(mc);
  cfg.RequireAck = true;
  cfg.Kafka.RequiredAcks = "1";
  const size_t mark = LogMark();
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  EXPECT_EQ(CountLog("不采用配置mq.kafka.requiredAcks=1", mark), 1);
  ASSERT_FALSE(h.mq->Publish(WithTimeout(10s), {"data", "warm"}, base::AsBytes("")));
  ASSERT_EQ(rd_kafka_mock_broker_set_rtt(mc.get(), 1, 1500), RD_KAFKA_RESP_ERR_NO_ERROR);
  {
    auto out = std::make_unique<Outcomes>();
    const auto start = Clock::now();
    for (size_t i = 0; i < 20; ++i) h.mq->PublishAsync({"data", "p1"}, base::Bytes{'x'}, 300ms, out->Done(i));
    ASSERT_TRUE(out->WaitAll(20, 10s));
    for (const auto& o : out->All()) {
      EXPECT_EQ(o.err.Message(), "发送消息错误:发布消息超时,topic:data/p1,错误:context deadline exceeded");
      EXPECT_TRUE(base::IsTransient(o.err));
      EXPECT_GE(o.at - start, 300ms);
    }
  }
  rd_kafka_mock_broker_set_rtt(mc.get(), 1, 0);
  // Behind the late ones on the same partition: once it is in, so are they.
  EXPECT_FALSE(h.mq->Publish(WithTimeout(20s), {"data", "after"}, base::AsBytes("")));
  h.clean();
}

// Connect and Lost callbacks run with no lock held: they may register
// another callback, publish and subscribe again.
TEST_F(Kafka, CallbacksMayCallBackIn) {
  MockCluster mc;
  mc.Topic("data", 1);
  mq::Handle h = MustConnect(KafkaConfig(mc));
  ASSERT_TRUE(h.mq);
  auto late = std::make_shared<RecordingCallback>();
  auto cb = std::make_shared<RecordingCallback>();
  Inbox in;
  cb->onLost = [&](mq::MQ& m) { return m.Publish(WithTimeout(10s), {"data", "from-lost"}, base::AsBytes("")); };
  cb->onConnect = [&](mq::MQ& m) {
    m.Callback(late);
    return m.Consume(base::Context(), {"data", "#"}, -1, in.Handler());
  };
  h.mq->Callback(cb);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ASSERT_FALSE(h.mq->Consume(ctx, {"data", "#"}, -1, in.Handler()));
  cancel();
  ASSERT_TRUE(cb->WaitCalls(2));
  EXPECT_EQ(cb->Calls(), (Strings{"lost", "connect"}));
  EXPECT_TRUE(late->Calls().empty());
  h.clean();
}

// A link the broker refuses fails start-up with the client's reason, at
// once ("kafka连接被拒绝" comes only before the start-up wait ends), and no
// record shows the password. The mock cluster knows no SASL, so it refuses
// any login; it speaks no TLS either, so a TLS listener of mosquitto stands
// in for a broker whose certificate (signed by another CA) is checked.
TEST_F(Kafka, RefusedLinksAreClearErrors) {
  MockCluster mc;
  Mosquitto tlsPeer(testsupport::TLSListener{testsupport::TestCerts().ca, testsupport::TestCerts().serverCert,
                                             testsupport::TestCerts().serverKey});
  struct Case {
    const char* name;
    std::function<void(mq::Config&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"SASL login", [](mq::Config& c) { c.Kafka.SASL = {"plain", "gbt", "kafka-s3cret"}; },
       "创建kafka客户端错误:kafka连接被拒绝: sasl_plaintext://"},
      {"TLS handshake",
       [&](mq::Config& c) {
         c.Kafka.Brokers = {"127.0.0.1:" + std::to_string(tlsPeer.port())};
         c.Kafka.TLS.Enable = true;
         c.Kafka.TLS.CAFile = testsupport::TestCerts().otherCa;
         c.Kafka.SASL = {"SCRAM-SHA-256", "gbt", "kafka-s3cret"};
       },
       "创建kafka客户端错误:kafka连接被拒绝: sasl_ssl://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mq::Config cfg = KafkaConfig(mc);
    c.set(cfg);
    const size_t mark = LogMark();
    mq::Handle h;
    base::Error err = mq::NewMQ(cfg, h);
    ASSERT_TRUE(err);
    EXPECT_FALSE(h.mq);
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
    EXPECT_EQ(err.Message().find("kafka-s3cret"), std::string::npos) << err.Message();
    EXPECT_EQ(testsupport::ReadLog().substr(mark).find("kafka-s3cret"), std::string::npos);
    if (cfg.Kafka.TLS.Enable) {
      EXPECT_NE(err.Message().find("certificate verify failed"), std::string::npos) << err.Message();
    }
  }
}

}  // namespace
