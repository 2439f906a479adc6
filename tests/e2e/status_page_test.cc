// The status page in a real browser: the real service, gateway stand-in,
// broker and a simulated device that reports a fire alarm and stays
// connected; headless Chromium loads /status, runs its script and the DOM
// it leaves shows the device and its alarm. A screenshot stays in the build
// tree for a person to look at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// The browser on the PATH, if there is one.
std::optional<std::string> Chromium() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::filesystem::path p = std::filesystem::path(dir) / name;
      if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return std::nullopt;
}

// Runs the browser headless on `url` with `what` (--dump-dom or
// --screenshot=FILE); its standard output once it ended.
std::string Browse(const std::string& browser, const std::string& dir, const std::string& name, const std::string& url,
                   const std::string& what) {
  Proc p(dir, name,
         {browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
          "--user-data-dir=" + dir + "/" + name + "-profile", "--window-size=1200,1400",
          // Lets the page's fetch complete and its script render before the
          // DOM is taken.
          "--virtual-time-budget=5000", what, url});
  const std::optional<int> rc = p.WaitExit(120s);
  EXPECT_EQ(rc, 0) << p.Err();
  return p.Out();
}

TEST(StatusPage, BrowserShowsTheConnectedDeviceAndItsFireAlarm) {
  const std::optional<std::string> browser = Chromium();
  if (!browser) GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the page is not tried in a browser";

  const int diagPort = FreePort();
  StackOptions o;
  o.extra = "pprof: {enable: true, host: 127.0.0.1, port: \"" + std::to_string(diagPort) + "\"}\n";
  Stack s(Broker::Mosquitto, "status-page", o);
  ASSERT_NO_FATAL_FAILURE(s.Start());

  // A device that reports a fire alarm of system 1/0 and stays connected.
  Proc device(s.dir(), "uitd-alarm",
              {UITD_SIM_PATH, "--port", std::to_string(s.devicePort()), "--address", kAddress1, "--type", "1",
               "--state", "0x0003", "--system-address", "0", "--respond", "--duration", "120"});
  ASSERT_TRUE(device.WaitOut("responding to commands")) << device.Out() << device.Err();

  // The service has it once its data says so.
  const auto guard = Clock::now() + 20s;
  Json doc;
  while (Clock::now() < guard) {
    const std::string resp = testsupport::HttpGet(diagPort, "/status.json");
    const size_t body = resp.find("\r\n\r\n");
    if (body != std::string::npos) {
      doc = Json::parse(resp.substr(body + 4), nullptr, false);
      if (doc.is_object() && doc["devices"].size() == 1 && doc["devices"][0]["lastAlarm"].is_object()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(doc.is_object() && doc["devices"].size() == 1) << doc.dump() << s.Diagnosis();
  EXPECT_EQ(doc["devices"][0]["address"], kAddress1);
  EXPECT_EQ(doc["devices"][0]["lastAlarm"]["fire"], true);
  EXPECT_EQ(doc["service"]["gateway"]["up"], true);
  EXPECT_EQ(doc["service"]["broker"]["type"], "mqtt");

  const std::string url = "http://127.0.0.1:" + std::to_string(diagPort) + "/status";
  const std::string dom = Browse(*browser, s.dir(), "chromium-dom", url, "--dump-dom");
  // Rendered by the script from the data: the device's table, its address
  // and the alarm with where it came from.
  EXPECT_THAT(dom, HasSubstr("data-address=\"" + std::string(kAddress1) + "\"")) << dom;
  EXPECT_THAT(dom, HasSubstr("<code>" + std::string(kAddress1) + "</code>")) << dom;
  EXPECT_THAT(dom, HasSubstr("火警 fire alarm — 上传建筑消防设施系统状态 (1), 系统 system 1/0")) << dom;
  EXPECT_THAT(dom, HasSubstr("已连接 up")) << dom;
  EXPECT_THAT(dom, HasSubstr("<div id=\"err\"></div>")) << dom;  // every fetch succeeded

  const std::string shot = std::string(STATUS_ARTIFACT_DIR) + "/status-page.png";
  std::filesystem::remove(shot);
  Browse(*browser, s.dir(), "chromium-shot", url, "--screenshot=" + shot);
  EXPECT_TRUE(std::filesystem::exists(shot)) << shot;

  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

}  // namespace
}  // namespace e2e
