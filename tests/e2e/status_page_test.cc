// The status page in a real browser: the real service, gateway stand-in,
// broker and simulated devices that stay connected, one with a fire alarm
// and then a fleet of ten thousand; headless Chromium loads /status, runs
// its script and the DOM it leaves shows the devices, their alarms, the
// summary of the fleet and one page of it. The page keeps what it shows in
// the address's fragment (its filter box and its page links write it), so
// the browser is sent to a filtered view or to the next page by address.
// Screenshots stay in the build tree for a person to look at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fmt.h"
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

// The body of a GET as JSON; not an object when none came.
Json GetJson(int port, const std::string& path) {
  const std::string resp = testsupport::HttpGet(port, path);
  const size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? Json() : Json::parse(resp.substr(body + 4), nullptr, false);
}

// The device addresses of a JSON page, and of the rows of a rendered one,
// in order.
std::vector<std::string> Addresses(const Json& devices) {
  std::vector<std::string> out;
  if (!devices.is_array()) return out;
  for (const Json& d : devices) out.push_back(d["address"].get<std::string>());
  return out;
}
std::vector<std::string> RowAddresses(const std::string& dom) {
  std::vector<std::string> out;
  const std::string head = "data-address=\"";
  for (size_t at = dom.find(head); at != std::string::npos; at = dom.find(head, at + 1)) {
    const size_t from = at + head.size();
    out.push_back(dom.substr(from, dom.find('"', from) - from));
  }
  return out;
}

// What the element with this id holds up to its first child element (its
// text, when it has no children).
std::string TextOf(const std::string& dom, const std::string& id) {
  const size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const size_t from = dom.find('>', at) + 1;
  return dom.substr(from, dom.find('<', from) - from);
}

// An attribute of the element with this id, its entities undone.
std::string AttributeOf(const std::string& dom, const std::string& id, const std::string& attr) {
  const size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const size_t tagBegin = dom.rfind('<', at), tagEnd = dom.find('>', at);
  const std::string tag = dom.substr(tagBegin, tagEnd - tagBegin);
  const size_t a = tag.find(" " + attr + "=\"");
  if (a == std::string::npos) return "";
  const size_t from = a + attr.size() + 3;
  std::string v = tag.substr(from, tag.find('"', from) - from);
  for (size_t amp = v.find("&amp;"); amp != std::string::npos; amp = v.find("&amp;", amp + 1)) v.erase(amp + 1, 4);
  return v;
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

  // The service has it once its data says so (the configured devices that
  // are not connected are listed too, as offline).
  const auto guard = Clock::now() + 20s;
  Json doc, connected;
  while (Clock::now() < guard) {
    doc = GetJson(diagPort, "/status.json");
    connected = Json::array();
    if (doc.is_object()) {
      for (const Json& d : doc["devices"]) {
        if (d["connected"] == true) connected.push_back(d);
      }
      if (connected.size() == 1 && connected[0]["lastAlarm"].is_object()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(doc.is_object() && connected.size() == 1) << doc.dump() << s.Diagnosis();
  EXPECT_EQ(connected[0]["address"], kAddress1);
  EXPECT_EQ(connected[0]["lastAlarm"]["fire"], true);
  EXPECT_EQ(doc["summary"]["connected"], 1);
  EXPECT_EQ(doc["summary"]["inAlarm"], 1);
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

// Ten thousand idle devices and three in alarm: the page shows the summary
// and the first page with the alarms on top, a filter by address prefix
// (in lower case) finds a device deep in the fleet, and the next page link
// leads to the next hundred.
TEST(StatusPage, FleetOfTenThousandIsSummarisedPagedAndFiltered) {
  const std::optional<std::string> browser = Chromium();
  if (!browser) GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the page is not tried in a browser";
  constexpr int kFleet = 10000, kAlarms = 3;

  const int diagPort = FreePort();
  StackOptions o;
  o.extra = "pprof: {enable: true, host: 127.0.0.1, port: \"" + std::to_string(diagPort) + "\"}\n";
  Stack s(Broker::Mosquitto, "status-fleet", o);
  ASSERT_NO_FATAL_FAILURE(s.Start());

  // Each device sends one frame and then holds its connection: the fleet
  // its running state, the three a fire alarm of system 1/0.
  const std::string port = std::to_string(s.devicePort());
  Proc fleet(s.dir(), "uitd-fleet",
             {UITD_SIM_PATH, "--port", port, "--address", "200000000000", "--idle", "--connections",
              std::to_string(kFleet), "--duration", "600"});
  Proc alarms(s.dir(), "uitd-alarms",
              {UITD_SIM_PATH, "--port", port, "--address", "300000000000", "--idle", "--connections",
               std::to_string(kAlarms), "--type", "1", "--state", "0x0003", "--system-address", "0", "--duration",
               "600"});

  // Every one of them is listed once the summary says so.
  const auto guard = Clock::now() + 120s;
  Json summary;
  while (Clock::now() < guard) {
    summary = GetJson(diagPort, "/status.json?limit=0")["summary"];
    if (summary.is_object() && summary["connected"] == kFleet + kAlarms && summary["inAlarm"] == kAlarms) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(summary.is_object() && summary["connected"] == kFleet + kAlarms && summary["inAlarm"] == kAlarms)
      << summary.dump() << "\nfleet: " << fleet.Out() << fleet.Err() << s.Diagnosis();

  // The pages as the data gives them: the list no longer changes.
  const Json first = GetJson(diagPort, "/status.json?limit=100&offset=0");
  const Json second = GetJson(diagPort, "/status.json?limit=100&offset=100");
  ASSERT_TRUE(first.is_object() && second.is_object());
  const std::string total = std::to_string(first["total"].get<size_t>());
  EXPECT_GE(first["total"].get<size_t>(), static_cast<size_t>(kFleet + kAlarms));
  ASSERT_EQ(first["devices"].size(), 100u);
  const std::vector<std::string> firstPage = Addresses(first["devices"]);
  EXPECT_EQ(std::vector<std::string>(firstPage.begin(), firstPage.begin() + kAlarms),
            (std::vector<std::string>{"300000000000", "300000000001", "300000000002"}));

  const std::string url = "http://127.0.0.1:" + std::to_string(diagPort) + "/status";
  {
    SCOPED_TRACE("first page");
    const std::string dom = Browse(*browser, s.dir(), "fleet-first", url, "--dump-dom");
    EXPECT_EQ(TextOf(dom, "connected"), std::to_string(kFleet + kAlarms));
    EXPECT_EQ(TextOf(dom, "inalarm"), std::to_string(kAlarms));
    EXPECT_EQ(TextOf(dom, "offline"), std::to_string(first["summary"]["offline"].get<size_t>()));
    EXPECT_EQ(RowAddresses(dom), firstPage);
    EXPECT_EQ(CountOf(dom, "火警 fire alarm — 上传建筑消防设施系统状态 (1), 系统 system 1/0"), kAlarms);
    EXPECT_EQ(TextOf(dom, "range"), "1–100 / " + total + " (第 1/" +
                                        std::to_string((first["total"].get<size_t>() + 99) / 100) + " 页 page)");
    EXPECT_THAT(dom, HasSubstr("<div id=\"err\"></div>"));
    // Where its link to the next page leads.
    const std::string next = AttributeOf(dom, "next", "href");
    EXPECT_EQ(next, "#q=&offset=100&limit=100");

    SCOPED_TRACE("next page");
    const std::string page2 = Browse(*browser, s.dir(), "fleet-next", url + next, "--dump-dom");
    EXPECT_EQ(RowAddresses(page2), Addresses(second["devices"]));
    EXPECT_THAT(TextOf(page2, "range"), ::testing::StartsWith("101–200 / " + total + " "));
    EXPECT_EQ(AttributeOf(page2, "prev", "href"), "#q=&offset=0&limit=100");
    EXPECT_THAT(page2, HasSubstr("<div id=\"err\"></div>"));
  }
  {
    SCOPED_TRACE("filtered");
    // Device 7777 of the fleet, 200000001E61, among the sixteen of its
    // prefix.
    const std::string dom = Browse(*browser, s.dir(), "fleet-filter", url + "#q=200000001e6", "--dump-dom");
    std::vector<std::string> want;
    for (int i = 0; i < 16; ++i) want.push_back(base::Sprintf("200000001E6%X", i));
    EXPECT_EQ(RowAddresses(dom), want);
    EXPECT_EQ(TextOf(dom, "range"), "1–16 / 16 (第 1/1 页 page)");
    // The summary stays that of the whole fleet.
    EXPECT_EQ(TextOf(dom, "connected"), std::to_string(kFleet + kAlarms));
  }

  const std::string shot = std::string(STATUS_ARTIFACT_DIR) + "/status-page-fleet.png";
  std::filesystem::remove(shot);
  Browse(*browser, s.dir(), "fleet-shot", url, "--screenshot=" + shot);
  EXPECT_TRUE(std::filesystem::exists(shot)) << shot;

  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

}  // namespace
}  // namespace e2e
