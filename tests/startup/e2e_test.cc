// Starts the real gbt26875d binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/servers.h"

// POSIX leaves this declaration to the program. It is handed to execve, so the daemon inherits the
// environment of the test.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Guards against a hanging child; never reached when things work.
constexpr auto kGuard = std::chrono::seconds(20);

// Runs the daemon with its standard output and error on two pipes and collects them in `out` and
// `err`. Both grow only during ReadUntil and Wait, so call one of these before looking at them.
// After Wait they hold the complete output, unless its guard ran out first.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2], err[2];
    // A constructor cannot use the fatal ASSERT macros, which return from the function, hence the
    // abort.
    if (pipe(out) != 0 || pipe(err) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      std::vector<char*> argv;
      std::string path = GBT26875D_PATH;
      argv.push_back(path.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve(path.c_str(), argv.data(), environ);
      // Reached only if execve failed. _exit skips the exit handlers and buffers copied from the
      // test process, and 127 matches none of the statuses the tests expect.
      _exit(127);
    }
    // The parent must give up the write ends, or its reads would never see the end of the streams
    // and Wait would sit out its whole guard.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Child() {
    // Covers a test that a failed assertion left early. Once the child has been reaped its pid may
    // belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads output until `done` holds or both streams end.
  bool ReadUntil(const std::function<bool()>& done) {
    auto deadline = Clock::now() + kGuard;
    // The condition is tested before the streams and the deadline, so output collected by an
    // earlier call is enough to succeed.
    while (!done()) {
      if (out_fd_ < 0 && err_fd_ < 0) return false;
      if (Clock::now() > deadline) return false;
      // poll ignores negative descriptors, so a stream that has ended can stay in the array.
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      // A timeout or an interrupted call leads back to the checks above; the 100 ms bound how late
      // the deadline is noticed.
      if (poll(fds, 2, 100) <= 0) continue;
      // Both streams are read whichever one the caller waits for, since the child would block on a
      // full pipe.
      Drain(fds[0], out_fd_, out);
      Drain(fds[1], err_fd_, err);
    }
    return true;
  }

  // Waits for the exit; returns the exit status (-1 when killed by a signal).
  int Wait() {
    // The condition never holds, so this reads until both streams end. It has to come before
    // waiting: a child blocked on a full pipe would never exit.
    ReadUntil([] { return false; });
    int status = 0;
    // A fresh guard, separate from the one spent on reading, for a child that closed its streams
    // but still runs.
    auto deadline = Clock::now() + kGuard;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }
  std::string out, err;

 private:
  static void Drain(const pollfd& p, int& fd, std::string& buf) {
    // A hang-up also counts as readable, because data may still be in the pipe. Reading goes on
    // until read returns 0, and only then is the descriptor closed and set to -1 for the caller.
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char tmp[4096];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n > 0) {
      buf.append(tmp, static_cast<size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;
};

using testsupport::FreePort;

using testsupport::HttpGet;

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gbt-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Replaces the whole file, so a table can call it once per row; the temporary stream is closed
  // before the child starts.
  void Config(const std::string& body) { std::ofstream(dir_ + "/config.yaml") << body; }
  std::string dir_;
};

const std::string kVersionLine = std::string("版本:  ") + GBT_TEST_VERSION;

TEST_F(EndToEndTest, EmptyConfigDirectoryEndsBeforeTheVersionLine) {
  Child c({"--config", dir_, "--serviceId", "s1"});
  EXPECT_EQ(c.Wait(), 1);
  // The pattern is anchored at the start, so the dated error must be the first thing written to
  // standard error.
  EXPECT_THAT(c.err, testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} 读取配置错误, "));
  EXPECT_THAT(c.err, testing::Not(testing::HasSubstr("版本:")));
}

// Settings that cannot work together end start-up naming the key.
TEST_F(EndToEndTest, SettingsRefusedAtStart) {
  struct Case {
    const char* lines;
    const char* said;
  } cases[] = {
      {"server: {port: 9000, proxyProtocol: true}\n",
       "读取配置错误, server.trustedProxies: server.proxyProtocol 为 true 时必须设置"},
      {"server: {port: 9000, trustedProxies: [10.0.0.0/33]}\n", "读取配置错误, server.trustedProxies: "},
      {"server: {port: 9000}\nha: {enable: true}\n", "读取配置错误, ha.etcd.endpoints: ha.enable 为 true 时必须设置"},
      {"server: {port: 9000}\nha: {enable: true, etcd: {endpoints: 127.0.0.1:2379}, lease: 1500ms}\n",
       "读取配置错误, ha.lease: 1.5s 小于 2s"},
      {"server: {port: 9000, unknownUnits: ignore}\n",
       "读取配置错误, server.unknownUnits: 不支持的取值 'ignore', 可选 deny, confirm"},
      {"server: {port: 9000, timeSync: 500ms}\n", "读取配置错误, server.timeSync: 500ms 小于 1s (0 为关闭)"},
      {"server: {port: 9000, dedupWindow: -1s}\n", "读取配置错误, server.dedupWindow: 不能为负数"},
  };
  for (const Case& c : cases) {
    // The service and driver are filled in, so the row's own lines are what causes the refusal.
    Config(std::string("serviceId: s1\ndriver: {id: d1, name: n1}\n") + c.lines);
    Child p({"--config", dir_});
    EXPECT_EQ(p.Wait(), 1) << c.lines;
    EXPECT_THAT(p.err, testing::HasSubstr(c.said)) << c.lines;
  }
}

// The directory holds no configuration, which alone would give status 1. Status 2 shows that the
// options are judged before the file is read.
TEST_F(EndToEndTest, BadOptionEndsWithStatusTwo) {
  Child c({"--config", dir_, "--bogus"});
  EXPECT_EQ(c.Wait(), 2);
  EXPECT_THAT(c.err, testing::HasSubstr("--serviceId"));
}

TEST_F(EndToEndTest, MissingServiceIdEndsWithStatusTwo) {
  Config("driver: {id: d1, name: n1}\n");
  Child c({"--config", dir_});
  EXPECT_EQ(c.Wait(), 2);
  // The version line is there, unlike with an empty directory: the configuration was loaded, and
  // the empty service id is refused only afterwards.
  EXPECT_THAT(c.err, testing::HasSubstr(kVersionLine));
  EXPECT_THAT(c.err, testing::HasSubstr("服务id不能为空"));
}

TEST_F(EndToEndTest, UnreachableBrokerEndsStartUpWithStatusTwo) {
  Config("serviceId: s1\n"
         "driver: {id: d1, name: n1}\n"
         "mq: {mqtt: {host: 127.0.0.1, port: " +
         std::to_string(FreePort()) + ", connectTimeout: 2}}\n"
         "log: {output: file, outputFile: " + dir_ + "/gbt.log}\n");
  Child c({"--config", dir_});
  EXPECT_EQ(c.Wait(), 2);
  EXPECT_THAT(c.err, testing::ContainsRegex("[0-9:]{8} 初始化消息队列错误,"));
  // An operator who reads only the log file learns it too.
  std::ifstream f(dir_ + "/gbt.log");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, testing::HasSubstr("初始化消息队列错误,")) << log;
}

// With the journal a broker that cannot be reached at start is dialled in
// the background and the process runs on; without it start-up ends.
TEST_F(EndToEndTest, UnreachableBrokerAtStartByAckMode) {
  struct Case {
    const char* ack;
    bool runs;
  } cases[] = {{"immediate", false}, {"delivered", false}, {"journal", true}};
  for (const Case& c : cases) {
    // Chosen before the child starts, so that a broker can later appear at the very address the
    // child keeps dialling.
    const uint16_t brokerPort = FreePort();
    Config("serviceId: s1\n"
           "driver: {id: d1, name: n1}\n"
           "driverGrpc: {host: 127.0.0.1, port: 1}\n"
           "server: {port: " + std::to_string(FreePort()) + "}\n"
           "output: {ack: " + c.ack + ", journal: {dir: " + dir_ + "/journal-" + c.ack + "}}\n"
           "mq: {mqtt: {host: 127.0.0.1, port: " + std::to_string(brokerPort) + ", connectTimeout: 2}}\n");
    Child p({"--config", dir_});
    if (!c.runs) {
      EXPECT_EQ(p.Wait(), 2) << c.ack;
      EXPECT_THAT(p.err, testing::HasSubstr("初始化消息队列错误,")) << c.ack;
      continue;
    }
    ASSERT_TRUE(p.ReadUntil([&] { return p.out.find("后台重试连接") != std::string::npos; })) << p.out << p.err;
    EXPECT_THAT(p.out, testing::HasSubstr("初始化消息队列: 类型=mqtt. 连接失败, 后台重试连接, MQTT error"));
    // Started only after the child has reported the failed attempt, so the connection seen next
    // must come from a retry in the background.
    testsupport::Mosquitto broker(brokerPort);
    EXPECT_TRUE(p.ReadUntil([&] { return p.out.find("MQTT 已连接") != std::string::npos; })) << p.out << p.err;
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.out << p.err;
    EXPECT_THAT(p.err + p.out, testing::Not(testing::HasSubstr("初始化消息队列错误")));
  }
}

TEST_F(EndToEndTest, RunsServesDiagnosticsAndStopsOnSigterm) {
  testsupport::Mosquitto broker;
  int port = FreePort();
  Config("serviceId: s1\n"
         "driver: {id: d1, name: n1}\n"
         "driverGrpc: {host: 127.0.0.1, port: 1}\n"
         "mq: {mqtt: {host: 127.0.0.1, port: " +
         std::to_string(broker.port()) +
         "}}\n"
         "log: {level: 5}\n"
         "pprof: {enable: true, host: 127.0.0.1, port: \"" +
         std::to_string(port) + "\"}\n");
  Child c({"--config", dir_});
  ASSERT_TRUE(c.ReadUntil([&] { return c.out.find("pprof启动") != std::string::npos; })) << c.out << c.err;
  EXPECT_THAT(c.err, testing::ContainsRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} " + kVersionLine + "\n"));
  EXPECT_THAT(c.out, testing::HasSubstr("pprof启动: 地址=127.0.0.1:" + std::to_string(port)));

  std::string index;
  auto deadline = Clock::now() + kGuard;
  // The message in the log does not prove that the port answers yet, so an empty response is
  // retried until the guard runs out.
  while ((index = HttpGet(port, "/debug/pprof/")).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(index, testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(index, testing::HasSubstr("profile"));
  EXPECT_THAT(HttpGet(port, "/debug/pprof/threads"), testing::HasSubstr("threads: "));

  kill(c.pid(), SIGTERM);
  // Wait also reads the rest of the output, which the check of the shutdown message below depends
  // on.
  EXPECT_EQ(c.Wait(), 0) << c.out << c.err;
  EXPECT_THAT(c.out, testing::HasSubstr("关闭服务: 信号=terminated"));
}

}  // namespace
