/*
 * Implements contexts as two chains that grow from child to parent: one of values, one of cancel
 * states. Deriving adds a link at the near end and shares the rest, so the parent's values and
 * deadline stay as they were. Cancelling runs the other way, from a state down to its children,
 * and wakes sleepers on each. A passed deadline is noticed by comparing with the clock, not by a
 * timer, so Done, Err and SleepFor check both sources. A context without a cancel state cannot
 * end.
 */
#include "base/context.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace base {

// One link of a list that is not changed once shared. Derived contexts point at the same tail, so
// adding a value copies no older ones.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::string key;
  std::any value;
};

// Children hold their parent strongly and the parent holds them weakly. A chain thus lives as long
// as its newest state, and an abandoned child can be freed without telling the parent.
struct CancelState : std::enable_shared_from_this<CancelState> {
  // Set when the state is made, read-only afterwards.
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<CancelState> parent;

  // A parent's mu is taken before a child's (derivation), never the
  // reverse: cancellation releases its own before telling the children.
  base::Mutex mu;
  base::CondVar cv;
  bool cancelled GUARDED_BY(mu) = false;
  bool deadline_hit GUARDED_BY(mu) = false;
  std::vector<std::weak_ptr<CancelState>> children GUARDED_BY(mu);

  // Effective deadline: the earliest along the chain.
  std::optional<Context::Clock::time_point> EffectiveDeadline() {
    std::optional<Context::Clock::time_point> d;
    for (CancelState* s = this; s != nullptr; s = s->parent.get()) {
      if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
    }
    return d;
  }

  bool Cancelled() {
    for (CancelState* s = this; s != nullptr; s = s->parent.get()) {
      base::MutexLock lock(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }

  // The first call fixes the reason; later ones return at once. Swapping the list out gives the
  // loop a private copy, and a child derived afterwards sees cancelled set and is not added to the
  // list.
  void Cancel(bool by_deadline) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      base::MutexLock lock(mu);
      if (cancelled) return;
      cancelled = true;
      deadline_hit = by_deadline;
      kids.swap(children);
    }
    cv.NotifyAll();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(by_deadline);
    }
  }
};

Context Context::WithValue(std::string key, std::any value) const {
  Context c = *this;
  auto n = std::make_shared<ContextNode>();
  n->parent = values_;
  n->key = std::move(key);
  n->value = std::move(value);
  c.values_ = std::move(n);
  return c;
}

// The newest value hides older ones under the same key. The pointer is valid while some context
// still holds that node.
const std::any* Context::Lookup(std::string_view key) const {
  for (const ContextNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

bool Context::Done() const {
  if (!cancel_) return false;
  if (cancel_->Cancelled()) return true;
  auto d = cancel_->EffectiveDeadline();
  return d && Clock::now() >= *d;
}

// Cancellation is looked for before the clock is read, so a context cancelled by its function
// still reports "context canceled" after its deadline passes.
Error Context::Err() const {
  if (!cancel_) return {};
  for (CancelState* s = cancel_.get(); s != nullptr; s = s->parent.get()) {
    base::MutexLock lock(s->mu);
    if (s->cancelled) {
      return Error::New(s->deadline_hit ? "context deadline exceeded" : "context canceled");
    }
  }
  auto d = cancel_->EffectiveDeadline();
  if (d && Clock::now() >= *d) return Error::New("context deadline exceeded");
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->EffectiveDeadline();
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  if (!cancel_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  // Wait on our own state; parents propagate their cancellation to children.
  auto dl = cancel_->EffectiveDeadline();
  // With a sleep of 10 s and a deadline 3 s away, the wait ends after 3 s and the result is true.
  bool deadline_first = dl && *dl <= until;
  auto wake = deadline_first ? *dl : until;
  {
    base::MutexLock lock(cancel_->mu);
    while (!cancel_->cancelled && Clock::now() < wake) cancel_->cv.WaitUntil(cancel_->mu, wake);
    if (cancel_->cancelled) return true;
  }
  if (deadline_first && Clock::now() >= *dl) return true;
  return Done();
}

void Context::Wait() const {
  if (!cancel_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!SleepFor(std::chrono::hours(1))) {
  }
}

Context Context::WithoutCancel() const {
  Context c;
  c.values_ = values_;
  return c;
}

namespace {
// Derive is no friend of Context and cannot fill its private fields. It returns an empty Context
// and passes the new state through out_state; the callers then set both chains.
std::pair<Context, std::function<void()>> Derive(const Context& parent, std::shared_ptr<CancelState> parent_state,
                                                 std::optional<Context::Clock::time_point> deadline,
                                                 std::shared_ptr<CancelState>& out_state) {
  auto st = std::make_shared<CancelState>();
  st->deadline = deadline;
  st->parent = parent_state;
  if (parent_state) {
    // The lock is held from the check to the push_back. Otherwise a Cancel in between could swap
    // the list out before st is in it, and sleepers on the child would miss the wake-up.
    base::MutexLock lock(parent_state->mu);
    if (parent_state->cancelled) {
      base::MutexLock own(st->mu);
      st->cancelled = true;
      st->deadline_hit = parent_state->deadline_hit;
    } else {
      auto& kids = parent_state->children;
      // Expired children are dropped here, or a long-lived parent would gain an entry with every
      // derivation.
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const std::weak_ptr<CancelState>& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(st);
    }
  }
  out_state = st;
  std::weak_ptr<CancelState> weak = st;
  (void)parent;
  // The cancel function holds the state weakly: keeping it around does not keep the chain alive,
  // and calling it after the last context is gone does nothing.
  return {Context(), [weak] {
            if (auto s = weak.lock()) s->Cancel(false);
          }};
}
}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  std::shared_ptr<CancelState> st;
  auto [c, cancel] = Derive(parent, parent.cancel_, std::nullopt, st);
  c.values_ = parent.values_;
  c.cancel_ = st;
  return {c, cancel};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  std::shared_ptr<CancelState> st;
  auto [c, cancel] = Derive(parent, parent.cancel_, deadline, st);
  c.values_ = parent.values_;
  c.cancel_ = st;
  return {c, cancel};
}

}  // namespace base
