// The three publishers behind NewMQ, and the pieces of their set-up that are
// checked without a broker.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace mq
