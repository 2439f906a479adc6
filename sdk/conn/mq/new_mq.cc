/*
 * Picks the broker client by the configured type, ignoring case; an empty or unknown type gives an
 * error.
 */
#include "base/bytes.h"
#include "sdk/conn/mq/brokers.h"
#include "sdk/conn/mq/mq.h"

namespace mq {

base::Error NewMQ(const Config& cfg, Handle& out) {
  const std::string type = base::ToUpper(cfg.Type);
  if (type == "MQTT") return NewMQTT(cfg, out);
  if (type == "RABBIT") return NewRabbit(cfg, out);
  if (type == "KAFKA") return NewKafka(cfg, out);
  return base::Error::New("未知mq类型");
}

}  // namespace mq
