// The simulator against the real service: every supported upload type is
// confirmed and reaches the App; a command reaches the simulator, which
// answers it, and its answer is confirmed and output in turn.
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "tests/service/support.h"

namespace servicetest {
namespace {

struct SimRun {
  int status = -1;
  std::string output;
};

// Whatever the simulator is asked, it ends within this (its runs here take
// a second or two): it is killed at the bound, which fails the test.
constexpr auto kSimBound = std::chrono::seconds(60);

// The simulator on the service's port with `args` (words split at spaces).
std::unique_ptr<testsupport::Proc> StartSim(uint16_t port, const std::string& args) {
  static int serial = 0;
  std::vector<std::string> argv{UITD_SIM_PATH, "--port", std::to_string(port)};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  return std::make_unique<testsupport::Proc>(testsupport::TempDir(), "uitd-sim-" + std::to_string(++serial), argv);
}

// What it printed so far, errors after the rest.
std::string Output(const testsupport::Proc& p) { return p.Out() + p.Err(); }

// Runs uitd-sim to its end with `args`. Its sends and its connect have no
// bound of their own, so a service that stops reading would hold it, and
// a test reading its output to the end, for good.
SimRun RunSim(uint16_t port, const std::string& args) {
  std::unique_ptr<testsupport::Proc> p = StartSim(port, args);
  SimRun r;
  const std::optional<int> status = p->WaitExit(kSimBound);
  r.output = Output(*p);
  if (!status) {
    ADD_FAILURE() << "uitd-sim " << args << " did not end within " << kSimBound.count() << " s: " << r.output;
    return r;
  }
  r.status = *status;
  return r;
}

class SimTest : public DriverTest {};

struct TypeCase {
  std::string args;
  std::string expectTag;  // a tag the point must carry; "" for an event; "-" for nothing
};

TEST_F(SimTest, EverySupportedTypeIsConfirmedAndOutput) {
  const std::string sys = " --system-type 1 --system-address 2";
  const std::string comp = sys + " --component-type 31 --component-address 0a0b0c0d";
  const std::vector<TypeCase> cases = {
      {"--type 1 --state 0x0002" + sys, "fire"},
      {"--type 2 --state 0x0002 --description 火警" + comp, "compFire"},
      {"--type 3 --analog 3=215 --analog 8=12" + comp, "temp"},
      {"--type 4" + sys, ""},
      {"--type 5 --version 1.10" + sys, "ver"},
      {"--type 6 --config 主机" + sys, "cfg"},
      {"--type 8" + sys, "-"},
      {"--type 21 --state 0x03", "uitdFire"},
      {"--type 24 --operation-flags 0x20", ""},
      {"--type 25 --version 3.7", "uitdVer"},
      {"--type 26 --config abc", "uitdCfg"},
      {"--type 28", "uitdTime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const size_t points = app.Points().size(), events = app.Events().size();
    SimRun r = RunSim(port, c.args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("answer confirm(3)"), std::string::npos) << r.output;
    if (c.expectTag == "-") continue;
    if (c.expectTag.empty()) {
      ASSERT_TRUE(app.WaitFor([&] { return app.events.size() > events; }));
      continue;
    }
    ASSERT_TRUE(app.WaitFor([&] { return app.points.size() > points; }));
    const entity::Point last = app.Points().back();
    bool found = false;
    for (const auto& f : last.Fields) found = found || f.Tag.ID == c.expectTag;
    EXPECT_TRUE(found) << c.expectTag << " " << base::ToText(last, true);
  }
  // The description travels as GBK and arrives as text.
  bool desc = false;
  for (const auto& p : app.Points()) {
    for (const auto& f : p.Fields) desc = desc || (f.Tag.ID == "compDesc" && base::ToText(f.Value) == "火警");
  }
  EXPECT_TRUE(desc);
}

TEST_F(SimTest, UnsupportedTypeIsDeniedAndHeartbeatConfirmed) {
  SimRun denied = RunSim(port, "--type 7");
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.output.find("answer deny(6)"), std::string::npos) << denied.output;
  SimRun hb = RunSim(port, "--heartbeat --frames 2");
  EXPECT_EQ(hb.status, 0) << hb.output;
  EXPECT_NE(hb.output.find("seq=2 type=0 answer confirm(3)"), std::string::npos) << hb.output;
}

TEST_F(SimTest, CommandsAreAnsweredByTheSimulator) {
  // Ended (killed if need be) when the test ends, however it ends.
  std::unique_ptr<testsupport::Proc> sim = StartSim(port, "--type 21 --respond --commands 2 --duration 20");
  auto seen = [&](const std::string& s) { return sim->WaitOut(s, std::chrono::seconds(10)); };
  ASSERT_TRUE(seen("responding to commands"));

  const size_t mark = LogMark();
  const size_t points = app.Points().size();
  auto [v, err] = Run("t1", "d1", R"({"name":"读用户信息传输装置软件版本","params":{"读用户信息传输装置软件版本":null}})");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(seen("answered response(5) seq=1 type=25"));
  EXPECT_TRUE(seen("answer confirm(3) seq=1 type=25"));
  // The response's content reaches the App like any data.
  // Generous: under the sanitizers on a busy machine the round trip through
  // the simulator process is slow.
  ASSERT_TRUE(app.WaitFor([&] { return app.points.size() > points; }, std::chrono::seconds(15))) << Output(*sim);
  EXPECT_EQ(app.Points().back().Fields[0].Tag.ID, "uitdVer");

  auto [v2, err2] = Run("t1", "d1", R"({"name":"查岗命令","params":{"查岗命令":{"timeout":30}}})");
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_TRUE(seen("answered confirm(3) seq=2 type=91"));
  EXPECT_TRUE(WaitLog("接收到客户端序号为 2 的控制命令的确认报文", mark));
  EXPECT_EQ(sim->WaitExit(kSimBound), 0) << Output(*sim);
}

}  // namespace
}  // namespace servicetest
