// What the platform's gateway receives in its stream replies: the result
// envelope with code 200 or 400, the texts of the refusals and failures,
// and the schema text.
#include <string>
#include <vector>

#include "internal/model/schema.h"
#include "internal/service/driver.h"
#include "pkg/protocol/pdu.h"
#include "sdk/driver/gateway/metadata.h"
#include "sdk/driver/gateway/replies.h"
#include "tests/compat/support.h"
#include "tests/support/servers.h"

namespace compat {
namespace {

// "case: reply" for each answer of the driver.
class Replies {
 public:
  // Lines appear in the order of the Add calls, so moving or inserting a call shifts lines in
  // replies.txt.
  void Add(const std::string& name, const std::pair<base::Value, base::Error>& r) {
    out += name + ": " + gateway::Envelope(r.first, r.second) + "\n";
  }
  // An answer that is only an error goes through the pair overload with an empty value, so both
  // kinds of answer get their text in the same way.
  void Add(const std::string& name, const base::Error& err) { Add(name, {base::Value(), err}); }
  std::string out;
};

TEST(Replies, RefusalsAndFailures) {
  Replies r;
  {
    ServiceRig s;
    // This must stay ahead of the Start calls below, which go to the same rig.
    r.Add("run before any start", s.Run("t1", "d1", kReadState, "sn-1"));
    r.Add("batch run", s.drv->BatchRun(s.ctx, s.app, entity::BatchCommand{"t1", {"d1"}, "sn-1", {}}));
    r.Add("write tag", s.drv->WriteTag(s.ctx, s.app, entity::Command{"t1", "d1", "sn-1", {}}));
    r.Add("debug", s.drv->Debug(s.ctx, s.app, {}));
    r.Add("http proxy", s.drv->HttpProxy(s.ctx, s.app, "GET", {}, {}));
    r.Add("start, not JSON", s.Start("{"));
    r.Add("start, no centre address", s.Start(R"({"device":{"settings":{"address":""}}})"));
    r.Add("start, centre address too short", s.Start(R"({"device":{"settings":{"address":"0106090A10"}}})"));
    r.Add("start, centre address not hex", s.Start(R"({"device":{"settings":{"address":"0106090A10ZZ"}}})"));
    r.Add("start, centre address of five numbers", s.Start(R"({"device":{"settings":{"address":"1,6,9,10,16"}}})"));
  }
  {
    // A port that another listener holds.
    ServiceRig holder;
    ASSERT_FALSE(holder.Start(kInstance));
    // A port other than 0 is taken as it is, so both rigs want the same one; holder has to outlive
    // this start for the refusal to show.
    ServiceRig s(holder.port);
    r.Add("start, port taken", s.Start(kInstance));
  }
  {
    ServiceRig s;
    ASSERT_FALSE(s.Start(kInstance));
    // The first start is only asserted; the recorded reply is that of a second start with the same
    // configuration on a running service.
    r.Add("start", s.Start(kInstance));
    r.Add("run, command not JSON", s.Run("t1", "d1", "{", "sn-1"));
    r.Add("run, device not configured", s.Run("t1", "d9", kReadState, "sn-1"));
    r.Add("run, device of another table", s.Run("t2", "d1", kReadState, "sn-1"));
    r.Add("run, no arguments for the command", s.Run("t1", "d1", R"({"name":"读用户信息传输装置运行状态","params":{}})", "sn-1"));
    // d1 is configured but nothing has connected yet, so this has to run before the Device below
    // sends its report.
    r.Add("run, device not heard", s.Run("t1", "d1", kReadState, "sn-1"));
    Device d(s.port);
    // The report ties d1 to this connection. Waiting for the answer makes sure the service has
    // read the frame before the next commands run.
    d.Send(DeviceFrame(21, 1, {0x01, 0, 0, 0x0c, 0x01, 0x07, 0x17}, 1, base::Now()));
    ASSERT_TRUE(d.ReadFrame());
    r.Add("run, command unknown",
          s.Run("t1", "d1", R"({"name":"同步用户信息传输装置时钟","params":{"同步用户信息传输装置时钟":{}}})", "sn-1"));
    // The empty systems list is what gets refused here.
    r.Add("run, arguments out of range",
          s.Run("t1", "d1", R"({"name":"读建筑消防设施系统状态","params":{"读建筑消防设施系统状态":{"systems":[]}}})", "sn-1"));
    // The address has six hex digits where the hex form needs eight.
    r.Add("run, bad component address",
          s.Run("t1", "d1",
                R"({"name":"读建筑消防设施部件配置情况","params":{"读建筑消防设施部件配置情况":{"components":[{"componentAddress":"000100"}]}}})",
                "sn-1"));
    r.Add("run, bad start time",
          s.Run("t1", "d1",
                R"({"name":"读用户信息传输装置操作信息记录","params":{"读用户信息传输装置操作信息记录":{"entries":1,"startTime":"2024-01-02T03:04:05"}}})",
                "sn-1"));
    // This is the command that was refused before d1 was heard, now with a connection to go to.
    // Only the reply is recorded; the frame sent to the device stays unread.
    r.Add("run", s.Run("t1", "d1", kReadState, "sn-1"));
  }
  ExpectGolden("replies.txt", r.out);
}

TEST(Replies, Schema) {
  const std::string schema(model::Schema());
  ExpectGolden("schema.txt", schema);
  // In the reply the schema travels as a JSON string (its text has none of
  // the characters this system's encoder escapes beyond JSON's own).
  EXPECT_EQ(gateway::SchemaEnvelope(schema, nullptr),
            R"({"code":200,"error":"","result":)" + json::Json(schema).dump() + "}");
}

// The identity every request stream opens with.
TEST(Replies, StreamMetadata) {
  const base::Context ctx = gateway::GetGrpcContext(base::Context(), "s1", "p1", "gbt26875", "消防监控");
  std::string out;
  // Entries are written in the order OutgoingMetadata yields them, so the golden file fixes that
  // order along with the keys and values.
  for (const auto& [key, value] : gateway::OutgoingMetadata(ctx)) out += key + ": " + value + "\n";
  ExpectGolden("stream_metadata.txt", out);
}

}  // namespace
}  // namespace compat
