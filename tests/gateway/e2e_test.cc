// The real binaries over real sockets: gbt26875d dials gateway-sim, is
// configured by its start request, accepts a uitd-sim device, reports its
// operation record as an event, and carries a command typed into the
// stand-in to a uitd-sim that answers commands.
#include "tests/gateway/support.h"  // first: it brings gRPC

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;
using Json = nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A child process whose standard output and error go to files; its
// standard input is a pipe when asked for.
class Proc {
 public:
  Proc(const std::string& dir, const std::string& name, std::vector<std::string> argv, bool withStdin = false)
      : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    int in[2] = {-1, -1};
    if (withStdin && ::pipe(in) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (withStdin) {
        ::dup2(in[0], 0);
        ::close(in[1]);
      }
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    if (withStdin) {
      ::close(in[0]);
      in_ = in[1];
    }
  }
  ~Proc() {
    if (in_ >= 0) ::close(in_);
    Stop();
  }

  void Type(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // Waits until the output holds `text`.
  bool WaitOut(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Exit status once the process ended by itself within the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!WaitExit(10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int in_ = -1;
};

// The stand-in's output lines as JSON.
std::vector<Json> Lines(const Proc& p) {
  std::vector<Json> out;
  std::istringstream in(p.Out());
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<Json> WaitLine(const Proc& p, const std::function<bool(const Json&)>& match,
                             std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (Json& j : Lines(p)) {
      if (match(j)) return j;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir); }
  // Removed with the scratch directory when the binary exits.
  const std::string dir = testsupport::TempDir() + "/gateway-e2e";
};

TEST_F(EndToEnd, StartEventAndCommandThroughTheStandIn) {
  // The broker the service publishes to.
  testsupport::Mosquitto broker;

  Proc gw(dir, "gateway-sim", {GATEWAY_SIM_PATH, "--port", "0", "--instance", SAMPLE_INSTANCE_PATH}, true);
  std::optional<Json> listening = WaitLine(gw, [](const Json& j) { return j.value("event", "") == "listening"; });
  ASSERT_TRUE(listening) << gw.Err();
  const int gwPort = (*listening)["port"];

  const int devicePort = FreePort();
  std::ofstream(dir + "/config.yaml") << "serviceId: s-e2e\n"
                                      << "driver: {id: gbt26875, name: 消防监控中心}\n"
                                      << "server: {port: " << devicePort << "}\n"
                                      << "driverGrpc:\n  host: 127.0.0.1\n  port: " << gwPort
                                      << "\n  waitTime: 200ms\n  timeout: 10s\n"
                                      << "  health: {requestTime: 2s, retry: 3}\n"
                                      << "mq:\n  type: mqtt\n  mqtt: {host: 127.0.0.1, port: " << broker.port() << "}\n"
                                      << "log: {level: 5}\n";
  Proc service(dir, "gbt26875d", {GBT26875D_PATH, "--config", dir});

  // Configured by the stand-in's start request.
  std::optional<Json> started = WaitLine(gw, [](const Json& j) {
    return j.value("call", "") == "StartStream" && !j.contains("event");
  });
  ASSERT_TRUE(started) << gw.Out() << service.Out() << service.Err();
  EXPECT_EQ((*started)["message"], Json::parse(R"({"code":200,"error":"","result":null})"));

  // An operation record of the transmission device becomes an event.
  Proc record(dir, "uitd-record",
              {UITD_SIM_PATH, "--port", std::to_string(devicePort), "--address", "0A0B0C0D0E0F", "--type", "24"});
  EXPECT_EQ(record.WaitExit(), 0) << record.Out() << record.Err();
  std::optional<Json> event = WaitLine(gw, [](const Json& j) { return j.value("call", "") == "Event"; });
  ASSERT_TRUE(event) << service.Out();
  EXPECT_EQ((*event)["data"]["table"], "t-fire");
  EXPECT_EQ((*event)["data"]["id"], "uitd-1");
  EXPECT_EQ((*event)["project"], "default");

  // A device that answers commands; the command typed into the stand-in
  // reaches it.
  Proc device(dir, "uitd-respond",
              {UITD_SIM_PATH, "--port", std::to_string(devicePort), "--address", "0A0B0C0D0E0F", "--type", "21",
               "--respond", "--commands", "1", "--duration", "20"});
  ASSERT_TRUE(device.WaitOut("responding to commands")) << device.Out() << device.Err();
  gw.Type(R"(run t-fire uitd-1 sn-e2e {"name":"读用户信息传输装置系统时间","params":{"读用户信息传输装置系统时间":{}}})");

  std::optional<Json> reply = WaitLine(gw, [](const Json& j) {
    return j.value("call", "") == "RunStream" && !j.contains("event");
  });
  ASSERT_TRUE(reply) << gw.Out() << service.Out();
  EXPECT_EQ((*reply)["message"], Json::parse(R"({"code":200,"error":"","result":null})"));
  std::optional<Json> log = WaitLine(gw, [](const Json& j) { return j.value("call", "") == "CommandLog"; });
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["data"]["serialNo"], "sn-e2e");
  EXPECT_EQ((*log)["data"]["status"], "Success");
  EXPECT_EQ((*log)["data"]["desc"], "发送成功");

  EXPECT_EQ(device.WaitExit(), 0) << device.Out();
  EXPECT_THAT(device.Out(), ::testing::HasSubstr("command request(4)"));

  // The service stops cleanly, and the stand-in sees its streams end.
  service.Stop();
  EXPECT_TRUE(WaitLine(gw, [](const Json& j) { return j.value("event", "") == "close"; }, 10s));
}

}  // namespace
