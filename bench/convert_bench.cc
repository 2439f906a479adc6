// Cost of converting one numeric point value: convert::Value followed by
// convert::Range, as the point writer runs them for every field.
#include <benchmark/benchmark.h>

#include <vector>

#include "sdk/driver/convert/convert.h"

namespace {

using convert::Decimal;

entity::Tag RuledTag() {
  entity::Tag t;
  t.ID = "pressure";
  t.TagValue = entity::TagValue{0, 1.6, 4, 20};
  t.Fixed = 3;
  t.Mod = 0.5;
  entity::Range r;
  r.Method = "valid";
  r.Conditions = {
      entity::RangeCondition{"number", "range", 0.6, 1, std::nullopt, false, ""},
      entity::RangeCondition{"delta", "range", -0.05, 0.05, std::nullopt, true, ""},
  };
  r.Active = "boundary";
  r.InvalidAction = "save";
  t.Range = r;
  return t;
}

// Many distinct raw readings across the range (and a little beyond it), so
// that both conditions are tested, some values fail them, and the raw values'
// digits are not found in any per-thread cache.
std::vector<double> RawReadings() {
  std::vector<double> v;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 4096; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v.push_back(3.0 + static_cast<double>(x % 1800000) / 100000.0);  // 3.00000 .. 20.99999
  }
  return v;
}

// Converts one raw reading per iteration and checks it against `previous`.
void ConvertReadings(benchmark::State& state, const entity::Tag& tag, std::optional<Decimal> previous) {
  const std::vector<double> readings = RawReadings();
  size_t i = 0;
  for (auto _ : state) {
    double raw = readings[i++ & 4095];
    std::optional<Decimal> v = convert::Value(tag, Decimal::FromFloat64(raw));
    convert::RangeResult r = convert::Range(tag.Range, previous, v);
    benchmark::DoNotOptimize(r);
  }
}

void BM_ConvertWithRules(benchmark::State& state) { ConvertReadings(state, RuledTag(), Decimal::FromFloat64(0.4)); }
BENCHMARK(BM_ConvertWithRules);

void BM_ConvertWithoutRules(benchmark::State& state) {
  entity::Tag tag;
  tag.ID = "temperature";
  ConvertReadings(state, tag, Decimal::FromFloat64(21.5));
}
BENCHMARK(BM_ConvertWithoutRules);

// An integer raw value (the decoders' usual kind) with scaling only.
void BM_ConvertIntegerScaled(benchmark::State& state) {
  entity::Tag tag;
  tag.TagValue = entity::TagValue{0, 100, 0, 4095};
  tag.Fixed = 2;
  int64_t raw = 0;
  for (auto _ : state) {
    raw = (raw + 17) & 4095;
    std::optional<Decimal> v = convert::Value(tag, Decimal::FromInt64(raw));
    convert::RangeResult r = convert::Range(tag.Range, std::nullopt, v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ConvertIntegerScaled);

}  // namespace

BENCHMARK_MAIN();
