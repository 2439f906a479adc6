// What AMQP consumers and operators see of the publisher, against a
// stand-in broker that shows each publish as it came on the wire.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "tests/compat/support.h"

namespace compat {
namespace {

std::string PublishText(const AmqpStandIn::Publish& p) {
  return base::Sprintf("exchange=%s routing-key=%s mandatory=%t immediate=%t content-type=%s delivery-mode=%d body=%s",
                       p.exchange, p.routingKey, p.mandatory, p.immediate, p.contentType, p.deliveryMode, p.body);
}

// The exchange: mq.rabbit.exchange as configured, amq.topic when empty.
// Every publish is mandatory: one no queue is bound for comes back and is
// logged. Without confirms its publish has succeeded already; with them
// (output.ack delivered and journal) it fails for good, as trying again
// cannot help until a queue is bound.
TEST(Broker, AmqpExchangeAndUnroutablePublishes) {
  struct Case {
    const char* name;
    std::string exchange;
    bool requireAck;
    mq::Topic topic;
  };
  const Case cases[] = {
      {"no exchange configured", "", false, {"data", "P", "t1", "d1"}},
      {"exchange configured", "gbt.points", false, {"data", "P", "t1", "d1"}},
      {"no queue bound, without confirms", "", false, {"data", "P", "t9", "d9"}},
      {"no queue bound, with confirms", "", true, {"data", "P", "t9", "d9"}},
  };
  std::string out;
  for (const Case& c : cases) {
    AmqpStandIn broker({"data.P.t1.d1"});
    const size_t mark = LogMark();
    mq::Handle h = NewAmqpPublisher(broker.port(), c.exchange, c.requireAck);
    ASSERT_TRUE(h.mq) << c.name;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
    const base::Error err = h.mq->Publish(ctx, c.topic, base::AsBytes(std::string(R"({"id":"d1"})")));
    cancel();
    const std::string name = c.name;
    const std::vector<AmqpStandIn::Publish> got = broker.Publishes(1);
    for (const AmqpStandIn::Publish& p : got) out += name + ": " + PublishText(p) + "\n";
    out += name + ": publish " +
           (err ? "failed " + std::string(base::IsTransient(err) ? "for now" : "for good") + ", " + err.Message()
                : std::string("done")) +
           "\n";
    if (got.empty() || got[0].routingKey != "data.P.t1.d1") {
      out += name + ": " + WaitRecord("消息无法路由", mark) + "\n";
    }
    h.clean();
  }
  ExpectGolden("amqp_publishes.txt", out);
}

}  // namespace
}  // namespace compat
