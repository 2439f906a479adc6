// The election's rules without etcd: an in-memory store with leases that
// expire, and etcd's failures switched on and off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/ha/elector.h"

namespace electortest {
namespace {

using namespace std::chrono_literals;
using Clock = ha::Elector::Clock;

// Keys attached to leases that expire; `down` makes every call fail as an
// unreachable etcd does.
class FakeStore : public ha::LeaseStore {
 public:
  std::pair<int64_t, base::Error> Grant(std::chrono::seconds ttl) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (down) return {0, Down()};
    const int64_t id = ++next_;
    leases_[id] = Lease{ttl, Clock::now() + ttl};
    return {id, nullptr};
  }
  base::Error Revoke(int64_t lease) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (down) return Down();
    leases_.erase(lease);
    for (auto it = keys_.begin(); it != keys_.end();) it = it->second.lease == lease ? keys_.erase(it) : std::next(it);
    return nullptr;
  }
  std::pair<int64_t, base::Error> KeepAliveOnce(int64_t lease) override {
    const Clock::time_point start = Clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    if (down) return {0, Down()};
    expireLocked();
    auto it = leases_.find(lease);
    if (it == leases_.end()) return {0, nullptr};
    it->second.until = Clock::now() + it->second.ttl;
    renewals_[lease].push_back(start);
    return {it->second.ttl.count(), nullptr};
  }
  std::pair<bool, base::Error> CreateIfAbsent(const std::string& key, const std::string& value, int64_t lease,
                                              std::string& holder) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (down) return {false, Down()};
    expireLocked();
    if (auto it = keys_.find(key); it != keys_.end()) {
      holder = it->second.value;
      return {false, nullptr};
    }
    if (!leases_.count(lease)) return {false, base::Error::New("requested lease not found")};
    keys_[key] = Key{value, lease};
    return {true, nullptr};
  }
  std::pair<Holder, base::Error> Get(const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (down) return {Holder{}, Down()};
    expireLocked();
    Holder h;
    if (auto it = keys_.find(key); it != keys_.end()) h = Holder{true, it->second.value, it->second.lease};
    return {h, nullptr};
  }
  base::Error DeleteIfLease(const std::string& key, int64_t lease) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (down) return Down();
    if (auto it = keys_.find(key); it != keys_.end() && it->second.lease == lease) keys_.erase(it);
    return nullptr;
  }

  std::string HolderOf(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    expireLocked();
    auto it = keys_.find(key);
    return it == keys_.end() ? "" : it->second.value;
  }
  // The start of the last keep-alive that succeeded for any lease.
  Clock::time_point LastRenewalStart() {
    std::lock_guard<std::mutex> lk(mu_);
    Clock::time_point last{};
    for (const auto& [id, starts] : renewals_) {
      if (!starts.empty()) last = std::max(last, starts.back());
    }
    return last;
  }

  std::atomic<bool> down{false};

 private:
  struct Lease {
    std::chrono::seconds ttl;
    Clock::time_point until;
  };
  struct Key {
    std::string value;
    int64_t lease;
  };
  static base::Error Down() { return base::Transient(base::Error::New("etcd unreachable")); }
  void expireLocked() {
    const auto now = Clock::now();
    for (auto it = leases_.begin(); it != leases_.end();) {
      if (it->second.until <= now) {
        const int64_t id = it->first;
        for (auto k = keys_.begin(); k != keys_.end();) k = k->second.lease == id ? keys_.erase(k) : std::next(k);
        it = leases_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  int64_t next_ = 0;
  std::map<int64_t, Lease> leases_;
  std::map<std::string, Key> keys_;
  std::map<int64_t, std::vector<Clock::time_point>> renewals_;
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds within = 10s) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A lease of one second (etcd's counting), fenced by the leader at 1 s
// minus 250 ms.
ha::ElectionSettings Settings(const std::string& name) { return ha::ElectionSettings{"gbt26875/s1", name, 1000ms}; }

TEST(ElectorTest, OneLeadsTheOtherStandsByAndTakesOverWhenItLeaves) {
  FakeStore store;
  std::atomic<int> elected{0};
  ha::Elector a(store, Settings("a"), {[&] { ++elected; }, nullptr, nullptr}, 20ms);
  a.Start();
  ASSERT_TRUE(WaitFor([&] { return a.role() == ha::Role::kLeader; }));
  EXPECT_TRUE(a.MayConfirm());
  EXPECT_EQ(a.leader(), "a");

  ha::Elector b(store, Settings("b"), {[&] { ++elected; }, nullptr, nullptr}, 20ms);
  b.Start();
  ASSERT_TRUE(WaitFor([&] { return b.leader() == "a"; }));
  EXPECT_EQ(b.role(), ha::Role::kStandby);
  EXPECT_FALSE(b.MayConfirm());

  // The leader leaves: its key goes with it, and the standby takes over
  // without waiting for the lease to expire.
  a.Stop();
  EXPECT_EQ(a.role(), ha::Role::kStandby);
  EXPECT_FALSE(a.MayConfirm());
  ASSERT_TRUE(WaitFor([&] { return b.role() == ha::Role::kLeader; }, 500ms));
  EXPECT_EQ(store.HolderOf("gbt26875/s1"), "b");
  // Told on the elector's thread, just after its role changed.
  EXPECT_TRUE(WaitFor([&] { return elected.load() == 2; }, 500ms)) << elected.load();
}

// etcd becomes unreachable under the leader: it must not confirm past its
// lease minus the margin, counted from the start of its last successful
// renewal, and it is told to step down. Once etcd is back exactly one
// instance leads.
TEST(ElectorTest, ALeaderThatCannotRenewIsFencedBeforeItsLeaseEnds) {
  FakeStore store;
  std::atomic<int> fenced{0}, failures{0};
  ha::Elector a(store, Settings("a"), {nullptr, [&](const std::string&) { ++fenced; }, [&] { ++failures; }}, 20ms);
  ha::Elector b(store, Settings("b"), {}, 20ms);
  a.Start();
  ASSERT_TRUE(WaitFor([&] { return a.role() == ha::Role::kLeader; }));
  b.Start();
  ASSERT_TRUE(WaitFor([&] { return b.leader() == "a"; }));
  ASSERT_TRUE(WaitFor([&] { return store.LastRenewalStart() != Clock::time_point{}; }));

  store.down = true;
  const Clock::time_point lastRenewal = store.LastRenewalStart();
  const auto limit = lastRenewal + 1000ms - ha::SafetyMargin(1000ms);
  // Sampled all along: whenever it says it may confirm, it is within the
  // limit. (The limit is the contract; when exactly it stops is the clock's.)
  while (a.MayConfirm()) {
    EXPECT_LT(Clock::now(), limit);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(WaitFor([&] { return fenced.load() == 1; }));
  EXPECT_EQ(a.role(), ha::Role::kStandby);
  EXPECT_GT(failures.load(), 0);

  store.down = false;
  ASSERT_TRUE(WaitFor([&] { return (a.role() == ha::Role::kLeader) != (b.role() == ha::Role::kLeader); }, 10s));
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(a.role() == ha::Role::kLeader && b.role() == ha::Role::kLeader);
    std::this_thread::sleep_for(10ms);
  }
}

// A lease that etcd no longer knows (expired while the leader was paused)
// fences at once, and a new campaign follows.
TEST(ElectorTest, ALeaseGoneFencesAtOnceAndTheElectionGoesOn) {
  FakeStore store;
  std::atomic<int> fenced{0};
  ha::Elector a(store, Settings("a"), {nullptr, [&](const std::string&) { ++fenced; }, nullptr}, 20ms);
  a.Start();
  ASSERT_TRUE(WaitFor([&] { return a.role() == ha::Role::kLeader; }));
  // Someone revokes every lease (an operator, or an expiry seen late).
  for (int64_t id = 1; id < 10; ++id) store.Revoke(id);
  ASSERT_TRUE(WaitFor([&] { return fenced.load() == 1; }));
  // Nobody else campaigns: it leads again on a fresh lease.
  ASSERT_TRUE(WaitFor([&] { return a.role() == ha::Role::kLeader; }));
  EXPECT_GE(a.transitions(), 3u);
}

TEST(ElectorTest, MarginIsAFifthOfTheLeaseWithinBounds) {
  EXPECT_EQ(ha::SafetyMargin(1000ms), 250ms);
  EXPECT_EQ(ha::SafetyMargin(2000ms), 400ms);
  EXPECT_EQ(ha::SafetyMargin(5000ms), 1000ms);
  EXPECT_EQ(ha::SafetyMargin(30000ms), 1000ms);
}

}  // namespace
}  // namespace electortest
