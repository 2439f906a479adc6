// The pure parts of the link: metadata, envelopes, the documents inside the
// messages, the caches a start request fills, the handler pool.
#include "tests/gateway/support.h"  // first: it brings gRPC

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sdk/driver/gateway/instance.h"
#include "sdk/driver/gateway/metadata.h"
#include "sdk/driver/gateway/pool.h"
#include "sdk/driver/gateway/replies.h"

namespace gwtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

TEST(Metadata, EachSettingTravelsAsLowerCaseHexOfItsUtf8Bytes) {
  // Plain gRPC metadata values are limited to printable ASCII, so hex lets a Chinese driver name
  // through. "s1" is the bytes 73 31 and becomes "7331"; the empty project id still travels, as an
  // empty value.
  base::Context ctx = gateway::GetGrpcContext(base::Context(), "s1", "", "d1", "消防");
  EXPECT_THAT(gateway::OutgoingMetadata(ctx),
              ElementsAre(Pair("serviceid", "7331"), Pair("projectid", ""), Pair("driverid", "6431"),
                          // three bytes, six digits per character
                          Pair("drivername", "e6b688e998b2")));
}

TEST(Metadata, ReplacesWhatTheContextCarriedBefore) {
  base::Context first = gateway::GetGrpcContext(base::Context(), "old", "old", "old", "old");
  // Built on a context that already has the four keys. ElementsAre demands exactly four pairs, so
  // appending instead of replacing would fail with eight.
  base::Context ctx = gateway::GetGrpcContext(first, "abc", "p", "d", "n");
  EXPECT_THAT(gateway::OutgoingMetadata(ctx),
              ElementsAre(Pair("serviceid", "616263"), Pair("projectid", "70"), Pair("driverid", "64"),
                          Pair("drivername", "6e")));
  EXPECT_TRUE(gateway::OutgoingMetadata(base::Context()).empty());
}

TEST(Envelope, SuccessCarriesTheResultFailureItsTextAndNull) {
  EXPECT_EQ(gateway::Envelope(base::Value(), nullptr), R"({"code":200,"error":"","result":null})");
  // The keys are given as b, a and come out sorted, and <, > and & are escaped as Go's JSON
  // encoder does by default.
  base::Map m{{"b", base::Value(int64_t{2})}, {"a", base::Value("<&>")}};
  EXPECT_EQ(gateway::Envelope(base::Value(m), nullptr),
            R"({"code":200,"error":"","result":{"a":"\u003c\u0026\u003e","b":2}})");
  // When there is an error the value is dropped and the result is null.
  EXPECT_EQ(gateway::Envelope(base::Value("ignored"), base::Error::New("不支持 debug")),
            R"({"code":400,"error":"不支持 debug","result":null})");
  // The schema is carried as a JSON string with its quotes escaped, not as a nested document. The
  // x delimiter is needed because the expected text itself contains a parenthesis followed by a
  // quote.
  EXPECT_EQ(gateway::SchemaEnvelope("({\"a\":1})", nullptr), R"x({"code":200,"error":"","result":"({\"a\":1})"})x");
}

TEST(Envelope, AResultWithoutJsonFormIsAFailureNotABrokenDocument) {
  // JSON has no NaN. The envelope must still parse, since the requester reads the failure from it.
  std::string env = gateway::Envelope(base::Value(std::numeric_limits<double>::quiet_NaN()), nullptr);
  json::Json j;
  ASSERT_FALSE(json::Parse(env, j)) << env;
  EXPECT_EQ(j["code"], 400);
  EXPECT_NE(j["error"], "");
  EXPECT_TRUE(j["result"].is_null());
}

TEST(ProxyHeader, DecodesAnObjectOfListsAndRefusesOtherShapes) {
  struct Case {
    std::string text;
    std::string want;  // %v of the header, or the error
  } cases[] = {
      {R"({"Accept":["a","b"],"X":[]})", "map[Accept:[a b] X:[]]"},
      {R"({"X":null})", "map[X:[]]"},
      {"null", "map[]"},
      {"[1]", "json: cannot unmarshal array into Go value of type http.Header"},
      {R"({"X":"v"})", "json: cannot unmarshal string into Go value of type []string"},
      {R"({"X":[1]})", "json: cannot unmarshal number into Go value of type string"},
  };
  for (const Case& c : cases) {
    driver::Driver::Header h;
    base::Error err = gateway::DecodeHeader(base::AsBytes(c.text), h);
    // The error text names the kind found at the level that failed: the whole header, one key's
    // value, or an element of its list. A null list, by contrast, is read as an empty one.
    EXPECT_EQ(err ? err.Message() : base::Sprintf("%v", h), c.want) << c.text;
  }
  driver::Driver::Header h;
  // Only the presence of an error is checked for a syntax error, not its wording.
  EXPECT_TRUE(gateway::DecodeHeader(base::AsBytes("{not json"), h));
}

TEST(PlatformRecord, AnObjectOrNullDecodesOtherKindsFail) {
  base::Map m;
  ASSERT_FALSE(gateway::DecodeMap(base::AsBytes(R"({"a":1,"b":"x"})"), m));
  EXPECT_EQ(base::Sprintf("%v", m), "map[a:1 b:x]");
  base::Map none;
  EXPECT_FALSE(gateway::DecodeMap(base::AsBytes("null"), none));
  EXPECT_TRUE(none.empty());
  base::Map bad;
  base::Error err = gateway::DecodeMap(base::AsBytes("[1]"), bad);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal array into Go value of type map[string]interface {}");
  // Empty input is an error, while the text "null" above is accepted as an empty record.
  EXPECT_TRUE(gateway::DecodeMap(base::AsBytes(""), bad));
}

TEST(Instance, ReadsWhatTheRuntimeUsesAndIgnoresTheRest) {
  gateway::Instance inst;
  ASSERT_FALSE(gateway::DecodeInstance(base::AsBytes(R"({"id":"i1","debug":true,"groupId":"g1","device":{},
      "tables":[{"id":"t1","devices":[{"id":"a","device":{}},{"id":"b"}]},{"id":"t2","devices":null}]})"),
                                       inst));
  EXPECT_EQ(inst.ID, "i1");
  // An optional keeps an absent "debug" apart from false; a start request without the member
  // leaves the log level as it is.
  EXPECT_EQ(inst.Debug, std::optional<bool>(true));
  EXPECT_EQ(inst.GroupId, "g1");
  ASSERT_EQ(inst.Tables.size(), 2u);
  EXPECT_EQ(inst.Tables[0].Devices.size(), 2u);
  EXPECT_TRUE(inst.Tables[1].Devices.empty());

  gateway::Instance noDebug;
  ASSERT_FALSE(gateway::DecodeInstance(base::AsBytes(R"({"tables":[]})"), noDebug));
  EXPECT_FALSE(noDebug.Debug.has_value());

  // After the text that is not JSON, each document has a wrong kind at a different depth, down to
  // a table's id.
  for (const char* bad : {"not json", "[1]", R"({"debug":"yes"})", R"({"tables":{}})", R"({"tables":[{"id":1}]})"}) {
    gateway::Instance i;
    EXPECT_TRUE(gateway::DecodeInstance(base::AsBytes(bad), i)) << bad;
  }
  gateway::Instance i;
  EXPECT_EQ(gateway::DecodeInstance(base::AsBytes(R"({"debug":"yes"})"), i).Message(),
            "json: cannot unmarshal string into Go struct field Instance.debug of type bool");
  // A number beyond a double is a decoding error like any other, not a
  // failure that escapes the receive task.
  EXPECT_EQ(gateway::DecodeInstance(base::AsBytes(R"({"tables":[],"n":1e400})"), i).Message(),
            "number overflow parsing '1e400'");
}

TEST(Instance, ADeviceInTwoTablesEndsWithTheLastAndBothInItsSet) {
  gateway::Instance inst;
  const char doc[] =
      R"({"tables":[{"id":"t1","devices":[{"id":"d"},{"id":"only1"}]},{"id":"t2","devices":[{"id":"d"}]}]})";
  ASSERT_FALSE(gateway::DecodeInstance(base::AsBytes(doc), inst));
  gateway::TableCaches caches;
  // A leftover entry, table "old" with device "gone", to show that filling replaces the contents
  // instead of adding to them.
  caches.Add("old", "gone");
  gateway::FillCaches(inst, caches);
  gateway::TableCaches::Lookup d = caches.Find("d");
  EXPECT_TRUE(d.found);
  EXPECT_EQ(d.table, "t2");
  EXPECT_EQ(d.tables, 2u);
  EXPECT_EQ(caches.Find("only1").table, "t1");
  EXPECT_FALSE(caches.Find("gone").found);
  // Devices are counted, not table entries: "d" is listed twice but counts once, next to "only1".
  EXPECT_EQ(caches.size(), 2u);
}

// A blocked task does not hold up the next one while threads are left;
// beyond the bound tasks wait for a free thread.
TEST(HandlerPool, GrowsWithDemandUpToItsBoundThenQueues) {
  // These are declared outside the pool's block because its threads use them until the destructor
  // has joined.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> done{0};
  auto blocked = [&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
    ++done;
  };
  {
    gateway::HandlerPool pool(2);
    pool.Submit(blocked);
    std::atomic<bool> ran{false};
    pool.Submit([&] { ran = true; });
    // The first task still holds its thread, so this one can only have run on a second thread.
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
    pool.Submit(blocked);
    pool.Submit([&] { ++done; });  // both threads blocked: queued
    EXPECT_TRUE(Eventually([&] { return pool.threads() == 2; }));
    EXPECT_EQ(done.load(), 0);
    {
      // The flag changes under the mutex, so a task cannot miss the wake-up between testing it and
      // going to sleep. It must be set before the block ends, or the destructor would wait forever
      // for the blocked tasks.
      std::lock_guard<std::mutex> lk(mu);
      release = true;
    }
    cv.notify_all();
    // Two released tasks and the queued one make three.
    EXPECT_TRUE(Eventually([&] { return done.load() == 3; }));
  }  // the destructor joins
  EXPECT_EQ(done.load(), 3);
}

TEST(HandlerPool, IdleThreadsEndAndTheDestructorRunsWhatIsQueued) {
  std::atomic<int> n{0};
  {
    gateway::HandlerPool pool(4, std::chrono::milliseconds(20));
    pool.Submit([&] { ++n; });
    // Waits until the idle limit of 20 ms has ended the last thread, so the tasks that follow need
    // new ones.
    EXPECT_TRUE(Eventually([&] { return n.load() == 1 && pool.threads() == 0; }));
    for (int i = 0; i < 50; ++i) pool.Submit([&] { ++n; });
  }
  // One task from before the idle phase plus the 50 submitted just before destruction: none of the
  // queued ones may be dropped.
  EXPECT_EQ(n.load(), 51);
}

}  // namespace
}  // namespace gwtest
