// The two information records every answered frame writes, as an I/O
// thread writes them: inside a batch, with a connection logger's context
// fields, in JSON, to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "logger/logger.h"

namespace {

constexpr std::array<uint8_t, 32> kAnswer = {64, 64, 1, 0, 1, 0, 41, 21, 4, 18, 12, 26, 0, 0, 0, 0,
                                             0,  0,  10, 11, 12, 13, 14, 62, 2, 0, 3, 21, 0, 16, 35, 35};

void BM_AnswerRecords(benchmark::State& state) {
  // stdout goes to /dev/null for the run: the cost measured is ours, not
  // the terminal's.
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  logger::Config cfg;
  cfg.Level = static_cast<logger::LogLevel>(state.range(0));
  logger::InitLogger(cfg);
  base::Context ctx = logger::NewPMContext(base::Context(), "bench", "客户端");
  const logger::Logger log = logger::WithContext(ctx);
  const std::string addr = "127.0.0.1:48484";
  const std::span<const uint8_t> bytes(kAnswer.data(), kAnswer.size());
  {
    logger::BatchScope batch;
    for (auto _ : state) {
      log.Infof("发送数据: 开始向客户端 '%s' 发送数据: %+v", addr, bytes);
      log.Infof("发送数据: 向客户端 '%s' 发送数据完成", addr);
    }
  }
  dup2(saved, 1);
  close(saved);
  close(null);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerRecords)->Arg(4)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
