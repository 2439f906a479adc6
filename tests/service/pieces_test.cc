// The connection's pieces without sockets: the write queue, the intake's
// credits, and the deadlines the sweep looks at.
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <string>
#include <vector>

#include "internal/service/intake.h"
#include "internal/service/sweep.h"
#include "internal/service/write_queue.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;
using service::WriteQueue;

base::Bytes Frame(char c, size_t n = 30) { return base::Bytes(n, static_cast<uint8_t>(c)); }

// A socket that takes `room` bytes, then would block.
struct FakeSocket {
  size_t room = SIZE_MAX;
  std::error_code fail;
  base::Bytes wire;
  WriteQueue::TryWrite writer() {
    return [this](base::BytesView data, std::error_code& ec) -> size_t {
      if (fail) {
        ec = fail;
        return 0;
      }
      const size_t n = std::min(room, data.size());
      wire.insert(wire.end(), data.begin(), data.begin() + static_cast<long>(n));
      room -= n;
      if (n < data.size()) ec = asio::error::would_block;
      return n;
    };
  }
};

TEST(WriteQueueTest, AnswersGoOutAtOnceOrQueueWholeBehindWhatWaits) {
  WriteQueue q;
  FakeSocket sock;
  EXPECT_EQ(q.answer(Frame('a'), sock.writer()).outcome, WriteQueue::Outcome::kWritten);
  EXPECT_EQ(q.queuedBytes(), 0u);

  // The socket takes 10 bytes of the next answer: the rest is queued and a
  // write must start.
  sock.room = 10;
  WriteQueue::Appended r = q.answer(Frame('b'), sock.writer());
  EXPECT_EQ(r.outcome, WriteQueue::Outcome::kQueued);
  EXPECT_TRUE(r.startWrite);
  // A write is in flight: later frames queue behind it, never straight to
  // the socket (they would overtake).
  base::BytesView first = q.take();
  EXPECT_EQ(first.size(), 20u);
  sock.room = SIZE_MAX;
  r = q.answer(Frame('c'), sock.writer());
  EXPECT_EQ(r.outcome, WriteQueue::Outcome::kQueued);
  EXPECT_FALSE(r.startWrite);
  bool commandDone = false;
  r = q.waited(Frame('d'), [&](const std::error_code& ec) { commandDone = !ec; });
  EXPECT_EQ(r.outcome, WriteQueue::Outcome::kQueued);
  EXPECT_TRUE(q.take().empty());  // one write at a time

  WriteQueue::Written w = q.written({});
  EXPECT_EQ(w.answers, 1u);  // the rest of 'b'
  EXPECT_TRUE(w.more);
  EXPECT_TRUE(w.finished.empty());
  base::BytesView second = q.take();
  ASSERT_EQ(second.size(), 60u);
  EXPECT_EQ(second[0], 'c');
  EXPECT_EQ(second[30], 'd');
  w = q.written({});
  EXPECT_EQ(w.answers, 1u);  // 'c'; 'd' is a waited frame
  ASSERT_EQ(w.finished.size(), 1u);
  w.finished[0]({});
  EXPECT_TRUE(commandDone);
  EXPECT_FALSE(w.more);
  EXPECT_EQ(q.queuedBytes(), 0u);
}

TEST(WriteQueueTest, ABrokenWriteFailsEverythingBehindIt) {
  WriteQueue q;
  FakeSocket sock;
  sock.room = 0;
  ASSERT_EQ(q.answer(Frame('a'), sock.writer()).outcome, WriteQueue::Outcome::kQueued);
  ASSERT_FALSE(q.take().empty());
  ASSERT_EQ(q.answer(Frame('b'), sock.writer()).outcome, WriteQueue::Outcome::kQueued);
  std::vector<std::error_code> outcomes;
  q.waited(Frame('c'), [&](const std::error_code& ec) { outcomes.push_back(ec); });
  WriteQueue::Written w = q.written(asio::error::broken_pipe);
  EXPECT_EQ(w.answers, 2u);
  EXPECT_EQ(w.firstFailed, Frame('a'));
  ASSERT_EQ(w.finished.size(), 1u);
  w.finished[0](asio::error::broken_pipe);
  EXPECT_EQ(outcomes, std::vector<std::error_code>{asio::error::broken_pipe});
  EXPECT_FALSE(w.more);
  EXPECT_EQ(q.queuedBytes(), 0u);

  // An immediate write that fails is a failure, not a queued frame.
  sock.fail = asio::error::connection_reset;
  WriteQueue::Appended r = q.answer(Frame('d'), sock.writer());
  EXPECT_EQ(r.outcome, WriteQueue::Outcome::kFailed);
  EXPECT_EQ(r.ec, asio::error::connection_reset);
}

TEST(WriteQueueTest, TheCapCountsRealCostAndAClosedQueueTakesNothing) {
  WriteQueue q;
  FakeSocket sock;
  sock.room = 0;
  // Answers may run up to twice the cap (reading pauses at the cap);
  // commands are refused once they would pass it.
  size_t answers = 0;
  while (q.answer(Frame('a', 1000), sock.writer()).outcome == WriteQueue::Outcome::kQueued) ++answers;
  EXPECT_GE(q.cost(), 2 * WriteQueue::kMaxCost);
  EXPECT_LT(answers * 1000, 2 * WriteQueue::kMaxCost + 1000);
  EXPECT_EQ(q.waited(Frame('c'), [](const std::error_code&) {}).outcome, WriteQueue::Outcome::kFull);

  EXPECT_TRUE(q.close());
  EXPECT_FALSE(q.close());
  EXPECT_FALSE(q.open());
  EXPECT_EQ(q.answer(Frame('b'), sock.writer()).outcome, WriteQueue::Outcome::kClosed);
  EXPECT_EQ(q.waited(Frame('c'), [](const std::error_code&) {}).outcome, WriteQueue::Outcome::kClosed);
}

constexpr int kPerConnection = 8;
constexpr int64_t kTotal = 20;

TEST(CreditsTest, PausesAtTheBoundAndResumesOnceHalved) {
  auto shared = std::make_shared<service::CreditPool>(kTotal);
  service::CreditPool& pool = *shared;
  int wakes = 0;
  service::Credits c(shared, kPerConnection, [&] { ++wakes; });
  bool newly = false;
  for (int i = 0; i < kPerConnection - 1; ++i) c.take();
  EXPECT_FALSE(c.pause(newly));
  c.take();
  EXPECT_TRUE(c.pause(newly));
  EXPECT_TRUE(newly);
  EXPECT_TRUE(c.pause(newly));
  EXPECT_FALSE(newly);  // said once per pause
  EXPECT_EQ(pool.used(), kPerConnection);

  // Not yet halved: no wake-up, and a resume attempt keeps it paused.
  while (c.held() > kPerConnection / 2 + 1) c.give();
  EXPECT_EQ(wakes, 0);
  EXPECT_FALSE(c.resume());
  c.give();
  EXPECT_GE(wakes, 1);
  EXPECT_TRUE(c.resume());
  EXPECT_FALSE(c.paused());
  EXPECT_FALSE(c.resume());  // resumed once
}

TEST(CreditsTest, TheSharedTotalPausesEveryoneUntilItHalves) {
  auto shared = std::make_shared<service::CreditPool>(kTotal);
  service::CreditPool& pool = *shared;
  int wakesA = 0, wakesB = 0;
  service::Credits a(shared, kPerConnection, [&] { ++wakesA; });
  service::Credits b(shared, kPerConnection, [&] { ++wakesB; });
  // The total is taken by others (stand-ins counted straight into the
  // pool), neither connection past its own bound.
  for (int64_t i = 0; i < kTotal; ++i) pool.take();
  bool newly = false;
  EXPECT_TRUE(a.pause(newly));
  EXPECT_TRUE(b.pause(newly));
  EXPECT_FALSE(b.resume());
  while (pool.used() > kTotal / 2 + 1) pool.give();
  EXPECT_EQ(wakesA + wakesB, 0);
  pool.give();  // halved: every listed connection is woken once
  EXPECT_EQ(wakesA, 1);
  EXPECT_EQ(wakesB, 1);
  EXPECT_TRUE(a.resume());
  EXPECT_TRUE(b.resume());
}

TEST(CreditsTest, AConnectionThatGoesWhileWaitingIsNotWoken) {
  // A connection closed while its reading waited for the shared total: the
  // halving must not call into it (it crashed the service once its memory
  // was reused).
  auto shared = std::make_shared<service::CreditPool>(kTotal);
  service::CreditPool& pool = *shared;
  auto gone = std::make_shared<int>(0);
  int wakesKept = 0;
  service::Credits kept(shared, kPerConnection, [&] { ++wakesKept; });
  for (int64_t i = 0; i < kTotal; ++i) pool.take();
  bool newly = false;
  {
    service::Credits closed(shared, kPerConnection, [gone] { ++*gone; });
    EXPECT_TRUE(closed.pause(newly));
  }
  EXPECT_TRUE(kept.pause(newly));
  while (pool.used() > kTotal / 2) pool.give();
  EXPECT_EQ(*gone, 0);
  EXPECT_EQ(wakesKept, 1);
}

TEST(ConnectionClockTest, Verdicts) {
  using Clock = service::ConnectionClock;
  service::ServerOptions o;
  o.writeStallTimeout = 60s;
  o.frameTimeout = 30s;
  o.idleTimeout = 120s;
  const Clock::TimePoint t0 = Clock::Clock::now();
  struct Case {
    const char* name;
    size_t held;      // bytes left after the last read
    bool answersPaused, outputPaused;
    std::chrono::seconds later;
    Clock::Verdict want;
  };
  const Case cases[] = {
      {"quiet, nothing begun", 0, false, false, 100s, Clock::Verdict::kNone},
      {"idle past the limit", 0, false, false, 121s, Clock::Verdict::kIdle},
      {"frame begun, within time", 10, false, false, 29s, Clock::Verdict::kNone},
      {"frame begun, too slow", 10, false, false, 31s, Clock::Verdict::kFrameTimeout},
      {"one stray byte is no frame", 1, false, false, 31s, Clock::Verdict::kNone},
      {"answers not taken, within time", 10, true, false, 59s, Clock::Verdict::kNone},
      {"answers not taken too long", 0, true, false, 61s, Clock::Verdict::kWriteStall},
      {"paused for output: silence says nothing", 10, false, true, 500s, Clock::Verdict::kNone},
  };
  for (const Case& c : cases) {
    Clock clock;
    clock.read(t0);
    clock.framed(1, c.held);
    if (c.answersPaused) clock.pausedForAnswers(t0);
    EXPECT_EQ(clock.check(t0 + c.later, c.answersPaused, c.outputPaused, o), c.want) << c.name;
  }
  // Time spent paused does not count once reading resumes; idle off is off.
  Clock clock;
  clock.read(t0);
  clock.framed(0, 10);
  clock.resumed(t0 + 100s);
  EXPECT_EQ(clock.check(t0 + 110s, false, false, o), Clock::Verdict::kNone);
  o.idleTimeout = 0s;
  clock.framed(10, 0);
  EXPECT_EQ(clock.check(t0 + 1000s, false, false, o), Clock::Verdict::kNone);
}

}  // namespace
}  // namespace servicetest
