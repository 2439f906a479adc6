// The MQTT publisher against a mosquitto started by the test, and against a
// listener that accepts and then never reads.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/mq.h"
#include "tests/mq/support.h"
#include "tests/support/certs.h"
#include "tests/support/servers.h"

namespace {

using namespace mqtest;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

mq::Config MqttConfig(uint16_t port) {
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.Timeout = 5s;
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = port;
  cfg.MQTT.Username = "admin";
  cfg.MQTT.Password = "tamrix";
  cfg.MQTT.ConnectTimeout = 5;
  return cfg;
}

Mosquitto& SharedMosquitto() {
  static Mosquitto m;
  return m;
}

// Accepts one client, answers its CONNECT (when asked to) and then reads
// nothing more: what a broker that stopped working looks like from outside.
class SilentBroker {
 public:
  explicit SilentBroker(bool connack) : connack_(connack) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Small buffers on our side fill up sooner.
    int small = 4096;
    setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    port_ = testsupport::BindLoopback(listen_);
    ::listen(listen_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentBroker() {
    stop_ = true;
    thread_.join();
    if (client_ >= 0) ::close(client_);
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  // Starts reading again (and throws it away).
  void Drain() { drain_ = true; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{client_ >= 0 ? client_ : listen_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if (client_ < 0) {
        client_ = ::accept(listen_, nullptr, nullptr);
        continue;
      }
      if (drain_) {
        char buf[65536];
        if (::recv(client_, buf, sizeof buf, 0) <= 0) {
          ::close(client_);
          client_ = -1;
        }
        continue;
      }
      if (answered_ || !connack_) {
        // Never reads again.
        std::this_thread::sleep_for(20ms);
        continue;
      }
      char buf[256];
      if (::recv(client_, buf, sizeof buf, 0) <= 0) continue;
      const unsigned char ack[] = {0x20, 0x02, 0x00, 0x00};
      // Bounded, so that the destructor's join never waits on a client
      // that does not read.
      answered_ = testsupport::SendWithin(client_, ack, sizeof ack, Clock::now() + 1s).kind ==
                  testsupport::SendOutcome::kSent;
    }
  }

  const bool connack_;
  int listen_ = -1, client_ = -1;
  uint16_t port_ = 0;
  bool answered_ = false;
  std::atomic<bool> stop_{false}, drain_{false};
  std::thread thread_;
};

TEST(Mqtt, TypeInAnyCaseConnects) {
  for (const char* type : {"MQTT", "Mqtt", "mqtt"}) {
    mq::Config cfg = MqttConfig(SharedMosquitto().port());
    cfg.Type = type;
    mq::Handle h = MustConnect(cfg);
    ASSERT_TRUE(h.mq) << type;
    EXPECT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes("{}"))) << type;
    h.clean();
  }
}

TEST(Mqtt, PointTopicFilterAndUnsubscribe) {
  const mq::Config cfg = MqttConfig(SharedMosquitto().port());
  mq::Handle pub = MustConnect(cfg), sub = MustConnect(cfg);
  ASSERT_TRUE(pub.mq && sub.mq);
  Inbox data, marks;
  ASSERT_FALSE(sub.mq->Consume(WithTimeout(5s), {"data", "+", "t1", "#"}, 2, data.Handler()));
  ASSERT_FALSE(sub.mq->Consume(WithTimeout(5s), {"mark"}, -1, marks.Handler()));

  for (const char* dev : {"t1/d1", "t2/d1", "t1/d2"}) {
    const Strings parts = {"data", "p1", std::string(dev).substr(0, 2), std::string(dev).substr(3)};
    ASSERT_FALSE(pub.mq->Publish(WithTimeout(5s), parts, base::AsBytes(dev)));
  }
  ASSERT_TRUE(data.WaitCount(2));
  auto got = data.All();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(got[0].parts, (Strings{"data", "p1/t1/d1"}));
  EXPECT_EQ(got[0].payload, "t1/d1");
  EXPECT_EQ(got[1].topic, "data/p1/t1/d2");  // t2 was filtered out

  // Unsubscribed: a later marker arrives, the data message does not.
  ASSERT_FALSE(sub.mq->UnSubscription(WithTimeout(5s), {"data", "+", "t1", "#"}));
  ASSERT_FALSE(pub.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes("late")));
  ASSERT_FALSE(pub.mq->Publish(WithTimeout(5s), {"mark"}, base::AsBytes("m")));
  ASSERT_TRUE(marks.WaitCount(1));
  EXPECT_EQ(data.All().size(), 2u);
  pub.clean();
  sub.clean();
  // After the clean-up a publish fails instead of hanging.
  EXPECT_TRUE(pub.mq->Publish(WithTimeout(2s), {"x"}, base::AsBytes("")));
}

TEST(Mqtt, ConnectFailuresEndCreation) {
  mq::Handle h;
  // Nothing listens.
  base::Error err = mq::NewMQ(MqttConfig(FreePort()), h);
  EXPECT_NE(err.Message().find("MQTT error"), std::string::npos) << err.Message();

  // A listener that never answers: the configured connect timeout applies.
  SilentBroker silent(false);
  mq::Config cfg = MqttConfig(silent.port());
  cfg.MQTT.ConnectTimeout = 1;
  const auto start = Clock::now();
  EXPECT_TRUE(mq::NewMQ(cfg, h));
  EXPECT_LT(Clock::now() - start, 5s);

  cfg = MqttConfig(SharedMosquitto().port());
  cfg.MQTT.ProtocolVersion = 7;
  EXPECT_EQ(mq::NewMQ(cfg, h).Message(), "不支持的MQTT协议版本: 7");
  EXPECT_FALSE(h.mq);
}

// Made to connect in the background, a publisher whose broker is not there
// yet is made all the same: publishes fail as after a lost connection,
// marked worth trying again, and Paho keeps dialling until the broker comes.
TEST(Mqtt, ConnectsInTheBackgroundWhenTheBrokerComesLater) {
  const uint16_t port = FreePort();
  mq::Config cfg = MqttConfig(port);
  cfg.ConnectInBackground = true;
  mq::Handle h;
  ASSERT_FALSE(mq::NewMQ(cfg, h));
  ASSERT_TRUE(h.mq);
  EXPECT_NE(h.offline.Message().find("MQTT error"), std::string::npos) << h.offline.Message();
  auto cb = std::make_shared<RecordingCallback>();
  h.mq->Callback(cb);
  const base::Error down = h.mq->Publish(WithTimeout(2s), {"data", "down"}, base::AsBytes(""));
  EXPECT_TRUE(base::IsTransient(down)) << down.Message();

  const size_t mark = LogMark();
  Mosquitto broker(port);
  // Paho's back-off starts at a second: the first retries come soon.
  ASSERT_TRUE(cb->WaitCalls(1, 30s));
  EXPECT_EQ(cb->Calls(), (Strings{"connect"}));
  EXPECT_TRUE(WaitLog("MQTT 已连接", mark));
  mq::Handle sub = MustConnect(MqttConfig(port));
  ASSERT_TRUE(sub.mq);
  Inbox in;
  ASSERT_FALSE(sub.mq->Consume(WithTimeout(5s), {"data", "#"}, -1, in.Handler()));
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes("late")));
  ASSERT_TRUE(in.WaitCount(1));
  EXPECT_EQ(in.All()[0].payload, "late");
  sub.clean();
  h.clean();
}

TEST(Mqtt, ProtocolLevels) {
  for (uint32_t level : {4u, 5u}) {
    mq::Config cfg = MqttConfig(SharedMosquitto().port());
    cfg.MQTT.ProtocolVersion = level;
    cfg.MQTT.KeepAlive = 5;
    mq::Handle h = MustConnect(cfg);
    ASSERT_TRUE(h.mq) << level;
    Inbox in;
    ASSERT_FALSE(h.mq->Consume(WithTimeout(5s), {"lvl", "#"}, -1, in.Handler()));
    ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"lvl", "a"}, base::AsBytes("1")));
    EXPECT_TRUE(in.WaitCount(1)) << level;
    h.clean();
  }
}

// QoS 0 has no acknowledgement: a broker that stops reading shows as a
// write that never completes, once the socket buffers are full.
TEST(Mqtt, PublishGivesUpAtTheDeadline) {
  SilentBroker silent(true);
  mq::Config cfg = MqttConfig(silent.port());
  cfg.Timeout = 300ms;
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  const std::string chunk(64 << 10, 'x');
  base::Error err;
  Clock::duration took{};
  for (int i = 0; i < 4096 && !err; ++i) {
    const auto start = Clock::now();
    err = h.mq->Publish(WithTimeout(300ms), {"big"}, base::AsBytes(chunk));
    took = Clock::now() - start;
  }
  EXPECT_EQ(err.Message(), "发布消息超时,topic:big,错误:context deadline exceeded");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);

  // Queued behind it, and without a deadline of its own: mq.timeout applies.
  const auto start = Clock::now();
  err = h.mq->Publish(base::Context(), {"small"}, base::AsBytes("1"));
  took = Clock::now() - start;
  EXPECT_EQ(err.Message(), "发布消息超时,topic:small,错误:context deadline exceeded");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);

  // Once the broker reads again the queued writes go out.
  silent.Drain();
  EXPECT_FALSE(h.mq->Publish(WithTimeout(20s), {"after"}, base::AsBytes("1")));
  h.clean();
}

TEST(Mqtt, ReconnectsAndRunsTheConnectCallbacks) {
  Mosquitto broker;
  mq::Handle h = MustConnect(MqttConfig(broker.port()));
  ASSERT_TRUE(h.mq);
  Inbox in;
  auto cb = std::make_shared<RecordingCallback>();
  // The usual use: subscribe again on every connection (a clean session
  // forgets subscriptions). It waits for the broker, so it must not run on
  // the client's own thread.
  cb->onConnect = [&in](mq::MQ& m) { return m.Consume(WithTimeout(5s), {"data", "#"}, -1, in.Handler()); };
  h.mq->Callback(cb);

  const size_t mark = LogMark();
  broker.Stop();
  ASSERT_TRUE(cb->WaitCalls(1));
  EXPECT_TRUE(WaitLog("MQTT Lost错误", mark));
  EXPECT_TRUE(h.mq->Publish(WithTimeout(2s), {"data", "down"}, base::AsBytes("")));

  broker.Start();
  ASSERT_TRUE(cb->WaitCalls(2));
  EXPECT_EQ(cb->Calls(), (Strings{"lost", "connect"}));
  EXPECT_TRUE(WaitLog("MQTT 已连接", mark));
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes("back")));
  ASSERT_TRUE(in.WaitCount(1));
  EXPECT_EQ(in.All()[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(in.All()[0].payload, "back");
  h.clean();
}

}  // namespace

namespace {

// QoS 1: a publish returns once the broker has acknowledged it; a broker
// that takes the bytes and never acknowledges makes it fail at the deadline,
// marked as worth trying again.
TEST(Mqtt, AcknowledgedPublishes) {
  mq::Config cfg = MqttConfig(SharedMosquitto().port());
  cfg.MQTT.Qos = 1;
  mq::Handle pub = MustConnect(cfg);
  ASSERT_TRUE(pub.mq);
  Inbox in;
  mq::Handle sub = MustConnect(MqttConfig(SharedMosquitto().port()));
  ASSERT_FALSE(sub.mq->Consume(WithTimeout(5s), {"acked", "#"}, -1, in.Handler()));
  ASSERT_FALSE(pub.mq->Publish(WithTimeout(5s), {"acked", "x"}, base::AsBytes("1")));
  EXPECT_TRUE(in.WaitCount(1));
  pub.clean();
  sub.clean();

  SilentBroker silent(true);
  mq::Config scfg = MqttConfig(silent.port());
  scfg.MQTT.Qos = 1;
  mq::Handle h = MustConnect(scfg);
  ASSERT_TRUE(h.mq);
  base::Error err = h.mq->Publish(WithTimeout(500ms), {"acked"}, base::AsBytes("1"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(base::IsTransient(err)) << err.Message();
  silent.Drain();
  h.clean();

  mq::Config bad = MqttConfig(SharedMosquitto().port());
  bad.MQTT.Qos = 2;
  mq::Handle none;
  EXPECT_EQ(mq::NewMQ(bad, none).Message(), "不支持的MQTT服务质量等级: 2");
}

}  // namespace

namespace {

// A broker of one client that answers CONNECT and PINGREQ, keeps the
// payloads of the publishes it reads in order, and acknowledges QoS 1 ones
// only once released: acknowledgements can be held back, then let go.
class HoldingBroker {
 public:
  HoldingBroker() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    port_ = testsupport::BindLoopback(listen_);
    ::listen(listen_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  ~HoldingBroker() {
    stop_ = true;
    thread_.join();
    if (client_ >= 0) ::close(client_);
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  // Acknowledges what was held and, from now on, each QoS 1 publish at once.
  void Release() { release_ = true; }
  std::vector<std::string> Payloads() {
    base::MutexLock lock(mu_);
    return payloads_;
  }
  bool WaitPayloads(size_t n, std::chrono::milliseconds timeout = 10s) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (Payloads().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  // Bounded, so that the destructor's join never waits on a client that
  // does not read: such a client loses the packet.
  void Send(const std::vector<unsigned char>& bytes) {
    (void)testsupport::SendWithin(client_, bytes.data(), bytes.size(), Clock::now() + 1s);
  }
  void Run() {
    std::string buf;
    std::vector<uint16_t> held;
    while (!stop_) {
      if (release_) {
        for (uint16_t id : held) Send({0x40, 0x02, static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)});
        held.clear();
      }
      pollfd p{client_ >= 0 ? client_ : listen_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      if (client_ < 0) {
        client_ = ::accept(listen_, nullptr, nullptr);
        continue;
      }
      char chunk[65536];
      const ssize_t n = ::recv(client_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(client_);
        client_ = -1;
        buf.clear();
        continue;
      }
      buf.append(chunk, static_cast<size_t>(n));
      // Whole packets: a type byte, the remaining length (7 bits a byte),
      // then that many bytes.
      for (;;) {
        size_t len = 0, at = 1;
        int shift = 0;
        bool whole = false;
        while (at < buf.size() && at < 5) {
          const auto b = static_cast<unsigned char>(buf[at++]);
          len |= static_cast<size_t>(b & 0x7f) << shift;
          shift += 7;
          if (!(b & 0x80)) {
            whole = true;
            break;
          }
        }
        if (!whole || buf.size() < at + len) break;
        const auto type = static_cast<unsigned char>(buf[0]);
        const std::string body = buf.substr(at, len);
        buf.erase(0, at + len);
        switch (type >> 4) {
          case 1:  // CONNECT
            Send({0x20, 0x02, 0x00, 0x00});
            break;
          case 3: {  // PUBLISH
            const int qos = (type >> 1) & 3;
            const size_t topicLen = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
            size_t pos = 2 + topicLen;
            uint16_t id = 0;
            if (qos > 0) {
              id = static_cast<uint16_t>((static_cast<unsigned char>(body[pos]) << 8) |
                                         static_cast<unsigned char>(body[pos + 1]));
              pos += 2;
            }
            {
              base::MutexLock lock(mu_);
              payloads_.push_back(body.substr(pos));
            }
            if (qos > 0) {
              if (release_) {
                Send({0x40, 0x02, static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)});
              } else {
                held.push_back(id);
              }
            }
            break;
          }
          case 12:  // PINGREQ
            Send({0xd0, 0x00});
            break;
          default:
            break;
        }
      }
    }
  }

  int listen_ = -1, client_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, release_{false};
  base::Mutex mu_;
  std::vector<std::string> payloads_ GUARDED_BY(mu_);
  std::thread thread_;
};

// Many publishes in flight on one connection: they reach the broker in call
// order, each hears its outcome once, and one whose timeout is over before
// it starts is never sent.
TEST(MqttAsync, ManyInFlightReachTheBrokerInOrder) {
  for (uint32_t qos : {0u, 1u}) {
    HoldingBroker broker;
    broker.Release();
    mq::Config cfg = MqttConfig(broker.port());
    cfg.MQTT.Qos = qos;
    mq::Handle h = MustConnect(cfg);
    ASSERT_TRUE(h.mq);
    constexpr size_t kCount = 5000;
    Outcomes out;
    h.mq->PublishAsync({"order"}, base::Bytes{'x'}, 0s, out.Done(kCount));
    for (size_t i = 0; i < kCount; ++i) {
      const std::string payload = std::to_string(i);
      h.mq->PublishAsync({"order"}, base::Bytes(payload.begin(), payload.end()), 20s, out.Done(i));
    }
    ASSERT_TRUE(out.WaitAll(kCount + 1, 30s)) << qos;
    const auto outcomes = out.All();
    for (size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(outcomes[i].calls, 1) << i;
      EXPECT_FALSE(outcomes[i].err) << i << ": " << outcomes[i].err.Message();
    }
    EXPECT_EQ(outcomes[kCount].err.Message(), "发布消息超时,topic:order,错误:context deadline exceeded");
    EXPECT_TRUE(base::IsTransient(outcomes[kCount].err));
    ASSERT_TRUE(broker.WaitPayloads(kCount)) << qos;
    const auto got = broker.Payloads();
    ASSERT_EQ(got.size(), kCount) << qos;
    for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i)) << qos;
    h.clean();
  }
}

// Through a real broker to a subscriber, a window of publishes in flight at
// a time (as the service keeps one per device): all arrive, in order.
TEST(MqttAsync, AWindowInFlightArrivesInOrder) {
  for (uint32_t qos : {0u, 1u}) {
    mq::Config cfg = MqttConfig(SharedMosquitto().port());
    cfg.MQTT.Qos = qos;
    mq::Handle pub = MustConnect(cfg), sub = MustConnect(MqttConfig(SharedMosquitto().port()));
    ASSERT_TRUE(pub.mq && sub.mq);
    const std::string topic = "order" + std::to_string(qos);
    Inbox in;
    ASSERT_FALSE(sub.mq->Consume(WithTimeout(5s), {topic, "#"}, -1, in.Handler()));
    constexpr size_t kCount = 2000;
    Outcomes out;
    std::counting_semaphore<> window(64);
    for (size_t i = 0; i < kCount; ++i) {
      const std::string payload = std::to_string(i);
      window.acquire();
      pub.mq->PublishAsync({topic, "n"}, base::Bytes(payload.begin(), payload.end()), 10s,
                           [&window, told = out.Done(i)](const base::Error& err) {
                             told(err);
                             window.release();
                           });
    }
    ASSERT_TRUE(out.WaitAll(kCount)) << qos;
    ASSERT_TRUE(in.WaitCount(kCount)) << qos;
    const auto outcomes = out.All();
    for (size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(outcomes[i].calls, 1) << i;
      EXPECT_FALSE(outcomes[i].err) << i << ": " << outcomes[i].err.Message();
    }
    const auto got = in.All();
    ASSERT_EQ(got.size(), kCount) << qos;
    for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i].payload, std::to_string(i)) << qos;
    pub.clean();
    sub.clean();
  }
}

// With acknowledgements on, a publish is done only at the broker's PUBACK:
// not while the broker holds it back, and at the timeout (not before) when
// it never comes. The publisher's own QoS setting does not matter then.
TEST(MqttAsync, AcknowledgementsOnDemand) {
  struct Case {
    const char* name;
    uint32_t qos;
    bool requireAck;
    bool acked;  // done waits for the PUBACK
  } cases[] = {
      {"qos 0", 0, false, false},
      {"qos 0, acks required", 0, true, true},
      {"qos 1", 1, false, true},
  };
  for (const Case& c : cases) {
    HoldingBroker broker;
    mq::Config cfg = MqttConfig(broker.port());
    cfg.MQTT.Qos = c.qos;
    cfg.RequireAck = c.requireAck;
    const size_t mark = LogMark();
    mq::Handle h = MustConnect(cfg);
    ASSERT_TRUE(h.mq) << c.name;
    EXPECT_EQ(CountLog("不采用配置mq.mqtt.qos=0", mark), c.requireAck ? 1 : 0) << c.name;

    Outcomes out;
    const auto start = Clock::now();
    h.mq->PublishAsync({"held"}, base::Bytes{'1'}, 700ms, out.Done(0));
    ASSERT_TRUE(broker.WaitPayloads(1)) << c.name;
    ASSERT_TRUE(out.WaitAll(1, 10s)) << c.name;
    auto got = out.All()[0];
    if (!c.acked) {
      EXPECT_FALSE(got.err) << c.name << ": " << got.err.Message();
      h.clean();
      continue;
    }
    EXPECT_EQ(got.err.Message(), "发布消息超时,topic:held,错误:context deadline exceeded") << c.name;
    EXPECT_TRUE(base::IsTransient(got.err)) << c.name;
    EXPECT_GE(got.at - start, 700ms) << c.name;

    // Held, then let go: done comes with the acknowledgement.
    Outcomes later;
    h.mq->PublishAsync({"held"}, base::Bytes{'2'}, 20s, later.Done(0));
    ASSERT_TRUE(broker.WaitPayloads(2)) << c.name;
    EXPECT_FALSE(later.WaitAll(1, 200ms)) << c.name;
    broker.Release();
    ASSERT_TRUE(later.WaitAll(1)) << c.name;
    EXPECT_FALSE(later.All()[0].err) << c.name;
    // The first one's acknowledgement came too, after its timeout: dropped.
    EXPECT_EQ(out.All()[0].calls, 1) << c.name;
    h.clean();
  }
}

// A completion that comes after the timeout finds nothing: the caller's
// state behind `done` may be gone by then.
TEST(MqttAsync, LateAcknowledgementTouchesNothing) {
  HoldingBroker broker;
  mq::Config cfg = MqttConfig(broker.port());
  cfg.MQTT.Qos = 1;
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  {
    auto out = std::make_unique<Outcomes>();
    for (size_t i = 0; i < 50; ++i) h.mq->PublishAsync({"late"}, base::Bytes{'x'}, 100ms, out->Done(i));
    ASSERT_TRUE(out->WaitAll(50));
    for (const auto& o : out->All()) EXPECT_TRUE(base::IsTransient(o.err)) << o.err.Message();
  }  // gone before the acknowledgements
  broker.Release();
  // Published after the late ones: done once their acknowledgements were in.
  Outcomes after;
  h.mq->PublishAsync({"late"}, base::Bytes{'y'}, 10s, after.Done(0));
  ASSERT_TRUE(after.WaitAll(1));
  EXPECT_FALSE(after.All()[0].err);
  h.clean();
}

// Callbacks run with no lock of the publisher held: one may register
// another, publish, or subscribe, from Connect and from Lost.
TEST(MqttAsync, CallbacksMayCallBackIn) {
  Mosquitto broker;
  mq::Handle h = MustConnect(MqttConfig(broker.port()));
  ASSERT_TRUE(h.mq);
  Inbox in;
  auto late = std::make_shared<RecordingCallback>();
  auto cb = std::make_shared<RecordingCallback>();
  cb->onConnect = [&](mq::MQ& m) {
    m.Callback(late);
    if (base::Error err = m.Consume(WithTimeout(5s), {"back", "#"}, -1, in.Handler())) return err;
    return m.Publish(WithTimeout(5s), {"back", "from-connect"}, base::AsBytes("c"));
  };
  std::atomic<bool> toldWhileLost{false};
  cb->onLost = [&toldWhileLost](mq::MQ& m) {
    // Not connected: fails at once rather than at the timeout.
    Outcomes out;
    m.PublishAsync({"back", "from-lost"}, base::Bytes{'l'}, 60s, out.Done(0));
    toldWhileLost = out.WaitAll(1, 30s) && out.All()[0].err;
    return base::Error();
  };
  h.mq->Callback(cb);
  broker.Stop();
  ASSERT_TRUE(cb->WaitCalls(1));
  broker.Start();
  ASSERT_TRUE(cb->WaitCalls(2));
  EXPECT_EQ(cb->Calls(), (Strings{"lost", "connect"}));
  EXPECT_TRUE(toldWhileLost);
  ASSERT_TRUE(in.WaitCount(1));
  EXPECT_EQ(in.All()[0].topic, "back/from-connect");
  // Registered during the first round: hears the next one.
  broker.Stop();
  ASSERT_TRUE(late->WaitCalls(1));
  EXPECT_EQ(late->Calls(), (Strings{"lost"}));
  h.clean();
}

// ---------------------------------------------------------------- TLS

using testsupport::TestCerts;
using testsupport::TLSListener;

// A TLS-only broker; the publisher checks it against the test CA.
mq::Config MqttTLSConfig(uint16_t port) {
  mq::Config cfg = MqttConfig(port);
  cfg.MQTT.TLS.Enable = true;
  cfg.MQTT.TLS.CAFile = TestCerts().ca;
  return cfg;
}

// Points reach a subscriber over TLS, whether the certificate is matched by
// its IP address or its DNS name, with or without a client certificate the
// broker may ask for.
TEST(MqttTLS, PointsArrive) {
  Mosquitto broker(TLSListener{TestCerts().ca, TestCerts().serverCert, TestCerts().serverKey});
  Mosquitto strict(TLSListener{TestCerts().ca, TestCerts().serverCert, TestCerts().serverKey, true});
  struct Case {
    const char* name;
    Mosquitto* broker;
    std::string host;
    bool clientCert;
  };
  for (const Case& c : {Case{"by IP", &broker, "127.0.0.1", false}, Case{"by name", &broker, "localhost", false},
                        Case{"client certificate required", &strict, "127.0.0.1", true}}) {
    SCOPED_TRACE(c.name);
    mq::Config cfg = MqttTLSConfig(c.broker->port());
    cfg.MQTT.Host = c.host;
    if (c.clientCert) {
      cfg.MQTT.TLS.CertFile = TestCerts().clientCert;
      cfg.MQTT.TLS.KeyFile = TestCerts().clientKey;
    }
    // Its own subscriber: what arrives went to the broker and back.
    mq::Handle h = MustConnect(cfg);
    ASSERT_TRUE(h.mq);
    Inbox in;
    ASSERT_FALSE(h.mq->Consume(WithTimeout(5s), {"data", "#"}, -1, in.Handler()));
    ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes(R"({"v":1})")));
    ASSERT_TRUE(in.WaitCount(1));
    EXPECT_EQ(in.All()[0].topic, "data/p1/t1/d1");
    EXPECT_EQ(in.All()[0].payload, R"({"v":1})");
    h.clean();
  }
}

// A handshake that fails ends creation with the link, the address and the
// reason; nothing goes out in plain text instead.
TEST(MqttTLS, FailedHandshakesAreClearErrors) {
  Mosquitto broker(TLSListener{TestCerts().ca, TestCerts().serverCert, TestCerts().serverKey});
  Mosquitto strict(TLSListener{TestCerts().ca, TestCerts().serverCert, TestCerts().serverKey, true});
  struct Case {
    const char* name;
    uint16_t port;
    std::function<void(mq::TLSConfig&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"unrelated CA", broker.port(), [](mq::TLSConfig& t) { t.CAFile = TestCerts().otherCa; },
       "TLS握手失败: 服务端证书校验失败: "},
      {"client certificate missing", strict.port(), [](mq::TLSConfig&) {},
       "TLS握手失败: 服务端拒绝握手: certificate required"},
      {"plain broker", SharedMosquitto().port(), [](mq::TLSConfig&) {}, "MQTT连接: 地址=ssl://127.0.0.1:"},
      {"another server name", broker.port(), [](mq::TLSConfig& t) { t.ServerName = "broker.example"; },
       "不支持mq.mqtt.tls.serverName=broker.example"},
      {"missing CA file", broker.port(), [](mq::TLSConfig& t) { t.CAFile = TempDir() + "/nosuch.pem"; },
       "mq.mqtt.tls.caFile: 无法读取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mq::Config cfg = MqttTLSConfig(c.port);
    cfg.MQTT.Password = "mqtt-s3cret";
    c.set(cfg.MQTT.TLS);
    const size_t mark = LogMark();
    mq::Handle h;
    base::Error err = mq::NewMQ(cfg, h);
    ASSERT_TRUE(err);
    EXPECT_FALSE(h.mq);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("mqtt-s3cret"), std::string::npos) << err.Message();
    EXPECT_EQ(testsupport::ReadLog().substr(mark).find("mqtt-s3cret"), std::string::npos);
  }
}

// Without the check the unrelated CA's broker is taken, and start says so
// once.
TEST(MqttTLS, InsecureSkipVerifyWarnsOnce) {
  Mosquitto broker(TLSListener{TestCerts().ca, TestCerts().serverCert, TestCerts().serverKey});
  mq::Config cfg = MqttTLSConfig(broker.port());
  cfg.MQTT.TLS.CAFile = TestCerts().otherCa;
  cfg.MQTT.TLS.InsecureSkipVerify = true;
  const size_t mark = LogMark();
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  EXPECT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes("x")));
  EXPECT_EQ(CountLog("MQTT连接: 地址=ssl://127.0.0.1:" + std::to_string(broker.port()) +
                         ". tls.insecureSkipVerify=true",
                     mark),
            1);
  h.clean();
}

}  // namespace
