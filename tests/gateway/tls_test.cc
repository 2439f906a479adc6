// The gateway link over TLS: the client against the stand-in serving TLS,
// the handshakes that must fail and how they show, files that cannot be
// read, and what the client puts on the wire.
#include "tests/gateway/support.h"  // first: it brings gRPC

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/mutex.h"
#include "tests/gateway/certs.h"

namespace gwtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets no client certificate and no server name; the tests add those to the returned copy where a
// case needs them.
grpccfg::TLS Trusting(const std::string& ca) {
  grpccfg::TLS t;
  t.Enable = true;
  t.CAFile = ca;
  return t;
}

class TlsTest : public GatewayTest {
 protected:
  void SetUp() override {
    // The base fixture serves with default options first; tests that need a TLS gateway replace it
    // through Serve.
    GatewayTest::SetUp();
    ASSERT_EQ(certs.error, "");
  }

  // What reached the stand-in's service: a health check or a stream.
  int CallsSeen() const {
    int n = 0;
    for (const std::string& l : sim->Lines()) {
      json::Json j = json::Json::parse(l);
      // The comparison joined by || is evaluated before +=, so a line adds 0 or 1.
      n += j.value("call", "") == "HealthCheck" || j.value("event", "") == "open";
    }
    return n;
  }

  const Certs& certs = Certs::Shared();
};

// Each case gets a new gateway and a new client, while the driver and the log last for the whole
// test. That is why the start count grows from case to case and the search for key material at the
// end covers all three connections.
TEST_F(TlsTest, TheLinkWorksOverTLSWithEachWayOfTrustingTheGateway) {
  struct Case {
    const char* name;
    gatewaysim::ListenOptions serve;
    grpccfg::TLS tls;
    std::string client;  // the driver's name as the stand-in saw it
  };
  grpccfg::TLS mutual = Trusting(certs.ca);
  mutual.CertFile = certs.clientCert;
  mutual.KeyFile = certs.clientKey;
  grpccfg::TLS named = Trusting(certs.ca);
  named.ServerName = Certs::kOtherName;
  const Case cases[] = {
      {"server certificate for 127.0.0.1", {certs.serverCert, certs.serverKey, ""}, Trusting(certs.ca), ""},
      {"client certificate asked and shown", {certs.serverCert, certs.serverKey, certs.ca}, mutual,
       Certs::kClientName},
      {"certificate for another name, checked against that name", {certs.namedCert, certs.namedKey, ""}, named, ""},
  };
  int started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.serve);
    settings.Grpc.TLS = c.tls;
    // Taken again for each case; otherwise the wait for the healthy record below could be met by
    // the client of the case before.
    mark = LogMark();
    StartClient();
    EXPECT_EQ(StartWith(R"({"tables":[]})"), json::Json::parse(R"({"code":200,"error":"","result":null})"));
    // The driver outlives the cases, so the expected counts are 1, 2 and 3.
    EXPECT_EQ(drv.Count("Start"), ++started);
    std::optional<json::Json> open = sim->WaitLine([](const json::Json& j) { return j.value("event", "") == "open"; },
                                                   1s);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->value("client", ""), c.client);
    EXPECT_TRUE(WaitLog("健康检查: 正常", mark));
    // Ends this client before the next Serve destroys the gateway it is connected to.
    client.reset();
  }
  // The connection records name the files and never show what they hold.
  const std::string log = testsupport::ReadLog();
  // Shows that the TLS settings really were logged; without it the checks for absent key material
  // could pass on a log that never mentions them.
  EXPECT_THAT(log, HasSubstr("KeyFile:" + certs.clientKey));
  EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
  std::istringstream key(testsupport::ReadFile(certs.clientKey));
  // The key is searched for line by line, so a part of it is noticed even if the log breaks or
  // escapes the text differently. The BEGIN and END lines, which start with five dashes, are not
  // secret and are skipped.
  for (std::string line; std::getline(key, line);) {
    if (line.rfind("-----", 0) != 0) {
      EXPECT_THAT(log, Not(HasSubstr(line)));
    }
  }
}

// Each case must fail in two places, the first health check and the opening of a stream, and both
// records must carry gRPC's own reason. The hint is looked for in the health check record alone.
TEST_F(TlsTest, AFailedHandshakeIsLoggedWithItsReasonAndNothingGetsThrough) {
  struct Case {
    const char* name;
    gatewaysim::ListenOptions serve;
    grpccfg::TLS tls;
    std::string reason;  // gRPC's: in the failed health check and stream opening
    std::string hint;    // ours: in the failed health check
  };
  // The reverse of the case before it in the table: the certificate fits the dialled address, but
  // the client is told to expect another name.
  grpccfg::TLS otherName = Trusting(certs.ca);
  otherName.ServerName = Certs::kOtherName;
  grpccfg::TLS mutual = Trusting(certs.ca);
  mutual.CertFile = certs.clientCert;
  mutual.KeyFile = certs.clientKey;
  // A gateway that refuses the client over its certificate appears here only as a closed
  // connection. gRPC's reason is therefore the same whether the certificate is missing or not
  // accepted, and the rest of the hint tells the two apart.
  const std::string closed = "Socket closed; TLS 握手后网关关闭了连接, ";
  const Case cases[] = {
      {"gateway signed by an unknown CA", {certs.serverCert, certs.serverKey, ""}, Trusting(certs.otherCa),
       "Ssl handshake failed: SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify failed", ""},
      {"certificate for another name", {certs.namedCert, certs.namedKey, ""}, Trusting(certs.ca),
       "Peer name 127.0.0.1 is not in peer certificate", ""},
      {"checked against a name the certificate lacks", {certs.serverCert, certs.serverKey, ""}, otherName,
       std::string("Peer name ") + Certs::kOtherName + " is not in peer certificate", ""},
      {"client certificate asked and missing", {certs.serverCert, certs.serverKey, certs.ca}, Trusting(certs.ca),
       "Socket closed", closed + "网关可能要求客户端证书, 而 driverGrpc.tls.certFile 未配置"},
      {"client certificate of a CA the gateway does not take", {certs.serverCert, certs.serverKey, certs.otherCa},
       mutual, "Socket closed", closed + "网关可能不接受客户端证书 driverGrpc.tls.certFile=" + certs.clientCert},
      {"gateway without TLS", {}, Trusting(certs.ca), "routines::wrong version number",
       "wrong version number; TLS 握手失败, 网关可能未启用TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.serve);
    settings.Grpc.TLS = c.tls;
    mark = LogMark();
    // No stream can open in these cases, so waiting for them would only run into the timeout.
    StartClient(false);
    // Both name the link and say why.
    const std::string link = "ipv4:127.0.0.1:" + std::to_string(settings.Grpc.Port) + ": ";
    std::optional<json::Json> health = WaitLog("健康检查: 健康检查第 1 次错误", mark);
    std::optional<json::Json> stream = WaitLog("执行指令: stream创建错误", mark);
    // Both are dereferenced below, so a missing record has to end the test here.
    ASSERT_TRUE(health);
    ASSERT_TRUE(stream);
    const std::string healthDetail = health->value("detail", ""), streamDetail = stream->value("detail", "");
    EXPECT_THAT(healthDetail, HasSubstr(link));
    EXPECT_THAT(healthDetail, HasSubstr(c.reason));
    EXPECT_THAT(healthDetail, HasSubstr(c.hint));
    EXPECT_THAT(streamDetail, HasSubstr(link));
    EXPECT_THAT(streamDetail, HasSubstr(c.reason));
    // Nothing reached the gateway's service, and nothing was tried without TLS.
    EXPECT_EQ(client->StreamCount(), 0);
    EXPECT_EQ(CountLog("执行指令: stream连接成功", mark), 0);
    // Counted on the gateway's side. This matters most for the gateway without TLS: it would
    // accept a plain connection, so a client that fell back to one would show up here.
    EXPECT_EQ(CallsSeen(), 0);
    client.reset();
  }
  // The driver is shared by the cases, so this covers all of them at once.
  EXPECT_EQ(drv.Count("Start"), 0);
}

// The gateway is in order in every case, so a failure can come only from the client's files. The
// expected text is the complete log message, compared for equality, and it names both the setting
// and the path.
TEST_F(TlsTest, AFileThatCannotBeUsedFailsEachConnectionNamingTheSettingAndTheFile) {
  const std::string dir = testsupport::TempDir() + "/tls-files";
  std::filesystem::create_directories(dir);
  const std::string missing = dir + "/missing.pem", empty = dir + "/empty.pem", text = dir + "/text.pem",
                    garbled = dir + "/garbled.pem";
  std::ofstream(empty).close();
  std::ofstream(text) << "not a certificate\n";
  // The PEM markers are well formed but what they enclose is no certificate, so looking for the
  // markers alone would not reject it.
  std::ofstream(garbled) << "-----BEGIN CERTIFICATE-----\nZ2FyYmxlZA==\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string error;
  };
  const Case cases[] = {
      {"CA missing", missing, "", "",
       "连接driver: driverGrpc.tls.caFile=" + missing + ". 读取文件错误, No such file or directory"},
      // An empty CA would silently mean the system's roots.
      {"CA empty", empty, "", "", "连接driver: driverGrpc.tls.caFile=" + empty + ". 文件中没有可用的证书"},
      {"CA garbled", garbled, "", "", "连接driver: driverGrpc.tls.caFile=" + garbled + ". 文件中没有可用的证书"},
      {"certificate missing", certs.ca, missing, certs.clientKey,
       "连接driver: driverGrpc.tls.certFile=" + missing + ". 读取文件错误, No such file or directory"},
      {"certificate is a key", certs.ca, certs.clientKey, certs.clientKey,
       "连接driver: driverGrpc.tls.certFile=" + certs.clientKey + ". 文件中没有可用的证书"},
      {"key not PEM", certs.ca, certs.clientCert, text, "连接driver: driverGrpc.tls.keyFile=" + text + ". 文件中没有可用的私钥"},
      {"key of another certificate", certs.ca, certs.clientCert, certs.serverKey,
       "连接driver: driverGrpc.tls.certFile=" + certs.clientCert + ",driverGrpc.tls.keyFile=" + certs.serverKey +
           ". 私钥与证书不匹配"},
      {"certificate without its key", certs.ca, certs.clientCert, "",
       "连接driver: driverGrpc.tls.certFile=" + certs.clientCert + ",driverGrpc.tls.keyFile=. 客户端证书和私钥须同时配置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({certs.serverCert, certs.serverKey, ""});
    // Assigning a fresh TLS value clears what the case before left; the certificate and key are
    // then set from this case.
    settings.Grpc.TLS = Trusting(c.ca);
    settings.Grpc.TLS.CertFile = c.cert;
    settings.Grpc.TLS.KeyFile = c.key;
    mark = LogMark();
    StartClient(false);
    // Each connection attempt fails the same way, before any call.
    EXPECT_TRUE(Eventually([&] { return CountLog(c.error, mark) >= 2; }))
        << ::testing::PrintToString(LogMessages(mark));
    // The message was already seen at least twice, so this returns at once with the first record,
    // whose level is checked next.
    std::optional<json::Json> rec = WaitLog(c.error, mark);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->value("level", ""), "ERROR");
    // The health check never starts, because the connection fails while the files are being read.
    EXPECT_EQ(CountLog("健康检查: 启动", mark), 0);
    EXPECT_EQ(CallsSeen(), 0);
    client.reset();
  }
}

// A TCP listener on the loopback that accepts one connection and keeps what
// arrives on it, answering nothing.
class Recorder {
 public:
  Recorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which lets the system choose a free one;
    // getsockname then reads it back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The calls run in this order and stop at the first failure. A failed socket call ends here
    // too, since bind rejects a descriptor of -1.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // A constructor cannot use ASSERT, so the failure is recorded and the thread is never
      // started, which the destructor allows for.
      ADD_FAILURE() << "recorder: cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    // Started in the body and not in the initializer list: by now the port is known and the
    // members declared after the thread, the mutex and the buffer, exist.
    thread_ = std::thread([this] { run(); });
  }
  ~Recorder() {
    // The order matters: the flag ends the polling, the join waits for the thread to leave, and
    // only then is the listening descriptor closed, so the thread never polls a closed one.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  int port() const { return port_; }
  std::string Bytes() const {
    base::MutexLock lock(mu_);
    return bytes_;
  }

 private:
  // Polls in short steps so that the destructor's flag is seen.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // A hang-up or an error also counts as readable; the read that follows then returns 0 or
      // less and ends the loop. A stop is noticed after about 20 ms at most.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void run() {
    if (!Readable(fd_)) return;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (Readable(c)) {
      // Read without the lock, so Bytes is not held up; the lock covers only the append.
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      base::MutexLock lock(mu_);
      bytes_.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable base::Mutex mu_;
  std::string bytes_ GUARDED_BY(mu_);
};

TEST_F(TlsTest, WithTLSTheClientOpensWithAHandshakeAndSendsNothingInTheClear) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  {
    // The recorder sees what goes out: without TLS, HTTP/2 at once.
    Recorder rec;
    // Points the client at the recorder in place of the simulator that set-up started.
    settings.Grpc.Port = rec.port();
    StartClient(false);
    ASSERT_TRUE(Eventually([&] { return rec.Bytes().size() >= preface.size(); }));
    EXPECT_EQ(rec.Bytes().substr(0, preface.size()), preface);
    // The client must go before the closing brace destroys the recorder it is connected to.
    client.reset();
  }
  Recorder rec;
  settings.Grpc.Port = rec.port();
  // Which CA is trusted makes no difference here: the recorder never answers, so no certificate
  // arrives to be checked.
  settings.Grpc.TLS = Trusting(certs.otherCa);
  StartClient(false);
  // One whole TLS record: a handshake record holding a ClientHello.
  auto whole = [](const std::string& b) {
    // A record has a 5-byte header whose bytes 3 and 4 hold the body's length, high byte first.
    // With 0x02 and 0x00 the length is 512, so 517 bytes are needed. The casts to uint8_t keep a
    // byte of 0x80 or more from turning negative where char is signed.
    return b.size() >= 5 && b.size() >= 5 + ((static_cast<size_t>(static_cast<uint8_t>(b[3])) << 8) |
                                             static_cast<uint8_t>(b[4]));
  };
  ASSERT_TRUE(Eventually([&] { return whole(rec.Bytes()); }));
  // One copy for all the checks below, since more bytes may still arrive.
  const std::string b = rec.Bytes();
  EXPECT_EQ(b[0], 0x16);  // handshake
  EXPECT_EQ(b[1], 0x03);
  EXPECT_EQ(b[5], 0x01);  // ClientHello
  EXPECT_THAT(b, Not(HasSubstr(preface)));
  EXPECT_THAT(b, Not(HasSubstr("DriverService")));
  // The client belongs to the fixture and would outlive the local recorder, so it is ended here.
  client.reset();
}

}  // namespace
}  // namespace gwtest
