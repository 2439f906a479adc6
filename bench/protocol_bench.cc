// Frame decoding costs on one core: the envelope alone (every received frame
// pays it) and the envelope plus the data unit decoders.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "pkg/protocol/dataunit.h"
#include "pkg/protocol/pdu.h"

namespace {

using base::Bytes;

// Wraps data_hex in a fixed 24-byte header, the length, the command and the trailer. count is
// written as given and not compared with data_hex, so the caller keeps the two in step.
Bytes Frame(uint8_t command, uint8_t type, uint8_t count, const std::string& data_hex) {
  Bytes data;
  if (base::HexDecode(data_hex, data)) std::abort();
  Bytes f = {'@', '@', 0x34, 0x12, 1, 0, 30, 15, 8, 1, 2, 24, 0x10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // The length covers type, count and data but not the command, and goes out low byte first: 7
  // data bytes give 9, sent as 09 00.
  const size_t len = data.size() + 2;
  f.push_back(static_cast<uint8_t>(len));
  f.push_back(static_cast<uint8_t>(len >> 8));
  f.push_back(command);
  f.push_back(type);
  f.push_back(count);
  f.insert(f.end(), data.begin(), data.end());
  unsigned sum = 0;
  // The sum skips the two leading '@' bytes and runs through the last data byte; only its low 8
  // bits are sent.
  for (size_t i = 2; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<uint8_t>(sum));
  f.push_back('#');
  f.push_back('#');
  return f;
}

const std::string kTime = "00000c010718";  // 2024-07-01 12:00:00

void Setup() {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
}

void BM_UnmarshalCheckPass32(benchmark::State& state) {
  Setup();
  const Bytes f = Frame(3, 2, 0, "");  // a confirmation: 32 bytes
  for (auto _ : state) {
    auto r = protocol::Unmarshal(f);
    benchmark::DoNotOptimize(r.first.CheckPass());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UnmarshalCheckPass32);

void BM_UnmarshalDecodeType2One(benchmark::State& state) {
  Setup();
  // Component 0x17 at 00010aff, fire + state, description "火警 1 号" in GBK.
  std::string desc = "bbf0beaf2031bac5";
  // 62 hex digits are 31 bytes: 8 of text, then 23 zero bytes. The whole frame comes to 78 bytes.
  desc.resize(62, '0');
  const Bytes f = Frame(2, 2, 1, "0102" "17" "00010aff" "0300" + desc + kTime);
  for (auto _ : state) {
    auto [pdu, err] = protocol::Unmarshal(f);
    auto r = protocol::DecodeDataUnit(pdu);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UnmarshalDecodeType2One);

void BM_UnmarshalDecodeType1Ten(benchmark::State& state) {
  Setup();
  std::string data;
  // Ten bytes per entry, with i in the high half of the second: i = 3 gives 01 30 81 20, then the
  // time.
  for (int i = 0; i < 10; ++i) data += "01" + std::string(1, "0123456789"[i]) + "0" + "8120" + kTime;
  const Bytes f = Frame(2, 1, 10, data);
  for (auto _ : state) {
    auto [pdu, err] = protocol::Unmarshal(f);
    auto r = protocol::DecodeDataUnit(pdu);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UnmarshalDecodeType1Ten);

void BM_SplitTwoFrames(benchmark::State& state) {
  Setup();
  Bytes stream = Frame(2, 21, 1, "03" + kTime);
  // A vector's own range must not be inserted into itself, hence the copy.
  const Bytes second = stream;
  stream.insert(stream.end(), second.begin(), second.end());
  for (auto _ : state) {
    base::BytesView held(stream);
    // The view shrinks from 78 bytes to 39 to 0; a consumed of 0 would never end the loop.
    while (!held.empty()) {
      auto r = protocol::Split(held);
      benchmark::DoNotOptimize(r);
      held = held.subspan(r.consumed);
    }
  }
}
BENCHMARK(BM_SplitTwoFrames);

void BM_BuildAnswer(benchmark::State& state) {
  Setup();
  const Bytes f = Frame(2, 21, 1, "03" + kTime);
  // Parsed once, outside the loop, so that only building the answer is timed.
  auto [pdu, err] = protocol::Unmarshal(f);
  for (auto _ : state) {
    auto r = protocol::BuildAnswer(pdu.Control, pdu.Data.Identifier, protocol::Command::Confirm);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BuildAnswer);

}  // namespace

BENCHMARK_MAIN();
