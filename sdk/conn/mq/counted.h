// A message-queue publisher that counts what passes through it: publishes
// and failures by kind of output, and how long each took (for an
// asynchronous publish, from the call to its outcome). Made by the entry
// point around the real publisher, so the publishers themselves count
// nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "metrics/metrics.h"
#include "sdk/conn/mq/mq.h"

namespace counted {

class MQ final : public mq::MQ {
 public:
  // `broker` labels the figures (the configured mq.type, lower case).
  // `connected`: whether `inner` has connected yet (not when it was made to
  // connect in the background).
  MQ(std::shared_ptr<mq::MQ> inner, metrics::Metrics& m, const std::string& broker, bool connected = true);

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  base::Error Consume(const base::Context& ctx, const mq::Topic& parts, int split, mq::Handler handler) override;
  base::Error Publish(const base::Context& ctx, const mq::Topic& parts, base::BytesView payload) override;
  void PublishAsync(const mq::Topic& parts, base::Bytes payload, std::chrono::nanoseconds timeout,
                    mq::PublishDone done) override;
  base::Error UnSubscription(const base::Context& ctx, const mq::Topic& parts) override;

 private:
  // The figures of a topic's kind, by its first part.
  metrics::Output& outputOf(const mq::Topic& parts);
  // Counts one outcome of `out` that took since `start`.
  static void Count(metrics::Output& out, metrics::Gauge& up, std::chrono::steady_clock::time_point start,
                    const base::Error& err);

  // Sets the broker gauge from the publisher's connection events.
  class Link final : public mq::Callback {
   public:
    explicit Link(metrics::Gauge& up) : up_(up) {}
    base::Error Connect(mq::MQ&) override {
      up_.Set(1);
      return nullptr;
    }
    base::Error Lost(mq::MQ&) override {
      up_.Set(0);
      return nullptr;
    }

   private:
    metrics::Gauge& up_;
  };

  std::shared_ptr<mq::MQ> inner_;
  metrics::Output points_;
  metrics::Output warnings_;
  metrics::Output logs_;
  metrics::Output other_;
  metrics::Gauge& up_;  // the process's Metrics outlive the wrapper
};

// Wraps `factory` so that the publisher it makes counts into `m`.
mq::Factory Factory(mq::Factory factory, metrics::Metrics& m);

}  // namespace counted
