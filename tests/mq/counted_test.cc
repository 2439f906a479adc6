// The counting publisher: each topic's kind is counted apart, failures are
// counted and passed on unchanged, asynchronous publishes at their outcome,
// and the factory labels by broker type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "sdk/conn/mq/counted.h"

namespace {

using ::testing::HasSubstr;

// Fails the publishes whose first topic part is `failOn`.
class FakeMQ final : public mq::MQ {
 public:
  explicit FakeMQ(std::string failOn = "") : failOn_(std::move(failOn)) {}
  // Kept so that a test can fire Connect and Lost itself, as a broker link would.
  void Callback(std::shared_ptr<mq::Callback> cb) override { callbacks.push_back(std::move(cb)); }
  base::Error Consume(const base::Context&, const mq::Topic&, int, mq::Handler) override { return nullptr; }
  base::Error Publish(const base::Context&, const mq::Topic& parts, base::BytesView) override {
    // Counted before the outcome is decided, so failed publishes are included.
    ++published;
    // The empty check comes first because parts[0] does not exist for an empty topic.
    if (!parts.empty() && parts[0] == failOn_) return base::Error::New("broker away");
    return nullptr;
  }
  base::Error UnSubscription(const base::Context&, const mq::Topic&) override { return nullptr; }
  int published = 0;
  std::vector<std::shared_ptr<mq::Callback>> callbacks;

 private:
  std::string failOn_;
};

TEST(CountedMQ, CountsEachKindOfTopicApart) {
  metrics::Metrics m;
  auto inner = std::make_shared<FakeMQ>("warningUpdate");
  // The last argument becomes the broker label of every series checked below.
  counted::MQ q(inner, m, "mqtt");
  const base::Context ctx;
  const base::Bytes payload{'x'};
  struct Case {
    mq::Topic topic;
    bool fails;
  };
  // The first topic part decides the kind: data is point, warningStorage and warningUpdate are
  // both warning, logs is device_log and elsewhere falls to other. Only warningUpdate fails in
  // this publisher.
  const Case cases[] = {
      {{"data", "p", "t", "d"}, false},       {{"data", "p", "t", "d"}, false},
      {{"warningStorage", "p", "t", "r"}, false}, {{"warningUpdate", "p", "t", "r"}, true},
      {{"logs", "p", "info", "t", "d"}, false}, {{"elsewhere"}, false},
  };
  for (const Case& c : cases) {
    base::Error err = q.Publish(ctx, c.topic, payload);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.topic[0];
    if (err) {
      // The wrapper must hand on the publisher's own message, not one of its own.
      EXPECT_EQ(err.Message(), "broker away");
    }
  }
  // Six cases and six calls: the failed publish was passed on as well and was not repeated.
  EXPECT_EQ(inner->published, 6);

  const std::string text = m.Text();
  // One warning succeeded and one failed, so each counter reads 1 and the duration count reads 2.
  // The failed series for point shows 0, which means it is written out before any failure has
  // happened.
  const char* want[] = {
      "gbt26875_published_total{kind=\"point\",broker=\"mqtt\"} 2\n",
      "gbt26875_published_total{kind=\"warning\",broker=\"mqtt\"} 1\n",
      "gbt26875_publish_failed_total{kind=\"warning\",broker=\"mqtt\"} 1\n",
      "gbt26875_published_total{kind=\"device_log\",broker=\"mqtt\"} 1\n",
      "gbt26875_published_total{kind=\"other\",broker=\"mqtt\"} 1\n",
      "gbt26875_publish_failed_total{kind=\"point\",broker=\"mqtt\"} 0\n",
      // Failures take time too.
      "gbt26875_publish_duration_seconds_count{kind=\"warning\",broker=\"mqtt\"} 2\n",
  };
  for (const char* w : want) EXPECT_THAT(text, HasSubstr(w));
}

// The broker's state as the status page shows it: up once made (the
// publisher connected), then as its connection events and outcomes say.
TEST(CountedMQ, BrokerUpFollowsConnectionEventsAndOutcomes) {
  metrics::Metrics m;
  auto inner = std::make_shared<FakeMQ>("logs");
  counted::MQ q(inner, m, "mqtt");
  // Up before any publish or event, because this publisher reported no trouble when it was
  // wrapped.
  EXPECT_EQ(m.brokerUp.Value(), 1);
  // Making the wrapper registers exactly one callback with the inner publisher, and that is how it
  // hears of the link.
  ASSERT_EQ(inner->callbacks.size(), 1u);
  mq::Callback& link = *inner->callbacks[0];

  const base::Context ctx;
  const base::Bytes payload{'x'};
  // True means the publish failed. That outcome alone lowers the gauge, with no connection event.
  EXPECT_TRUE(q.Publish(ctx, {"logs", "p"}, payload));
  EXPECT_EQ(m.brokerUp.Value(), 0);
  EXPECT_FALSE(q.Publish(ctx, {"data", "p"}, payload));
  EXPECT_EQ(m.brokerUp.Value(), 1);
  // The gauge is 1 at this point, so the 0 that follows comes from the lost link and not from a
  // publish.
  EXPECT_FALSE(link.Lost(q));
  EXPECT_EQ(m.brokerUp.Value(), 0);
  EXPECT_THAT(m.Text(), HasSubstr("gbt26875_broker_up 0\n"));
  EXPECT_FALSE(link.Connect(q));
  EXPECT_EQ(m.brokerUp.Value(), 1);
  // An asynchronous outcome counts the same way.
  bool told = false;
  // FakeMQ has no asynchronous publish of its own, so the interface's fallback runs the
  // synchronous one. The outcome is there when the call returns, and told can be read at once.
  q.PublishAsync({"logs", "p"}, payload, std::chrono::seconds(1), [&](const base::Error& err) { told = bool(err); });
  EXPECT_TRUE(told);
  EXPECT_EQ(m.brokerUp.Value(), 0);
}

TEST(CountedMQ, FactoryWrapsWhatItMakesAndPassesFailuresOn) {
  metrics::Metrics m;
  auto inner = std::make_shared<FakeMQ>();
  // The wrapped factory has the same type as the one it takes, so callers use it in the same way.
  mq::Factory made = counted::Factory(
      [&](const mq::Config&, mq::Handle& out) {
        out.mq = inner;
        return base::Error();
      },
      m);
  mq::Config cfg;
  // Written with a capital here but expected as "kafka" in the label, so the factory lowers the
  // case.
  cfg.Type = "Kafka";
  mq::Handle h;
  ASSERT_FALSE(made(cfg, h));
  ASSERT_NE(h.mq, inner);  // wrapped
  // Goes through the wrapper, so both the inner count and the metric must move.
  ASSERT_FALSE(h.mq->Publish(base::Context(), {"data", "p", "t", "d"}, base::Bytes{'x'}));
  EXPECT_EQ(inner->published, 1);
  EXPECT_THAT(m.Text(), HasSubstr("gbt26875_published_total{kind=\"point\",broker=\"kafka\"} 1\n"));

  mq::Factory failing = counted::Factory(
      [](const mq::Config&, mq::Handle&) { return base::Error::New("未知mq类型"); }, m);
  mq::Handle none;
  // With a failing maker there is nothing to wrap: the error comes back with its message intact
  // and the handle stays empty.
  base::Error err = failing(cfg, none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "未知mq类型");
  EXPECT_EQ(none.mq, nullptr);

  // A publisher made to connect in the background counts as down until its
  // first connection, or the first message the broker takes.
  auto later = std::make_shared<FakeMQ>();
  mq::Factory offline = counted::Factory(
      [&](const mq::Config&, mq::Handle& out) {
        out.mq = later;
        // No error is returned although the broker refused: the handle is usable, and offline
        // tells why it is not connected yet.
        out.offline = base::Error::New("connection refused");
        return base::Error();
      },
      m);
  mq::Handle h2;
  ASSERT_FALSE(offline(cfg, h2));
  EXPECT_EQ(h2.offline.Message(), "connection refused");
  // The gauge was 1 after the successful publish above, so wrapping the offline publisher is what
  // lowered it.
  EXPECT_EQ(m.brokerUp.Value(), 0);
  ASSERT_EQ(later->callbacks.size(), 1u);
  // Connect is fired by hand on the callback the wrapper registered, standing in for the first
  // connection.
  EXPECT_FALSE(later->callbacks[0]->Connect(*h2.mq));
  EXPECT_EQ(m.brokerUp.Value(), 1);
}

}  // namespace

namespace {

// Keeps the outcomes of asynchronous publishes, to tell them later.
class HoldingMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  base::Error Consume(const base::Context&, const mq::Topic&, int, mq::Handler) override { return nullptr; }
  base::Error Publish(const base::Context&, const mq::Topic&, base::BytesView) override { return nullptr; }
  void PublishAsync(const mq::Topic&, base::Bytes, std::chrono::nanoseconds, mq::PublishDone done) override {
    // Nothing is called here; the test runs each held outcome when it chooses to.
    held.push_back(std::move(done));
  }
  base::Error UnSubscription(const base::Context&, const mq::Topic&) override { return nullptr; }
  std::vector<mq::PublishDone> held;
};

// An asynchronous publish counts at its outcome, by kind, with the time from
// the call to the outcome; the outcome reaches the caller unchanged, also
// once the wrapper is gone.
TEST(CountedMQ, AsyncPublishesCountAtTheirOutcome) {
  metrics::Metrics m;
  auto inner = std::make_shared<HoldingMQ>();
  std::vector<std::string> told;
  // Captures told by reference, so told is declared outside the block and outlives the held
  // outcomes.
  auto record = [&](const base::Error& err) { told.push_back(err ? err.Message() : "ok"); };
  {
    // Destroyed at the end of this block, before any outcome is told. The held callbacks must
    // therefore not need the wrapper itself, only what outlives it, such as the metrics.
    counted::MQ q(inner, m, "rabbit");
    q.PublishAsync({"data", "p", "t", "d"}, base::Bytes{'x'}, std::chrono::seconds(1), record);
    q.PublishAsync({"data", "p", "t", "d"}, base::Bytes{'x'}, std::chrono::seconds(1), record);
    q.PublishAsync({"warningStorage", "p", "t", "r"}, base::Bytes{'x'}, std::chrono::seconds(1), record);
  }
  // Fatal, because the lines below index the three held outcomes.
  ASSERT_EQ(inner->held.size(), 3u);
  // Handing over a message counts nothing; the series stays at 0 until an outcome arrives.
  EXPECT_THAT(m.Text(), HasSubstr("gbt26875_published_total{kind=\"point\",broker=\"rabbit\"} 0\n"));
  // A null error is success.
  inner->held[0](nullptr);
  // Marked as transient, yet the caller must still read the plain message "broker away".
  inner->held[1](base::Transient(base::Error::New("broker away")));
  inner->held[2](nullptr);
  EXPECT_EQ(told, (std::vector<std::string>{"ok", "broker away", "ok"}));
  const std::string text = m.Text();
  // Of the two point publishes one succeeded and one failed, so each counter is 1 and the duration
  // count is 2.
  const char* want[] = {
      "gbt26875_published_total{kind=\"point\",broker=\"rabbit\"} 1\n",
      "gbt26875_publish_failed_total{kind=\"point\",broker=\"rabbit\"} 1\n",
      "gbt26875_published_total{kind=\"warning\",broker=\"rabbit\"} 1\n",
      "gbt26875_publish_duration_seconds_count{kind=\"point\",broker=\"rabbit\"} 2\n",
  };
  for (const char* w : want) EXPECT_THAT(text, HasSubstr(w));
}

// A publisher that only publishes synchronously still serves an
// asynchronous publish (the interface's fallback), counted the same.
TEST(CountedMQ, SynchronousOnlyPublisherServesAsyncPublishes) {
  metrics::Metrics m;
  auto inner = std::make_shared<FakeMQ>("logs");
  counted::MQ q(inner, m, "mqtt");
  std::vector<std::string> told;
  auto record = [&](const base::Error& err) { told.push_back(err ? err.Message() : "ok"); };
  q.PublishAsync({"data", "p", "t", "d"}, base::Bytes{'x'}, std::chrono::seconds(1), record);
  // Even with the longest timeout the type can hold, the caller must get the publisher's own
  // outcome, "broker away".
  q.PublishAsync({"logs", "p", "info", "t", "d"}, base::Bytes{'x'}, std::chrono::nanoseconds::max(), record);
  // The outcomes arrive in call order because the fallback finishes each publish before the next
  // one starts.
  EXPECT_EQ(told, (std::vector<std::string>{"ok", "broker away"}));
  EXPECT_EQ(inner->published, 2);
  const std::string text = m.Text();
  EXPECT_THAT(text, HasSubstr("gbt26875_published_total{kind=\"point\",broker=\"mqtt\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("gbt26875_publish_failed_total{kind=\"device_log\",broker=\"mqtt\"} 1\n"));
}

}  // namespace
