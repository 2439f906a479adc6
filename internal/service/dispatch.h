// Where the output of decoded frames goes. Each device (by source address)
// has one ordered queue per destination: points to the broker, events to
// the gateway. A destination that is slow or hung holds back only what
// goes to it: a device's points never wait behind its own or another
// device's events, nor behind another device's points. Points are
// published asynchronously with a bounded window in flight per device;
// events run one at a time per device on the gateway's own threads.
//
// All the dispatcher's state lives on its one thread (Runtime::dispatchIo):
// submissions and completions are posted there, so nothing here takes a
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/steady_timer.hpp>

#include "base/context.h"
#include "base/error.h"
#include "internal/model/output.h"
#include "internal/service/options.h"
#include "internal/service/runtime.h"
#include "logger/logger.h"
#include "sdk/driver/app.h"

namespace metrics {
class Metrics;
}  // namespace metrics

namespace service {

// The output of one frame and who waits for it.
struct FrameJob {
  std::string source;  // the device, 12 hex digits (the queue it joins)
  std::vector<model::PointOutput> points;
  std::vector<entity::Event> events;
  // Records of failures: the connection's logger and context (kept here: a
  // replayed frame has no connection, and a connection may end first).
  logger::Logger log;
  base::Context loggerCtx;
  // Told once, on the dispatcher's thread, when every output is done: with
  // `confirm` false when one failed for a reason that may pass and was not
  // retried (the frame must not be confirmed: its device sends it again).
  std::function<void(bool confirm)> completed;

  // ---- the dispatcher's own
  size_t outstanding = 0;
  bool passingFailure = false;
};

// Collects what the mapping rules make of one frame into its job.
class FrameJobSink : public model::OutputSink {
 public:
  explicit FrameJobSink(FrameJob& job) : job_(job) {}
  void Point(model::PointOutput&& out) override { job_.points.push_back(std::move(out)); }
  void Event(const entity::Event& event, const protocol::Entry&) override { job_.events.push_back(event); }

 private:
  FrameJob& job_;
};

class Dispatcher {
 public:
  struct Options {
    AckMode mode = AckMode::kImmediate;
    // Output refused for a reason that may pass is tried again, in order
    // (always in journal mode: a journaled frame is confirmed already).
    bool retry = false;
    // Points of one device handed to the publisher and not yet done.
    size_t pointWindow = 32;
    // Points of all devices handed to the publisher and not yet done. The
    // publisher's own queues cost more per entry the longer they grow (the
    // MQTT client tracks every allocation in one tree): points beyond this
    // wait here, and devices take the free places in turn. A device with
    // none in flight may always send one, so points stuck at the broker
    // (a Kafka partition without a leader) never hold up other devices.
    size_t pointsInFlight = 1024;
    std::chrono::nanoseconds firstRetry = std::chrono::milliseconds(100);
    std::chrono::nanoseconds maxRetry = std::chrono::seconds(5);
  };

  Dispatcher(Runtime& rt, Options o);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The platform's side; set before the first submission.
  void SetApp(driver::App& app);

  // Hands a frame's output over (any thread). Its queue position is taken
  // now: jobs of one device submitted from one thread keep their order.
  void Submit(std::shared_ptr<FrameJob> job);
  // The same from the I/O thread `io`: the jobs of its current round go
  // over together once the round is done (one wake-up of the dispatcher's
  // thread per round, not per frame; in immediate mode, where nobody waits
  // for them, at most once per IoThread::kGatherDelay). The order is kept
  // as above.
  void Submit(IoThread& io, std::shared_ptr<FrameJob> job);
  // The same for many jobs at once (an I/O thread's round, a replay).
  void Submit(std::vector<std::shared_ptr<FrameJob>> jobs);

  // Jobs submitted and not yet completed.
  int64_t pending() const { return pending_.load(std::memory_order_acquire); }
  // The platform's side (null before the first start).
  driver::App* platform() const { return app(); }
  // Ends every wait between retries and completes what waits without
  // further attempts (shutdown gave up on it).
  void GiveUp();

 private:
  struct Item {
    std::shared_ptr<FrameJob> job;
    size_t index;  // into job->points or job->events
    bool sent = false;
    bool done = false;
    int attempts = 0;
    // A point's record, made once: a retry publishes the same record.
    std::shared_ptr<const driver::PreparedPoint> prepared;
  };
  // First in, first out, leaving from the front only. A vector and the
  // index of its front: a device's queue is made and dropped for nearly
  // every frame, and an empty one allocates nothing (a deque allocates its
  // blocks as it is made). Elements move when it grows: nobody keeps one
  // across a push_back.
  class ItemQueue {
   public:
    bool empty() const { return head_ == items_.size(); }
    Item& front() { return items_[head_]; }
    void push_back(Item item) { items_.push_back(std::move(item)); }
    void pop_front() {
      items_[head_++] = Item{};  // lets go of its job
      if (head_ == items_.size()) {
        items_.clear();
        head_ = 0;
      } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
    }
    std::vector<Item>::iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    std::vector<Item>::iterator end() { return items_.end(); }

   private:
    std::vector<Item> items_;
    size_t head_ = 0;
  };
  // One destination's queue of one device.
  struct Queue {
    ItemQueue items;
    size_t inFlight = 0;
    bool holding = false;  // a passing failure: retrying, nothing new goes out
    bool timerArmed = false;
    bool waitingForPlace = false;  // in placeWaiters_ (points only)
    std::chrono::nanoseconds wait{0};
    std::unique_ptr<asio::steady_timer> timer;
  };
  struct Flow {
    Queue points;
    Queue events;
  };
  enum class Dest { kPoints, kEvents };

  // Jobs already counted in pending_, to the dispatcher's thread.
  void post(std::vector<std::shared_ptr<FrameJob>> jobs);
  void accept(std::shared_ptr<FrameJob> job);
  void pump(const std::string& device, Dest dest);
  void send(const std::string& device, Dest dest, Queue& q, Item& item);
  void onDone(const std::string& device, Dest dest, FrameJob* job, size_t index, const base::Error& err);
  void settle(const std::string& device, Dest dest, FrameJob* job, size_t index, const base::Error& err);
  // Whether `device`, whose points queue is `q`, may hand one more point to
  // the publisher now: always when it has none there, else within the
  // bound and in its turn.
  bool placeFree(const std::string& device, const Queue& q) const {
    if (q.inFlight == 0) return true;
    return pointsOut_ < opts_.pointsInFlight && (placeWaiters_.empty() || device == placeServed_);
  }
  // Gives the free places to the devices that wait for one, in turn.
  void serveWaiters();
  void finishItem(Item& item);
  // Finishes an item that will not reach its destination.
  void dropItem(Item& item);
  void retryLater(const std::string& device, Dest dest, Queue& q);
  void forget(const std::string& device);
  Queue& queueOf(Flow& f, Dest dest) { return dest == Dest::kPoints ? f.points : f.events; }
  bool retrying() const {
    return opts_.mode == AckMode::kJournal || (opts_.mode == AckMode::kImmediate && opts_.retry);
  }
  driver::App* app() const { return app_.load(std::memory_order_acquire); }

  // What one I/O thread's current round has submitted; used on that
  // thread only, each on a cache line of its own.
  struct alignas(64) RoundBatch {
    std::vector<std::shared_ptr<FrameJob>> jobs;
  };

  Runtime& rt_;
  const Options opts_;
  std::atomic<driver::App*> app_{nullptr};
  std::atomic<int64_t> pending_{0};
  std::atomic<bool> givenUp_{false};
  std::vector<RoundBatch> rounds_;  // by IoThread::index()
  // ---- on the dispatcher's thread only
  std::unordered_map<std::string, Flow> flows_;
  size_t pointsOut_ = 0;                   // points with the publisher
  std::deque<std::string> placeWaiters_;   // devices with points held back by pointsInFlight
  std::string placeServed_;                // the waiter being given places
  const base::Context bg_;  // neither deadline nor cancellation
};

}  // namespace service
