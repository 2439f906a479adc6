// The AMQP publisher against a rabbitmq-server started by the test binary.
// An observer connection of its own (plain rabbitmq-c) checks what arrives.
#include <signal.h>
#include <sys/time.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/mq.h"
#include "tests/mq/support.h"
#include "tests/support/certs.h"

namespace {

using namespace mqtest;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

constexpr char kExchange[] = "gbt.test";

mq::Config RabbitConfig() {
  mq::Config cfg;
  cfg.Type = "rabbit";
  cfg.Timeout = 5s;
  cfg.Rabbit.Host = "127.0.0.1";
  cfg.Rabbit.Port = Rabbit::Shared().port();
  cfg.Rabbit.Username = "guest";
  cfg.Rabbit.Password = "guest";
  cfg.Rabbit.Exchange = kExchange;
  return cfg;
}

class RabbitTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Rabbit::Shared().WaitReady()) << "rabbitmq-server did not start"; }
};

// What the observer took off its queue.
struct Received {
  std::string routingKey, contentType, body;
  int deliveryMode = 0;
};

// A plain connection with a private queue bound to an exchange.
class Observer {
 public:
  Observer(const std::string& exchange, const std::string& key) {
    conn_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    // Its connect, log-in and requests have a bound (the library's default
    // is none): a broker that stops answering fails the test, not hangs it.
    timeval bound{30, 0};
    amqp_set_handshake_timeout(conn_, &bound);
    amqp_set_rpc_timeout(conn_, &bound);
    EXPECT_EQ(amqp_socket_open_noblock(sock, "127.0.0.1", Rabbit::Shared().port(), &bound), AMQP_STATUS_OK);
    EXPECT_EQ(amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type,
              AMQP_RESPONSE_NORMAL);
    amqp_channel_open(conn_, 1);
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
    auto* q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    EXPECT_NE(q, nullptr);  // none when the request failed or timed out
    if (q != nullptr) queue_.assign(static_cast<const char*>(q->queue.bytes), q->queue.len);
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue_.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
  }
  ~Observer() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

  // Polls the queue until a message is there.
  std::optional<Received> Get(std::chrono::milliseconds timeout = 5s) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue_.c_str()), 1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
      if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
        auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
        Received got;
        got.routingKey.assign(static_cast<const char*>(ok->routing_key.bytes), ok->routing_key.len);
        amqp_message_t msg;
        if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
        got.body.assign(static_cast<const char*>(msg.body.bytes), msg.body.len);
        if (msg.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
          got.contentType.assign(static_cast<const char*>(msg.properties.content_type.bytes),
                                 msg.properties.content_type.len);
        }
        if (msg.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) got.deliveryMode = msg.properties.delivery_mode;
        amqp_destroy_message(&msg);
        return got;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  amqp_connection_state_t conn_;
  std::string queue_;
};

TEST_F(RabbitTest, PointRoutingKeyAndProperties) {
  Observer obs(kExchange, "data.#");
  mq::Config cfg = RabbitConfig();
  cfg.Type = "RABBIT";
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes(R"({"v":1})")));
  auto got = obs.Get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->routingKey, "data.p1.t1.d1");
  EXPECT_EQ(got->body, R"({"v":1})");
  EXPECT_EQ(got->contentType, "text/plain");
  EXPECT_EQ(got->deliveryMode, 1);
  h.clean();
  EXPECT_EQ(h.mq->Publish(WithTimeout(1s), {"x"}, base::AsBytes("")).Message(), "AMQP客户端已关闭");
}

TEST_F(RabbitTest, ConsumeSplitsTheRoutingKeyAndUnsubscribes) {
  mq::Handle h = MustConnect(RabbitConfig());
  ASSERT_TRUE(h.mq);
  Inbox data, marks;
  ASSERT_FALSE(h.mq->Consume(WithTimeout(5s), {"data", "*", "t1", "#"}, 3, data.Handler()));
  ASSERT_FALSE(h.mq->Consume(WithTimeout(5s), {"mark"}, -1, marks.Handler()));
  for (const char* table : {"t1", "t2", "t1"}) {
    ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", table, "d1"}, base::AsBytes(table)));
  }
  ASSERT_TRUE(data.WaitCount(2));
  auto got = data.All();
  EXPECT_EQ(got[0].topic, "data.p1.t1.d1");
  EXPECT_EQ(got[0].parts, (Strings{"data", "p1", "t1.d1"}));
  EXPECT_EQ(got[1].payload, "t1");

  ASSERT_FALSE(h.mq->UnSubscription(WithTimeout(5s), {"data", "*", "t1", "#"}));
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes("late")));
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"mark"}, base::AsBytes("m")));
  ASSERT_TRUE(marks.WaitCount(1));
  EXPECT_EQ(data.All().size(), 2u);
  // The cancelled consumer's channel was closed, so its number is taken by
  // the next subscription: channels do not pile up.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(h.mq->Consume(WithTimeout(5s), {"churn"}, -1, data.Handler()));
    ASSERT_FALSE(h.mq->UnSubscription(WithTimeout(5s), {"churn"}));
  }
  h.clean();
}

// An empty exchange is amq.topic, for publishing as for subscribing: a
// consumer of its own bound there with data.# receives the points, and
// start names the exchange once. A named queue is the subscription's.
TEST_F(RabbitTest, EmptyExchangeIsAmqTopic) {
  Observer obs("amq.topic", "data.#");
  mq::Config cfg = RabbitConfig();
  cfg.Rabbit.Exchange = "";
  cfg.Rabbit.Queue = "gbt.named";
  cfg.Rabbit.Confirm = true;
  const size_t mark = LogMark();
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  EXPECT_EQ(CountLog("AMQP发布: 交换机=amq.topic. mq.rabbit.exchange为空", mark), 1);
  Inbox in;
  ASSERT_FALSE(h.mq->Consume(WithTimeout(5s), {"logs", "#"}, -1, in.Handler()));
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes("point")));
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"logs", "p1", "error", "t1", "d1"}, base::AsBytes("m")));
  auto got = obs.Get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->routingKey, "data.p1.t1.d1");
  EXPECT_EQ(got->body, "point");
  ASSERT_TRUE(in.WaitCount(1));
  EXPECT_EQ(in.All()[0].topic, "logs.p1.error.t1.d1");
  EXPECT_EQ(CountLog("消息无法路由", mark), 0);
  h.clean();
}

// A message no queue is bound for comes back. With confirms (configured or
// required) its publish fails, once and for good: publishing it again
// finds no queue either; the confirm that follows touches nothing, and the
// next routable publish is confirmed as usual. The log has the first at
// once, and the rest only as a count later. Without confirms the publish
// is done once written; the return is logged all the same.
TEST_F(RabbitTest, UnroutablePublishes) {
  Observer obs(kExchange, "routed.#");
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    mq::Config cfg = RabbitConfig();
    cfg.Rabbit.Confirm = mode == 1;
    cfg.RequireAck = mode == 2;
    const bool confirm = mode != 0;
    const size_t mark = LogMark();
    mq::Handle h = MustConnect(cfg);
    ASSERT_TRUE(h.mq);
    base::Error err = h.mq->Publish(WithTimeout(5s), {"nobody", "here"}, base::AsBytes("lost"));
    if (confirm) {
      EXPECT_EQ(err.Message(), "AMQP消息无法路由: 交换机=gbt.test,路由键=nobody.here,服务端退回: 312 NO_ROUTE");
      EXPECT_FALSE(base::IsTransient(err));
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_TRUE(WaitLog("路由键=nobody.here. 服务端退回: 312 NO_ROUTE. 消息无法路由", mark));
    Outcomes out;
    for (size_t i = 0; i < 5; ++i) h.mq->PublishAsync({"nobody", "else"}, base::Bytes{'x'}, 5s, out.Done(i));
    h.mq->PublishAsync({"routed", "x"}, base::Bytes{'y'}, 5s, out.Done(5));
    ASSERT_TRUE(out.WaitAll(6));
    const auto all = out.All();
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(static_cast<bool>(all[i].err), confirm);
    EXPECT_FALSE(all[5].err) << all[5].err.Message();
    ASSERT_TRUE(obs.Get());
    EXPECT_EQ(CountLog("消息无法路由", mark), 1);
    h.clean();
  }
}

TEST_F(RabbitTest, FailuresNeverShowThePassword) {
  mq::Handle h;
  mq::Config cfg = RabbitConfig();
  cfg.Rabbit.Password = "s3cret-Pw";
  base::Error err = mq::NewMQ(cfg, h);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("创建AMQP客户端错误: ", 0), 0u) << err.Message();
  EXPECT_EQ(err.Message().find("s3cret-Pw"), std::string::npos) << err.Message();

  cfg = RabbitConfig();
  cfg.Rabbit.Password = "s3cret-Pw";
  cfg.Rabbit.Port = FreePort();
  err = mq::NewMQ(cfg, h);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("s3cret-Pw"), std::string::npos) << err.Message();

  // A virtual host that does not exist is refused; the empty one (all
  // other tests) is the default "/".
  cfg = RabbitConfig();
  cfg.Rabbit.VHost = "nosuch";
  err = mq::NewMQ(cfg, h);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("guest:guest"), std::string::npos) << err.Message();
  EXPECT_FALSE(h.mq);
}

// The broker's VM is stopped: it reads nothing more, so a large publish
// cannot be written. The publish returns at its deadline; once the broker
// runs again, the next publish dials again.
TEST_F(RabbitTest, PublishGivesUpWhenTheBrokerStopsReading) {
  mq::Config cfg = RabbitConfig();
  cfg.Rabbit.Exchange = "";
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"warm"}, base::AsBytes("")));
  const pid_t vm = Rabbit::Shared().VmPid();
  ASSERT_GT(vm, 0);
  const std::string big(64 << 20, 'x');
  const size_t mark = LogMark();
  ASSERT_TRUE(testsupport::Freeze(vm));
  const auto start = Clock::now();
  base::Error err = h.mq->Publish(WithTimeout(500ms), {"big"}, base::AsBytes(big));
  const auto took = Clock::now() - start;
  ASSERT_EQ(kill(vm, SIGCONT), 0);
  EXPECT_EQ(err.Message(), "发布消息超时,topic:big,错误:context deadline exceeded");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(WaitLog("连接断开", mark));

  // The connection was cut; the next publish (a second later) dials again.
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(h.mq->Publish(WithTimeout(5s), {"after"}, base::AsBytes("")));
  EXPECT_TRUE(WaitLog("AMQP重连: 地址=127.0.0.1:", mark));
  h.clean();
}

TEST_F(RabbitTest, ReconnectsOnTheNextPublishAfterARestart) {
  mq::Handle h = MustConnect(RabbitConfig());
  ASSERT_TRUE(h.mq);
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"before"}, base::AsBytes("")));

  size_t mark = LogMark();
  Rabbit::Shared().Stop();
  // The loss is noticed by the reader; publishes fail while the broker is
  // away, and dial at most once a second.
  EXPECT_TRUE(WaitLog("连接断开", mark));
  mark = LogMark();
  EXPECT_TRUE(h.mq->Publish(WithTimeout(2s), {"down"}, base::AsBytes("")));
  EXPECT_TRUE(h.mq->Publish(WithTimeout(2s), {"down"}, base::AsBytes("")));
  EXPECT_EQ(CountLog("重连失败", mark), 1);

  Rabbit::Shared().Start();
  ASSERT_TRUE(Rabbit::Shared().WaitReady());
  std::this_thread::sleep_for(1100ms);
  mark = LogMark();
  Observer obs(kExchange, "data.#");
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes("back")));
  EXPECT_TRUE(WaitLog("重连成功", mark));
  auto got = obs.Get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "back");
  h.clean();
}

// Made to connect in the background, a publisher whose broker is away is
// made all the same: publishes fail, marked worth trying again, and the idle
// publisher dials by itself until the broker is back, without a publish to
// make it.
TEST_F(RabbitTest, ConnectsInTheBackgroundWhenTheBrokerComesLater) {
  Rabbit::Shared().Stop();
  mq::Config cfg = RabbitConfig();
  cfg.ConnectInBackground = true;
  mq::Handle h;
  ASSERT_FALSE(mq::NewMQ(cfg, h));
  ASSERT_TRUE(h.mq);
  EXPECT_EQ(h.offline.Message().rfind("创建AMQP客户端错误: dial amqp://127.0.0.1:", 0), 0u) << h.offline.Message();
  const base::Error down = h.mq->Publish(WithTimeout(2s), {"data", "down"}, base::AsBytes(""));
  EXPECT_TRUE(base::IsTransient(down)) << down.Message();

  const size_t mark = LogMark();
  Rabbit::Shared().Start();
  ASSERT_TRUE(Rabbit::Shared().WaitReady());
  EXPECT_TRUE(WaitLog("AMQP连接: 地址=127.0.0.1:", mark, 30s));
  Observer obs(kExchange, "data.#");
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes("late")));
  auto got = obs.Get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "late");
  // The dials that failed while it waited were said once, at creation.
  EXPECT_EQ(CountLog("重连失败", mark), 0);
  h.clean();
}

// Publisher confirms: a publish returns once the broker has confirmed it,
// and fails at the deadline when it does not.
TEST_F(RabbitTest, ConfirmedPublishes) {
  Observer obs(kExchange, "confirmed.#");
  mq::Config cfg = RabbitConfig();
  cfg.Rabbit.Confirm = true;
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"confirmed", std::to_string(i)}, base::AsBytes("c")));
  }
  EXPECT_TRUE(obs.Get());
  const pid_t vm = Rabbit::Shared().VmPid();
  ASSERT_GT(vm, 0);
  ASSERT_TRUE(testsupport::Freeze(vm));
  base::Error err = h.mq->Publish(WithTimeout(500ms), {"confirmed", "late"}, base::AsBytes("c"));
  ASSERT_EQ(kill(vm, SIGCONT), 0);
  EXPECT_TRUE(err);
  EXPECT_TRUE(base::IsTransient(err)) << err.Message();
  h.clean();
}

// Many publishes in flight, with and without publisher confirms: they reach
// a subscriber in call order and each hears its outcome once.
TEST_F(RabbitTest, ManyInFlightArriveInOrder) {
  for (bool confirm : {false, true}) {
    mq::Config cfg = RabbitConfig();
    cfg.Rabbit.Confirm = confirm;
    mq::Handle h = MustConnect(cfg);
    ASSERT_TRUE(h.mq);
    const std::string topic = confirm ? "aorder1" : "aorder0";
    Inbox in;
    ASSERT_FALSE(h.mq->Consume(WithTimeout(5s), {topic, "#"}, -1, in.Handler()));
    constexpr size_t kCount = 2000;
    Outcomes out;
    for (size_t i = 0; i < kCount; ++i) {
      const std::string payload = std::to_string(i);
      h.mq->PublishAsync({topic, "n"}, base::Bytes(payload.begin(), payload.end()), 20s, out.Done(i));
    }
    ASSERT_TRUE(out.WaitAll(kCount, 30s)) << confirm;
    for (const auto& o : out.All()) {
      EXPECT_EQ(o.calls, 1);
      EXPECT_FALSE(o.err) << o.err.Message();
    }
    ASSERT_TRUE(in.WaitCount(kCount, 30s)) << confirm;
    const auto got = in.All();
    for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i].payload, std::to_string(i)) << confirm;
    h.clean();
  }
}

// Confirms on demand: with acknowledgements required, a publish to a broker
// that stopped is told at its timeout, not before, whatever mq.rabbit.confirm
// says; without, it is done once written. A confirm that comes after the
// timeout, once the broker runs again, finds nothing.
TEST_F(RabbitTest, ConfirmsOnDemandAndTheLateConfirm) {
  // amq.topic is always there; a queue is bound for the keys, or they would
  // come back unroutable.
  Observer obs("amq.topic", "ondemand.#");
  for (bool requireAck : {false, true}) {
    mq::Config cfg = RabbitConfig();
    cfg.Rabbit.Exchange = "";
    cfg.RequireAck = requireAck;
    const size_t mark = LogMark();
    mq::Handle h = MustConnect(cfg);
    ASSERT_TRUE(h.mq);
    EXPECT_EQ(CountLog("不采用配置mq.rabbit.confirm=false", mark), requireAck ? 1 : 0);
    ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"ondemand", "warm"}, base::AsBytes("")));
    const pid_t vm = Rabbit::Shared().VmPid();
    ASSERT_GT(vm, 0);
    ASSERT_TRUE(testsupport::Freeze(vm));
    {
      auto out = std::make_unique<Outcomes>();
      const auto start = Clock::now();
      for (size_t i = 0; i < 10; ++i) h.mq->PublishAsync({"ondemand", "x"}, base::Bytes{'c'}, 500ms, out->Done(i));
      const bool told = out->WaitAll(10, 10s);
      if (!told) kill(vm, SIGCONT);
      ASSERT_TRUE(told) << requireAck;
      for (const auto& o : out->All()) {
        if (!requireAck) {
          EXPECT_FALSE(o.err) << o.err.Message();
          continue;
        }
        EXPECT_EQ(o.err.Message(), "发布消息超时,topic:ondemand.x,错误:context deadline exceeded");
        EXPECT_TRUE(base::IsTransient(o.err));
        EXPECT_GE(o.at - start, 500ms);
      }
    }
    ASSERT_EQ(kill(vm, SIGCONT), 0);
    // Behind the late confirms on the same channel.
    EXPECT_FALSE(h.mq->Publish(WithTimeout(10s), {"ondemand", "after"}, base::AsBytes("")));
    h.clean();
  }
}

// ---------------------------------------------------------------- credentials, TLS

// User names, passwords and virtual hosts go to the broker as they are:
// "@", "/", "%" and ":" are nothing special. Neither the error of a refused
// login nor any record shows the password.
TEST_F(RabbitTest, CredentialsAndVirtualHostAsTheyAre) {
  const std::string user = "gbt:u@x", password = "p@ss/w%rd:1", vhost = "gbt/v%1";
  ASSERT_EQ(Rabbit::Shared().Ctl({"add_vhost", vhost}), 0);
  ASSERT_EQ(Rabbit::Shared().Ctl({"add_user", user, password}), 0);
  ASSERT_EQ(Rabbit::Shared().Ctl({"set_permissions", "-p", vhost, user, ".*", ".*", ".*"}), 0);
  mq::Config cfg = RabbitConfig();
  cfg.Rabbit.Username = user;
  cfg.Rabbit.Password = password;
  cfg.Rabbit.VHost = vhost;
  cfg.Rabbit.Confirm = true;
  const size_t mark = LogMark();
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  Inbox in;
  ASSERT_FALSE(h.mq->Consume(WithTimeout(5s), {"data", "#"}, -1, in.Handler()));
  ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes("in the vhost")));
  ASSERT_TRUE(in.WaitCount(1));
  EXPECT_EQ(in.All()[0].payload, "in the vhost");
  h.clean();

  cfg.Rabbit.Password = password + "x";
  mq::Handle bad;
  base::Error err = mq::NewMQ(cfg, bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find(password), std::string::npos) << err.Message();
  EXPECT_EQ(testsupport::ReadLog().substr(mark).find(password), std::string::npos);
}

using testsupport::TestCerts;

mq::Config RabbitTLSConfig() {
  mq::Config cfg = RabbitConfig();
  cfg.Rabbit.Port = Rabbit::Shared().tlsPort();
  cfg.Rabbit.TLS.Enable = true;
  cfg.Rabbit.TLS.CAFile = TestCerts().ca;
  return cfg;
}

// Over TLS the points arrive; the certificate is matched by the host (an
// IP address or a name) or by the server name set in its stead, which is
// also the name the client sends.
TEST_F(RabbitTest, PointsArriveOverTLS) {
  struct Case {
    const char* name;
    std::string host, serverName;
    bool clientCert;
  };
  for (const Case& c : {Case{"by IP", "127.0.0.1", "", false}, Case{"by name", "localhost", "", false},
                        Case{"server name", "127.0.0.1", "localhost", false},
                        Case{"client certificate", "127.0.0.1", "", true}}) {
    SCOPED_TRACE(c.name);
    Observer obs(kExchange, "data.#");
    mq::Config cfg = RabbitTLSConfig();
    cfg.Rabbit.Host = c.host;
    cfg.Rabbit.TLS.ServerName = c.serverName;
    if (c.clientCert) {
      cfg.Rabbit.TLS.CertFile = TestCerts().clientCert;
      cfg.Rabbit.TLS.KeyFile = TestCerts().clientKey;
    }
    mq::Handle h = MustConnect(cfg);
    ASSERT_TRUE(h.mq);
    ASSERT_FALSE(h.mq->Publish(WithTimeout(5s), {"data", "p1", "t1", "d1"}, base::AsBytes(c.name)));
    auto got = obs.Get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, c.name);
    h.clean();
  }
}

// A handshake that fails ends creation with the link, the address and the
// reason; TLS against the plain port fails rather than going on in plain.
TEST_F(RabbitTest, FailedHandshakesAreClearErrors) {
  const std::string tlsAddress = "amqps://127.0.0.1:" + std::to_string(Rabbit::Shared().tlsPort());
  struct Case {
    const char* name;
    std::function<void(mq::Config&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"unrelated CA", [](mq::Config& c) { c.Rabbit.TLS.CAFile = TestCerts().otherCa; },
       "dial " + tlsAddress + ": TLS握手失败: 服务端证书校验失败: "},
      {"wrong server name", [](mq::Config& c) { c.Rabbit.TLS.ServerName = "broker.example"; },
       "dial " + tlsAddress + ": TLS握手失败: 服务端证书校验失败: hostname mismatch"},
      {"plain port", [](mq::Config& c) { c.Rabbit.Port = Rabbit::Shared().port(); },
       "amqps://127.0.0.1:" + std::to_string(Rabbit::Shared().port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mq::Config cfg = RabbitTLSConfig();
    c.set(cfg);
    mq::Handle h;
    base::Error err = mq::NewMQ(cfg, h);
    ASSERT_TRUE(err);
    EXPECT_FALSE(h.mq);
    EXPECT_EQ(err.Message().rfind("创建AMQP客户端错误: ", 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }

  // Unchecked, the unrelated CA's broker is taken; start says so once.
  mq::Config cfg = RabbitTLSConfig();
  cfg.Rabbit.TLS.CAFile = TestCerts().otherCa;
  cfg.Rabbit.TLS.InsecureSkipVerify = true;
  const size_t mark = LogMark();
  mq::Handle h = MustConnect(cfg);
  ASSERT_TRUE(h.mq);
  EXPECT_EQ(CountLog("AMQP连接: 地址=" + tlsAddress + ". tls.insecureSkipVerify=true", mark), 1);
  h.clean();
}

}  // namespace
