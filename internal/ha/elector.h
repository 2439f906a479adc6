// Hot standby: one leader among the instances of a service, elected on
// etcd. The leader key (`ha.election`) holds the leader's name and is
// attached to its lease; whoever creates it leads, and it goes when its
// lease is revoked (a hand-over) or expires (a leader that died or lost
// etcd).
//
// The store alone fences nothing: a leader that can no longer renew might
// already have been replaced. So the leader counts: it renews every third
// of the lease, and from the start of its last successful renewal it may
// confirm frames for the lease minus a safety margin, no longer
// (MayConfirm, asked before every confirmation). Past that, or when etcd
// says the lease is gone, it is fenced: it stops confirming at once, is
// told to step down, and campaigns again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace ha {

// What the election needs of the store (etcd; a fake in tests).
class LeaseStore {
 public:
  virtual ~LeaseStore() = default;
  virtual std::pair<int64_t, base::Error> Grant(std::chrono::seconds ttl) = 0;
  virtual base::Error Revoke(int64_t lease) = 0;
  // The time to live left (0 or less: the lease is gone).
  virtual std::pair<int64_t, base::Error> KeepAliveOnce(int64_t lease) = 0;
  // Creates key = value on `lease` unless the key exists; false and the
  // holder's value when it does.
  virtual std::pair<bool, base::Error> CreateIfAbsent(const std::string& key, const std::string& value, int64_t lease,
                                                      std::string& holder) = 0;
  struct Holder {
    bool found = false;
    std::string value;
    int64_t lease = 0;
  };
  virtual std::pair<Holder, base::Error> Get(const std::string& key) = 0;
  // Deletes the key only while it is attached to `lease`.
  virtual base::Error DeleteIfLease(const std::string& key, int64_t lease) = 0;
};

enum class Role { kStandby, kLeader };
const char* RoleName(Role r);

struct ElectionSettings {
  std::string election;  // the leader key
  std::string name;      // this instance, the key's value while it leads
  std::chrono::milliseconds lease{5000};
};

// The margin kept between what the leader counts and the lease's own
// expiry in etcd: a fifth of the lease, between 250 ms and 1 s.
std::chrono::milliseconds SafetyMargin(std::chrono::milliseconds lease);

class Elector {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    // Told on the elector's thread: this instance leads now.
    std::function<void()> elected;
    // Told on the elector's thread: leadership is lost (fenced or the lease
    // gone); confirmations have stopped already.
    std::function<void(const std::string& why)> fenced;
    // Counts (metrics); any may be empty.
    std::function<void()> renewFailed;
  };

  Elector(LeaseStore& store, ElectionSettings s, Hooks hooks, Clock::duration standbyPoll = std::chrono::milliseconds(200));
  ~Elector();
  Elector(const Elector&) = delete;
  Elector& operator=(const Elector&) = delete;

  // Runs the election on a thread of its own.
  void Start();
  // Leaves: a leader deletes its key and revokes its lease first, so that
  // a standby takes over at once. Joins the thread. Idempotent.
  void Stop();

  // Whether a frame may be confirmed now: leading, and within the lease
  // minus the margin from the start of the last successful renewal. Any
  // thread; lock-free.
  bool MayConfirm() const;
  Role role() const { return leading_.load(std::memory_order_acquire) ? Role::kLeader : Role::kStandby; }
  // The name in the leader key as last seen ("" when none).
  std::string leader() const;
  const ElectionSettings& settings() const { return s_; }
  uint64_t transitions() const { return transitions_.load(std::memory_order_relaxed); }
  // Alive: the election's loop has come round recently.
  bool looping(Clock::time_point now) const;

 private:
  void run();
  // One step of the loop; returns when the next one is due.
  Clock::time_point step(Clock::time_point now);
  void becomeLeader(Clock::time_point renewStart);
  void fence(const std::string& why);
  void setLeader(std::string name);
  // Drops a lease of ours that may still hold the key.
  void dropLease();
  void sleepUntil(Clock::time_point t);

  LeaseStore& store_;
  const ElectionSettings s_;
  const Hooks hooks_;
  const Clock::duration standbyPoll_;
  const std::chrono::milliseconds margin_;
  const std::chrono::seconds ttl_;

  std::atomic<bool> leading_{false};
  // Nanoseconds since the clock's epoch: the start of the last successful
  // renewal (or of the grant the key was created with).
  std::atomic<int64_t> renewedAt_{0};
  std::atomic<uint64_t> transitions_{0};
  std::atomic<int64_t> loopedAt_{0};

  // The loop's own (its thread only).
  int64_t lease_ = 0;

  // Lock order: mu_ is a leaf.
  mutable base::Mutex mu_;
  base::CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::string leader_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace ha
