// The intake without sockets: every ack mode against every way an output
// can end, with a recording App and a journal in a temporary directory.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "internal/journal/journal.h"
#include "internal/model/devices.h"
#include "internal/model/model.h"
#include "internal/service/dispatch.h"
#include "internal/service/intake.h"
#include "internal/service/runtime.h"
#include "logger/logger.h"
#include "tests/service/support.h"
#include "tests/support/tmpfs.h"

namespace servicetest {
namespace {

using service::AckMode;
using service::Intake;

model::SharedDevices StandardRegistry() {
  model::DriverInstance inst;
  EXPECT_FALSE(model::Unmarshal(StandardConfig(), inst));
  auto devices = std::make_shared<model::BuiltinDevices>();
  for (const model::Model& table : inst.Models) {
    for (const model::Device& d : model::mergeConfig(table).Devices) devices->AddDevice(base::Context(), d);
  }
  return devices;
}

// An analog value of d1's "temp" tag: one point, carrying `value`, which
// tells the frames apart in the order the points arrive.
base::Bytes AnalogFrame(uint16_t value) {
  uitdsim::ObjectParams a;
  a.type = 3;
  a.systemAddress = 2;
  a.componentType = 31;
  a.componentAddress = {10, 11, 12, 13};
  a.analogs = {{3, static_cast<int16_t>(value)}};
  return DeviceFrame(a, value);
}

std::vector<int> AnalogValues(RecordingApp& app) {
  std::vector<int> out;
  for (const entity::Point& p : app.Points()) {
    for (const entity::Field& f : p.Fields) {
      if (f.Tag.ID == "temp") out.push_back(static_cast<int>(std::stod(base::ToText(f.Value))));
    }
  }
  return out;
}

std::vector<int> Count(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

std::string MakeTempDir() {
  char path[] = "/tmp/intake-test-XXXXXX";
  EXPECT_NE(mkdtemp(path), nullptr);
  return path;
}

// One intake with its dispatcher, runtime and (in journal mode) journal,
// and one connection's account on the first I/O thread.
class Rig {
 public:
  struct Setup {
    AckMode mode = AckMode::kImmediate;
    bool retry = false;
    service::IntakeLimits limits;
    uint64_t journalBytes = 1 << 20;
    std::string journalDir;  // empty: a temporary one
    std::function<bool()> gate;
  };

  Rig(RecordingApp& app, Setup s) : app_(app), devices_(StandardRegistry()) {
    SetUpLog();
    if (s.mode == AckMode::kJournal) {
      dir_ = s.journalDir.empty() ? MakeTempDir() : s.journalDir;
      journal::Options jo;
      jo.dir = dir_;
      jo.maxBytes = s.journalBytes;
      jo.releaseFlushMs = 10;
      auto [j, err] = journal::Journal::Open(jo, recovered);
      EXPECT_FALSE(err) << err.Message();
      journal_ = std::move(j);
    }
    service::Dispatcher::Options d;
    d.mode = s.mode;
    d.retry = s.retry;
    d.firstRetry = std::chrono::milliseconds(5);
    d.maxRetry = std::chrono::milliseconds(20);
    dispatcher_ = std::make_unique<service::Dispatcher>(rt_, d);
    dispatcher_->SetApp(app_);
    Intake::Options o;
    o.mode = s.mode;
    o.journal = journal_.get();
    o.limits = s.limits;
    o.gate = s.gate;
    intake_ = std::make_unique<Intake>(rt_, *dispatcher_, o);
    intake_->SetDevices(devices_, base::Context());
    account_ = intake_->Open(io_, "127.0.0.1:1", log_, [this] { ++wakes; });
  }

  ~Rig() {
    app_.ReleaseWrites();
    // The journal calls into the intake from its thread: it goes first.
    if (journal_) journal_->Close();
    rt_.Stop();
  }

  // Runs `fn` on the account's I/O thread and waits for it (bounded).
  template <typename Fn>
  auto OnIo(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_.io(), [&task] { task(); });
    EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return result.get();
  }

  // Hands over one frame; its confirmation counts in `confirmed`.
  Intake::Signal Take(const base::Bytes& raw) {
    return OnIo([&] {
      auto [pdu, err] = protocol::Unmarshal(raw);
      EXPECT_FALSE(err);
      protocol::DecodedUnit unit = protocol::DecodeDataUnit(pdu);
      EXPECT_FALSE(unit.err);
      const Intake::Frame f{pdu, unit.entries, *devices_, log_, ctx_};
      return intake_->Take(*account_, f, [this] { ++confirmed; });
    });
  }

  // Everything taken has come to rest: no credit held, nothing with the
  // dispatcher, nothing on disk only; and what that posted to the I/O
  // thread has run.
  bool Settled(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const bool ok = app_.WaitFor(
        [&] { return intake_->held() == 0 && dispatcher_->pending() == 0 && intake_->onDiskOnly() == 0; }, within);
    OnIo([] { return 0; });
    return ok;
  }

  uint64_t JournalEntries() { return journal_ ? journal_->stats().entries : 0; }
  bool Paused() {
    return OnIo([&] { return account_->paused(); });
  }
  bool Sweep() {
    return OnIo([&] { return account_->sweep(std::chrono::steady_clock::now()); });
  }

  service::Dispatcher& dispatcher() { return *dispatcher_; }
  Intake& intake() { return *intake_; }
  journal::Journal* journal() { return journal_.get(); }
  const std::string& dir() const { return dir_; }

  std::atomic<int> confirmed{0};
  std::atomic<int> wakes{0};
  journal::Recovery recovered;

 private:
  RecordingApp& app_;
  model::SharedDevices devices_;
  service::Runtime rt_{service::Runtime::Options{1, 1}};
  service::IoThread& io_ = rt_.NextIo();
  std::string dir_;
  std::unique_ptr<journal::Journal> journal_;
  std::unique_ptr<service::Dispatcher> dispatcher_;
  std::unique_ptr<Intake> intake_;
  std::shared_ptr<Intake::Account> account_;
  base::Context ctx_;
  logger::Logger log_ = logger::WithContext(base::Context());
};

base::Error BrokerAway() { return base::Transient(base::Error::New("消息队列未连接")); }
base::Error TableGone() { return base::Error::New("未找到设备表"); }

enum class Outcome { kPublished, kRefusedForGood, kRefusedForNow, kJournalFull, kDiskFull, kStop };

struct Case {
  AckMode mode;
  Outcome outcome;
  bool confirmed;  // the device was told
  bool published;  // the point reached the broker in the end
  uint64_t left;   // journal entries kept for the next start
  bool paused;     // reading waits (until the next sweep)
};

std::string Name(const Case& c) {
  static const char* const kModes[] = {"immediate", "delivered", "journal"};
  static const char* const kOutcomes[] = {"published", "refusedForGood", "refusedForNow",
                                          "journalFull", "diskFull",      "stop"};
  return std::string(kModes[static_cast<int>(c.mode)]) + "_" + kOutcomes[static_cast<int>(c.outcome)];
}

class IntakeTable : public testing::TestWithParam<Case> {};

TEST_P(IntakeTable, ConfirmsAsTheModeSays) {
  const Case& c = GetParam();
  RecordingApp app;
  Rig::Setup s;
  s.mode = c.mode;
  std::string mnt;
  std::unique_ptr<testsupport::Tmpfs> disk;
  if (c.outcome == Outcome::kJournalFull) s.journalBytes = 64;  // less than one frame
  if (c.outcome == Outcome::kDiskFull) {
    mnt = MakeTempDir();
    disk = std::make_unique<testsupport::Tmpfs>(mnt, "64k");
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk->error() << ")";
    s.journalDir = mnt + "/journal";
    // Full before the journal opens: it opens all the same, and its
    // appends fail until space is freed.
    std::ofstream filler(mnt + "/filler");
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  Rig rig(app, s);
  switch (c.outcome) {
    case Outcome::kRefusedForGood:
      app.RefuseWrites(1, TableGone());
      break;
    case Outcome::kRefusedForNow:
      app.RefuseWrites(1, BrokerAway());
      break;
    case Outcome::kStop:
      app.RefuseWrites(1 << 30, BrokerAway());  // the broker does not come back
      break;
    default:
      break;
  }

  rig.Take(AnalogFrame(1));
  if (c.outcome == Outcome::kStop) {
    ASSERT_TRUE(app.WaitFor([&] { return app.writesRefused > 0; }));
    rig.dispatcher().GiveUp();
  }
  ASSERT_TRUE(rig.Settled());
  EXPECT_EQ(rig.confirmed.load(), c.confirmed ? 1 : 0);
  EXPECT_EQ(app.Points().size(), c.published ? 1u : 0u);
  EXPECT_EQ(rig.JournalEntries(), c.left);
  EXPECT_EQ(rig.Paused(), c.paused);
  if (c.paused) {
    // Held back until the sweep, the next frame is not taken: its device
    // keeps it.
    EXPECT_EQ(rig.Take(AnalogFrame(2)), Intake::Signal::kPause);
    ASSERT_TRUE(rig.Settled());
    EXPECT_EQ(rig.confirmed.load(), 0);
    EXPECT_TRUE(rig.Sweep());
    EXPECT_FALSE(rig.Paused());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IntakeTable,
    testing::Values(
        // mode, outcome, confirmed, published, left in the journal, paused
        Case{AckMode::kImmediate, Outcome::kPublished, true, true, 0, false},
        Case{AckMode::kImmediate, Outcome::kRefusedForGood, true, false, 0, false},
        Case{AckMode::kImmediate, Outcome::kRefusedForNow, true, false, 0, false},  // lost: retry is off
        Case{AckMode::kImmediate, Outcome::kStop, true, false, 0, false},
        Case{AckMode::kDelivered, Outcome::kPublished, true, true, 0, false},
        Case{AckMode::kDelivered, Outcome::kRefusedForGood, true, false, 0, false},  // repeating cannot help
        Case{AckMode::kDelivered, Outcome::kRefusedForNow, false, false, 0, false},  // the device sends it again
        Case{AckMode::kDelivered, Outcome::kStop, false, false, 0, false},
        Case{AckMode::kJournal, Outcome::kPublished, true, true, 0, false},
        Case{AckMode::kJournal, Outcome::kRefusedForGood, true, false, 0, false},
        Case{AckMode::kJournal, Outcome::kRefusedForNow, true, true, 0, false},  // retried from the journal
        Case{AckMode::kJournal, Outcome::kJournalFull, false, false, 0, true},
        Case{AckMode::kJournal, Outcome::kDiskFull, false, false, 0, true},
        Case{AckMode::kJournal, Outcome::kStop, true, false, 1, false}),  // kept for the next start
    [](const testing::TestParamInfo<Case>& info) { return Name(info.param); });

TEST(IntakeTest, NothingIsConfirmedWhileTheGateIsShut) {
  for (AckMode mode : {AckMode::kImmediate, AckMode::kDelivered, AckMode::kJournal}) {
    SCOPED_TRACE(service::AckModeName(mode));
    RecordingApp app;
    std::atomic<bool> open{false};
    Rig::Setup s;
    s.mode = mode;
    s.gate = [&] { return open.load(); };
    Rig rig(app, s);
    rig.Take(AnalogFrame(1));
    ASSERT_TRUE(rig.Settled());
    EXPECT_EQ(rig.confirmed.load(), 0);
    EXPECT_TRUE(app.Points().empty());
    open = true;
    rig.Take(AnalogFrame(2));
    ASSERT_TRUE(rig.Settled());
    EXPECT_EQ(rig.confirmed.load(), 1);
  }
}

TEST(IntakeTest, InMemoryModesPauseAtTheConnectionsBoundAndResumeOnceHalved) {
  for (AckMode mode : {AckMode::kImmediate, AckMode::kDelivered}) {
    SCOPED_TRACE(service::AckModeName(mode));
    RecordingApp app;
    Rig::Setup s;
    s.mode = mode;
    s.limits = service::IntakeLimits{4, 100};
    Rig rig(app, s);
    app.HoldWrites(true);  // the broker takes points and does not answer
    for (uint16_t i = 1; i <= 3; ++i) EXPECT_EQ(rig.Take(AnalogFrame(i)), Intake::Signal::kReadOn);
    EXPECT_EQ(rig.Take(AnalogFrame(4)), Intake::Signal::kPause);
    app.HoldWrites(false);
    ASSERT_TRUE(rig.Settled());
    EXPECT_GE(rig.wakes.load(), 1);
    EXPECT_EQ(app.Points().size(), 4u);
    EXPECT_EQ(rig.confirmed.load(), 4);
  }
}

// A broker outage in journal mode: frames are confirmed as long as the
// journal takes them, not only as long as memory holds them; the
// dispatcher holds at most the total, the rest is read back in order.
TEST(IntakeTest, JournalConfirmsThroughAnOutageBeyondTheMemoryBound) {
  RecordingApp app;
  Rig::Setup s;
  s.mode = AckMode::kJournal;
  s.limits = service::IntakeLimits{4, 8};
  Rig rig(app, s);
  app.RefuseWrites(1 << 30, BrokerAway());
  constexpr int kFrames = 60;
  for (uint16_t i = 1; i <= kFrames; ++i) {
    ASSERT_EQ(rig.Take(AnalogFrame(i)), Intake::Signal::kReadOn) << i;
    // Waits for each frame to be durable: a connection's bound counts
    // frames not yet durable.
    ASSERT_TRUE(app.WaitFor([&] { return rig.intake().held() == 0; }));
  }
  ASSERT_TRUE(app.WaitFor([&] { return rig.confirmed.load() == kFrames; }));
  EXPECT_FALSE(rig.Paused());
  EXPECT_LE(rig.intake().inMemory(), 8);
  EXPECT_GE(rig.intake().onDiskOnly(), static_cast<uint64_t>(kFrames - 8));
  EXPECT_EQ(rig.JournalEntries(), static_cast<uint64_t>(kFrames));

  app.ReleaseWrites();  // the broker is back
  ASSERT_TRUE(rig.Settled());
  EXPECT_EQ(AnalogValues(app), Count(1, kFrames));
  EXPECT_EQ(rig.JournalEntries(), 0u);
}

// What the journal held at open goes out before any newer frame, and in
// its order, even when it is more than the dispatcher holds at once.
TEST(IntakeTest, ReplayGoesOutFirstInOrder) {
  const std::string dir = MakeTempDir();
  {
    journal::Options jo;
    jo.dir = dir;
    journal::Recovery none;
    auto [j, err] = journal::Journal::Open(jo, none);
    ASSERT_FALSE(err);
    for (uint16_t i = 1; i <= 20; ++i) {
      journal::Record r;
      r.key = "0A0B0C0D0E0F";
      r.payload = AnalogFrame(i);
      std::promise<void> done;
      j->Append(std::move(r), [&](uint64_t, const base::Error& e) {
        EXPECT_FALSE(e);
        done.set_value();
      });
      ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  }
  RecordingApp app;
  Rig::Setup s;
  s.mode = AckMode::kJournal;
  s.journalDir = dir;
  s.limits = service::IntakeLimits{4, 6};
  Rig rig(app, s);
  ASSERT_EQ(rig.recovered.pending.size(), 20u);
  app.HoldWrites(true);
  rig.intake().Replay(rig.recovered.pending.front().id, rig.recovered.pending.back().id, 20);
  rig.Take(AnalogFrame(100));  // newer: after the replay
  app.HoldWrites(false);
  ASSERT_TRUE(app.WaitFor([&] { return app.points.size() == 21; }));
  ASSERT_TRUE(rig.Settled());
  EXPECT_EQ(rig.JournalEntries(), 0u);
  std::vector<int> want = Count(1, 20);
  want.push_back(100);
  EXPECT_EQ(AnalogValues(app), want);
  EXPECT_EQ(rig.confirmed.load(), 1);
}

}  // namespace
}  // namespace servicetest
