// The three publishers behind NewMQ, and the pieces of their set-up that are
// checked without a broker.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sdk/conn/mq/mq.h"

namespace mq {

// MQTT 3.1.1 (or the configured level) through the Paho client.
base::Error NewMQTT(const Config& cfg, Handle& out);
// AMQP 0-9-1 through rabbitmq-c.
base::Error NewRabbit(const Config& cfg, Handle& out);
// Kafka through librdkafka.
base::Error NewKafka(const Config& cfg, Handle& out);

// A Kafka protocol version: a.b.c or a.b.c.d (decimal numbers); empty gives
// 0.10.2.0. Error: "解析kafka的version错误:%w".
base::Error ParseKafkaVersion(std::string_view text, std::string& out);

// librdkafka's settings for the TLS and SASL of `cfg`, in the order they are
// set; none for a plain link. Errors: a SASL mechanism other than PLAIN,
// SCRAM-SHA-256 and SCRAM-SHA-512; a server name (librdkafka checks each
// broker against the name the cluster gives for it).
using KafkaSetting = std::pair<std::string, std::string>;
base::Error KafkaSecurity(const KafkaConfig& cfg, std::vector<KafkaSetting>& out);

}  // namespace mq
