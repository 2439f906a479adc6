// Settings of the message-queue publisher (keys under "mq.").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fmt.h"

namespace mq {

struct MQTTConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  uint32_t KeepAlive = 60;
  uint32_t ConnectTimeout = 20;
  uint32_t ProtocolVersion = 4;

  // Broker address, e.g. tcp://h1:1883.
  std::string DNS() const { return base::Sprintf("tcp://%s:%d", Host, Port); }
};

struct RabbitMQConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  // Connection URI; the parts go in verbatim (no escaping).
  std::string DNS() const { return base::Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost); }
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
};

struct Config {
  std::string Type;
  std::chrono::nanoseconds Timeout{0};
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

// %v / %+v of the records (durations as 1m30s).
void GoFormat(std::string& out, const base::FmtOpts& s, const MQTTConfig& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const RabbitMQConfig& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const KafkaConfig& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const Config& c);

}  // namespace mq
