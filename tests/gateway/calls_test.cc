// The unary platform calls: events, command logs, table data.
#include "tests/gateway/support.h"  // first: it brings gRPC

namespace gwtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Built anew with the same values on each call, so a test can send one and compare what arrived
// with another.
entity::Event AnEvent() {
  entity::Event e;
  e.Table = "t1";
  e.ID = "d1";
  e.EventID = "uitdOperation";
  e.UnixTime = 1700000000123;
  e.Data = base::Value(base::Map{{"operator", base::Value(int64_t{3})}});
  return e;
}

// The calls the stand-in received.
int PlatformCalls(const gatewaysim::Gateway& sim) {
  int n = 0;
  for (const std::string& l : sim.Lines()) {
    json::Json j = json::Json::parse(l);
    // A line without "call" reads as "" and counts for nothing.
    const std::string call = j.value("call", "");
    // The comparisons give a bool, which adds 1 or 0. Stream records do not match, so opening the
    // streams in StartClient leaves the count at 0.
    n += call == "Event" || call == "CommandLog" || call == "UpdateTableData" || call == "FindTableData";
  }
  return n;
}

TEST_F(GatewayTest, CallsCarryTheirDocumentsAndTheProject) {
  // The device record given here is the one FindDevice must bring back below.
  sim->SetInstance(R"({"tables":[{"id":"t1","devices":[{"id":"d1","name":"一号"}]}]})");
  StartClient();
  const base::Context ctx;

  ASSERT_FALSE(client->WriteEvent(ctx, AnEvent()));
  std::optional<json::Json> ev = WaitCall("Event");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["project"], "p1");
  // The expected side goes through entity::ToJson as well, so this shows that the document arrives
  // unchanged, not that its encoding is right.
  EXPECT_EQ((*ev)["data"], json::Json::parse(entity::ToJson(AnEvent())));

  entity::Log log{"sn-9", "Success", 1700000000456, "发送成功"};
  ASSERT_FALSE(client->RunLog(ctx, log));
  std::optional<json::Json> cl = WaitCall("CommandLog");
  ASSERT_TRUE(cl);
  EXPECT_EQ((*cl)["data"],
            json::Json::parse(R"({"serialNo":"sn-9","status":"Success","time":1700000000456,"desc":"发送成功"})"));

  json::Json found;
  ASSERT_FALSE(client->FindDevice(ctx, "t1", "d1", found));
  EXPECT_EQ(found, json::Json::parse(R"({"id":"d1","name":"一号"})"));
  std::optional<json::Json> fd = WaitCall("FindTableData");
  ASSERT_TRUE(fd);
  // The whole line is compared, so a missing, added or renamed field fails the test; the other
  // calls are checked by selected fields.
  EXPECT_EQ(*fd, json::Json::parse(R"({"call":"FindTableData","projectId":"p1","service":"s1","driverId":"d1",
      "tableId":"t1","tableDataId":"d1","status":true})"));

  entity::TableData td;
  td.TableID = "t1";
  td.ID = "d1";
  td.Data = base::Map{{"state", base::Value("ok")}};
  base::Map updated;
  ASSERT_FALSE(client->UpdateTableData(ctx, td, updated));
  // The destination is filled from the gateway's answer, here the record as it stands after the
  // update.
  EXPECT_EQ(base::Sprintf("%v", updated), "map[state:ok]");
  std::optional<json::Json> ut = WaitCall("UpdateTableData");
  ASSERT_TRUE(ut);
  EXPECT_EQ((*ut)["data"], json::Json::parse(R"({"table":"t1","id":"d1","data":{"state":"ok"}})"));
}

TEST_F(GatewayTest, InvalidArgumentsAreRefusedWithoutACall) {
  StartClient();
  const base::Context ctx;
  entity::Event e = AnEvent();
  // Blanks one field at a time while the other two stay filled, so each of the three must be
  // refused on its own account.
  for (std::string entity::Event::*field : {&entity::Event::Table, &entity::Event::ID, &entity::Event::EventID}) {
    entity::Event bad = e;
    bad.*field = "";
    EXPECT_EQ(client->WriteEvent(ctx, bad).Message(), "表、设备或事件ID为空");
  }
  EXPECT_EQ(client->RunLog(ctx, entity::Log{"", "Success", 1, "x"}).Message(), "流水号为空");
  base::Map dst;
  entity::TableData noTable{"", "d1", base::Map{}};
  entity::TableData noId{"t1", "", base::Map{}};
  EXPECT_EQ(client->UpdateTableData(ctx, noTable, dst).Message(), "表或记录id为空");
  EXPECT_EQ(client->UpdateTableData(ctx, noId, dst).Message(), "表或记录id为空");
  json::Json found;
  EXPECT_EQ(client->FindDevice(ctx, "t1", "", found).Message(), "设备ID为空");
  // The messages alone could have come from the gateway; a count of 0 shows that the client
  // refused by itself.
  EXPECT_EQ(PlatformCalls(*sim), 0);
  // An empty table is passed on.
  EXPECT_TRUE(client->FindDevice(ctx, "", "d1", found));
  EXPECT_EQ(PlatformCalls(*sim), 1);
}

TEST_F(GatewayTest, ARefusalBecomesAnErrorWithTheGatewaysTextTakenLiterally) {
  // The %s and the lone % are the point: used as a format string, this text would come out changed
  // and the equalities below would fail.
  const std::string info = "设备 %s 不存在 (100%)";
  for (const char* call : {"Event", "CommandLog", "UpdateTableData", "FindTableData"}) {
    sim->SetAnswer(call, gatewaysim::Answer{false, info, std::nullopt});
  }
  StartClient();
  const base::Context ctx;
  EXPECT_EQ(client->WriteEvent(ctx, AnEvent()).Message(), info);
  EXPECT_EQ(client->RunLog(ctx, entity::Log{"sn", "Failure", 1, "x"}).Message(), info);
  base::Map dst;
  // Absent data is not an argument error: the gateway's own text comes back, so the request was
  // sent.
  EXPECT_EQ(client->UpdateTableData(ctx, entity::TableData{"t", "d", std::nullopt}, dst).Message(), info);
  json::Json found;
  EXPECT_EQ(client->FindDevice(ctx, "t", "d", found).Message(), info);
}

TEST_F(GatewayTest, FindDeviceWithAnUndecodableResultNamesTheDecoder) {
  // The gateway reports success but its result is broken JSON, so the error has to arise in the
  // client's decoding.
  sim->SetAnswer("FindTableData", gatewaysim::Answer{true, "", std::string("{not json")});
  StartClient();
  json::Json found;
  base::Error err = client->FindDevice(base::Context(), "t", "d", found);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("解析请求结果错误: "));
  // Only the prefix is fixed. The decoder's own words may differ, but there must be some after it.
  EXPECT_GT(err.Message().size(), std::string("解析请求结果错误: ").size());
}

// Mended: the platform accepted the update; an answer without the record
// is not a failure. A record of the wrong kind still is.
TEST_F(GatewayTest, UpdateAcceptedWithoutARecordSucceedsWithAnEmptyDestination) {
  // The result is present but empty, unlike the std::nullopt used for the refusals.
  sim->SetAnswer("UpdateTableData", gatewaysim::Answer{true, "", std::string()});
  StartClient();
  base::Map dst;
  EXPECT_FALSE(client->UpdateTableData(base::Context(), entity::TableData{"t", "d", base::Map{}}, dst));
  EXPECT_TRUE(dst.empty());

  // Answers can be changed while the client runs; the next call gets the new one. An array is
  // valid JSON but no record, and the message is matched in full, in the wording of Go's
  // encoding/json.
  sim->SetAnswer("UpdateTableData", gatewaysim::Answer{true, "", std::string("[1]")});
  EXPECT_EQ(client->UpdateTableData(base::Context(), entity::TableData{"t", "d", base::Map{}}, dst).Message(),
            "json: cannot unmarshal array into Go value of type map[string]interface {}");
  // null counts as no record, like the empty result above, and not as a wrong kind.
  sim->SetAnswer("UpdateTableData", gatewaysim::Answer{true, "", std::string("null")});
  EXPECT_FALSE(client->UpdateTableData(base::Context(), entity::TableData{"t", "d", base::Map{}}, dst));
}

// Mended: a caller without a deadline is bounded by driverGrpc.timeout; a
// caller's own deadline is kept.
TEST_F(GatewayTest, ACallOnAGatewayThatNeverAnswersEndsAtTheDeadline) {
  // Short, so that the wait for an answer that does not come ends quickly; set before StartClient
  // so that the client has it from the start.
  settings.Grpc.Timeout = 300ms;
  sim->SetAnswer("Event", gatewaysim::Answer{true, "", std::nullopt, true});
  StartClient();
  base::Error err = client->WriteEvent(base::Context(), AnEvent());
  EXPECT_THAT(err.Message(), StartsWith("rpc error: code = DeadlineExceeded"));

  settings.Grpc.Timeout = std::chrono::hours(1);
  // 200ms is shorter than both the earlier 300ms and the hour just set, so the caller's deadline
  // comes first whichever of them the client holds.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
  EXPECT_THAT(client->WriteEvent(ctx, AnEvent()).Message(), StartsWith("rpc error: code = DeadlineExceeded"));
  cancel();
  // A context that has ended makes no call.
  auto [gone, cancelGone] = base::WithCancel(base::Context());
  cancelGone();
  // The earlier calls in this test may already be on record, so the check compares with this count
  // instead of with 0.
  const int before = PlatformCalls(*sim);
  EXPECT_EQ(client->WriteEvent(gone, AnEvent()).Message(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_EQ(PlatformCalls(*sim), before);
}

TEST_F(GatewayTest, CallsWithoutALiveConnectionFailWithTheTransportsError) {
  client = std::make_unique<gateway::GrpcClient>(app, drv, state, settings);  // never started: no connection
  EXPECT_THAT(client->WriteEvent(base::Context(), AnEvent()).Message(), StartsWith("rpc error: code = Unavailable"));
  // The client that was never started is destroyed before StartClient sets up a working one on the
  // same fixture.
  client.reset();
  StartClient();
  client->Stop();
  // After Stop the object can still be called, and the code differs: Canceled for a connection
  // that was closed, Unavailable for one that never existed.
  EXPECT_EQ(client->RunLog(base::Context(), entity::Log{"sn", "Success", 1, "x"}).Message(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

}  // namespace
}  // namespace gwtest
