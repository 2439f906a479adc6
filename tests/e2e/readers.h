// Plain clients of each broker that read back what the service published:
// none of them shares code with the service's publishers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/servers.h"

namespace e2e {

// One message as the broker delivered it: the MQTT topic or AMQP routing
// key with an empty key, or the Kafka topic and message key.
struct Message {
  std::string topic, key, payload;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Everything delivered so far, in order of arrival.
  virtual std::vector<Message> All() = 0;
};

// mosquitto_sub on every topic; ready once it received a probe of its own.
// `durable`: a persistent session subscribed at QoS 1, so that what is
// published while it is away (a broker restart) waits for it.
std::unique_ptr<Reader> NewMqttReader(const std::string& dir, uint16_t port, bool durable = false);
// A private queue bound to `exchange` with "#".
// A queue of its own bound to `exchange` with the routing key pattern `key`.
std::unique_ptr<Reader> NewRabbitReader(uint16_t port, const std::string& exchange, const std::string& key = "#");
// A consumer of partition 0 of each topic, from the beginning.
std::unique_ptr<Reader> NewKafkaReader(const std::string& bootstrap, const std::vector<std::string>& topics);

}  // namespace e2e
