// A point written through the runtime reaches a real broker byte for byte as
// the runtime encodes it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sdk/driver/config.h"
#include "sdk/driver/runtime.h"
#include "tests/fakes/fakes.h"
#include "tests/mq/support.h"

namespace {

using namespace mqtest;

// Called once per app below; the fixed UnixTime and field values make both points equal, so their
// payloads can be compared byte for byte.
entity::Point SamplePoint() {
  entity::Point p;
  p.Table = "T";
  p.ID = "D";
  p.CID = "c\"1";
  p.UnixTime = 1700000000123;
  entity::Field fire;
  fire.Tag.ID = "火警";
  fire.Value = base::Value(true);
  entity::Field temp;
  temp.Tag.ID = "temp";
  temp.Tag.Mod = 0.1;
  temp.Value = base::Value(int64_t{215});
  entity::Field raw;
  raw.Tag.ID = "raw";
  raw.Value = base::Value(base::Bytes{0x01, 0xAB});
  p.Fields = {fire, temp, raw};
  return p;
}

TEST(PointToBroker, ArrivesAsTheRuntimeEncodedIt) {
  driver::Config appCfg;
  appCfg.Project = "P";
  appCfg.MQ.Timeout = 5s;
  Mosquitto broker;
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.Timeout = 5s;
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = broker.port();
  cfg.MQTT.ConnectTimeout = 5;
  cfg.MQTT.Qos = 1;

  mq::Handle sub = MustConnect(cfg);
  ASSERT_TRUE(sub.mq);
  Inbox inbox;
  // Subscribing comes before the write, because MQTT does not hand a non-retained message to a
  // client that subscribes later.
  ASSERT_FALSE(sub.mq->Consume(WithTimeout(5s), {"data", "P", "T", "D"}, -1, inbox.Handler()));

  auto recording = std::make_shared<fakes::RecordingMQ>();
  {
    // The cleanup function is empty, and the test's own shared_ptr keeps the recorded messages
    // readable after this app is gone.
    driver::app onRecording(appCfg, mq::Handle{recording, [] {}}, nullptr);
    ASSERT_FALSE(onRecording.WritePoints(base::Context(), SamplePoint()));
  }
  {
    driver::app onBroker(appCfg, MustConnect(cfg), nullptr);
    ASSERT_FALSE(onBroker.WritePoints(base::Context(), SamplePoint()));
    // Waits inside the block, so the publishing app is still alive until the message has arrived.
    ASSERT_TRUE(inbox.WaitCount(1));
  }
  ASSERT_EQ(recording->messages().size(), 1u);
  const auto got = inbox.All();
  EXPECT_EQ(got[0].topic, "data/P/T/D");
  EXPECT_EQ(got[0].payload, recording->messages()[0].payload);
  // The bytes 0x01, 0xAB become the text hex__01ab, and raw leads the fields although SamplePoint
  // lists it last.
  EXPECT_NE(got[0].payload.find(R"("fields":{"raw":"hex__01ab",)"), std::string::npos) << got[0].payload;
  sub.clean();
}

}  // namespace
