// The MQTT publisher against a mosquitto started by the test, and against a
// listener that accepts and then never reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/mq.h"
#include "tests/mq/support.h"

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
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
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
      answered_ = ::send(client_, ack, sizeof ack, MSG_NOSIGNAL) == sizeof ack;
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
