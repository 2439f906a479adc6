// Cost of App.WritePoints for one point of eight values (four analog values
// with scaling and a range rule, four states), to a publisher that drops
// everything: table resolution, conversion, the previous-value cache and the
// JSON record. Run on one thread, and on eight threads writing a device each,
// whose throughput shows whether the caches serialize the devices.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "sdk/driver/config.h"
#include "sdk/driver/point_writer.h"

namespace {

class DropMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  base::Error Consume(const base::Context&, const mq::Topic&, int, mq::Handler) override { return nullptr; }
  base::Error Publish(const base::Context&, const mq::Topic&, base::BytesView payload) override {
    benchmark::DoNotOptimize(payload.data());
    return nullptr;
  }
  base::Error UnSubscription(const base::Context&, const mq::Topic&) override { return nullptr; }
};

constexpr int kDevices = 8;

std::string Device(int i) { return "6570a1b2c3d4e5f6a7b8c9d" + std::to_string(i); }

// A 4..20 mA analog input scaled to 0..1.6 MPa at 3 places, kept within
// 0..1.5 by repeating the last good reading.
entity::Tag Analog(int i) {
  entity::Tag t;
  t.ID = "pressure" + std::to_string(i);
  t.TagValue = entity::TagValue{0, 1.6, 4000, 20000};
  t.Fixed = 3;
  entity::Range r;
  r.MinValue = 0;
  r.MaxValue = 1.5;
  r.Active = "latest";
  t.Range = r;
  return t;
}

entity::Tag State(int i) {
  entity::Tag t;
  t.ID = "state" + std::to_string(i);
  return t;
}

entity::Point EightValues(const std::string& device) {
  entity::Point p;
  p.ID = device;  // no table: resolved through the device-to-table caches
  p.UnixTime = 1704207845000;
  for (int i = 0; i < 4; ++i) p.Fields.push_back(entity::Field{Analog(i), int32_t{4000}});
  for (int i = 0; i < 4; ++i) p.Fields.push_back(entity::Field{State(i), false});
  return p;
}

struct Setup {
  Setup() {
    logger::Config lc;
    lc.Level = 4;
    lc.Output = "stderr";
    logger::InitLogger(lc);
    for (int i = 0; i < kDevices; ++i) caches.Add("6570a1b2c3d4e5f6a7b8c9f0", Device(i));
  }
  gateway::StartState state;
  gateway::TableCaches& caches = state.caches();
  driver::PointWriter writer{std::make_shared<DropMQ>(), state,
                             driver::PointWriter::Settings{"6570a1b2c3d4e5f6a7b8c9e0", std::chrono::seconds(60)}};
};

Setup& Shared() {
  static Setup* s = new Setup();
  return *s;
}

void BM_WritePoints(benchmark::State& state) {
  Setup& s = Shared();
  entity::Point p = EightValues(Device(state.thread_index()));
  base::Context ctx;
  int64_t n = 0;
  for (auto _ : state) {
    // Readings that move across the range, some of them beyond it.
    for (int i = 0; i < 4; ++i) p.Fields[i].Value = int32_t{4000 + static_cast<int32_t>((n * 7 + i * 977) % 17000)};
    p.Fields[4 + (n & 3)].Value = (n & 4) != 0;
    ++n;
    base::Error err = s.writer.WritePoints(ctx, p);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePoints);
BENCHMARK(BM_WritePoints)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
