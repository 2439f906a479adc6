/*
 * Queues outgoing frames for one writer at a time and tells waiters when their bytes are done.
 * Bytes gather in queued_ while inFlight_ is being written; take swaps the two, and written must
 * follow each write before take yields more. appended_ and written_ count bytes over the queue's
 * life, so a waiter is done once written_ reaches its end. One mutex guards this state.
 */
#include "internal/service/write_queue.h"

#include <asio/error.hpp>

namespace service {

size_t WriteQueue::costLocked() const {
  // Capacity, not size: this is the memory held, even when the buffers are empty.
  return queued_.capacity() + inFlight_.capacity() +
         sizeof(uint32_t) * (queuedFrames_.capacity() + inFlightFrames_.capacity()) +
         sizeof(Waiter) * waiters_.capacity();
}

void WriteQueue::appendLocked(base::BytesView data, bool waitedFor) {
  queued_.insert(queued_.end(), data.begin(), data.end());
  // Length and flag share one word, so a length must stay clear of the flag's bit.
  queuedFrames_.push_back(static_cast<uint32_t>(data.size()) | (waitedFor ? kWaitedFrame : 0));
  appended_ += data.size();
}

WriteQueue::Appended WriteQueue::answer(base::BytesView frame, const TryWrite& tryWrite) {
  Appended r;
  base::MutexLock lock(mu_);
  if (!open_) return r;
  size_t n = 0;
  if (!writing_ && queued_.empty()) {
    // Nothing ahead of it: write at once. An answer nearly always fits the
    // socket buffer whole.
    n = tryWrite(frame, r.ec);
    if (r.ec == asio::error::would_block || r.ec == asio::error::try_again) r.ec.clear();
    if (r.ec) {
      r.outcome = Outcome::kFailed;
      return r;
    }
    // If 30 of 50 bytes go out, both counters grow by 30 and the other 20 are queued.
    appended_ += n;
    written_ += n;
    if (n == frame.size()) {
      r.outcome = Outcome::kWritten;
      return r;
    }
  }
  // Answers may go on up to twice the limit that waited frames have.
  if (costLocked() >= 2 * kMaxCost) {
    r.outcome = Outcome::kFull;
    return r;
  }
  // The rest waits its turn behind what is queued; counted as one answer.
  appendLocked(frame.subspan(n), false);
  r.outcome = Outcome::kQueued;
  r.startWrite = !writing_;
  return r;
}

WriteQueue::Appended WriteQueue::waited(base::BytesView frame, Done done) {
  Appended r;
  base::MutexLock lock(mu_);
  if (!open_) return r;
  if (costLocked() + frame.size() > kMaxCost) {
    r.outcome = Outcome::kFull;
    return r;
  }
  appendLocked(frame, true);
  // With appended_ at 100, a 40-byte frame ends at 140.
  waiters_.push_back(Waiter{appended_, std::move(done)});
  r.outcome = Outcome::kQueued;
  r.startWrite = !writing_;
  return r;
}

base::BytesView WriteQueue::take() {
  base::MutexLock lock(mu_);
  // Two callers can both be told to start a write before either calls take; the second gets
  // nothing here.
  if (writing_ || queued_.empty()) return {};
  // What is queued goes out in one write; new frames queue meanwhile.
  inFlight_.swap(queued_);
  inFlightFrames_.swap(queuedFrames_);
  writing_ = true;
  return base::BytesView(inFlight_.data(), inFlight_.size());  // stays put until written
}

WriteQueue::Written WriteQueue::written(const std::error_code& ec) {
  Written w;
  base::MutexLock lock(mu_);
  writing_ = false;
  auto countAnswers = [&](const std::vector<uint32_t>& frames, const base::Bytes& bytes) {
    size_t at = 0;
    for (uint32_t f : frames) {
      const uint32_t size = f & ~kWaitedFrame;
      if (!(f & kWaitedFrame)) {
        if (ec && w.firstFailed.empty()) w.firstFailed.assign(bytes.begin() + at, bytes.begin() + at + size);
        ++w.answers;
      }
      at += size;
    }
  };
  countAnswers(inFlightFrames_, inFlight_);
  if (!ec) {
    written_ += inFlight_.size();
  } else {
    // A failed write also drops what was queued behind it, so those answers are counted as well.
    countAnswers(queuedFrames_, queued_);
    written_ = appended_;
    queued_.clear();
    queuedFrames_.clear();
  }
  inFlight_.clear();
  inFlightFrames_.clear();
  // clear keeps the capacity, so a large buffer is swapped for an empty one to give its memory
  // back.
  if (inFlight_.capacity() > kKeptCapacity) base::Bytes().swap(inFlight_);
  if (inFlightFrames_.capacity() > kKeptCapacity / 8) std::vector<uint32_t>().swap(inFlightFrames_);
  size_t kept = 0;
  for (Waiter& waiter : waiters_) {
    if (ec || waiter.end <= written_) {
      w.finished.push_back(std::move(waiter.done));
    } else {
      waiters_[kept++] = std::move(waiter);
    }
  }
  waiters_.resize(kept);
  w.cost = costLocked();
  w.more = !queued_.empty();
  return w;
}

bool WriteQueue::close() {
  base::MutexLock lock(mu_);
  const bool was = open_;
  open_ = false;
  // True only for the call that closed it.
  return was;
}

bool WriteQueue::open() const {
  base::MutexLock lock(mu_);
  return open_;
}

size_t WriteQueue::cost() const {
  base::MutexLock lock(mu_);
  return costLocked();
}

size_t WriteQueue::queuedBytes() const {
  base::MutexLock lock(mu_);
  return queued_.size() + inFlight_.size();
}

}  // namespace service
