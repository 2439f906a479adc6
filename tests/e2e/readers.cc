/*
 * Collects what a broker has delivered and hands it to tests as one list of messages, whichever of
 * MQTT, AMQP or Kafka carried it. Constructing a reader sets up its subscription, queue or
 * partition assignment; the MQTT and AMQP ones see only what is published after that, while the
 * Kafka one starts from the beginning of its topics. All returns everything received so far, not
 * just the news since the last call, and does not wait for messages still on their way, so a test
 * that expects one calls it again. Set-up problems are recorded as non-fatal gtest failures, and
 * the constructor still returns.
 */
#include "tests/e2e/readers.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <librdkafka/rdkafka.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace e2e {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lets a mosquitto_sub process do the receiving; its captured output is the only store of
// messages.
class MqttReader : public Reader {
 public:
  MqttReader(const std::string& dir, uint16_t port, bool durable) : dir_(dir), port_(std::to_string(port)) {
    static int serial = 0;
    const std::string name = "mosquitto_sub-" + std::to_string(++serial);
    std::vector<std::string> argv{"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", port_, "-t", "#", "-v"};
    // With -c the broker keeps the session and queues QoS 1 messages while the subscriber is
    // disconnected. That needs a fixed client id, and the serial keeps ids distinct between
    // readers of one process.
    if (durable) argv.insert(argv.end(), {"-c", "-i", name, "-q", "1"});
    sub_ = std::make_unique<testsupport::Proc>(dir, name, argv);
    // The subscription is in place once a message sent after it arrives.
    const auto until = Clock::now() + 20s;
    bool ready = false;
    while (!ready && Clock::now() < until) {
      // A probe published before the subscription exists is lost, so each round sends a new one.
      // Several may arrive in the end, and All drops them.
      testsupport::Proc pub(dir, name + "-probe",
                            {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", port_, "-t", "e2e-probe", "-m", "x"});
      pub.WaitExit();
      ready = sub_->WaitOut("e2e-probe x", 200ms);
    }
    if (!ready) ADD_FAILURE() << "mosquitto_sub never received its probe: " << sub_->Err();
  }

  // Parses the whole output anew on each call, so nothing is kept between calls. The key stays
  // empty.
  std::vector<Message> All() override {
    std::vector<Message> out;
    std::istringstream in(sub_->Out());
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // a line still being written
      // With -v a line is the topic, a space and the payload. Only the first space splits: "a/b x
      // y" gives topic "a/b" and payload "x y".
      const size_t sp = line.find(' ');
      if (sp == std::string::npos || line.rfind("e2e-probe ", 0) == 0) continue;
      out.push_back(Message{line.substr(0, sp), "", line.substr(sp + 1)});
    }
    return out;
  }

 private:
  std::string dir_, port_;
  std::unique_ptr<testsupport::Proc> sub_;
};

class RabbitReader : public Reader {
 public:
  RabbitReader(uint16_t port, const std::string& exchange, const std::string& key) {
    conn_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    // Its connect, log-in and requests have a bound (the library's default
    // is none): a broker that stops answering fails the test, not hangs it.
    timeval bound{30, 0};
    amqp_set_handshake_timeout(conn_, &bound);
    amqp_set_rpc_timeout(conn_, &bound);
    EXPECT_EQ(amqp_socket_open_noblock(sock, "127.0.0.1", port, &bound), AMQP_STATUS_OK);
    EXPECT_EQ(amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type,
              AMQP_RESPONSE_NORMAL);
    amqp_channel_open(conn_, 1);
    EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
    // The empty name makes the broker choose one. The queue is exclusive and auto-deleted, so it
    // goes away with this connection.
    auto* q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    EXPECT_NE(q, nullptr);
    if (q != nullptr) queue_.assign(static_cast<const char*>(q->queue.bytes), q->queue.len);
    // The exchange must exist by now, or the broker answers the bind with an error and the check
    // below fails.
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue_.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
  }
  ~RabbitReader() override {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

  // Fetches one message at a time until the queue is empty or a request fails, and adds them to
  // those of earlier calls.
  std::vector<Message> All() override {
    while (true) {
      // The last argument means no acknowledgement: the broker forgets a message once it is handed
      // over, so got_ holds the only copy.
      amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue_.c_str()), 1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) break;
      auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
      Message m;
      m.topic.assign(static_cast<const char*>(ok->routing_key.bytes), ok->routing_key.len);
      amqp_message_t msg;
      // The body follows the get reply on the same channel and must be read before the next
      // request.
      if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
      m.payload.assign(static_cast<const char*>(msg.body.bytes), msg.body.len);
      amqp_destroy_message(&msg);
      got_.push_back(std::move(m));
    }
    return got_;
  }

 private:
  amqp_connection_state_t conn_;
  std::string queue_;
  std::vector<Message> got_;
};

class KafkaReader : public Reader {
 public:
  KafkaReader(const std::string& bootstrap, const std::vector<std::string>& topics) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", "e2e-reader", err, sizeof err);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    // On success the handle takes over conf. On failure rk_ stays null, which All and the
    // destructor check for.
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (rk_ == nullptr) {
      ADD_FAILURE() << "kafka consumer: " << err;
      return;
    }
    rd_kafka_poll_set_consumer(rk_);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(topics.size()));
    // Only partition 0 of each topic is read. Assigning it directly avoids a group rebalance, and
    // the explicit offset also brings in messages produced before this reader existed.
    for (const std::string& t : topics) rd_kafka_topic_partition_list_add(list, t.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(rk_, list);
    rd_kafka_topic_partition_list_destroy(list);
  }
  ~KafkaReader() override {
    if (rk_ == nullptr) return;
    rd_kafka_consumer_close(rk_);
    rd_kafka_destroy(rk_);
  }

  std::vector<Message> All() override {
    while (rk_ != nullptr) {
      // A zero timeout returns only what the library has already fetched in the background, so an
      // empty result soon after construction does not mean an empty topic.
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 0);
      if (m == nullptr) break;
      // Error events arrive as messages too; they are skipped but still have to be destroyed.
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        Message msg{rd_kafka_topic_name(m->rkt), "", ""};
        if (m->key != nullptr) msg.key.assign(static_cast<const char*>(m->key), m->key_len);
        if (m->payload != nullptr) msg.payload.assign(static_cast<const char*>(m->payload), m->len);
        got_.push_back(std::move(msg));
      }
      rd_kafka_message_destroy(m);
    }
    return got_;
  }

 private:
  rd_kafka_t* rk_ = nullptr;
  std::vector<Message> got_;
};

}  // namespace

std::unique_ptr<Reader> NewMqttReader(const std::string& dir, uint16_t port, bool durable) {
  return std::make_unique<MqttReader>(dir, port, durable);
}

std::unique_ptr<Reader> NewRabbitReader(uint16_t port, const std::string& exchange, const std::string& key) {
  return std::make_unique<RabbitReader>(port, exchange, key);
}

std::unique_ptr<Reader> NewKafkaReader(const std::string& bootstrap, const std::vector<std::string>& topics) {
  return std::make_unique<KafkaReader>(bootstrap, topics);
}

}  // namespace e2e
