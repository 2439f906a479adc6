/*
 * Turns the live atomic cells into Prometheus metric families and renders them as text. Collect
 * reads the plain cells, the sampled sources and the labelled families in a fixed order, copies
 * each value into the field its metric type calls for, and Text serializes the result. Other
 * threads keep counting meanwhile, so a scrape does not show one single instant across figures. A
 * child of a labelled family exists from its first Add and is exposed from then on, even at zero.
 */
#include "metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace metrics {

namespace {

// Indexed by the row of cells_, so the position carries the meaning: row 0 takes command codes
// outside 1..6, and row 2 is send_data. The order must match the folding in FrameCounters::Inc,
// and a list shorter than kCommands would leave null pointers for ForEach to pass on.
const char* const kCommandNames[FrameCounters::kCommands] = {"other",    "control",  "send_data", "confirm",
                                                              "request",  "response", "deny"};

// Pairs names and values by position and stops at the shorter list, so a mismatch drops labels
// rather than reading past an end.
prometheus::ClientMetric WithLabels(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  prometheus::ClientMetric m;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) m.label.push_back({names[i], values[i]});
  return m;
}

// Gives a family its header but no samples; the callers push their own metrics into it.
prometheus::MetricFamily Family0(const char* name, const char* help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// The value goes into the field that belongs to `type`, because the serializer reads only that
// one. Any type but Counter is stored as a gauge, so a histogram must not come through here.
prometheus::MetricFamily Single(const char* name, const char* help, prometheus::MetricType type, double v) {
  prometheus::MetricFamily f = Family0(name, help, type);
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// One sample per child, in the order the children were added. The callback runs while ForEach
// holds the family's lock, so it must not call Add on the same family.
prometheus::MetricFamily Counters(const char* name, const char* help, const Family<Counter>& family) {
  prometheus::MetricFamily f = Family0(name, help, prometheus::MetricType::Counter);
  family.ForEach([&](const std::vector<std::string>& values, const Counter& c) {
    prometheus::ClientMetric m = WithLabels(family.labelNames(), values);
    m.counter.value = static_cast<double>(c.Value());
    f.metric.push_back(std::move(m));
  });
  return f;
}

// The figures of `h` into `m`.
void FillHistogram(prometheus::ClientMetric& m, const Histogram& h) {
  // Read once and used for count, sum and buckets alike: a second Read could already include newer
  // observations and disagree with the first.
  Histogram::Snapshot s = h.Read();
  m.histogram.sample_count = s.count;
  m.histogram.sample_sum = s.sum;
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    // `cumulative` has one entry more than `bounds`, and that last one becomes the +Inf bucket.
    // With the 15 latency bounds, indexes 0 to 14 take their bound and index 15 takes infinity.
    const double bound = i < s.bounds.size() ? s.bounds[i] : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back({s.cumulative[i], bound});
  }
}

// Same walk as Counters, and the same rule about the lock; each child is snapshotted separately by
// FillHistogram.
prometheus::MetricFamily Histograms(const char* name, const char* help, const Family<Histogram>& family) {
  prometheus::MetricFamily f = Family0(name, help, prometheus::MetricType::Histogram);
  family.ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
    prometheus::ClientMetric m = WithLabels(family.labelNames(), values);
    FillHistogram(m, h);
    f.metric.push_back(std::move(m));
  });
  return f;
}

}  // namespace

// ------------------------------------------------------------------ Histogram

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // Bounds are kept in whole nanoseconds too, so that Observe compares integers. Rounding matters
  // because a product such as 0.0025 * 1e9 may fall just beside 2500000, and truncation could then
  // lose a nanosecond. A duration equal to a bound counts in that bound's bucket, as Prometheus
  // expects of an upper bound.
  for (double b : bounds_) boundsNs_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
  // The `<=` includes the extra cell for durations above the last bound. Before C++20 a
  // default-constructed atomic has no defined value, hence the explicit zeros.
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// The cells hold separate counts per bucket and are summed up only here, which keeps Observe to
// one bucket increment. Cells of 2, 0 and 1 give cumulative values 2, 2 and 3, and a count of 3.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // Taken from the same loads as the buckets instead of a counter of its own, so the +Inf bucket
  // equals the count even while other threads observe.
  s.count = running;
  s.sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// Must stay ascending, since Observe stops at the first bound that is not exceeded: 3 ms lands in
// the 0.005 bucket, and 61 s only in +Inf.
std::vector<double> LatencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

// ------------------------------------------------------------------ frames

uint64_t FrameCounters::Value(uint8_t command, int unitType) const {
  // Folds its arguments exactly as Inc does, and the two must change together or a count is read
  // from another cell than it went to. Command 9 with unit type -1 reads cells_[0][kNoUnit].
  const int c = command >= 1 && command <= 6 ? command : 0;
  return cells_[c][unitType >= 0 && unitType < 256 ? unitType : kNoUnit].Value();
}

void FrameCounters::ForEach(const std::function<void(const char*, const std::string&, uint64_t)>& fn) const {
  for (int c = 0; c < kCommands; ++c) {
    // The bound is inclusive because kNoUnit is itself a column, the last of the 257.
    for (int t = 0; t <= kNoUnit; ++t) {
      // Loaded once, so that the value tested is also the value reported. Skipping zeros keeps
      // most of the 7 * 257 possible series out of a scrape until they count something.
      const uint64_t v = cells_[c][t].Value();
      if (v != 0) fn(kCommandNames[c], t == kNoUnit ? std::string("none") : std::to_string(t), v);
    }
  }
}

// ------------------------------------------------------------------ Metrics

Metrics::Metrics()
    : published_({"kind", "broker"}, [] { return std::make_unique<Counter>(); }),
      publishFailed_({"kind", "broker"}, [] { return std::make_unique<Counter>(); }),
      publishSeconds_({"kind", "broker"}, [] { return std::make_unique<Histogram>(LatencyBuckets()); }),
      gatewayRequests_({"kind", "code"}, [] { return std::make_unique<Counter>(); }),
      timeSyncs_({"result"}, [] { return std::make_unique<Counter>(); }),
      unknownUnits_({"type"}, [] { return std::make_unique<Counter>(); }) {
  // Every request series exists from the start, so that a rate over it
  // does not begin with a gap.
  for (const char* kind : kRequestKinds) {
    // Add creates the child at zero and the returned reference is not needed here. The code label
    // must be spelled as GatewayRequest spells it with to_string, or the same code would get a
    // second series.
    gatewayRequests_.Add({kind, "200"});
    gatewayRequests_.Add({kind, "400"});
  }
}

// Finds or creates all three children, so a kind and broker pair shows its failure counter and
// histogram before anything is published. The references outlive later Adds because each child
// owns its metric through a unique_ptr.
Output Metrics::OutputOf(const std::string& kind, const std::string& broker) {
  return Output{published_.Add({kind, broker}), publishFailed_.Add({kind, broker}),
                publishSeconds_.Add({kind, broker})};
}

// Each call locks the family and scans its children, so a caller on a busy path should keep the
// reference. A code other than 200 or 400 gets its series on first use.
Counter& Metrics::GatewayRequest(const std::string& kind, int code) {
  return gatewayRequests_.Add({kind, std::to_string(code)});
}

// Samples are appended in exposition order. The sources bound to outputBacklog and journal run
// inside this call, each under its own lock, so a slow source delays the whole scrape.
std::vector<prometheus::MetricFamily> Metrics::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // Prometheus values are doubles; integers convert exactly up to 2^53 and are rounded beyond
  // that.
  auto d = [](auto v) { return static_cast<double>(v); };

  out.push_back(Single("gbt26875_connections_open", "Device connections open.", MetricType::Gauge,
                       d(connectionsOpen.Value())));
  {
    prometheus::MetricFamily f =
        Family0("gbt26875_frames_received_total", "Valid frames received from devices, by command and data unit type.",
                MetricType::Counter);
    // The family is pushed afterwards even if no cell has counted yet, with an empty metric list.
    framesReceived.ForEach([&](const char* command, const std::string& type, uint64_t v) {
      prometheus::ClientMetric m = WithLabels({"command", "type"}, {command, type});
      m.counter.value = d(v);
      f.metric.push_back(std::move(m));
    });
    out.push_back(std::move(f));
  }
  out.push_back(Single("gbt26875_confirmations_total", "Confirmation frames answered to devices.",
                       MetricType::Counter, d(confirmations.Value())));
  out.push_back(Single("gbt26875_denials_total", "Denial frames answered to devices.", MetricType::Counter,
                       d(denials.Value())));
  out.push_back(Single("gbt26875_checksum_failures_total", "Frames dropped because their checksum did not match.",
                       MetricType::Counter, d(checksumFailures.Value())));
  out.push_back(Single("gbt26875_heartbeats_total", "Link heartbeat frames received.", MetricType::Counter,
                       d(heartbeats.Value())));
  out.push_back(Single("gbt26875_output_backlog_frames", "Decoded frames confirmed to their devices and waiting for output.",
                       MetricType::Gauge, d(outputBacklog.Value())));
  out.push_back(Single("gbt26875_paused_connections", "Connections not read until their output backlog drains.",
                       MetricType::Gauge, d(pausedConnections.Value())));
  out.push_back(Single("gbt26875_device_port_listening", "1 while the device port listens for devices.",
                       MetricType::Gauge, d(devicePortListening.Value())));
  out.push_back(Single("gbt26875_connections_not_allowed_total",
                       "Device connections closed at once because the peer is outside server.allow.",
                       MetricType::Counter, d(connectionsNotAllowed.Value())));
  out.push_back(Single("gbt26875_duplicate_device_connections_total",
                       "Device addresses heard on a connection while another open connection had them.",
                       MetricType::Counter, d(duplicateDevices.Value())));
  out.push_back(Single("gbt26875_devices_online", "Device addresses heard on a connection that is open.",
                       MetricType::Gauge, d(devicesOnline.Value())));
  {
    prometheus::MetricFamily f = Family0("gbt26875_device_clock_skew_seconds",
                                         "How far a frame's own time lies from its arrival (either way).",
                                         MetricType::Histogram);
    prometheus::ClientMetric m;
    // clockSkew is a single histogram without labels, so its family is built by hand instead of
    // through Histograms.
    FillHistogram(m, clockSkew);
    f.metric.push_back(std::move(m));
    out.push_back(std::move(f));
  }
  out.push_back(Single("gbt26875_duplicate_frames_total",
                       "Frames that repeated one already output: confirmed again, not output again.",
                       MetricType::Counter, d(duplicateFrames.Value())));
  out.push_back(Counters("gbt26875_time_syncs_total", "Clock synchronisations sent to devices, by outcome.",
                         timeSyncs_));
  out.push_back(Counters("gbt26875_unknown_units_total",
                         "Frames of a data unit type the service does not decode that were confirmed, by type.",
                         unknownUnits_));
  out.push_back(Single("gbt26875_proxy_refused_total",
                       "Device connections closed at once: no valid PROXY header, or a peer that is no trusted proxy.",
                       MetricType::Counter, d(proxyRefused.Value())));
  // Relaxed order is enough: the flag only decides whether the families appear, and the figures
  // behind it are atomics of their own.
  if (haEnabled.load(std::memory_order_relaxed)) {
    out.push_back(Single("gbt26875_ha_leader", "1 while this instance leads (hot standby).", MetricType::Gauge,
                         d(haLeader.Value())));
    out.push_back(Single("gbt26875_ha_transitions_total", "Times this instance became leader or stopped leading.",
                         MetricType::Counter, d(haTransitions.Value())));
    out.push_back(Single("gbt26875_ha_lease_renew_failures_total", "Renewals of the election lease that failed.",
                         MetricType::Counter, d(haRenewFailures.Value())));
  }
  out.push_back(Single("gbt26875_frames_awaiting_ack",
                       "Frames whose confirmation waits until everything they produced is acknowledged.",
                       MetricType::Gauge, d(framesAwaitingAck.Value())));
  // A single call to the source supplies all the journal families below, so they describe one
  // reading. With no source bound they are absent rather than zero, which would look like an empty
  // journal.
  if (std::optional<JournalFigures> j = journal.Value()) {
    out.push_back(Single("gbt26875_journal_bytes", "Size of the delivery journal's files.", MetricType::Gauge,
                         d(j->bytes)));
    out.push_back(Single("gbt26875_journal_entries", "Frames in the delivery journal not yet acknowledged.",
                         MetricType::Gauge, d(j->entries)));
    out.push_back(Single("gbt26875_journal_oldest_entry_age_seconds",
                         "Age of the oldest frame in the delivery journal not yet acknowledged.", MetricType::Gauge,
                         j->oldestAgeSeconds));
    out.push_back(Single("gbt26875_journal_append_errors_total", "Frames the disk did not take into the journal.",
                         MetricType::Counter, d(j->appendErrors)));
    prometheus::MetricFamily f = Family0("gbt26875_journal_sync_duration_seconds",
                                         "Time one group commit of the journal took to reach the disk.",
                                         MetricType::Histogram);
    prometheus::ClientMetric m;
    m.histogram.sample_count = j->syncs;
    m.histogram.sample_sum = j->syncSeconds;
    // Stops at the shorter list, so an extra entry in `cumulative` is ignored. The +Inf bucket is
    // added separately from `syncs`, which makes it equal sample_count whatever the source put
    // into its lists.
    for (size_t i = 0; i < j->bounds.size() && i < j->cumulative.size(); ++i) {
      m.histogram.bucket.push_back(prometheus::ClientMetric::Bucket{j->cumulative[i], j->bounds[i]});
    }
    m.histogram.bucket.push_back(
        prometheus::ClientMetric::Bucket{j->syncs, std::numeric_limits<double>::infinity()});
    f.metric.push_back(std::move(m));
    out.push_back(std::move(f));
  }
  out.push_back(Single("gbt26875_commands_sent_total", "Command frames written to devices.", MetricType::Counter,
                       d(commandsSent.Value())));
  out.push_back(Single("gbt26875_commands_failed_total", "Commands that could not be written to their device.",
                       MetricType::Counter, d(commandsFailed.Value())));

  // The published, failed and duration families share the labels kind and broker, so queries can
  // relate them to each other.
  out.push_back(Counters("gbt26875_published_total", "Outputs handed to the broker or the platform.", published_));
  out.push_back(Counters("gbt26875_publish_failed_total", "Outputs the broker or the platform did not take.",
                         publishFailed_));
  out.push_back(Histograms("gbt26875_publish_duration_seconds", "Time one output took to publish, failures included.",
                           publishSeconds_));
  out.push_back(Single("gbt26875_broker_up",
                       "1 while the message broker takes what is published (its last connection event or outcome).",
                       MetricType::Gauge, d(brokerUp.Value())));

  out.push_back(Single("gbt26875_gateway_up", "1 while the link to the driver gateway is up and healthy.",
                       MetricType::Gauge, d(gatewayUp.Value())));
  out.push_back(Single("gbt26875_gateway_streams_open", "Gateway request streams open.", MetricType::Gauge,
                       d(gatewayStreams.Value())));
  out.push_back(Single("gbt26875_gateway_health_check_failures_total", "Failed gateway health-check requests.",
                       MetricType::Counter, d(healthCheckFailures.Value())));
  out.push_back(Counters("gbt26875_gateway_requests_total", "Gateway requests answered, by kind and result code.",
                         gatewayRequests_));
  return out;
}

// Runs a full collection on each call and builds the whole exposition in memory before returning
// it.
std::string Metrics::Text() const {
  std::ostringstream ss;
  prometheus::TextSerializer().Serialize(ss, Collect());
  return ss.str();
}

}  // namespace metrics
