#include "internal/service/dispatch.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include <asio/post.hpp>

namespace service {

Dispatcher::Dispatcher(Runtime& rt, Options o) : rt_(rt), opts_(o), rounds_(rt.ioThreads()) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::SetApp(driver::App& app) { app_.store(&app, std::memory_order_release); }

void Dispatcher::Submit(std::shared_ptr<FrameJob> job) {
  pending_.fetch_add(1, std::memory_order_acq_rel);
  asio::post(rt_.dispatchIo(), [this, job = std::move(job)]() mutable { accept(std::move(job)); });
}

void Dispatcher::Submit(IoThread& io, std::shared_ptr<FrameJob> job) {
  assert(io.index() < rounds_.size() && io.current());
  std::vector<std::shared_ptr<FrameJob>>& batch = rounds_[io.index()].jobs;
  if (batch.empty()) {
    auto handOver = [this, &batch] {
      std::vector<std::shared_ptr<FrameJob>> jobs;
      jobs.swap(batch);
      post(std::move(jobs));
    };
    // Nobody waits for an immediate-mode frame's output: under load it goes
    // over with what the next rounds make (one hand-over per
    // IoThread::kGatherDelay at most). A delivered-mode frame's
    // confirmation waits for it: at the round's end.
    if (opts_.mode == AckMode::kImmediate) {
      io.Gathered(std::move(handOver));
    } else {
      io.AfterRound(std::move(handOver));
    }
  }
  // Counted now: a drain that starts before the round ends waits for it.
  pending_.fetch_add(1, std::memory_order_acq_rel);
  batch.push_back(std::move(job));
}

void Dispatcher::Submit(std::vector<std::shared_ptr<FrameJob>> jobs) {
  if (jobs.empty()) return;
  pending_.fetch_add(static_cast<int64_t>(jobs.size()), std::memory_order_acq_rel);
  post(std::move(jobs));
}

void Dispatcher::post(std::vector<std::shared_ptr<FrameJob>> jobs) {
  asio::post(rt_.dispatchIo(), [this, jobs = std::move(jobs)]() mutable {
    for (auto& job : jobs) accept(std::move(job));
  });
}

void Dispatcher::accept(std::shared_ptr<FrameJob> job) {
  job->outstanding = job->points.size() + job->events.size();
  if (job->outstanding == 0 || givenUp_.load(std::memory_order_acquire)) {
    job->outstanding = 0;
    job->passingFailure = job->passingFailure || givenUp_.load(std::memory_order_acquire);
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    if (job->completed) job->completed(!job->passingFailure);
    return;
  }
  Flow& f = flows_[job->source];
  for (size_t i = 0; i < job->points.size(); ++i) f.points.items.push_back(Item{job, i, false, false, 0, {}});
  for (size_t i = 0; i < job->events.size(); ++i) f.events.items.push_back(Item{job, i, false, false, 0, {}});
  const std::string device = job->source;
  if (!job->points.empty()) pump(device, Dest::kPoints);
  if (!job->events.empty()) pump(device, Dest::kEvents);
}

void Dispatcher::pump(const std::string& device, Dest dest) {
  auto it = flows_.find(device);
  if (it == flows_.end()) return;
  Queue& q = queueOf(it->second, dest);
  // Finished items leave from the front only: the queue keeps its order.
  while (!q.items.empty() && q.items.front().done) q.items.pop_front();
  if (!q.holding) {
    const size_t window = dest == Dest::kPoints ? opts_.pointWindow : 1;
    for (Item& item : q.items) {
      if (q.inFlight >= window) break;
      if (item.sent || item.done) continue;
      if (item.job->passingFailure) {
        // Its frame will not be confirmed and comes again: what is left of
        // it is not sent now.
        dropItem(item);
        continue;
      }
      if (dest == Dest::kPoints && !placeFree(device, q)) {
        if (!q.waitingForPlace) {
          q.waitingForPlace = true;
          placeWaiters_.push_back(device);
        }
        break;
      }
      send(device, dest, q, item);
    }
    while (!q.items.empty() && q.items.front().done) q.items.pop_front();
  }
  if (q.items.empty() && q.inFlight == 0 && !q.timerArmed) forget(device);
}

void Dispatcher::send(const std::string& device, Dest dest, Queue& q, Item& item) {
  FrameJob* job = item.job.get();
  const size_t index = item.index;
  if (dest == Dest::kPoints && !item.prepared) {
    auto [prepared, err] = app()->PreparePoint(bg_, job->points[index].point);
    if (err) {
      // Nothing the broker could be given (no table, nothing left after
      // conversion): trying again cannot help.
      model::LogPointFailure(job->log, job->loggerCtx, job->points[index], err);
      finishItem(item);
      return;
    }
    item.prepared = std::move(prepared);
  }
  item.sent = true;
  ++item.attempts;
  ++q.inFlight;
  if (dest == Dest::kPoints) ++pointsOut_;
  // The completion may come on a publisher's or the gateway's thread: it
  // only posts back here. The job outlives it through the queue's item (or
  // through the capture, when the queue gave up on it meanwhile).
  auto done = [this, device, dest, keep = item.job, job, index](const base::Error& err) mutable {
    asio::post(rt_.dispatchIo(), [this, device = std::move(device), dest, keep = std::move(keep), job, index, err] {
      onDone(device, dest, job, index, err);
    });
  };
  if (dest == Dest::kPoints) {
    app()->PublishPoint(*item.prepared, std::move(done));
    return;
  }
  // Platform calls block: they run on the gateway's threads, one event of
  // a device at a time, so a gateway that hangs holds only events.
  asio::post(rt_.gatewayPool(), [this, job, index, done = std::move(done)]() mutable {
    done(app()->WriteEvent(bg_, job->events[index]));
  });
}

void Dispatcher::onDone(const std::string& device, Dest dest, FrameJob* job, size_t index, const base::Error& err) {
  if (dest == Dest::kPoints) --pointsOut_;
  settle(device, dest, job, index, err);
  if (dest == Dest::kPoints) serveWaiters();
}

void Dispatcher::serveWaiters() {
  while (pointsOut_ < opts_.pointsInFlight && !placeWaiters_.empty()) {
    placeServed_ = std::move(placeWaiters_.front());
    placeWaiters_.pop_front();
    auto it = flows_.find(placeServed_);
    if (it != flows_.end()) {
      it->second.points.waitingForPlace = false;
      // Back in line at the end when the places run out again.
      pump(placeServed_, Dest::kPoints);
    }
  }
  placeServed_.clear();
}

void Dispatcher::settle(const std::string& device, Dest dest, FrameJob* job, size_t index, const base::Error& err) {
  auto it = flows_.find(device);
  if (it == flows_.end()) return;  // given up meanwhile
  Queue& q = queueOf(it->second, dest);
  auto found = std::find_if(q.items.begin(), q.items.end(),
                            [&](const Item& i) { return i.job.get() == job && i.index == index && i.sent; });
  if (found == q.items.end()) return;
  Item& item = *found;
  --q.inFlight;
  item.sent = false;
  const bool passing = err && base::IsTransient(err);
  if (passing && retrying() && !givenUp_.load(std::memory_order_acquire)) {
    // Tried again in order once what is in flight has come back; nothing
    // new goes out meanwhile. One record per outage, not per attempt.
    if (!q.holding) {
      q.holding = true;
      q.wait = opts_.firstRetry;
      job->log.Warnf("发送数据: 设备地址=%s. 输出失败, 稍后重试, %v", device, err);
    }
    retryLater(device, dest, q);
    return;
  }
  if (err) {
    if (dest == Dest::kPoints) {
      model::LogPointFailure(job->log, job->loggerCtx, job->points[index], err);
    } else {
      model::LogEventFailure(job->loggerCtx, job->events[index], err);
    }
    // Not delivered, and it might have been: a delivered-mode frame is not
    // confirmed, a journaled one stays in the journal (given up at shutdown).
    if (passing && (opts_.mode == AckMode::kDelivered || givenUp_.load(std::memory_order_acquire))) {
      job->passingFailure = true;
    }
    dropItem(item);
  } else {
    if (item.attempts > 1) job->log.Infof("发送数据: 设备地址=%s. 输出已恢复, 共尝试 %d 次", device, item.attempts);
    finishItem(item);
  }
  if (q.holding && !err) {
    // The destination is back: the rest goes at the full window.
    q.holding = false;
    q.wait = std::chrono::nanoseconds(0);
  } else if (q.holding) {
    retryLater(device, dest, q);
    return;
  }
  pump(device, dest);
}

void Dispatcher::finishItem(Item& item) {
  if (item.done) return;
  item.done = true;
  FrameJob& job = *item.job;
  if (--job.outstanding > 0) return;
  pending_.fetch_sub(1, std::memory_order_acq_rel);
  if (job.completed) job.completed(!job.passingFailure);
}

void Dispatcher::dropItem(Item& item) {
  if (item.done) return;
  if (item.prepared) app()->DropPoint(*item.prepared);
  finishItem(item);
}

void Dispatcher::retryLater(const std::string& device, Dest dest, Queue& q) {
  if (q.inFlight > 0 || q.timerArmed) return;  // the last one back arms it
  if (!q.timer) q.timer = std::make_unique<asio::steady_timer>(rt_.dispatchIo());
  q.timerArmed = true;
  q.timer->expires_after(q.wait);
  q.wait = std::min(q.wait * 2, opts_.maxRetry);
  q.timer->async_wait([this, device, dest](const asio::error_code&) {
    auto it = flows_.find(device);
    if (it == flows_.end()) return;
    Queue& q = queueOf(it->second, dest);
    q.timerArmed = false;
    if (givenUp_.load(std::memory_order_acquire)) {
        for (Item& item : q.items) {
        if (!item.sent) dropItem(item);
      }
      pump(device, dest);
      return;
    }
    // One attempt at a time until the destination takes one.
    for (Item& item : q.items) {
      if (item.done || item.sent) continue;
      send(device, dest, q, item);
      break;
    }
  });
}

void Dispatcher::forget(const std::string& device) {
  auto it = flows_.find(device);
  if (it == flows_.end()) return;
  const Flow& f = it->second;
  if (f.points.items.empty() && f.events.items.empty() && f.points.inFlight == 0 && f.events.inFlight == 0 &&
      !f.points.timerArmed && !f.events.timerArmed) {
    flows_.erase(it);
  }
}

void Dispatcher::GiveUp() {
  givenUp_.store(true, std::memory_order_release);
  asio::post(rt_.dispatchIo(), [this] {
    std::vector<std::string> devices;
    for (auto& [device, f] : flows_) {
      devices.push_back(device);
      for (Queue* q : {&f.points, &f.events}) {
        if (q->timer) q->timer->cancel();
        for (Item& item : q->items) {
          if (!item.sent) {
            item.job->passingFailure = true;
            dropItem(item);
          }
        }
      }
    }
    for (const std::string& d : devices) {
      pump(d, Dest::kPoints);
      pump(d, Dest::kEvents);
    }
  });
}

}  // namespace service
