// Recording stand-ins for the runtime's seams: a publisher and a gateway
// client that keep what they are given and answer with a settable error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/gateway/client.h"

namespace fakes {

// The state sits behind mu_, so publishers on other threads and the test reading the record can
// overlap.
class RecordingMQ : public mq::MQ {
 public:
  struct Message {
    mq::Topic topic;
    std::string payload;
    bool hadDeadline = false;
  };

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    base::MutexLock lock(mu_);
    callbacks_.push_back(std::move(cb));
  }
  // The handler is dropped and success reported, so nothing is delivered to a consumer through
  // this fake.
  base::Error Consume(const base::Context&, const mq::Topic&, int, mq::Handler) override { return nullptr; }
  base::Error Publish(const base::Context& ctx, const mq::Topic& parts, base::BytesView payload) override {
    base::MutexLock lock(mu_);
    // Kept before the error is answered, so a publish that fails through FailWith is recorded too.
    // The payload is copied into a string, since a view's bytes need not outlive the call; of the
    // deadline only its presence is kept.
    messages_.push_back(Message{parts, std::string(base::AsText(payload)), ctx.Deadline().has_value()});
    return fail_;
  }
  base::Error UnSubscription(const base::Context&, const mq::Topic&) override { return nullptr; }

  // Returns a copy made under the lock: a test can walk it while publishing goes on, but must call
  // again to see later messages.
  std::vector<Message> messages() const {
    base::MutexLock lock(mu_);
    return messages_;
  }
  // Holds for each later Publish until replaced; nullptr brings success back.
  void FailWith(base::Error e) {
    base::MutexLock lock(mu_);
    fail_ = std::move(e);
  }

 private:
  mutable base::Mutex mu_;
  std::vector<Message> messages_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<mq::Callback>> callbacks_ GUARDED_BY(mu_);
  base::Error fail_ GUARDED_BY(mu_);
};

class RecordingGateway : public gateway::Client {
 public:
  // Only the reference is kept, so the caches must outlive this object.
  explicit RecordingGateway(const gateway::TableCaches& caches) : caches_(caches) {}

  void Stop() override { record("Stop"); }
  base::Error WriteEvent(const base::Context&, const entity::Event& e) override {
    record("WriteEvent " + e.EventID);
    return answer();
  }
  base::Error RunLog(const base::Context&, const entity::Log& l) override {
    record("RunLog " + l.SerialNo);
    return answer();
  }
  base::Error FindDevice(const base::Context&, const std::string& table, const std::string& id,
                         json::Json& dst) override {
    record("FindDevice " + table + "/" + id);
    // The destination becomes an empty object even when an error is answered, so whatever the
    // caller had in it is lost.
    dst = json::Json::object();
    return answer();
  }
  // The destination map is left untouched, on success as well.
  base::Error UpdateTableData(const base::Context&, const entity::TableData& d, base::Map&) override {
    record("UpdateTableData " + d.TableID + "/" + d.ID);
    return answer();
  }
  const gateway::TableCaches& Caches() const override { return caches_; }

  std::vector<std::string> calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  void FailWith(base::Error e) {
    base::MutexLock lock(mu_);
    fail_ = std::move(e);
  }
  // Also told of each call, in order (e.g. to record a shutdown sequence).
  std::function<void(const std::string&)> onCall;

 private:
  // onCall runs before mu_ is taken, so the callback may use calls() or FailWith() itself. At that
  // moment calls() does not hold this call yet.
  void record(std::string what) {
    if (onCall) onCall(what);
    base::MutexLock lock(mu_);
    calls_.push_back(std::move(what));
  }
  base::Error answer() {
    base::MutexLock lock(mu_);
    return fail_;
  }

  const gateway::TableCaches& caches_;
  mutable base::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  base::Error fail_ GUARDED_BY(mu_);
};

}  // namespace fakes
