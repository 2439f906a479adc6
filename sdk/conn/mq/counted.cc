#include "sdk/conn/mq/counted.h"

#include <chrono>
#include <utility>

#include "base/bytes.h"

namespace counted {

MQ::MQ(std::shared_ptr<mq::MQ> inner, metrics::Metrics& m, const std::string& broker, bool connected)
    : inner_(std::move(inner)),
      points_(m.OutputOf(metrics::kKindPoint, broker)),
      warnings_(m.OutputOf(metrics::kKindWarning, broker)),
      logs_(m.OutputOf(metrics::kKindDeviceLog, broker)),
      other_(m.OutputOf("other", broker)),
      up_(m.brokerUp) {
  // Made once the publisher has connected, or has been made to go on
  // connecting in the background; from then on its connection events and
  // the outcomes of what it publishes tell.
  up_.Set(connected ? 1 : 0);
  inner_->Callback(std::make_shared<Link>(up_));
}

void MQ::Callback(std::shared_ptr<mq::Callback> cb) { inner_->Callback(std::move(cb)); }

base::Error MQ::Consume(const base::Context& ctx, const mq::Topic& parts, int split, mq::Handler handler) {
  return inner_->Consume(ctx, parts, split, std::move(handler));
}

base::Error MQ::UnSubscription(const base::Context& ctx, const mq::Topic& parts) {
  return inner_->UnSubscription(ctx, parts);
}

metrics::Output& MQ::outputOf(const mq::Topic& parts) {
  if (parts.empty()) return other_;
  const std::string& first = parts.front();
  if (first == "data") return points_;
  if (first == "logs") return logs_;
  if (first.rfind("warning", 0) == 0) return warnings_;  // warningStorage, warningUpdate
  return other_;
}

void MQ::Count(metrics::Output& out, metrics::Gauge& up, std::chrono::steady_clock::time_point start,
               const base::Error& err) {
  out.seconds.Observe(std::chrono::steady_clock::now() - start);
  (err ? out.failed : out.published).Inc();
  up.Set(err ? 0 : 1);
}

base::Error MQ::Publish(const base::Context& ctx, const mq::Topic& parts, base::BytesView payload) {
  metrics::Output& out = outputOf(parts);
  const auto start = std::chrono::steady_clock::now();
  base::Error err = inner_->Publish(ctx, parts, payload);
  Count(out, up_, start, err);
  return err;
}

void MQ::PublishAsync(const mq::Topic& parts, base::Bytes payload, std::chrono::nanoseconds timeout,
                      mq::PublishDone done) {
  // The figures belong to the process's Metrics, which outlives this
  // wrapper: an outcome told after the wrapper is gone still counts.
  metrics::Output out = outputOf(parts);
  const auto start = std::chrono::steady_clock::now();
  inner_->PublishAsync(parts, std::move(payload), timeout,
                       [out, &up = up_, start, done = std::move(done)](const base::Error& err) mutable {
                         Count(out, up, start, err);
                         done(err);
                       });
}

mq::Factory Factory(mq::Factory factory, metrics::Metrics& m) {
  return [factory = std::move(factory), &m](const mq::Config& cfg, mq::Handle& out) -> base::Error {
    if (base::Error err = factory(cfg, out)) return err;
    if (out.mq) out.mq = std::make_shared<MQ>(std::move(out.mq), m, base::ToLower(cfg.Type), !out.offline);
    return nullptr;
  };
}

}  // namespace counted
