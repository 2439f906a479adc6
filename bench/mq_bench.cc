// Publishes per second of a 200-byte payload at QoS 0 to a local mosquitto:
// through our MQ, and with the Paho client (the asynchronous C client our
// MQ is built on) called directly, each publish waited for as our Publish
// does. The closing line gives the ratio of the medians (ours / Paho's); our
// layer should cost almost nothing.
//
// Then asynchronous publishes with a window of 64 in flight, as the service
// keeps per device connection: to mosquitto at QoS 0 and QoS 1, and to
// librdkafka's mock cluster (in this process) with each way of keeping the
// order of a key (the idempotent producer; one request in flight), against
// the client with neither, which may reorder on a retry.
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
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "sdk/conn/mq/mq.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kPayload = 200;
constexpr int kWindow = 64;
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

// Keeps kWindow publishes in flight, each iteration starting one as soon as
// one ends; the last ones are waited for.
template <class Start>
void RunWindow(benchmark::State& state, Start start) {
  std::counting_semaphore<> window(kWindow);
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    window.acquire();
    start([&window, &failed](bool ok) {
      if (!ok) failed = true;
      window.release();
    });
  }
  for (int i = 0; i < kWindow; ++i) window.acquire();
  if (failed) state.SkipWithError("publish failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_PublishAsyncWindow(benchmark::State& state) {
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.Timeout = 60s;
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = broker->port();
  cfg.MQTT.Qos = static_cast<uint32_t>(state.range(0));
  mq::Handle h;
  if (base::Error err = mq::NewMQ(cfg, h)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string payload(kPayload, 'x');
  RunWindow(state, [&](auto told) {
    h.mq->PublishAsync(kParts, base::Bytes(payload.begin(), payload.end()), 60s,
                       [told](const base::Error& err) { told(!err); });
  });
  h.clean();
}

// One mock cluster for the Kafka runs: a topic of one partition, so that
// every message of the run is ordered against every other.
struct Cluster {
  rd_kafka_t* host = nullptr;
  rd_kafka_mock_cluster_t* mc = nullptr;
  Cluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    host = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    mc = rd_kafka_mock_cluster_new(host, 1);
    rd_kafka_mock_topic_create(mc, "data", 1, 1);
  }
  ~Cluster() {
    rd_kafka_mock_cluster_destroy(mc);
    rd_kafka_destroy(host);
  }
};
Cluster* cluster = nullptr;

// 0: acks from all replicas (the idempotent producer keeps the order);
// 1: acks 1 (one request in flight keeps it).
void BM_KafkaAsyncWindow(benchmark::State& state) {
  mq::Config cfg;
  cfg.Type = "kafka";
  cfg.Timeout = 60s;
  cfg.Kafka.Brokers = {rd_kafka_mock_cluster_bootstraps(cluster->mc)};
  cfg.Kafka.Version = "2.8.0";
  cfg.Kafka.RequiredAcks = state.range(0) == 0 ? "all" : "1";
  mq::Handle h;
  if (base::Error err = mq::NewMQ(cfg, h)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string payload(kPayload, 'x');
  RunWindow(state, [&](auto told) {
    h.mq->PublishAsync(kParts, base::Bytes(payload.begin(), payload.end()), 60s,
                       [told](const base::Error& err) { told(!err); });
  });
  h.clean();
}

// The client as it comes (acks from all replicas, no idempotence, up to a
// million requests in flight), the same window: what keeping order costs.
void BM_KafkaDirectWindow(benchmark::State& state) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", rd_kafka_mock_cluster_bootstraps(cluster->mc), err, sizeof err);
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void*) {
    (*static_cast<std::function<void(bool)>*>(m->_private))(m->err == RD_KAFKA_RESP_ERR_NO_ERROR);
    delete static_cast<std::function<void(bool)>*>(m->_private);
  });
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) rd_kafka_poll(rk, 100);
  });
  const std::string payload(kPayload, 'x');
  const std::string key = "p1/t1/d1";
  RunWindow(state, [&](auto told) {
    auto* cb = new std::function<void(bool)>(told);
    if (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC("data"), RD_KAFKA_V_KEY(key.data(), key.size()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(cb),
                          RD_KAFKA_V_END) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      delete cb;
      told(false);
    }
  });
  rd_kafka_flush(rk, 10000);
  stop = true;
  poller.join();
  rd_kafka_destroy(rk);
}

BENCHMARK(BM_PublishAsyncWindow)->ArgName("qos")->Arg(0)->Arg(1)->MinTime(0.5)->Repetitions(6)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_KafkaAsyncWindow)->ArgName("acks1")->Arg(0)->Arg(1)->MinTime(0.5)->Repetitions(6)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_KafkaDirectWindow)->MinTime(0.5)->Repetitions(6)->ReportAggregatesOnly(true)->UseRealTime();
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
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      median_[name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ours = median_["BM_PublishThroughMQ"], paho = median_["BM_PublishPahoDirect"];
    if (ours > 0 && paho > 0) {
      std::printf("publishes/s (median): MQ %.0f, Paho %.0f, ratio %.3f\n", ours, paho, ours / paho);
    }
    if (median_.count("BM_PublishAsyncWindow/qos:0") == 0) return;
    std::printf("asynchronous, %d in flight (median publishes/s): MQTT QoS 0 %.0f, QoS 1 %.0f; "
                "Kafka mock idempotent %.0f, one request in flight %.0f, client unordered %.0f\n",
                kWindow, median_["BM_PublishAsyncWindow/qos:0"], median_["BM_PublishAsyncWindow/qos:1"],
                median_["BM_KafkaAsyncWindow/acks1:0"], median_["BM_KafkaAsyncWindow/acks1:1"],
                median_["BM_KafkaDirectWindow"]);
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
  Cluster c;
  cluster = &c;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
