#include "sdk/conn/mq/flights.h"

#include <pthread.h>

#include <deque>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace mq {

namespace {
using Clock = base::Context::Clock;
// How late a deadline may be told rather than wake the thread anew: calls
// made one after another with the same timeout have deadlines a hair apart,
// not always in order.
constexpr auto kSlack = std::chrono::milliseconds(1);
}  // namespace

struct Flights::State {
  struct Call {
    PublishDone done;
    std::function<base::Error()> expired;
    Deadline deadline;
  };
  struct Told {
    PublishDone done;
    base::Error err;
  };

  std::string name;
  std::function<void(uint64_t)> expiring;
  std::thread thread;

  base::Mutex mu;
  base::CondVar cv;
  uint64_t next GUARDED_BY(mu) = 0;
  std::unordered_map<uint64_t, Call> calls GUARDED_BY(mu);
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines GUARDED_BY(mu);
  std::deque<Told> failed GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  // When the sleeping thread wakes by itself (max: not before it is woken);
  // min while it is awake, and will look at the deadlines before it sleeps.
  // A new deadline wakes it only when earlier by more than kSlack: most
  // calls end long before theirs, and waking the thread for each would cost
  // a switch per call.
  Clock::time_point wake GUARDED_BY(mu) = Clock::time_point::min();

  // Takes call `id` out of the book; false when it has ended.
  bool Take(uint64_t id, Call& out) REQUIRES(mu) {
    auto it = calls.find(id);
    if (it == calls.end()) return false;
    out = std::move(it->second);
    calls.erase(it);
    if (out.deadline) deadlines.erase({*out.deadline, id});
    return true;
  }
};

Flights::Flights(std::string name, std::function<void(uint64_t id)> expiring) : st_(std::make_shared<State>()) {
  st_->name = std::move(name);
  st_->expiring = std::move(expiring);
  st_->thread = std::thread(Run, st_);
}

Flights::~Flights() {
  FailAll(base::Transient(base::Error::New("消息队列已关闭")));
  {
    base::MutexLock lock(st_->mu);
    st_->stopping = true;
    st_->cv.NotifyAll();
  }
  if (st_->thread.get_id() == std::this_thread::get_id()) {
    st_->thread.detach();  // it ends after this outcome, holding its own reference
  } else {
    st_->thread.join();
  }
}

uint64_t Flights::Add(const Deadline& deadline, PublishDone done, std::function<base::Error()> expired) {
  base::MutexLock lock(st_->mu);
  const uint64_t id = ++st_->next;
  st_->calls.emplace(id, State::Call{std::move(done), std::move(expired), deadline});
  if (deadline) {
    st_->deadlines.emplace(*deadline, id);
    if (st_->wake == Clock::time_point::max() || *deadline + kSlack < st_->wake) st_->cv.NotifyAll();
  }
  return id;
}

bool Flights::Finish(uint64_t id, const base::Error& err) {
  State::Call call;
  {
    base::MutexLock lock(st_->mu);
    if (!st_->Take(id, call)) return false;
  }
  call.done(err);
  return true;
}

void Flights::Fail(uint64_t id, base::Error err) {
  base::MutexLock lock(st_->mu);
  State::Call call;
  if (!st_->Take(id, call)) return;
  st_->failed.push_back(State::Told{std::move(call.done), std::move(err)});
  st_->cv.NotifyAll();
}

void Flights::Tell(PublishDone done, base::Error err) {
  base::MutexLock lock(st_->mu);
  st_->failed.push_back(State::Told{std::move(done), std::move(err)});
  st_->cv.NotifyAll();
}

bool Flights::Open(uint64_t id) {
  base::MutexLock lock(st_->mu);
  return st_->calls.count(id) > 0;
}

void Flights::FailAll(const base::Error& err) {
  std::vector<PublishDone> open;
  {
    base::MutexLock lock(st_->mu);
    for (auto& [id, call] : st_->calls) open.push_back(std::move(call.done));
    st_->calls.clear();
    st_->deadlines.clear();
  }
  for (const PublishDone& done : open) done(err);
}

void Flights::Run(std::shared_ptr<State> st) {
  // Linux allows 15 characters.
  pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  for (;;) {
    std::deque<State::Told> failed;
    std::vector<std::pair<uint64_t, State::Call>> expired;
    {
      base::MutexLock lock(st->mu);
      for (;;) {
        if (!st->failed.empty()) break;
        if (st->stopping) return;
        // A deadline that was the first may have gone since (its call
        // ended): then this wakes early and sleeps again.
        if (st->deadlines.empty()) {
          st->wake = Clock::time_point::max();
          st->cv.Wait(st->mu);
        } else {
          const Clock::time_point first = st->deadlines.begin()->first;
          if (first <= Clock::now()) break;
          st->wake = first;
          st->cv.WaitUntil(st->mu, first);
        }
        st->wake = Clock::time_point::min();
      }
      failed.swap(st->failed);
      const auto now = Clock::now();
      while (!st->deadlines.empty() && st->deadlines.begin()->first <= now) {
        const uint64_t id = st->deadlines.begin()->second;
        State::Call call;
        st->Take(id, call);
        expired.emplace_back(id, std::move(call));
      }
    }
    for (State::Told& t : failed) t.done(t.err);
    for (auto& [id, call] : expired) {
      bool stopping;
      {
        base::MutexLock lock(st->mu);
        stopping = st->stopping;
      }
      // Once the book is gone, so may be the publisher the hook reaches.
      if (st->expiring && !stopping) st->expiring(id);
      call.done(call.expired());
    }
  }
}

// ---------------------------------------------------------------- waiter

struct Waiter::State {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  base::Error err GUARDED_BY(mu);
};

Waiter::Waiter() : st_(std::make_shared<State>()) {}

PublishDone Waiter::Done() const {
  return [st = st_](const base::Error& err) {
    base::MutexLock lock(st->mu);
    st->done = true;
    st->err = err;
    st->cv.NotifyAll();
  };
}

base::Error Waiter::Wait() {
  base::MutexLock lock(st_->mu);
  while (!st_->done) st_->cv.Wait(st_->mu);
  return st_->err;
}

base::Error PublishAndWait(MQ& mq, const base::Context& ctx, std::chrono::nanoseconds fallback, const Topic& parts,
                           base::BytesView payload) {
  const Deadline deadline = OperationDeadline(ctx, fallback);
  const auto timeout = deadline ? *deadline - Clock::now() : std::chrono::nanoseconds::max();
  Waiter w;
  mq.PublishAsync(parts, base::Bytes(payload.begin(), payload.end()), timeout, w.Done());
  return w.Wait();
}

}  // namespace mq
