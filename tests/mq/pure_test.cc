// The broker-independent rules: topic texts, the MQTT filter, the Kafka
// balancers and version, which publisher a type name selects, and the book
// of calls in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "sdk/conn/mq/balancer.h"
#include "sdk/conn/mq/brokers.h"
#include "sdk/conn/mq/deadline.h"
#include "sdk/conn/mq/flights.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/topic.h"

namespace {

using mq::BalancerKind;
using Strings = std::vector<std::string>;

TEST(Topic, JoinKeepsSeparatorsInsideParts) {
  EXPECT_EQ(mq::JoinTopic({"data", "p1", "t1", "d1"}, "/"), "data/p1/t1/d1");
  EXPECT_EQ(mq::JoinTopic({"data", "p1", "t1", "d1"}, "."), "data.p1.t1.d1");
  // An id with the separator adds a level: nothing is escaped.
  EXPECT_EQ(mq::JoinTopic({"data", "p/1", "t.1"}, "/"), "data/p/1/t.1");
  EXPECT_EQ(mq::JoinTopic({"x"}, "/"), "x");
  EXPECT_EQ(mq::JoinTopic({}, "/"), "");
}

TEST(Topic, SplitNLimitsTheParts) {
  struct Case {
    std::string s;
    int n;
    Strings want;
  } cases[] = {
      {"a/b/c", -1, {"a", "b", "c"}},
      {"a/b/c", 0, {}},
      {"a/b/c", 1, {"a/b/c"}},
      {"a/b/c", 2, {"a", "b/c"}},
      {"a/b/c", 3, {"a", "b", "c"}},
      {"a/b/c", 9, {"a", "b", "c"}},
      {"", -1, {""}},
      {"a//b/", -1, {"a", "", "b", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(mq::SplitN(c.s, '/', c.n), c.want) << c.s << " n=" << c.n;
}

TEST(Topic, MatchFilter) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  } cases[] = {
      {"data/+/t1/#", "data/p1/t1/d1", true},
      {"data/+/t1/#", "data/p1/t2/d1", false},
      {"data/+/t1/#", "data/p1/t1", true},  // "#" also matches no level
      {"data/+/t1/#", "data/p1/t1/d1/x/y", true},
      {"data/+/t1/#", "data/p1", false},
      {"data/+", "data/p1/t1", false},  // the whole topic must match
      {"data/+", "data/", true},       // "+" matches an empty level
      {"a/b", "a/b", true},
      {"a/b", "a/bc", false},
      {"#", "logs/p1/error/t1/d1", true},
      {"a/#/c", "a/b/c", false},  // "#" only as the last level
  };
  for (const Case& c : cases) EXPECT_EQ(mq::MatchFilter(c.filter, c.topic), c.want) << c.filter << " ~ " << c.topic;
}

// Reference values of the two hashes (published test vectors and values
// computed apart from this code).
TEST(Balancer, Hashes) {
  EXPECT_EQ(mq::Fnv1a32(base::AsBytes("")), 0x811c9dc5u);
  EXPECT_EQ(mq::Fnv1a32(base::AsBytes("a")), 0xe40c292cu);
  EXPECT_EQ(mq::Fnv1a32(base::AsBytes("foobar")), 0xbf9cf968u);
  EXPECT_EQ(mq::Fnv1a32(base::AsBytes("p1/t1/d1")), 0xa644100eu);
  EXPECT_EQ(mq::Crc32(base::AsBytes("123456789")), 0xcbf43926u);
  EXPECT_EQ(mq::Crc32(base::AsBytes("a")), 0xe8b7be43u);
  EXPECT_EQ(mq::Crc32(base::AsBytes("p1/t1/d1")), 0x16072173u);
}

TEST(Balancer, PartitionsOfKnownKeys) {
  // FNV-1a of p1/t1/d1 is 0xa644100e, as signed -1505488882; of
  // p1/error/t1/d1 0x1278ac3f (top bit clear, so Hash and ReferenceHash
  // agree). CRC-32 of p1/t1/d1 is 0x16072173 = 369565043.
  struct Case {
    const char* key;
    int32_t n;
    int32_t hash, reference, crc;
  } cases[] = {
      {"p1/t1/d1", 3, 1, 1, 0},       {"p1/t1/d1", 4, 2, 2, 3},  {"p1/t1/d1", 7, 2, 0, 3},
      {"p1/t2/d1", 4, 3, 1, 1},       {"x", 4, 1, 3, 3},         {"a", 7, 6, 3, 4},
      {"p1/error/t1/d1", 4, 3, 3, 0}, {"foobar", 7, 4, 5, 6},    {"", 4, 3, 1, 0},
  };
  for (const Case& c : cases) {
    const auto key = base::AsBytes(c.key);
    EXPECT_EQ(mq::HashPartition(key, c.n), c.hash) << c.key << " n=" << c.n;
    EXPECT_EQ(mq::ReferenceHashPartition(key, c.n), c.reference) << c.key << " n=" << c.n;
    EXPECT_EQ(mq::Crc32Partition(key, c.n), c.crc) << c.key << " n=" << c.n;
    EXPECT_EQ(mq::Balancer(BalancerKind::Hash).Partition(key, c.n), c.hash);
    EXPECT_EQ(mq::Balancer(BalancerKind::ReferenceHash).Partition(key, c.n), c.reference);
    EXPECT_EQ(mq::Balancer(BalancerKind::CRC32).Partition(key, c.n), c.crc);
  }
}

TEST(Balancer, NamesAndRoundRobin) {
  struct Case {
    const char* name;
    BalancerKind want;
  } known[] = {
      {"", BalancerKind::Hash},
      {"Hash", BalancerKind::Hash},
      {"ReferenceHash", BalancerKind::ReferenceHash},
      {"CRC32Balancer", BalancerKind::CRC32},
      {"Murmur2Balancer", BalancerKind::RoundRobin},
  };
  for (const Case& c : known) {
    BalancerKind got = BalancerKind::CRC32;
    base::Error err = mq::ParseBalancer(c.name, got);
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The names are exact: a near miss partitions as Hash, and is said.
  for (const char* other : {"hash", "crc32balancer", "Random", " Hash"}) {
    BalancerKind got = BalancerKind::CRC32;
    EXPECT_EQ(mq::ParseBalancer(other, got).Message(),
              base::Sprintf("解析kafka的balancer错误:unknown balancer `%s`, want Hash, ReferenceHash, "
                            "CRC32Balancer or Murmur2Balancer",
                            other))
        << other;
    EXPECT_EQ(got, BalancerKind::Hash) << other;
  }
  // One counter per publisher, whatever the key; each has its own.
  mq::Balancer a(BalancerKind::RoundRobin), b(BalancerKind::RoundRobin);
  std::vector<int32_t> got;
  for (const char* key : {"k", "k", "other", "k", "k"}) got.push_back(a.Partition(base::AsBytes(key), 4));
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2, 3, 0}));
  EXPECT_EQ(b.Partition(base::AsBytes("k"), 4), 0);
}

TEST(KafkaVersion, Parse) {
  std::string v;
  ASSERT_FALSE(mq::ParseKafkaVersion("", v));
  EXPECT_EQ(v, "0.10.2.0");
  for (const char* ok : {"2.8.0", "0.10.2.0", "3.4.1", "0.8.2.2"}) {
    EXPECT_FALSE(mq::ParseKafkaVersion(ok, v)) << ok;
    EXPECT_EQ(v, ok);
  }
  for (const char* bad : {"2.8", "2", "2.8.0.1.2", "v2.8.0", "2..0", "2.8.x", " 2.8.0"}) {
    base::Error err = mq::ParseKafkaVersion(bad, v);
    EXPECT_EQ(err.Message(), std::string("解析kafka的version错误:invalid version `") + bad + "`");
  }
}

// The TLS and SASL settings as librdkafka's configuration: a plain link
// sets nothing; a mechanism in any case is named in upper case; only the
// mechanisms librdkafka verifies the broker with are taken.
TEST(KafkaSecurity, Settings) {
  using Settings = std::vector<mq::KafkaSetting>;
  auto tls = [](mq::KafkaConfig& c) {
    c.TLS.Enable = true;
    c.TLS.CAFile = "/ca.pem";
  };
  auto sasl = [](mq::KafkaConfig& c, const char* mechanism) {
    c.SASL.Mechanism = mechanism;
    c.SASL.Username = "u";
    c.SASL.Password = "p@ss";
  };
  struct Case {
    const char* name;
    std::function<void(mq::KafkaConfig&)> set;
    Settings want;
    std::string err;
  };
  const Case cases[] = {
      {"plain", [](mq::KafkaConfig& c) { c.TLS.CAFile = "/ignored.pem"; }, {}, ""},
      {"tls",
       [&](mq::KafkaConfig& c) {
         tls(c);
         c.TLS.CertFile = "/client.pem";
         c.TLS.KeyFile = "/client.key";
       },
       {{"security.protocol", "ssl"},
        {"ssl.ca.location", "/ca.pem"},
        {"ssl.certificate.location", "/client.pem"},
        {"ssl.key.location", "/client.key"},
        {"ssl.endpoint.identification.algorithm", "https"},
        {"enable.ssl.certificate.verification", "true"}},
       ""},
      {"tls, system CAs, unchecked",
       [](mq::KafkaConfig& c) {
         c.TLS.Enable = true;
         c.TLS.InsecureSkipVerify = true;
       },
       {{"security.protocol", "ssl"},
        {"ssl.endpoint.identification.algorithm", "none"},
        {"enable.ssl.certificate.verification", "false"}},
       ""},
      {"sasl over tls",
       [&](mq::KafkaConfig& c) {
         tls(c);
         sasl(c, "scram-sha-512");
       },
       {{"security.protocol", "sasl_ssl"},
        {"ssl.ca.location", "/ca.pem"},
        {"ssl.endpoint.identification.algorithm", "https"},
        {"enable.ssl.certificate.verification", "true"},
        {"sasl.mechanisms", "SCRAM-SHA-512"},
        {"sasl.username", "u"},
        {"sasl.password", "p@ss"}},
       ""},
      {"sasl in plain",
       [&](mq::KafkaConfig& c) { sasl(c, "PLAIN"); },
       {{"security.protocol", "sasl_plaintext"},
        {"sasl.mechanisms", "PLAIN"},
        {"sasl.username", "u"},
        {"sasl.password", "p@ss"}},
       ""},
      {"scram-sha-256", [&](mq::KafkaConfig& c) { sasl(c, "SCRAM-SHA-256"); },
       {{"security.protocol", "sasl_plaintext"},
        {"sasl.mechanisms", "SCRAM-SHA-256"},
        {"sasl.username", "u"},
        {"sasl.password", "p@ss"}},
       ""},
      {"gssapi", [&](mq::KafkaConfig& c) { sasl(c, "GSSAPI"); }, {},
       "mq.kafka.sasl.mechanism: 不支持GSSAPI, 可选PLAIN, SCRAM-SHA-256, SCRAM-SHA-512"},
      {"oauthbearer", [&](mq::KafkaConfig& c) { sasl(c, "OAUTHBEARER"); }, {},
       "mq.kafka.sasl.mechanism: 不支持OAUTHBEARER, 可选PLAIN, SCRAM-SHA-256, SCRAM-SHA-512"},
      {"server name",
       [&](mq::KafkaConfig& c) {
         tls(c);
         c.TLS.ServerName = "kafka.example";
       },
       {}, "mq.kafka.tls.serverName: 不支持: kafka客户端按集群给出的各broker名称校验其证书"},
  };
  for (const Case& c : cases) {
    mq::KafkaConfig cfg;
    c.set(cfg);
    Settings got;
    base::Error err = mq::KafkaSecurity(cfg, got);
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(NewMQ, TypeNames) {
  mq::Handle h;
  mq::Config cfg;
  for (const char* type : {"amqp", "", "rabbitmq", "mqtt3"}) {
    cfg.Type = type;
    EXPECT_EQ(mq::NewMQ(cfg, h).Message(), "未知mq类型") << type;
  }
  // Kafka in any case reaches the Kafka publisher, which refuses an empty
  // broker list before connecting anywhere.
  for (const char* type : {"KAFKA", "Kafka", "kafka"}) {
    cfg.Type = type;
    EXPECT_EQ(mq::NewMQ(cfg, h).Message(), "kafka地址为空") << type;
  }
  cfg.Kafka.Brokers = {"127.0.0.1:1"};
  cfg.Kafka.Version = "2.8";
  EXPECT_EQ(mq::NewMQ(cfg, h).Message(), "解析kafka的version错误:invalid version `2.8`");
  EXPECT_FALSE(h.mq);
}

TEST(Deadline, ContextFirstThenSetting) {
  using namespace std::chrono_literals;
  const auto now = base::Context::Clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 2s);
  EXPECT_EQ(mq::OperationDeadline(ctx, 60s), ctx.Deadline());
  auto fallback = mq::OperationDeadline(base::Context(), 60s);
  ASSERT_TRUE(fallback);
  EXPECT_GE(*fallback, now + 60s);
  EXPECT_FALSE(mq::OperationDeadline(base::Context(), 0s));
  cancel();
}

}  // namespace

// The book of calls in flight, without a library behind it.
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The library's answers race the deadlines: each call still ends once.
TEST(Flights, AnswerAndDeadlineRaceEndEachCallOnce) {
  constexpr int kCalls = 5000;
  std::vector<std::atomic<int>> calls(kCalls);
  std::atomic<int> ended{0};
  {
    mq::Flights book("test-flights");
    std::vector<uint64_t> ids;
    for (int i = 0; i < kCalls; ++i) {
      ids.push_back(book.Add(Clock::now() + std::chrono::microseconds(i % 500), [&, i](const base::Error&) {
        calls[i]++;
        ended++;
      }, [] { return base::Error::New("late"); }));
    }
    std::thread answering([&] {
      for (uint64_t id : ids) book.Finish(id, nullptr);
    });
    answering.join();
    const auto until = Clock::now() + 10s;
    while (ended < kCalls && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(calls[i], 1) << i;
}

// A refused call is told on the book's thread, never on the caller's; what
// is open when the book goes hears so, once.
TEST(Flights, FailuresLeaveTheCallersStack) {
  std::atomic<int> told{0};
  std::thread::id on;
  base::Error closed;
  {
    mq::Flights book("test-flights");
    std::promise<void> done;
    book.Tell([&](const base::Error& err) {
      on = std::this_thread::get_id();
      EXPECT_EQ(err.Message(), "refused");
      done.set_value();
    }, base::Error::New("refused"));
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_NE(on, std::this_thread::get_id());
    book.Add(std::nullopt, [&](const base::Error& err) {
      closed = err;
      told++;
    }, nullptr);
  }
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(base::IsTransient(closed));
}

// An outcome that drops the last reference to the book's owner ends the
// book on the book's own thread.
TEST(Flights, OutcomeMayDestroyTheBook) {
  auto book = std::make_shared<mq::Flights>("test-flights");
  std::promise<void> gone;
  auto* raw = book.get();
  raw->Add(Clock::now(), [book = std::move(book), &gone](const base::Error&) mutable {
    book.reset();
    gone.set_value();
  }, [] { return base::Error::New("expired"); });
  EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
