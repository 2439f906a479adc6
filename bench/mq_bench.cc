// Publishes per second of a 200-byte payload at QoS 0 to a local mosquitto:
// through our MQ, and with the Paho client (the asynchronous C client our
// MQ is built on) called directly, each publish waited for as our Publish
// does. The closing line gives the ratio of the medians (ours / Paho's); our
// layer should cost almost nothing.
//
// Starts its own mosquitto on a free loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <MQTTAsync.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "sdk/conn/mq/mq.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kPayload = 200;
const mq::Topic kParts = {"data", "p1", "t1", "d1"};
const char kTopic[] = "data/p1/t1/d1";


testsupport::Mosquitto* broker = nullptr;

void BM_PublishThroughMQ(benchmark::State& state) {
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.Timeout = 60s;
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = broker->port();
  mq::Handle h;
  if (base::Error err = mq::NewMQ(cfg, h)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string payload(kPayload, 'x');
  // The callers' publish deadline (mq.timeout); making the context is theirs.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 1h);
  for (auto _ : state) {
    if (base::Error err = h.mq->Publish(ctx, kParts, base::AsBytes(payload))) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  cancel();
  h.clean();
}

// The plain way to wait for one Paho call.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int code = MQTTASYNC_SUCCESS;

  static void Success(void* ctx, MQTTAsync_successData*) { static_cast<Done*>(ctx)->Finish(MQTTASYNC_SUCCESS); }
  static void Failure(void* ctx, MQTTAsync_failureData* f) {
    static_cast<Done*>(ctx)->Finish(f != nullptr ? f->code : MQTTASYNC_FAILURE);
  }
  void Finish(int c) {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    code = c;
    cv.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
    return code;
  }
};

void BM_PublishPahoDirect(benchmark::State& state) {
  MQTTAsync client = nullptr;
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker->port());
  MQTTAsync_create(&client, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.cleansession = 1;
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  Done connected;
  opts.onSuccess = Done::Success;
  opts.onFailure = Done::Failure;
  opts.context = &connected;
  if (MQTTAsync_connect(client, &opts) != MQTTASYNC_SUCCESS || connected.Wait() != MQTTASYNC_SUCCESS) {
    state.SkipWithError("connect failed");
    MQTTAsync_destroy(&client);
    return;
  }
  const std::string payload(kPayload, 'x');
  for (auto _ : state) {
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    Done sent;
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess = Done::Success;
    ro.onFailure = Done::Failure;
    ro.context = &sent;
    if (MQTTAsync_sendMessage(client, kTopic, &msg, &ro) != MQTTASYNC_SUCCESS || sent.Wait() != MQTTASYNC_SUCCESS) {
      state.SkipWithError("publish failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 250;
  MQTTAsync_disconnect(client, &d);
  MQTTAsync_destroy(&client);
}

BENCHMARK(BM_PublishThroughMQ)->MinTime(0.5)->Repetitions(12)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_PublishPahoDirect)->MinTime(0.5)->Repetitions(12)->ReportAggregatesOnly(true)->UseRealTime();

// Keeps the median publishes per second of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) median_[r.run_name.function_name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ours = median_["BM_PublishThroughMQ"], paho = median_["BM_PublishPahoDirect"];
    if (ours > 0 && paho > 0) {
      std::printf("publishes/s (median): MQ %.0f, Paho %.0f, ratio %.3f\n", ours, paho, ours / paho);
    }
  }

 private:
  std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the two runs interleaved, so that a change in the load of
  // the machine hits both alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  testsupport::Mosquitto b;
  broker = &b;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
