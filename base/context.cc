#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::string key;
  std::any value;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool deadline_hit = false;
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<CancelState> parent;
  std::vector<std::weak_ptr<CancelState>> children;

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
      std::lock_guard<std::mutex> l(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }

  void Cancel(bool by_deadline) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard<std::mutex> l(mu);
      if (cancelled) return;
      cancelled = true;
      deadline_hit = by_deadline;
      kids.swap(children);
    }
    cv.notify_all();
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

Error Context::Err() const {
  if (!cancel_) return {};
  for (CancelState* s = cancel_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard<std::mutex> l(s->mu);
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
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(m);
    cv.wait_until(l, until, [] { return false; });
    return false;
  }
  // Wait on our own state; parents propagate their cancellation to children.
  auto dl = cancel_->EffectiveDeadline();
  bool deadline_first = dl && *dl <= until;
  auto wake = deadline_first ? *dl : until;
  std::unique_lock<std::mutex> l(cancel_->mu);
  cancel_->cv.wait_until(l, wake, [&] { return cancel_->cancelled; });
  if (cancel_->cancelled) return true;
  l.unlock();
  if (deadline_first && Clock::now() >= *dl) return true;
  return Done();
}

void Context::Wait() const {
  if (!cancel_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [] { return false; });
    return;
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
std::pair<Context, std::function<void()>> Derive(const Context& parent, std::shared_ptr<CancelState> parent_state,
                                                 std::optional<Context::Clock::time_point> deadline,
                                                 std::shared_ptr<CancelState>& out_state) {
  auto st = std::make_shared<CancelState>();
  st->deadline = deadline;
  st->parent = parent_state;
  if (parent_state) {
    std::lock_guard<std::mutex> l(parent_state->mu);
    if (parent_state->cancelled) {
      st->cancelled = true;
      st->deadline_hit = parent_state->deadline_hit;
    } else {
      auto& kids = parent_state->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const std::weak_ptr<CancelState>& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(st);
    }
  }
  out_state = st;
  std::weak_ptr<CancelState> weak = st;
  (void)parent;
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
