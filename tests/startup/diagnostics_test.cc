// The diagnostics server against clients that misbehave: profiles that ask
// too much, come twice or are abandoned, idle and slow connections, and the
// address the metrics-only listener binds. Also what it serves of the
// status page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "metrics/metrics.h"
#include "sdk/driver/runtime.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A raw connection of the test's own, for clients that do not finish their
// request or leave before the answer. A server that stops accepting or
// reading fails its calls at the bound; none blocks.
class Conn {
 public:
  Conn(const std::string& host, int port)
      : fd_(testsupport::ConnectWithin(host, static_cast<uint16_t>(port), testsupport::kStepBound)) {}
  ~Conn() { Close(); }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& s) {
    return fd_ >= 0 && testsupport::SendWithin(fd_, s.data(), s.size(), Clock::now() + testsupport::kStepBound).kind ==
                           testsupport::SendOutcome::kSent;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The whole response, headers included.
std::string Response(int port, const std::string& path) { return testsupport::HttpGet(port, path); }

std::string Body(const std::string& resp) {
  const size_t at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

class Diagnostics : public ::testing::Test {
 protected:
  void StartPprof(driver::StatusSource status = nullptr) {
    port = testsupport::FreePort();
    server = driver::Diagnostics::StartPprof("127.0.0.1", std::to_string(port), &m, std::move(status));
    ASSERT_TRUE(testsupport::WaitPort(static_cast<uint16_t>(port), 10s));
  }
  // A connection whose minute-long profile holds the profiler: a probe is
  // refused as busy then. A probe that came first took the profiler itself
  // and the holder was refused: then both go and a new holder tries again.
  std::unique_ptr<Conn> HoldProfiler() {
    const auto guard = Clock::now() + 20s;
    while (Clock::now() < guard) {
      auto holder = std::make_unique<Conn>("127.0.0.1", port);
      if (!holder->Send("GET /debug/pprof/profile?seconds=60 HTTP/1.1\r\nHost: x\r\n\r\n")) break;
      const std::string probe = Response(port, "/debug/pprof/profile?seconds=1");
      if (probe.find(" 409 ") != std::string::npos) {
        EXPECT_THAT(Body(probe), HasSubstr("already"));
        return holder;
      }
    }
    ADD_FAILURE() << "no profile held the profiler";
    return nullptr;
  }
  // Requests a profile until it is not refused as busy (or a guard passes
  // that only a profiler held past its client reaches); the last response.
  std::string ProfileOnceFree(const std::string& query) {
    const auto guard = Clock::now() + 30s;
    std::string resp;
    do {
      resp = Response(port, "/debug/pprof/profile?" + query);
    } while (resp.find(" 409 ") != std::string::npos && Clock::now() < guard);
    return resp;
  }

  metrics::Metrics m;
  int port = 0;
  std::unique_ptr<driver::Diagnostics> server;
};

TEST_F(Diagnostics, ProfileLongerThanTheBoundIsRefusedAndLeavesTheProfilerFree) {
  ASSERT_NO_FATAL_FAILURE(StartPprof());
  for (const char* seconds : {"61", "100000"}) {
    SCOPED_TRACE(seconds);
    const std::string resp = Response(port, std::string("/debug/pprof/profile?seconds=") + seconds);
    EXPECT_THAT(resp, StartsWith("HTTP/1.1 400 "));
    EXPECT_THAT(Body(resp), HasSubstr("limit of 60 seconds"));
  }
  // Nothing was started: a profile within the bound is taken at once.
  const std::string resp = Response(port, "/debug/pprof/profile?seconds=1");
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(resp, HasSubstr("filename=\"profile\""));
}

TEST_F(Diagnostics, SecondProfileIsABusyConflictAndAProfileEndsWithItsClientOrTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartPprof());
  // A second profile while one runs is told so (409), not a server error.
  std::unique_ptr<Conn> first = HoldProfiler();
  ASSERT_TRUE(first);

  // The first client goes away: its profile ends with it, well before its
  // 60 seconds (the guard of ProfileOnceFree is shorter than that).
  first->Close();
  EXPECT_THAT(ProfileOnceFree("seconds=1"), StartsWith("HTTP/1.1 200 "));

  // Stopping the server does not serve out a profile's minute either (the
  // test would otherwise take it); its client gets the connection closed.
  std::unique_ptr<Conn> holder = HoldProfiler();
  ASSERT_TRUE(holder);
  server->Stop();
}

// Clients that hold connections without finishing a request: slow ones
// that keep dripping a header byte by byte (each byte restarts the read
// timeout, so only enough handler threads keep /metrics answering), one
// that sent half a request and one that sent nothing.
TEST_F(Diagnostics, IdleAndSlowClientsDoNotStarveMetrics) {
  ASSERT_NO_FATAL_FAILURE(StartPprof());
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<Conn>("127.0.0.1", port));
    ASSERT_TRUE(idle.back()->ok());
  }
  ASSERT_TRUE(idle[10]->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
  std::atomic<bool> done{false};
  std::thread drip([&] {
    for (int i = 0; i < 600 && !done; ++i) {
      for (int k = 0; k < 10; ++k) idle[k]->Send(i == 0 ? "GET /metrics HTTP/1.1\r\nX-Slow: " : "a");
      std::this_thread::sleep_for(100ms);
    }
  });
  // Answers while all twelve are still held; the client's timeout only keeps
  // a starved server from hanging the test.
  const std::string resp = testsupport::HttpRequest("127.0.0.1", port, "GET", "/metrics", 30s);
  done = true;
  drip.join();
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(resp, HasSubstr("gbt26875_connections_open"));
}

// The metrics-only listener binds the configured host: another loopback
// address of the same machine is not served. Unset, the host is 127.0.0.1.
TEST_F(Diagnostics, MetricsListenerBindsItsHostOnly) {
  for (const char* host : {"127.0.0.1", ""}) {
    SCOPED_TRACE(host);
    const int p = testsupport::FreePort();
    auto d = driver::Diagnostics::StartMetrics(host, p, m);
    ASSERT_TRUE(testsupport::WaitPort(static_cast<uint16_t>(p), 10s));
    EXPECT_THAT(testsupport::HttpRequest("127.0.0.1", p, "GET", "/metrics"), StartsWith("HTTP/1.1 200 "));
    EXPECT_FALSE(Conn("127.0.0.2", p).ok());
  }
  // A host it names is the one it listens on; the status page, when the
  // process has one, is served there too.
  const int p = testsupport::FreePort();
  auto d = driver::Diagnostics::StartMetrics("127.0.0.2", p, m,
                                              [](const driver::StatusQuery&) { return std::string("{}"); });
  const auto guard = Clock::now() + 10s;
  while (!Conn("127.0.0.2", p).ok() && Clock::now() < guard) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(testsupport::HttpRequest("127.0.0.2", p, "GET", "/metrics"), StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ(Body(testsupport::HttpRequest("127.0.0.2", p, "GET", "/status.json")), "{}");
  EXPECT_FALSE(Conn("127.0.0.1", p).ok());
}

TEST_F(Diagnostics, StatusPageAndItsDataAreServedReadOnly) {
  std::atomic<int> calls{0};
  ASSERT_NO_FATAL_FAILURE(StartPprof([&calls](const driver::StatusQuery&) {
    ++calls;
    return std::string(R"({"service":{},"devices":[]})");
  }));
  const std::string page = Response(port, "/status");
  EXPECT_THAT(page, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(page, HasSubstr("Content-Type: text/html"));
  EXPECT_THAT(page, HasSubstr("status.json"));
  // Self-contained: nothing is loaded from anywhere else.
  EXPECT_THAT(page, ::testing::Not(HasSubstr("src=")));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("<link")));

  const std::string data = Response(port, "/status.json");
  EXPECT_THAT(data, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(data, HasSubstr("Content-Type: application/json"));
  EXPECT_EQ(Body(data), R"({"service":{},"devices":[]})");
  EXPECT_EQ(calls.load(), 1);  // made afresh per request

  for (const char* method : {"POST", "PUT", "DELETE"}) {
    EXPECT_THAT(testsupport::HttpRequest("127.0.0.1", port, method, "/status.json"),
                ::testing::Not(StartsWith("HTTP/1.1 200 ")))
        << method;
  }
  EXPECT_EQ(calls.load(), 1);
}

// The page's query reaches the source as numbers within their bounds; what
// is not a number leaves the default.
TEST_F(Diagnostics, StatusQueryIsParsedClampedAndGarbageIgnored) {
  ASSERT_NO_FATAL_FAILURE(StartPprof([](const driver::StatusQuery& q) {
    return base::Sprintf("%d %d [%s]", q.limit, q.offset, q.q);
  }));
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"", "100 0 []"},
      {"?limit=20&offset=40&q=0a0B", "20 40 [0a0B]"},
      {"?limit=0", "0 0 []"},
      {"?limit=1000", "1000 0 []"},
      {"?limit=1001&offset=7", "1000 7 []"},
      {"?limit=18446744073709551617", "1000 0 []"},  // past 64 bits, still a count
      {"?limit=-5&offset=-1", "100 0 []"},
      {"?limit=abc&offset=1e3", "100 0 []"},
      {"?limit=%2012&offset=12x", "100 0 []"},
      {"?limit=&offset=", "100 0 []"},
      {"?offset=99999999999999999999999", "100 1099511627776 []"},
      {"?q=%200A%20", "100 0 [ 0A ]"},  // the board trims and compares
      {"?q=2000000000000000000000000000000000000000000000000000000000000000000000",
       "100 0 [2000000000000000000000000000000000000000000000000000000000000000]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Body(Response(port, std::string("/status.json") + c.query)), c.want) << c.query;
  }
}

TEST_F(Diagnostics, NoStatusPageWithoutASource) {
  ASSERT_NO_FATAL_FAILURE(StartPprof());
  EXPECT_THAT(Response(port, "/status"), StartsWith("HTTP/1.1 404 "));
  EXPECT_THAT(Response(port, "/status.json"), StartsWith("HTTP/1.1 404 "));
}

}  // namespace
