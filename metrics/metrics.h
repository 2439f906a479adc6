// The process's operating figures in the Prometheus text exposition format.
//
// Every figure is a relaxed atomic cell: what a frame or a publish costs is
// one uncontended-in-the-common-case increment, never a lock or a lookup.
// Labelled cells are resolved once, where their owner is built, and kept by
// reference; a family only takes its lock to add a child or to be scraped.
// Components take a `Metrics*` that may be null: then they count nothing.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Inc() { v_.fetch_add(1, std::memory_order_relaxed); }
  void Dec() { v_.fetch_sub(1, std::memory_order_relaxed); }
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// A gauge whose value is read from its owner when scraped, for figures the
// owner keeps anyway (nothing to update on the hot path). Unbound: 0.
class SampledGauge {
 public:
  using Source = std::function<int64_t()>;
  // Replaces the source; an empty one reads 0. Whoever binds a source that
  // refers to an object of its own unbinds it before that object goes.
  void Bind(Source source) {
    base::MutexLock lock(mu_);
    source_ = std::move(source);
  }
  int64_t Value() const {
    base::MutexLock lock(mu_);
    return source_ ? source_() : 0;
  }

 private:
  // A leaf; taken once per scrape.
  mutable base::Mutex mu_;
  Source source_ GUARDED_BY(mu_);
};

// The delivery journal's figures, read from it at each scrape.
struct JournalFigures {
  uint64_t bytes = 0;
  uint64_t entries = 0;
  double oldestAgeSeconds = 0;  // 0 when empty
  uint64_t appendErrors = 0;
  // Sync latency: cumulative counts per upper bound (seconds), their sum
  // and count.
  std::vector<double> bounds;
  std::vector<uint64_t> cumulative;
  double syncSeconds = 0;
  uint64_t syncs = 0;
};

class SampledJournal {
 public:
  using Source = std::function<JournalFigures()>;
  // As SampledGauge::Bind; unbound, the journal's families are left out.
  void Bind(Source source) {
    base::MutexLock lock(mu_);
    source_ = std::move(source);
  }
  std::optional<JournalFigures> Value() const {
    base::MutexLock lock(mu_);
    if (!source_) return std::nullopt;
    return source_();
  }

 private:
  mutable base::Mutex mu_;  // a leaf; taken once per scrape
  Source source_ GUARDED_BY(mu_);
};

// Durations in fixed buckets. A scrape may see an observation in the count
// of its bucket but not yet in the sum (or the reverse); the bucket counts
// and the total are always consistent with each other.
class Histogram {
 public:
  // Upper bounds in seconds, ascending; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);

  void Observe(std::chrono::nanoseconds d) {
    const int64_t ns = d.count();
    size_t i = 0;
    while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sumNs_.fetch_add(static_cast<uint64_t>(ns < 0 ? 0 : ns), std::memory_order_relaxed);
  }

  struct Snapshot {
    std::vector<double> bounds;       // seconds, without +Inf
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;  // seconds
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::vector<int64_t> boundsNs_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // boundsNs_.size() + 1
  std::atomic<uint64_t> sumNs_{0};
};

// Buckets of the publish and platform-call latencies: 1 ms to 60 s (the
// default mq.timeout).
std::vector<double> LatencyBuckets();

// Children of one metric told apart by label values. Add takes the lock:
// callers resolve their children once and keep the references, which stay
// valid for the family's life.
template <class M>
class Family {
 public:
  using Make = std::function<std::unique_ptr<M>()>;
  Family(std::vector<std::string> labelNames, Make make)
      : names_(std::move(labelNames)), make_(std::move(make)) {}

  M& Add(const std::vector<std::string>& values) {
    base::MutexLock lock(mu_);
    for (auto& c : children_) {
      if (c.values == values) return *c.metric;
    }
    children_.push_back(Child{values, make_()});
    return *children_.back().metric;
  }

  const std::vector<std::string>& labelNames() const { return names_; }

  // Calls fn(values, metric) for each child in the order they were added.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    base::MutexLock lock(mu_);
    for (const auto& c : children_) fn(c.values, *c.metric);
  }

 private:
  struct Child {
    std::vector<std::string> values;
    std::unique_ptr<M> metric;
  };
  const std::vector<std::string> names_;
  const Make make_;
  mutable base::Mutex mu_;
  std::deque<Child> children_ GUARDED_BY(mu_);
};

// Frames received, by command and data unit type: a fixed table indexed by
// the two frame bytes, so counting a frame needs no lookup. Only cells that
// counted something are exposed.
class FrameCounters {
 public:
  static constexpr int kCommands = 7;   // 1..6, 0 for any other code
  static constexpr int kNoUnit = 256;   // frames without a data unit
  void Inc(uint8_t command, int unitType) {
    const int c = command >= 1 && command <= 6 ? command : 0;
    cells_[c][unitType >= 0 && unitType < 256 ? unitType : kNoUnit].Inc();
  }
  uint64_t Value(uint8_t command, int unitType) const;
  // Calls fn(command label, type label, value) for each non-zero cell.
  void ForEach(const std::function<void(const char*, const std::string&, uint64_t)>& fn) const;

 private:
  Counter cells_[kCommands][kNoUnit + 1];
};

// Label values of the published outputs.
inline constexpr const char* kKindPoint = "point";
inline constexpr const char* kKindWarning = "warning";
inline constexpr const char* kKindDeviceLog = "device_log";
inline constexpr const char* kKindEvent = "event";
// Events go to the platform through the gateway, not the message queue.
inline constexpr const char* kBrokerGateway = "gateway";

// One kind of output on one broker: the children its publisher keeps.
struct Output {
  Counter& published;
  Counter& failed;
  Histogram& seconds;
};

// The request kinds of the gateway's streams, as labelled.
inline constexpr const char* kRequestKinds[] = {"schema", "start", "run", "write_tag", "batch_run", "debug",
                                                "http_proxy"};

// All figures of the process. Created once by the entry point and handed to
// the components; lives as long as the process.
class Metrics final : public prometheus::Collectable {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // ---- device side
  Gauge connectionsOpen;
  FrameCounters framesReceived;
  Counter confirmations;
  Counter denials;
  Counter checksumFailures;
  Counter heartbeats;
  SampledGauge outputBacklog;  // decoded frames waiting for output, all connections
  Gauge pausedConnections;     // connections not read until their output drains (or the journal takes frames)
  Gauge framesAwaitingAck;     // frames whose confirmation waits for their output's acknowledgement
  Gauge devicePortListening;   // 1 while the device port listens
  Counter connectionsNotAllowed;  // closed at once: the peer is outside server.allow
  Counter duplicateDevices;       // a device address heard on a second open connection
  Counter proxyRefused;           // closed at once: no valid PROXY header, or a peer that is no trusted proxy
  Gauge devicesOnline;            // device addresses heard on an open connection
  Histogram clockSkew{{1, 5, 30, 60, 300, 900, 3600, 86400}};           // |arrival - the frame's own time|, per frame
  Counter duplicateFrames;        // repeated frames confirmed again, not output again
  // result: "confirmed" or "unanswered".
  Counter& TimeSync(const std::string& result) { return timeSyncs_.Add({result}); }
  // Frames of a data unit type not decoded that were confirmed (type: its number).
  Counter& UnknownUnit(int type) { return unknownUnits_.Add({std::to_string(type)}); }
  SampledJournal journal;
  Counter commandsSent;
  Counter commandsFailed;

  // ---- output
  // The children of one output kind on one broker (resolve once, keep).
  Output OutputOf(const std::string& kind, const std::string& broker);
  // 1 after the publisher connected or the broker took a message, 0 after
  // a lost connection or a message it did not take.
  Gauge brokerUp;

  // ---- hot standby (shown once haEnabled is set)
  std::atomic<bool> haEnabled{false};
  Gauge haLeader;  // 1 while this instance leads
  Counter haTransitions;
  Counter haRenewFailures;

  // ---- gateway link
  Gauge gatewayUp;
  Gauge gatewayStreams;
  Counter healthCheckFailures;
  // kind: one of kRequestKinds; code: 200 or 400.
  Counter& GatewayRequest(const std::string& kind, int code);

  std::vector<prometheus::MetricFamily> Collect() const override;
  // The text exposition (format 0.0.4) of everything above.
  std::string Text() const;

 private:
  Family<Counter> published_;
  Family<Counter> publishFailed_;
  Family<Histogram> publishSeconds_;
  Family<Counter> gatewayRequests_;
  Family<Counter> timeSyncs_;
  Family<Counter> unknownUnits_;
};

// The content type of Text().
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
