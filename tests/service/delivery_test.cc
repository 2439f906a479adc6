// Output the platform did not take: tried again when it may pass and
// retrying is on, dropped otherwise; given up at shutdown after the drain
// deadline, with one record of what was left.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include "internal/service/dispatch.h"
#include "internal/service/driver.h"
#include "logger/logger.h"
#include "tests/service/support.h"
#include "tools/uitd-sim/frames.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

base::Error Away() { return base::Transient(base::Error::New("MQTT 未连接")); }

// ---------------------------------------------------------------- the dispatcher alone

// Points and events of scripted jobs through a dispatcher on a runtime of
// its own, with the recording App as the platform.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpLog(); }
  void TearDown() override {
    app.ReleaseWrites();
    rt.Stop();
  }
  void Make(service::Dispatcher::Options o) {
    d = std::make_unique<service::Dispatcher>(rt, o);
    d->SetApp(app);
  }
  // A job of `device` with one point per value (tag "v") and `events`
  // events; `confirmed` collects what its completion said.
  std::shared_ptr<service::FrameJob> Job(const std::string& device, std::vector<int> values, int events = 0) {
    auto job = std::make_shared<service::FrameJob>();
    job->source = device;
    job->log = logger::WithContext(base::Context());
    for (int v : values) {
      model::PointOutput out;
      out.kind = model::PointKind::UITD;
      out.point.ID = device;
      out.point.Table = "t1";
      entity::Field f;
      f.Tag.ID = "v";
      f.Value = base::Value(v);
      out.point.Fields.push_back(f);
      job->points.push_back(out);
    }
    for (int i = 0; i < events; ++i) {
      entity::Event ev;
      ev.Table = "t1";
      ev.ID = device;
      ev.EventID = "e";
      job->events.push_back(ev);
    }
    job->completed = [this](bool confirm) {
      std::lock_guard<std::mutex> lk(mu);
      (confirm ? confirmed : unconfirmed)++;
    };
    return job;
  }
  // The values written for `device`, in the order the platform took them.
  std::vector<int> Written(const std::string& device) {
    std::vector<int> out;
    for (const entity::Point& p : app.Points()) {
      if (p.ID == device) out.push_back(std::stoi(base::ToText(p.Fields[0].Value)));
    }
    return out;
  }
  int Completed() {
    std::lock_guard<std::mutex> lk(mu);
    return confirmed + unconfirmed;
  }

  RecordingApp app;
  service::Runtime rt{service::Runtime::Options{1, 2}};
  std::unique_ptr<service::Dispatcher> d;
  std::mutex mu;
  int confirmed = 0, unconfirmed = 0;
};

TEST_F(DispatcherTest, EachDeviceKeepsItsOrderAcrossManyJobs) {
  Make({});
  std::vector<std::thread> submitters;
  for (int dev = 0; dev < 4; ++dev) {
    submitters.emplace_back([&, dev] {
      for (int i = 0; i < 200; ++i) d->Submit(Job("dev" + std::to_string(dev), {2 * i, 2 * i + 1}));
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(app.WaitFor([&] { return app.points.size() == 4 * 400; }, 10s));
  for (int dev = 0; dev < 4; ++dev) {
    std::vector<int> got = Written("dev" + std::to_string(dev));
    ASSERT_EQ(got.size(), 400u);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i) << "dev" << dev;
  }
  EXPECT_TRUE(app.WaitFor([&] { return Completed() == 800; }));
  EXPECT_EQ(d->pending(), 0);
}

TEST_F(DispatcherTest, AnIoRoundsJobsGoOverTogetherInOrderAndCountAtOnce) {
  Make({});
  service::IoThread& io = rt.NextIo();
  // Shared with the handler: a wait that gives up must not leave it a
  // promise that is gone.
  auto inRound = std::make_shared<std::promise<std::pair<int64_t, size_t>>>();
  std::future<std::pair<int64_t, size_t>> round = inRound->get_future();
  asio::post(io.io(), [&, inRound] {
    for (int i = 0; i < 25; ++i) {
      d->Submit(io, Job("a", {i}));
      d->Submit(io, Job("b", {100 + i}));
    }
    // Counted for a drain at once, handed over only once the round ends.
    inRound->set_value({d->pending(), app.Points().size()});
  });
  ASSERT_EQ(round.wait_for(10s), std::future_status::ready) << "the I/O thread did not run the round";
  const auto [pending, written] = round.get();
  EXPECT_EQ(pending, 50);
  EXPECT_EQ(written, 0u);
  ASSERT_TRUE(app.WaitFor([&] { return Completed() == 50; }));
  std::vector<int> a = Written("a"), b = Written("b");
  ASSERT_EQ(a.size(), 25u);
  ASSERT_EQ(b.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(a[static_cast<size_t>(i)], i);
    EXPECT_EQ(b[static_cast<size_t>(i)], 100 + i);
  }
  EXPECT_EQ(d->pending(), 0);
}

TEST_F(DispatcherTest, PointsInFlightAreBoundedAcrossDevicesAndWaitersTakeTurns) {
  service::Dispatcher::Options o;
  o.pointsInFlight = 3;
  Make(o);
  app.HoldWrites(true);
  d->Submit(Job("a", {0, 1, 2, 3, 4, 5, 6, 7}));
  d->Submit(Job("b", {100, 101}));
  // Everything submitted has been taken by the dispatcher once a later
  // handler of its thread runs.
  auto settled = std::make_shared<std::promise<void>>();
  std::future<void> taken = settled->get_future();
  asio::post(rt.dispatchIo(), [settled] { settled->set_value(); });
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready) << "the dispatcher's thread did not come round";
  // a fills the places; b, with nothing in flight, still gets one.
  EXPECT_EQ(app.heldWrites, 4);
  app.HoldWrites(false);
  ASSERT_TRUE(app.WaitFor([&] { return Completed() == 2; }));
  EXPECT_EQ(Written("a"), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Written("b"), (std::vector<int>{100, 101}));
  // b waited for a place before a took its next one, so b's second point
  // went before a's fifth: the busy device does not keep the places.
  std::vector<int> order;
  for (const entity::Point& p : app.Points()) order.push_back(std::stoi(base::ToText(p.Fields[0].Value)));
  const auto at = [&](int v) { return std::find(order.begin(), order.end(), v) - order.begin(); };
  EXPECT_LT(at(101), at(4));
  EXPECT_EQ(d->pending(), 0);
}

TEST_F(DispatcherTest, AHungGatewayHoldsOnlyEvents) {
  Make({});
  app.HoldEvents(true);
  d->Submit(Job("a", {}, 3));
  ASSERT_TRUE(app.WaitFor([&] { return app.heldEvents == 1; }));
  // Points of the same device and of others go on; the other events of
  // "a" wait behind its first, one at a time.
  d->Submit(Job("a", {1, 2}));
  d->Submit(Job("b", {3}, 1));
  ASSERT_TRUE(app.WaitFor([&] { return app.points.size() == 3 && app.heldEvents == 2; }));
  EXPECT_EQ(Written("a"), (std::vector<int>{1, 2}));
  app.HoldEvents(false);
  EXPECT_TRUE(app.WaitFor([&] { return app.events.size() == 4; }));
  EXPECT_TRUE(app.WaitFor([&] { return Completed() == 3; }));
}

TEST_F(DispatcherTest, OutcomesByModeAndErrorKind) {
  struct Case {
    const char* name;
    service::AckMode mode;
    bool retry;
    base::Error refusal;  // the first write's
    int written;          // points the platform took in the end
    bool confirm;
  };
  const Case cases[] = {
      {"lasting refusal: logged, frame confirmed", service::AckMode::kDelivered, false,
       base::Error::New("表id为空"), 1, true},
      {"passing failure, delivered: not confirmed, not retried", service::AckMode::kDelivered, true, Away(), 1,
       false},
      {"passing failure, immediate without retry: dropped", service::AckMode::kImmediate, false, Away(), 1, true},
      {"passing failure, immediate with retry: tried again", service::AckMode::kImmediate, true, Away(), 2, true},
      {"passing failure, journal: always tried again", service::AckMode::kJournal, false, Away(), 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.points.clear();
    confirmed = unconfirmed = 0;
    service::Dispatcher::Options o;
    o.mode = c.mode;
    o.retry = c.retry;
    o.firstRetry = std::chrono::milliseconds(1);
    // A runtime per case, stopped before its dispatcher goes: the previous
    // case's dispatcher must not be destroyed while its thread may still
    // run what it queued.
    service::Runtime own;
    d = std::make_unique<service::Dispatcher>(own, o);
    d->SetApp(app);
    app.RefuseWrites(1, c.refusal);
    app.HoldWrites(true);
    d->Submit(Job("dev", {1, 2}));
    // Both points in flight at once, then the first refused.
    ASSERT_TRUE(app.WaitFor([&] { return app.heldWrites == 2; }));
    app.HoldWrites(false);
    ASSERT_TRUE(app.WaitFor([&] { return Completed() == 1; }));
    EXPECT_EQ(static_cast<int>(app.Points().size()), c.written);
    EXPECT_EQ(confirmed == 1, c.confirm);
    app.RefuseWrites(0, nullptr);
    own.Stop();
    d.reset();
  }
}

TEST_F(DispatcherTest, GivingUpCompletesWhatWaitsUnconfirmed) {
  service::Dispatcher::Options o;
  o.retry = true;
  o.firstRetry = std::chrono::hours(1);  // only giving up ends the wait
  Make(o);
  app.RefuseWrites(1 << 30, Away());
  d->Submit(Job("dev", {1}));
  d->Submit(Job("dev", {2}));
  ASSERT_TRUE(app.WaitFor([&] { return app.writesRefused >= 1; }));
  EXPECT_EQ(d->pending(), 2);
  d->GiveUp();
  EXPECT_TRUE(app.WaitFor([&] { return Completed() == 2; }));
  EXPECT_EQ(unconfirmed, 2);
  EXPECT_EQ(d->pending(), 0);
}

class RetryTest : public ::testing::Test {
 protected:
  void Start(bool retry) {
    SetUpLog();
    port = FreePort();
    service::ServerOptions opts;
    opts.retryOutput = retry;
    drv = std::make_unique<service::QuellmarkDriver>(rt, port, opts);
    const std::string cfg = StandardConfig();
    ASSERT_FALSE(drv->Start(base::Context(), app, base::Bytes(cfg.begin(), cfg.end())));
  }
  void TearDown() override {
    app.ReleaseWrites();
    if (drv) drv->Stop(base::Context(), app);
    rt.Stop();
  }
  // `n` analog frames with rising values; each is confirmed.
  void SendAnalogs(Device& d, int n) {
    for (int i = 0; i < n; ++i) {
      uitdsim::ObjectParams a;
      a.type = 3;  // analog values of the "temp" tag's component
      a.systemAddress = 2;
      a.componentType = 31;
      a.componentAddress = {10, 11, 12, 13};
      a.analogs = {{3, static_cast<int16_t>(100 + i)}};
      d.Send(DeviceFrame(a, static_cast<uint16_t>(i + 1)));
      ASSERT_TRUE(d.ReadFrame().has_value());
    }
  }
  // The analog values written so far, in order.
  std::vector<double> Values() {
    std::vector<double> out;
    for (const entity::Point& p : app.Points()) {
      for (const entity::Field& f : p.Fields) {
        if (f.Tag.ID == "temp") out.push_back(std::stod(base::ToText(f.Value)));
      }
    }
    return out;
  }

  RecordingApp app;
  service::Runtime rt;
  std::unique_ptr<service::QuellmarkDriver> drv;
  uint16_t port = 0;
};

TEST_F(RetryTest, BrokerAwayOutputArrivesLateInOrder) {
  Start(true);
  const size_t before = Values().size();
  const size_t mark = LogMark();
  // The broker is away: every write fails until it is back.
  app.RefuseWrites(1 << 30, Away());
  Device d(port);
  SendAnalogs(d, 6);
  // Tried again meanwhile, one write at a time: every point refused once
  // (those in flight together), then a retry. The broker comes back only
  // then; one that comes back while several are in flight may take a
  // later one first (see docs/delivery.md).
  ASSERT_TRUE(app.WaitFor([&] { return app.writesRefused >= 7; }, 20s));
  app.RefuseWrites(0, nullptr);
  ASSERT_TRUE(app.WaitFor([&] { return app.points.size() >= before + 6; }, 10s));
  std::vector<double> got = Values();
  got.erase(got.begin(), got.begin() + static_cast<long>(before));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << ::testing::PrintToString(got);
  // One record when the outage starts, one when it ends.
  EXPECT_EQ(CountLog("输出失败, 稍后重试", mark), 1);
  EXPECT_TRUE(WaitLog("输出已恢复, 共尝试", mark));
}

TEST_F(RetryTest, WithoutRetryRefusedOutputIsDroppedAndLogged) {
  Start(false);
  const size_t before = app.Points().size();
  const size_t mark = LogMark();
  app.RefuseWrites(2, Away());
  Device d(port);
  SendAnalogs(d, 5);
  EXPECT_TRUE(app.WaitFor([&] { return app.points.size() >= before + 3; }));
  EXPECT_EQ(app.WritesRefused(), 2);
  EXPECT_EQ(CountLog("输出失败, 稍后重试", mark), 0);
}

TEST_F(RetryTest, ShutdownWaitsForTheDrainThenCountsWhatIsLeft) {
  Start(true);
  app.RefuseWrites(1 << 30, Away());  // the broker never returns
  Device d(port);
  SendAnalogs(d, 3);
  ASSERT_TRUE(app.WaitFor([&] { return app.writesRefused > 0 && drv->intake().held() == 3; }));
  const size_t mark = LogMark();
  drv->Stop(base::Context(), app);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  drv->DrainOutput(ctx);
  cancel();
  EXPECT_TRUE(WaitLog("等待数据输出超时, 放弃 3 帧未输出的数据", mark));
  // The device is let go: what it sends now is not confirmed.
  EXPECT_TRUE(d.WaitClosed());
  // The retries end instead of holding the dispatcher.
  EXPECT_TRUE(app.WaitFor([&] { return drv->intake().held() == 0; }, 5s));
  app.RefuseWrites(0, nullptr);
}

}  // namespace
}  // namespace servicetest
