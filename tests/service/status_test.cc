// The status board: what counts as an alarm, what real connections report
// to it, read back as the status document, and that document at fleet
// size: pages, the address filter, alarms first, the configured devices
// that are offline, the snapshot readers share, and readers beside busy
// connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "internal/service/driver.h"
#include "internal/service/status.h"
#include "metrics/metrics.h"
#include "tests/service/support.h"

namespace servicetest {
namespace {

using Json = nlohmann::json;
using protocol::EntryKind;

protocol::Entry State(protocol::DataUnitType type, EntryKind kind, base::FieldMap fields) {
  protocol::Entry e;
  e.type = type;
  e.kind = kind;
  e.fields = std::move(fields);
  return e;
}

TEST(Alarm, OnlyTheFireAndFaultBitsOfStateUnitsCount) {
  struct Case {
    const char* name;
    protocol::Entry entry;
    bool fire, fault;
  };
  const Case cases[] = {
      {"system state, fire", State(1, EntryKind::BFFSystem, {{"state", true}, {"fire", true}, {"fault", false}}), true,
       false},
      {"system state, fault", State(1, EntryKind::BFFSystem, {{"fire", false}, {"fault", true}}), false, true},
      {"component state, both", State(2, EntryKind::BFFComponent, {{"fire", true}, {"fault", true}}), true, true},
      {"device running state, fire", State(21, EntryKind::UITD, {{"state", true}, {"fire", true}}), true, false},
      {"system state, normal", State(1, EntryKind::BFFSystem, {{"state", true}, {"fire", false}}), false, false},
      // A power fault is not the "fault" bit.
      {"system state, power fault", State(1, EntryKind::BFFSystem, {{"mainPowerFault", true}}), false, false},
      // What an operator did is no alarm of the facility.
      {"operation record", State(4, EntryKind::BFFOperation, {{"manualAlarm", true}, {"reset", true}}), false, false},
      {"configuration text", State(6, EntryKind::BFFSystem, {{"fire", base::Value(std::string("fire"))}}), false,
       false},
      {"analog values", State(3, EntryKind::BFFComponent, {{"fire", base::Value::Int(1)}}), false, false},
  };
  for (const Case& c : cases) {
    const service::AlarmBits b = service::AlarmOf(c.entry);
    EXPECT_EQ(b.fire, c.fire) << c.name;
    EXPECT_EQ(b.fault, c.fault) << c.name;
  }
}

TEST(Alarm, SummaryNamesTheObjectAndItsSetBitsAndStaysOneShortLine) {
  protocol::Entry e = State(2, EntryKind::BFFComponent,
                            {{"state", false}, {"fire", true}, {"smokeDesc", base::Value(std::string("二层"))}});
  e.systemType = 1;
  e.systemAddress = 2;
  e.componentType = 40;
  e.componentAddr = "0000000a";
  EXPECT_EQ(service::EntriesSummary({e}), "系统 1/2 部件 40/0000000a: fire smokeDesc=二层");

  protocol::Entries many(40, e);
  const std::string s = service::EntriesSummary(many);
  EXPECT_LT(s.size(), 260u);
  EXPECT_THAT(s, ::testing::EndsWith("…"));
  // Cut between characters: the text stays valid UTF-8 for the page.
  std::string out;
  json::AppendString(out, s);
  EXPECT_EQ(out.find("\\ufffd"), std::string::npos);
}

// A driver whose connections report to a board, as the process wires it.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpLog();
    port = FreePort();
    service::ServerOptions o;
    o.metrics = &m;
    o.status = &board;
    drv = std::make_unique<service::QuellmarkDriver>(rt, port, o);
    const std::string cfg = StandardConfig();
    ASSERT_FALSE(drv->Start(ctx, app, base::Bytes(cfg.begin(), cfg.end())));
  }
  void TearDown() override {
    app.ReleaseWrites();
    if (drv) drv->Stop(ctx, app);
    rt.Stop();
  }
  Json Doc() { return Json::parse(board.Json(m, "1.2.3", "mqtt")); }
  // Sends a frame and waits for its answer: the board has it then.
  static void Exchange(Device& d, const uitdsim::ObjectParams& p, uint16_t seq, const base::Bytes& src = kDevAddr) {
    d.Send(DeviceFrame(p, seq, protocol::Command::SendData, src));
    ASSERT_TRUE(d.ReadFrame().has_value());
  }

  metrics::Metrics m;
  // Every document from a fresh snapshot: each step's report is seen.
  service::StatusBoard board{base::Now(), std::chrono::milliseconds(0)};
  RecordingApp app;
  service::Runtime rt;
  std::unique_ptr<service::QuellmarkDriver> drv;
  uint16_t port = 0;
  base::Context ctx;
};

TEST_F(StatusTest, ConnectedDeviceShowsItsFramesAndLatestAlarm) {
  const int64_t before = base::UnixMilli(base::Now());
  Device d(port);
  ASSERT_TRUE(d.ok());
  // Listed once a frame names its address.
  ASSERT_TRUE(app.WaitFor([&] { return m.connectionsOpen.Value() == 1; }));
  // Until then both configured devices are listed, as not connected.
  EXPECT_EQ(Doc()["devices"], Json::parse(R"([{"address":"0102030405AB","connected":false},
                                               {"address":"0A0B0C0D0E0F","connected":false}])"));

  uitdsim::ObjectParams running;
  running.type = 21;
  running.state = 0x0001;
  ASSERT_NO_FATAL_FAILURE(Exchange(d, running, 1));
  uitdsim::ObjectParams alarm;
  alarm.type = 1;
  alarm.state = 0x0003;
  alarm.systemType = 1;
  alarm.systemAddress = 2;
  ASSERT_NO_FATAL_FAILURE(Exchange(d, alarm, 2));
  ASSERT_NO_FATAL_FAILURE(Exchange(d, running, 3));  // a later normal state keeps the alarm shown

  const Json doc = Doc();
  ASSERT_EQ(doc["devices"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["summary"], Json::parse(R"({"connected":1,"offline":1,"inAlarm":1})"));
  const Json& dev = doc["devices"][0];  // in alarm: first
  EXPECT_EQ(dev["address"], "0A0B0C0D0E0F");
  EXPECT_EQ(dev["remote"], "127.0.0.1:" + std::to_string(d.LocalPort()));
  EXPECT_EQ(dev["frames"], 3);
  EXPECT_GE(dev["connectedAt"].get<int64_t>(), before);
  EXPECT_GE(dev["lastHeard"].get<int64_t>(), dev["connectedAt"].get<int64_t>());
  // The test device's clock is this machine's.
  ASSERT_TRUE(dev["clockSkew"].is_number()) << dev.dump();
  EXPECT_LE(std::abs(dev["clockSkew"].get<int64_t>()), 2);

  const Json& a = dev["lastAlarm"];
  ASSERT_TRUE(a.is_object()) << dev.dump();
  EXPECT_EQ(a["dataUnitType"], 1);
  EXPECT_EQ(a["fire"], true);
  EXPECT_EQ(a["fault"], false);
  EXPECT_EQ(a["systemType"], 1);
  EXPECT_EQ(a["systemAddress"], 2);
  EXPECT_FALSE(a.contains("componentAddress"));
  EXPECT_EQ(a["typeName"], protocol::DataUnitTypeName(1));
  EXPECT_GE(a["receivedAt"].get<int64_t>(), before);
  EXPECT_GT(a["time"].get<int64_t>(), 0);

  // Newest first, each with its command, type and what it said.
  const Json& recent = dev["recent"];
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[1]["command"], 2);
  EXPECT_EQ(recent[1]["dataUnitType"], 1);
  EXPECT_THAT(recent[1]["summary"].get<std::string>(), ::testing::HasSubstr("系统 1/2: state fire"));
  EXPECT_EQ(recent[0]["dataUnitType"], 21);
  EXPECT_LE(recent[1]["time"].get<int64_t>(), recent[0]["time"].get<int64_t>());

  // The service's part comes from the figures.
  EXPECT_EQ(doc["service"]["version"], "1.2.3");
  EXPECT_EQ(doc["service"]["broker"]["type"], "mqtt");
  EXPECT_EQ(doc["service"]["connections"], 1);
  EXPECT_EQ(doc["service"]["journal"], Json::parse(R"({"present":false})"));

  d.Close();
  ASSERT_TRUE(app.WaitFor([&] { return board.Devices().empty(); }));
}

TEST_F(StatusTest, MemoryPerConnectionIsBounded) {
  Device d(port);
  ASSERT_TRUE(d.ok());
  uitdsim::ObjectParams running;
  running.type = 21;
  const size_t frames = service::StatusBoard::kRecentFrames + 5;
  for (size_t i = 0; i < frames; ++i) ASSERT_NO_FATAL_FAILURE(Exchange(d, running, static_cast<uint16_t>(i + 1)));
  // A peer that names ever new addresses on one connection.
  for (uint8_t i = 0; i < service::StatusBoard::kAddressesPerConnection + 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(Exchange(d, running, 100, base::Bytes{0x10, 0, 0, 0, 0, i}));
  }

  const Json doc = Doc();
  // The configured device that never connected is listed besides them.
  ASSERT_EQ(doc["summary"]["connected"], service::StatusBoard::kAddressesPerConnection) << doc.dump();
  ASSERT_EQ(doc["devices"].size(), service::StatusBoard::kAddressesPerConnection + 1) << doc.dump();
  for (const Json& dev : doc["devices"]) {
    if (dev["address"] != "0A0B0C0D0E0F") continue;
    EXPECT_EQ(dev["frames"], frames);
    EXPECT_EQ(dev["recent"].size(), service::StatusBoard::kRecentFrames);
    EXPECT_EQ(dev["lastAlarm"], nullptr);
  }
  // Another connection is followed on its own, with the same address too.
  Device other(port);
  ASSERT_NO_FATAL_FAILURE(Exchange(other, running, 1));
  const Json again = Doc();
  int same = 0;
  for (const Json& dev : again["devices"]) same += dev["address"] == "0A0B0C0D0E0F";
  EXPECT_EQ(same, 2);
}


// ---- the document at fleet size, from the board alone

using service::StatusQuery;

// A frame of `address` (any case) with a data unit of `type`.
protocol::PDU Frame(const std::string& address, protocol::DataUnitType type = 21) {
  protocol::PDU p;
  p.Control.SourceAddress = address;
  p.Control.Command = protocol::Command::SendData;
  p.Control.DataLength = 10;
  p.Data.Identifier = type;
  return p;
}

// One frame of `address` on `c`, as a connection reports it: the running
// state, or a system's fire alarm.
void Report(service::ConnectionStatus& c, const std::string& address, bool fire = false) {
  const protocol::PDU p = Frame(address, fire ? 1 : 21);
  c.Heard(p);
  c.Decoded(p, {fire ? State(1, EntryKind::BFFSystem, {{"fire", true}}) : State(21, EntryKind::UITD, {{"state", true}})});
}

std::string Addr(const char* head, int n) { return base::Sprintf("%s%02X", head, n); }

std::vector<std::string> Addresses(const Json& devices) {
  std::vector<std::string> out;
  for (const Json& d : devices) out.push_back(d["address"].get<std::string>());
  return out;
}

class BoardTest : public ::testing::Test {
 protected:
  Json Doc(const StatusQuery& q = {}) {
    const std::string text = board.Json(m, "1.2.3", "mqtt", nullptr, q);
    Json doc = Json::parse(text, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << text;
    return doc;
  }
  // A connection of its own for each address given.
  std::shared_ptr<service::ConnectionStatus> Connect(const std::string& address, bool fire = false) {
    const int n = ++serial_;
    auto c = board.Connected("c" + std::to_string(n), "192.0.2.1:" + std::to_string(1000 + n));
    Report(*c, address, fire);
    conns_.push_back(c);
    return c;
  }

  metrics::Metrics m;
  service::StatusBoard board{base::Now(), std::chrono::milliseconds(0)};

 private:
  int serial_ = 0;
  std::vector<std::shared_ptr<service::ConnectionStatus>> conns_;
};

// Ten devices connected (two in alarm, one on two connections), two
// configured devices offline, one of them between connected addresses.
TEST_F(BoardTest, PagesFilterAndOrderTheFleetWithAlarmsFirstAndOfflineListed) {
  for (int i = 0; i < 20; i += 2) Connect(Addr("0A00000000", i), i == 6 || i == 14);
  Connect(Addr("0A00000000", 8));  // the same device again, on another connection
  board.Configured({"0a0000000000", "0A0000000003", "0A0000000003", "0b0000000001", " 0A0000000002 "});

  // In alarm first, then by address, offline ones among the others.
  const std::vector<std::string> all = {
      "0A0000000006", "0A000000000E",                                  // in alarm
      "0A0000000000", "0A0000000002", "0A0000000003", "0A0000000004",  // 03 offline
      "0A0000000008", "0A0000000008", "0A000000000A", "0A000000000C", "0A0000000010", "0A0000000012",
      "0B0000000001"};  // offline
  auto slice = [&](size_t from, size_t n) {
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                    all.begin() + static_cast<long>(std::min(from + n, all.size())));
  };
  struct Case {
    const char* name;
    StatusQuery query;
    size_t total;
    std::vector<std::string> page;
    size_t limit;  // as the document says it
  };
  const Case cases[] = {
      {"defaults", {}, 13, all, 100},
      {"first page", {3, 0, ""}, 13, slice(0, 3), 3},
      {"second page", {3, 3, ""}, 13, slice(3, 3), 3},
      {"last, partial page", {5, 10, ""}, 13, slice(10, 5), 5},
      {"offset at the end", {5, 13, ""}, 13, {}, 5},
      {"offset far past the end", {5, 1000000, ""}, 13, {}, 5},
      {"no page, the counts only", {0, 0, ""}, 13, {}, 0},
      {"limit above the bound", {5000, 0, ""}, 13, all, StatusQuery::kMaxLimit},
      {"prefix in lower case", {100, 0, "0a00000000"}, 12, slice(0, 12), 100},
      {"prefix with an alarm", {100, 0, "0A000000000"}, 10,
       {"0A0000000006", "0A000000000E", "0A0000000000", "0A0000000002", "0A0000000003", "0A0000000004", "0A0000000008",
        "0A0000000008", "0A000000000A", "0A000000000C"},
       100},
      {"prefix, second page", {2, 2, "0a000000000"}, 10, {"0A0000000000", "0A0000000002"}, 2},
      {"one offline device", {100, 0, "0b"}, 1, {"0B0000000001"}, 100},
      {"whole address, spaces around", {100, 0, " 0a0000000012 "}, 1, {"0A0000000012"}, 100},
      {"address longer than any", {100, 0, "0A00000000120"}, 0, {}, 100},
      {"nothing matches", {100, 0, "zz"}, 0, {}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json doc = Doc(c.query);
    // The summary is of the whole fleet, whatever the filter.
    EXPECT_EQ(doc["summary"], Json::parse(R"({"connected":10,"offline":2,"inAlarm":2})"));
    EXPECT_EQ(doc["offset"], c.query.offset);
    EXPECT_EQ(doc["limit"], c.limit);
    EXPECT_EQ(doc["total"], c.total);
    EXPECT_EQ(Addresses(doc["devices"]), c.page) << doc["devices"].dump();
  }

  // An offline device is its address alone; a connected one has its
  // details.
  const Json doc = Doc({100, 0, "0A000000000"});
  for (const Json& d : doc["devices"]) {
    const std::string a = d["address"];
    if (a == "0A0000000003") {
      EXPECT_EQ(d, Json::parse(R"({"address":"0A0000000003","connected":false})"));
      continue;
    }
    EXPECT_EQ(d["connected"], true) << a;
    EXPECT_EQ(d["frames"], 1) << a;
    EXPECT_EQ(d["recent"].size(), 1u) << a;
    EXPECT_EQ(d["lastAlarm"].is_object(), a == "0A0000000006" || a == "0A000000000E") << a;
  }
}

// The configured list is the last one told; a device is offline exactly
// while it is configured and no connection has heard it.
TEST_F(BoardTest, OfflineDevicesFollowTheConfigurationAndTheConnections) {
  auto summary = [&] { return Doc()["summary"]; };
  auto offline = [&] {
    std::vector<std::string> out;
    const Json doc = Doc();
    for (const Json& d : doc["devices"]) {
      if (d["connected"] == false) out.push_back(d["address"]);
    }
    return out;
  };
  EXPECT_EQ(summary(), Json::parse(R"({"connected":0,"offline":0,"inAlarm":0})"));

  board.Configured({"0A0000000001", "0A0000000002", "0A0000000003"});
  EXPECT_EQ(summary(), Json::parse(R"({"connected":0,"offline":3,"inAlarm":0})"));

  // A connection is listed once it names its device.
  auto c = board.Connected("c1", "192.0.2.1:1");
  EXPECT_EQ(summary()["offline"], 3);
  Report(*c, "0a0000000002", true);
  EXPECT_EQ(summary(), Json::parse(R"({"connected":1,"offline":2,"inAlarm":1})"));
  EXPECT_EQ(offline(), (std::vector<std::string>{"0A0000000001", "0A0000000003"}));

  // A device that is not configured is connected all the same.
  auto other = board.Connected("c2", "192.0.2.1:2");
  Report(*other, "0c0000000000");
  EXPECT_EQ(summary(), Json::parse(R"({"connected":2,"offline":2,"inAlarm":1})"));

  // A new start's list replaces the old one.
  board.Configured({"0A0000000002", "0A0000000004"});
  EXPECT_EQ(offline(), (std::vector<std::string>{"0A0000000004"}));

  // Its connection closed, the device is offline again.
  board.Closed("c1");
  EXPECT_EQ(summary(), Json::parse(R"({"connected":1,"offline":2,"inAlarm":0})"));
  EXPECT_EQ(offline(), (std::vector<std::string>{"0A0000000002", "0A0000000004"}));

  board.Configured({});
  EXPECT_EQ(summary(), Json::parse(R"({"connected":1,"offline":0,"inAlarm":0})"));
}

// Within its age the snapshot is shared: the list, its order and the
// summary stay as they were taken; the devices on the page are read at the
// request; a new configuration is shown at once.
TEST(BoardSnapshot, ListIsSharedWithinItsAgeDetailsAreReadAtTheRequest) {
  metrics::Metrics m;
  service::StatusBoard board(base::Now(), std::chrono::hours(1));
  auto doc = [&] { return Json::parse(board.Json(m, "1", "mqtt")); };
  auto a = board.Connected("a", "192.0.2.1:1");
  Report(*a, "0A0000000001");
  const Json first = doc();
  ASSERT_EQ(Addresses(first["devices"]), std::vector<std::string>{"0A0000000001"});

  // Another device, and an alarm of the listed one.
  auto b = board.Connected("b", "192.0.2.1:2");
  Report(*b, "0A0000000000");
  Report(*a, "0A0000000001", true);
  const Json second = doc();
  EXPECT_EQ(second["summary"], first["summary"]);
  EXPECT_EQ(second["snapshotAt"], first["snapshotAt"]);
  EXPECT_EQ(Addresses(second["devices"]), std::vector<std::string>{"0A0000000001"});
  EXPECT_EQ(second["devices"][0]["frames"], 2);
  EXPECT_TRUE(second["devices"][0]["lastAlarm"].is_object());

  board.Configured({"0A0000000009"});
  const Json third = doc();
  EXPECT_EQ(third["summary"], Json::parse(R"({"connected":2,"offline":1,"inAlarm":1})"));
  EXPECT_EQ(Addresses(third["devices"]), (std::vector<std::string>{"0A0000000001", "0A0000000000", "0A0000000009"}));
}

// Connections keep reporting, opening and closing while readers page
// through the board and the configuration changes: every document is whole
// and consistent with itself (the sanitizer build checks the locks).
TEST(BoardConcurrency, ReadersPageWhileConnectionsReport) {
  constexpr int kWriters = 4, kConnsPerWriter = 25, kRounds = 40, kReaders = 3, kReads = 60;
  metrics::Metrics m;
  // A short age: readers share some snapshots and make others.
  service::StatusBoard board(base::Now(), std::chrono::milliseconds(1));
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::shared_ptr<service::ConnectionStatus>> conns;
        for (int i = 0; i < kConnsPerWriter; ++i) {
          const std::string id = base::Sprintf("w%d-%d", w, i);
          conns.push_back(board.Connected(id, "192.0.2.1:" + std::to_string(i)));
          const std::string addr = base::Sprintf("0%d00000000%02X", w, i);
          for (int f = 0; f < 3; ++f) Report(*conns.back(), addr, (i + round + f) % 7 == 0);
        }
        // Half of them go, the others stay to the next round (replaced).
        for (int i = 0; i < kConnsPerWriter; i += 2) board.Closed(base::Sprintf("w%d-%d", w, i));
      }
      --writersLeft;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; writersLeft > 0 && i < 1000; ++i) {
      board.Configured(i % 2 ? std::vector<std::string>{"0F0000000001", "000000000000"}
                             : std::vector<std::string>{"0F0000000002"});
    }
  });
  std::atomic<int> bad{0};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kReads; ++i) {
        const StatusQuery q{static_cast<size_t>(7 + r * 13), static_cast<size_t>(i % 5) * 10,
                            i % 3 == 0 ? std::string("0") + std::to_string(r) : std::string()};
        const Json doc = Json::parse(board.Json(m, "1", "mqtt", nullptr, q), nullptr, false);
        if (!doc.is_object()) {
          ++bad;
          continue;
        }
        const size_t total = doc.value("total", size_t{0});
        const size_t shown = doc["devices"].size();
        const size_t want = total > q.offset ? std::min(q.limit, total - q.offset) : 0;
        const Json& s = doc["summary"];
        bool ok = shown == want &&
                  s["connected"].get<size_t>() <= static_cast<size_t>(kWriters * kConnsPerWriter) &&
                  s["inAlarm"].get<size_t>() <= s["connected"].get<size_t>() && s["offline"].get<size_t>() <= 2;
        for (const Json& d : doc["devices"]) {
          const std::string a = d["address"];
          ok = ok && (q.q.empty() || a.rfind(q.q, 0) == 0);
          if (d["connected"] == true) ok = ok && d["frames"] >= 1 && d["recent"].size() <= 16;
        }
        if (!ok) ++bad;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);

  // Once all is quiet: each writer's odd connections of its last round.
  const Json doc = Json::parse(board.Json(m, "1", "mqtt", nullptr, {1000, 0, ""}));
  EXPECT_EQ(doc["summary"]["connected"], kWriters * (kConnsPerWriter / 2));
  EXPECT_EQ(board.Devices().size(), static_cast<size_t>(kWriters * (kConnsPerWriter / 2)));
}

}  // namespace
}  // namespace servicetest
