/*
 * Collects what publishers and subscriptions report from their callbacks, so that a test can wait
 * for it and then check it. Handlers, publish outcomes and connection callbacks each append under
 * a mutex and wake the waiters; the wait methods block until a count is reached or a deadline
 * passes, and the getters return copies. A global environment opens the log file before it boots
 * the broker.
 */
#include "tests/mq/support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "logger/logger.h"

namespace mqtest {

namespace {

using Clock = std::chrono::steady_clock;

// Starts the shared AMQP broker early and ends every broker at the end.
class BrokersEnv : public testing::Environment {
 public:
  void SetUp() override {
    testsupport::LogToFile(TempDir() + "/mq.log");
    Rabbit::Shared().Boot();
  }
  void TearDown() override { Rabbit::Shared().Shutdown(); }
};

// Registered during static initialization, before the tests run; GoogleTest owns the object and
// deletes it.
[[maybe_unused]] testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new BrokersEnv);

}  // namespace

// ---------------------------------------------------------------- inbox

mq::Handler Inbox::Handler() {
  // The handler holds a bare pointer to the inbox, which must outlive the subscription. The
  // payload is a view, so its bytes are copied.
  return [this](const std::string& topic, const std::vector<std::string>& parts, base::BytesView payload) {
    base::MutexLock lock(mu_);
    msgs_.push_back(Msg{topic, parts, std::string(base::AsText(payload))});
    cv_.NotifyAll();
  };
}

bool Inbox::WaitCount(size_t n, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (msgs_.size() < n) {
    // At the deadline the count decides, so a message that came just then still counts.
    if (!cv_.WaitUntil(mu_, until)) return msgs_.size() >= n;
  }
  return true;
}

std::vector<Inbox::Msg> Inbox::All() {
  base::MutexLock lock(mu_);
  return msgs_;
}

mq::PublishDone Outcomes::Done(size_t i) {
  return [this, i](const base::Error& err) {
    base::MutexLock lock(mu_);
    // Outcomes may come out of order: number 5 first makes six entries, of which 0 to 4 keep calls
    // at 0.
    if (got_.size() <= i) got_.resize(i + 1);
    // Counts distinct publishes: a repeated call raises calls to 2 but cannot make up for a
    // missing outcome in WaitAll.
    if (got_[i].calls++ == 0) ++told_;
    got_[i].err = err;
    got_[i].at = Clock::now();
    cv_.NotifyAll();
  };
}

bool Outcomes::WaitAll(size_t n, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (told_ < n) {
    if (!cv_.WaitUntil(mu_, until)) return told_ >= n;
  }
  return true;
}

std::vector<Outcomes::Outcome> Outcomes::All() {
  base::MutexLock lock(mu_);
  return got_;
}

mq::Handle MustConnect(const mq::Config& cfg) {
  mq::Handle h;
  base::Error err = mq::NewMQ(cfg, h);
  // This does not stop the test, so callers check the handle's mq before using it.
  EXPECT_FALSE(err) << err.Message();
  return h;
}

base::Context WithTimeout(std::chrono::milliseconds d) { return base::WithTimeout(base::Context(), d).first; }

// ---------------------------------------------------------------- callbacks

base::Error RecordingCallback::Connect(mq::MQ& m) {
  // The hook runs without the lock, so it may call Calls() itself; once the call is recorded, the
  // hook has finished.
  base::Error err = onConnect ? onConnect(m) : nullptr;
  base::MutexLock lock(mu_);
  calls_.push_back("connect");
  cv_.NotifyAll();
  return err;
}

base::Error RecordingCallback::Lost(mq::MQ& m) {
  base::Error err = onLost ? onLost(m) : nullptr;
  base::MutexLock lock(mu_);
  calls_.push_back("lost");
  cv_.NotifyAll();
  return err;
}

std::vector<std::string> RecordingCallback::Calls() {
  base::MutexLock lock(mu_);
  return calls_;
}

bool RecordingCallback::WaitCalls(size_t n, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (calls_.size() < n) {
    if (!cv_.WaitUntil(mu_, until)) return calls_.size() >= n;
  }
  return true;
}

}  // namespace mqtest
