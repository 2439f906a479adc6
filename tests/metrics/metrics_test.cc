// The exposition text: names, types, labels and values after counting, and
// counts that stay exact when many threads count at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Counts through a metrics::Metrics owned by the running test, renders it with Text() and looks
// for exact exposition lines as substrings, so the order of families is not checked. A private
// registry keeps counts from leaking between tests. Histogram is also driven alone through Read(),
// which gives bucket counts without parsing text. The last test counts from several threads while
// another renders, and compares totals only after the writers have joined.
TEST(Metrics, FreshRegistryShowsEveryFamilyWithItsType) {
  metrics::Metrics m;
  const std::string text = m.Text();
  struct Want {
    const char* name;
    const char* type;
  };
  const Want want[] = {
      {"gbt26875_connections_open", "gauge"},
      {"gbt26875_frames_received_total", "counter"},
      {"gbt26875_confirmations_total", "counter"},
      {"gbt26875_denials_total", "counter"},
      {"gbt26875_checksum_failures_total", "counter"},
      {"gbt26875_heartbeats_total", "counter"},
      {"gbt26875_output_backlog_frames", "gauge"},
      {"gbt26875_paused_connections", "gauge"},
      {"gbt26875_commands_sent_total", "counter"},
      {"gbt26875_commands_failed_total", "counter"},
      {"gbt26875_published_total", "counter"},
      {"gbt26875_publish_failed_total", "counter"},
      {"gbt26875_publish_duration_seconds", "histogram"},
      {"gbt26875_gateway_up", "gauge"},
      {"gbt26875_gateway_streams_open", "gauge"},
      {"gbt26875_gateway_health_check_failures_total", "counter"},
      {"gbt26875_gateway_requests_total", "counter"},
  };
  for (const Want& w : want) {
    // The closing newline ends the match, so a longer type word that merely starts with the wanted
    // one does not pass.
    EXPECT_THAT(text, HasSubstr(std::string("# TYPE ") + w.name + " " + w.type + "\n")) << w.name;
  }
  // Request series exist before the first request, at zero.
  EXPECT_THAT(text, HasSubstr("gbt26875_gateway_requests_total{kind=\"run\",code=\"400\"} 0\n"));
  // No frame series until a frame is counted.
  EXPECT_THAT(text, Not(HasSubstr("gbt26875_frames_received_total{")));
}

TEST(Metrics, CountsShowWithTheirLabels) {
  metrics::Metrics m;
  m.connectionsOpen.Inc();
  m.connectionsOpen.Inc();
  m.connectionsOpen.Dec();
  // Three calls with the same pair feed one child, giving 3. The kNoUnit call below goes to a
  // separate child, shown as type="none".
  for (int i = 0; i < 3; ++i) m.framesReceived.Inc(2, 1);
  m.framesReceived.Inc(2, metrics::FrameCounters::kNoUnit);
  m.framesReceived.Inc(6, 21);
  m.framesReceived.Inc(9, 255);  // an unknown command code
  m.confirmations.Inc(4);
  m.denials.Inc();
  m.commandsSent.Inc();
  m.gatewayUp.Set(1);
  m.GatewayRequest("start", 200).Inc();
  // The handle is returned by value, yet its members refer to counters kept by m. The address
  // comparison at the end relies on this.
  metrics::Output points = m.OutputOf(metrics::kKindPoint, "mqtt");
  points.published.Inc(7);
  points.failed.Inc();

  const std::string text = m.Text();
  const char* want[] = {
      "gbt26875_connections_open 1\n",
      "gbt26875_frames_received_total{command=\"send_data\",type=\"1\"} 3\n",
      "gbt26875_frames_received_total{command=\"send_data\",type=\"none\"} 1\n",
      "gbt26875_frames_received_total{command=\"deny\",type=\"21\"} 1\n",
      "gbt26875_frames_received_total{command=\"other\",type=\"255\"} 1\n",
      "gbt26875_confirmations_total 4\n",
      "gbt26875_denials_total 1\n",
      "gbt26875_commands_sent_total 1\n",
      "gbt26875_gateway_up 1\n",
      "gbt26875_gateway_requests_total{kind=\"start\",code=\"200\"} 1\n",
      "gbt26875_published_total{kind=\"point\",broker=\"mqtt\"} 7\n",
      "gbt26875_publish_failed_total{kind=\"point\",broker=\"mqtt\"} 1\n",
  };
  for (const char* w : want) EXPECT_THAT(text, HasSubstr(w));
  // The same labels give the same child.
  EXPECT_EQ(&m.OutputOf(metrics::kKindPoint, "mqtt").published, &points.published);
  EXPECT_EQ(m.framesReceived.Value(2, 1), 3u);
}

int64_t FortyTwo() { return 42; }

TEST(Metrics, SampledGaugeReadsItsSourceWhenScraped) {
  metrics::Metrics m;
  EXPECT_THAT(m.Text(), HasSubstr("gbt26875_output_backlog_frames 0\n"));
  // Binding after a render must still take effect: the unbound gauge showed 0, and the next Text()
  // has to call FortyTwo to get 42.
  m.outputBacklog.Bind(&FortyTwo);
  EXPECT_THAT(m.Text(), HasSubstr("gbt26875_output_backlog_frames 42\n"));
}

TEST(Metrics, HistogramBucketsAreCumulativeAndInclusive) {
  // Bounds are in seconds while Observe takes durations, so 1ms meets the bound 0.001. Three
  // bounds give four entries, the last for values beyond them.
  metrics::Histogram h({0.001, 0.01, 1});
  h.Observe(1ms);    // on a bound: counts in that bucket
  h.Observe(2ms);
  h.Observe(10ms);
  h.Observe(5s);     // beyond the last bound
  metrics::Histogram::Snapshot s = h.Read();
  // The buckets alone receive 1, 2, 0 and 1 observations; running sums turn that into 1, 3, 3, 4,
  // and the last equals the count.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{1, 3, 3, 4}));
  EXPECT_EQ(s.count, 4u);
  EXPECT_DOUBLE_EQ(s.sum, 5.013);

  metrics::Metrics m;
  // 3ms lies between the bounds 0.0025 and 0.005, so the first line stays at 0 and the wider
  // buckets show 1.
  m.OutputOf(metrics::kKindEvent, metrics::kBrokerGateway).seconds.Observe(3ms);
  const std::string text = m.Text();
  EXPECT_THAT(text,
              HasSubstr("gbt26875_publish_duration_seconds_bucket{kind=\"event\",broker=\"gateway\",le=\"0.0025\"} 0\n"));
  EXPECT_THAT(text,
              HasSubstr("gbt26875_publish_duration_seconds_bucket{kind=\"event\",broker=\"gateway\",le=\"0.005\"} 1\n"));
  EXPECT_THAT(text,
              HasSubstr("gbt26875_publish_duration_seconds_bucket{kind=\"event\",broker=\"gateway\",le=\"+Inf\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("gbt26875_publish_duration_seconds_count{kind=\"event\",broker=\"gateway\"} 1\n"));
}

TEST(Metrics, ConcurrentCountsAreExactAndScrapesDoNotDisturbThem) {
  metrics::Metrics m;
  // Even thread numbers publish to mqtt and odd ones to kafka, so each broker gets 2 * 20000 =
  // 40000 while the shared counters reach 80000.
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) (void)m.Text();
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The references
    // stay valid because the threads are joined before the locals go away.
    ts.emplace_back([&, t] {
      metrics::Output out = m.OutputOf(metrics::kKindPoint, t % 2 ? "kafka" : "mqtt");
      for (int i = 0; i < kEach; ++i) {
        m.framesReceived.Inc(2, 3);
        m.confirmations.Inc();
        out.published.Inc();
        out.seconds.Observe(1ms);
      }
    });
  }
  for (auto& t : ts) t.join();
  // The flag must be set before joining the scraper, whose loop ends only when it sees it.
  done = true;
  scraper.join();
  EXPECT_EQ(m.framesReceived.Value(2, 3), uint64_t{kThreads} * kEach);
  EXPECT_EQ(m.confirmations.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(m.OutputOf(metrics::kKindPoint, "mqtt").published.Value(), uint64_t{kThreads / 2} * kEach);
  EXPECT_EQ(m.OutputOf(metrics::kKindPoint, "kafka").seconds.Read().count, uint64_t{kThreads / 2} * kEach);
}

}  // namespace
