#include "internal/ha/elector.h"

#include <pthread.h>

#include <algorithm>

#include "base/fmt.h"
#include "logger/logger.h"

namespace ha {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

int64_t Ticks(Elector::Clock::time_point t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }
Elector::Clock::time_point At(int64_t ticks) { return Elector::Clock::time_point(nanoseconds(ticks)); }

// etcd counts leases in whole seconds.
std::chrono::seconds TtlOf(milliseconds lease) {
  return std::chrono::seconds((lease.count() + 999) / 1000);
}

}  // namespace

const char* RoleName(Role r) { return r == Role::kLeader ? "leader" : "standby"; }

milliseconds SafetyMargin(milliseconds lease) {
  return std::clamp(lease / 5, milliseconds(250), milliseconds(1000));
}

Elector::Elector(LeaseStore& store, ElectionSettings s, Hooks hooks, Clock::duration standbyPoll)
    : store_(store),
      s_(std::move(s)),
      hooks_(std::move(hooks)),
      standbyPoll_(standbyPoll),
      margin_(SafetyMargin(s_.lease)),
      ttl_(TtlOf(s_.lease)) {}

Elector::~Elector() { Stop(); }

void Elector::Start() {
  loopedAt_.store(Ticks(Clock::now()), std::memory_order_relaxed);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "gbt-elector");
    run();
  });
}

void Elector::Stop() {
  {
    base::MutexLock lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

bool Elector::MayConfirm() const {
  if (!leading_.load(std::memory_order_acquire)) return false;
  const Clock::time_point validUntil = At(renewedAt_.load(std::memory_order_acquire)) + s_.lease - margin_;
  return Clock::now() < validUntil;
}

std::string Elector::leader() const {
  base::MutexLock lock(mu_);
  return leader_;
}

bool Elector::looping(Clock::time_point now) const {
  // A step never waits longer than a renewal's share of the lease, plus a
  // call to etcd that may take its own timeout.
  return now - At(loopedAt_.load(std::memory_order_relaxed)) < 3 * s_.lease;
}

void Elector::setLeader(std::string name) {
  base::MutexLock lock(mu_);
  leader_ = std::move(name);
}

void Elector::sleepUntil(Clock::time_point t) {
  base::MutexLock lock(mu_);
  while (!stopping_ && Clock::now() < t) {
    if (!wake_.WaitUntil(mu_, t)) break;
  }
}

void Elector::run() {
  const logger::Logger log = logger::WithContext(logger::WithModule(base::Context(), "主备"));
  log.Infof("主备选举: 选举=%s,名称=%s. 开始竞选, 租约 %d 毫秒", s_.election, s_.name,
            static_cast<int64_t>(s_.lease.count()));
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (stopping_) break;
    }
    const Clock::time_point now = Clock::now();
    loopedAt_.store(Ticks(now), std::memory_order_relaxed);
    sleepUntil(step(now));
  }
  // Leaving: the key goes with the lease, so that a standby takes over at
  // once instead of waiting for the lease to expire.
  if (leading_.exchange(false, std::memory_order_acq_rel)) {
    transitions_.fetch_add(1, std::memory_order_relaxed);
    log.Infof("主备选举: 选举=%s,名称=%s. 退出主节点", s_.election, s_.name);
  }
  dropLease();
}

void Elector::dropLease() {
  if (lease_ == 0) return;
  store_.DeleteIfLease(s_.election, lease_);
  store_.Revoke(lease_);
  lease_ = 0;
}

Elector::Clock::time_point Elector::step(Clock::time_point now) {
  const logger::Logger log = logger::WithContext(logger::WithModule(base::Context(), "主备"));
  const Clock::duration renewEvery = s_.lease / 3;
  if (lease_ == 0) {
    const Clock::time_point start = Clock::now();
    auto [lease, err] = store_.Grant(ttl_);
    if (err) {
      log.Warnf("主备选举: 选举=%s. 申请租约失败, %v", s_.election, err);
      return now + std::min<Clock::duration>(renewEvery, milliseconds(1000));
    }
    lease_ = lease;
    renewedAt_.store(Ticks(start), std::memory_order_release);
  }

  if (!leading_.load(std::memory_order_acquire)) {
    const Clock::time_point start = At(renewedAt_.load(std::memory_order_acquire));
    // A lease granted long ago may be close to its end: renew it first,
    // so that leadership begins with a whole lease ahead.
    if (Clock::now() - start >= renewEvery) {
      const Clock::time_point t0 = Clock::now();
      auto [ttl, err] = store_.KeepAliveOnce(lease_);
      if (err || ttl <= 0) {
        if (err && hooks_.renewFailed) hooks_.renewFailed();
        // Gone, or unknown: given up (when etcd answers) and a fresh one
        // granted next time.
        if (err) store_.Revoke(lease_);
        lease_ = 0;
        return Clock::now() + std::min<Clock::duration>(renewEvery, milliseconds(500));
      }
      renewedAt_.store(Ticks(t0), std::memory_order_release);
    }
    std::string holder;
    auto [created, err] = store_.CreateIfAbsent(s_.election, s_.name, lease_, holder);
    if (err) {
      log.Warnf("主备选举: 选举=%s. 竞选失败, %v", s_.election, err);
      return Clock::now() + standbyPoll_;
    }
    if (created) {
      setLeader(s_.name);
      becomeLeader(At(renewedAt_.load(std::memory_order_acquire)));
      return At(renewedAt_.load(std::memory_order_acquire)) + renewEvery;
    }
    if (holder == s_.name) {
      // Our own key from before (a lease of ours that was not revoked, an
      // earlier run of this instance): it goes at its lease's end; it is
      // not taken over, since the lease might be another of ours that is
      // still counted elsewhere.
      setLeader(holder);
    } else if (leader() != holder) {
      log.Infof("主备选举: 选举=%s,名称=%s. 当前主节点为 %s, 本节点为备节点", s_.election, s_.name, holder);
      setLeader(holder);
    }
    // Standby: the lease is kept alive with the polls.
    if (Clock::now() - At(renewedAt_.load(std::memory_order_acquire)) >= renewEvery) {
      const Clock::time_point t0 = Clock::now();
      auto [ttl, kerr] = store_.KeepAliveOnce(lease_);
      if (!kerr && ttl > 0) {
        renewedAt_.store(Ticks(t0), std::memory_order_release);
      } else {
        if (kerr && hooks_.renewFailed) hooks_.renewFailed();
        if (!kerr) lease_ = 0;
      }
    }
    return Clock::now() + standbyPoll_;
  }

  // Leading: renew, and fence when the lease can no longer be counted on.
  const Clock::time_point t0 = Clock::now();
  auto [ttl, err] = store_.KeepAliveOnce(lease_);
  if (!err && ttl > 0) {
    renewedAt_.store(Ticks(t0), std::memory_order_release);
    return t0 + renewEvery;
  }
  if (!err) {
    fence("租约已失效");
    lease_ = 0;
    return Clock::now();
  }
  if (hooks_.renewFailed) hooks_.renewFailed();
  const Clock::time_point validUntil = At(renewedAt_.load(std::memory_order_acquire)) + s_.lease - margin_;
  if (Clock::now() >= validUntil) {
    fence(base::Sprintf("%d 毫秒内未能续约, %v", static_cast<int64_t>(s_.lease.count() - margin_.count()), err));
    // The lease may outlive us in etcd: it is given up when etcd answers,
    // and a fresh one is granted for the next campaign.
    store_.Revoke(lease_);
    lease_ = 0;
    return Clock::now() + std::min<Clock::duration>(renewEvery, milliseconds(500));
  }
  log.Warnf("主备选举: 选举=%s. 续约失败, 稍后重试, %v", s_.election, err);
  // Tried again soon, and woken at the end of the validity to fence.
  return std::min(Clock::now() + std::min<Clock::duration>(renewEvery, milliseconds(500)), validUntil);
}

void Elector::becomeLeader(Clock::time_point renewStart) {
  (void)renewStart;
  leading_.store(true, std::memory_order_release);
  transitions_.fetch_add(1, std::memory_order_relaxed);
  logger::WithContext(logger::WithModule(base::Context(), "主备"))
      .Infof("主备选举: 选举=%s,名称=%s. 当选为主节点", s_.election, s_.name);
  if (hooks_.elected) hooks_.elected();
}

void Elector::fence(const std::string& why) {
  if (!leading_.exchange(false, std::memory_order_acq_rel)) return;
  transitions_.fetch_add(1, std::memory_order_relaxed);
  setLeader("");
  logger::WithContext(logger::WithModule(base::Context(), "主备"))
      .Errorf("主备选举: 选举=%s,名称=%s. 失去主节点身份, 停止确认数据帧, %s", s_.election, s_.name, why);
  if (hooks_.fenced) hooks_.fenced(why);
}

}  // namespace ha
