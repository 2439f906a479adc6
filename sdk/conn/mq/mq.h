// The message-queue publisher shared by the whole process: its interface,
// its settings (keys under "mq.") and its factory.
//
// Callers name a destination by topic parts ("data", project, table,
// device); each broker maps the parts onto its own addressing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"

namespace mq {

// TLS of one broker link ("mq.<type>.tls."). Off by default; when on,
// the broker's certificate is checked against `CAFile` (the system's store
// when empty) and its name against `ServerName` (the host when empty).
struct TLSConfig {
  bool Enable = false;
  std::string CAFile;
  std::string CertFile;  // client certificate, when the broker asks for one
  std::string KeyFile;
  std::string ServerName;
  bool InsecureSkipVerify = false;  // no check at all: a warning at start
};

// Kafka's SASL login ("mq.kafka.sasl."): PLAIN, SCRAM-SHA-256 or
// SCRAM-SHA-512; empty: none.
struct SASLConfig {
  std::string Mechanism;
  std::string Username;
  std::string Password;
};

struct MQTTConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  uint32_t KeepAlive = 60;
  uint32_t ConnectTimeout = 20;
  uint32_t ProtocolVersion = 4;
  // 0: a publish is done once written; 1: once the broker acknowledged it.
  uint32_t Qos = 0;
  TLSConfig TLS;

  // Broker address, e.g. tcp://h1:1883 (ssl:// when TLS is on).
  std::string DNS() const { return base::Sprintf("%s://%s:%d", TLS.Enable ? "ssl" : "tcp", Host, Port); }
};

struct RabbitMQConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  // Publisher confirms: a publish is done once the broker confirmed it.
  bool Confirm = false;
  TLSConfig TLS;

  // Connection URI; the parts go in verbatim (no escaping), so it is not
  // used to connect (the publisher logs in with the fields as they are), and
  // it holds the password: never log it.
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
  // Acknowledgements a produce waits for: "all" (or -1), "0", "1"; empty
  // keeps the client's default.
  std::string RequiredAcks;
  TLSConfig TLS;
  SASLConfig SASL;
};

struct Config {
  std::string Type;
  std::chrono::nanoseconds Timeout{0};
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
  // Set by the entry point, not read from the file: every publish is done
  // only once the broker acknowledged it, whatever mq.mqtt.qos,
  // mq.rabbit.confirm or mq.kafka.requiredAcks say (QoS 1, publisher
  // confirms, acks from all in-sync replicas).
  bool RequireAck = false;
  // Set by the entry point, not read from the file (when the output has a
  // journal to keep what the broker has not taken yet): a publisher whose
  // first connection fails is made all the same and keeps connecting in the
  // background, as after a lost connection, instead of failing creation.
  // Settings that can never work still fail it.
  bool ConnectInBackground = false;
};

// %v / %+v of the records (durations as 1m30s).
void GoFormat(std::string& out, const base::FmtOpts& s, const TLSConfig& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const SASLConfig& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const MQTTConfig& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const RabbitMQConfig& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const KafkaConfig& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const Config& c);

class MQ;

// Told about the publisher's connection; registered with MQ::Callback.
class Callback {
 public:
  virtual ~Callback() = default;
  // After each connection and reconnection.
  virtual base::Error Connect(MQ& mq) = 0;
  // When the connection is lost.
  virtual base::Error Lost(MQ& mq) = 0;
};

// One subscribed message: the full topic, the topic split into at most
// `split` parts (the last holding the rest; below 0 no limit, 0 no parts),
// and the payload.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, base::BytesView payload)>;

using Topic = std::vector<std::string>;

// The outcome of one asynchronous publish: no error once the broker has
// taken the message, else why not (base::IsTransient when trying again
// later may succeed).
using PublishDone = std::function<void(const base::Error& err)>;

class MQ {
 public:
  virtual ~MQ() = default;

  // Registers `cb` (kept in registration order).
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual base::Error Consume(const base::Context& ctx, const Topic& parts, int split, Handler handler) = 0;
  // Hands `payload` to the broker and waits for the outcome; gives up at the
  // context's deadline, or after mq.timeout when the context has none.
  virtual base::Error Publish(const base::Context& ctx, const Topic& parts, base::BytesView payload) = 0;
  // Hands `payload` to the broker and returns at once. `done` runs exactly
  // once, on a thread of the publisher and never on the stack of this call,
  // with no lock of the publisher held: with no error once the broker has
  // taken the message (acknowledged it, when acknowledgements are on), else
  // with the failure, at the latest when `timeout` has passed (a timeout of
  // nanoseconds::max() has no limit; one of zero or less is over before
  // anything is sent). An acknowledgement that comes after the timeout is
  // dropped. `done` must not block: callers post the outcome on.
  //
  // Messages published on one publisher reach the broker in call order
  // (Kafka: those of one partition, so of one key), retries included.
  //
  // The default publishes synchronously and runs `done` on the caller's
  // stack: it serves stand-ins that only implement Publish; the publishers
  // of NewMQ override it.
  virtual void PublishAsync(const Topic& parts, base::Bytes payload, std::chrono::nanoseconds timeout,
                            PublishDone done);
  virtual base::Error UnSubscription(const base::Context& ctx, const Topic& parts) = 0;
};

inline void MQ::PublishAsync(const Topic& parts, base::Bytes payload, std::chrono::nanoseconds timeout,
                             PublishDone done) {
  base::Context ctx;
  std::function<void()> cancel;
  if (timeout != std::chrono::nanoseconds::max()) std::tie(ctx, cancel) = base::WithTimeout(base::Context(), timeout);
  const base::Error err = Publish(ctx, parts, payload);
  if (cancel) cancel();
  done(err);
}

// A created publisher and the function that releases its connection.
struct Handle {
  std::shared_ptr<MQ> mq;
  std::function<void()> clean;
  // Why the first connection failed, when the publisher was made without
  // one (Config::ConnectInBackground); null when it connected at creation.
  // Until it connects, publishes fail as after a lost connection: marked
  // base::Transient (Kafka's wait for the brokers until their deadline).
  base::Error offline{};  // "{}": Handle{mq, clean} leaves it out without a warning
};

// Creates the publisher `cfg.Type` names ("mqtt", "rabbit", "kafka", any
// case) and connects it. Errors: "未知mq类型" and the broker's own; with
// Config::ConnectInBackground a failed connection is no error but
// Handle::offline.
using Factory = std::function<base::Error(const Config& cfg, Handle& out)>;

// The process's factory: MQTT, AMQP 0-9-1 or Kafka by `cfg.Type`.
base::Error NewMQ(const Config& cfg, Handle& out);

}  // namespace mq
