// kafka-mock: librdkafka's mock cluster as a process of its own. Prints the
// bootstrap address on the first line of standard output, creates the
// topics it is asked for (others are created when first used), and serves
// until standard input ends or SIGTERM/SIGINT arrives.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  int brokers = 1;
  std::vector<std::string> topics;
  bool ignoreStdin = false;
  CLI::App app{"kafka-mock: an in-process Kafka cluster (librdkafka's mock brokers) on loopback"};
  app.add_option("--brokers", brokers, "number of brokers")->capture_default_str();
  app.add_option("--topic", topics, "topic to create, NAME or NAME:PARTITIONS (repeatable)");
  app.add_flag("--ignore-stdin", ignoreStdin, "serve on when standard input ends (stop with a signal only)");
  CLI11_PARSE(app, argc, argv);

  // Blocked before librdkafka starts its threads, so that they inherit the
  // mask and the signal is taken by sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only hosts the cluster; its own complaints are noise.
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) {
    std::fprintf(stderr, "kafka-mock: %s\n", err);
    return 1;
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, brokers);
  if (mc == nullptr) {
    std::fprintf(stderr, "kafka-mock: cannot start the mock cluster\n");
    rd_kafka_destroy(rk);
    return 1;
  }
  for (const std::string& t : topics) {
    std::string name = t;
    int partitions = 1;
    if (size_t colon = t.rfind(':'); colon != std::string::npos) {
      name = t.substr(0, colon);
      partitions = std::atoi(t.c_str() + colon + 1);
    }
    if (name.empty() || partitions < 1) {
      std::fprintf(stderr, "kafka-mock: bad topic '%s'\n", t.c_str());
      return 2;
    }
    if (rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(mc, name.c_str(), partitions, 1)) {
      std::fprintf(stderr, "kafka-mock: topic %s: %s\n", name.c_str(), rd_kafka_err2str(e));
      return 1;
    }
  }
  std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(mc));
  std::fflush(stdout);

  if (!ignoreStdin) {
    // The end of standard input (the parent went away) stops the cluster
    // like a signal does.
    std::thread([] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(rk);
  return 0;
}
