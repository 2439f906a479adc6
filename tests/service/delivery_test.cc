// Output the platform did not take: tried again when it may pass and
// retrying is on, dropped otherwise; given up at shutdown after the drain
// deadline, with one record of what was left.
#include <chrono>
#include <thread>

#include "internal/service/delivery.h"
#include "internal/service/driver.h"
#include "logger/logger.h"
#include "tests/service/support.h"
#include "tools/uitd-sim/frames.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

base::Error Away() { return base::Transient(base::Error::New("MQTT 未连接")); }

TEST(Deliver, AttemptsByErrorKindAndSetting) {
  struct Case {
    const char* name;
    bool retry;
    std::vector<base::Error> results;  // one per attempt; success after them
    int attempts;
    bool failed;
    int firstFailureNotes;
  };
  const Case cases[] = {
      {"success at once", true, {}, 1, false, 0},
      {"transient, retry off: dropped", false, {Away()}, 1, true, 0},
      {"transient twice, retry on: third passes", true, {Away(), Away()}, 3, false, 1},
      {"lasting error is not retried", true, {base::Error::New("数据点为空值")}, 1, true, 0},
      {"transient, then lasting: stops there", true, {Away(), base::Error::New("表id为空")}, 2, true, 1},
  };
  for (const Case& c : cases) {
    service::OutputGate gate;
    service::RetryPolicy p{c.retry, &gate, 1ms, 4ms};
    size_t i = 0;
    int notes = 0;
    service::Delivery d = service::Deliver(
        [&]() -> base::Error { return i < c.results.size() ? c.results[i++] : nullptr; }, p,
        [&](const base::Error&) { ++notes; });
    EXPECT_EQ(d.attempts, c.attempts) << c.name;
    EXPECT_EQ(static_cast<bool>(d.err), c.failed) << c.name;
    EXPECT_EQ(notes, c.firstFailureNotes) << c.name;
  }
}

TEST(Deliver, GivingUpEndsTheWaitAtOnce) {
  service::OutputGate gate;
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    gate.GiveUp();
  });
  // Waits of an hour between attempts: only the gate can end this.
  service::Delivery d = service::Deliver(Away, service::RetryPolicy{true, &gate, 1h, 1h});
  giver.join();
  EXPECT_TRUE(d.err);
  EXPECT_EQ(d.attempts, 1);
  EXPECT_FALSE(gate.Wait(1h));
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
  app.RefuseWrites(4, Away());
  Device d(port);
  SendAnalogs(d, 6);
  ASSERT_TRUE(app.WaitFor([&] { return app.points.size() >= 6; }, 10s));
  std::vector<double> got = Values();
  got.erase(got.begin(), got.begin() + static_cast<long>(before));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << ::testing::PrintToString(got);
  EXPECT_EQ(app.WritesRefused(), 4);
  // One record when the outage starts, one when it ends.
  EXPECT_EQ(CountLog("输出失败, 稍后重试", mark), 1);
  EXPECT_TRUE(WaitLog("输出已恢复, 共尝试 5 次", mark));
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
  ASSERT_TRUE(app.WaitFor([&] { return app.writesRefused > 0 && rt.backlog().total() == 3; }));
  const size_t mark = LogMark();
  drv->Stop(base::Context(), app);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  drv->DrainOutput(ctx);
  cancel();
  EXPECT_TRUE(WaitLog("等待数据输出超时, 放弃 3 帧未输出的数据", mark));
  // The device is let go: what it sends now is not confirmed.
  EXPECT_TRUE(d.WaitClosed());
  // The retries end instead of holding the workers.
  EXPECT_TRUE(app.WaitFor([&] { return rt.backlog().total() == 0; }, 5s));
  app.RefuseWrites(0, nullptr);
}

}  // namespace
}  // namespace servicetest
