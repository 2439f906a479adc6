// The election's etcd client against a real etcd: leases, the conditional
// key operations a campaign and a resignation make, and how calls behave
// when a member is unreachable, paused or restarted.
#include "internal/ha/etcd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bounded.h"
#include "tests/support/certs.h"
#include "tests/support/etcd.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::EtcdServer;

// Far above any call timeout the tests set: a call still running at this
// bound is hanging, and the binary ends naming it.
constexpr auto kCallBound = testsupport::kStepBound;

// Runs `f` on a thread of its own and returns its result, ending the test
// binary when it does not come back within kCallBound.
template <class F>
auto Within(const std::string& what, F&& f) {
  auto fut = std::async(std::launch::async, std::forward<F>(f));
  return testsupport::GetWithin(fut, kCallBound, what);
}

ha::EtcdSettings Plain(std::vector<std::string> endpoints, std::chrono::milliseconds timeout = 1000ms) {
  ha::EtcdSettings s;
  s.endpoints = std::move(endpoints);
  s.callTimeout = timeout;
  return s;
}

std::unique_ptr<ha::Etcd> Connect(const ha::EtcdSettings& s) {
  auto [etcd, err] = ha::Etcd::Connect(s);
  EXPECT_FALSE(err) << err.Message();
  return std::move(etcd);
}

// The calls of a test, each bounded, each expected to succeed.
struct Calls {
  ha::Etcd& etcd;

  int64_t Grant(std::chrono::seconds ttl) {
    auto [id, err] = Within("grant", [&] { return etcd.Grant(ttl); });
    EXPECT_FALSE(err) << err.Message();
    EXPECT_NE(id, 0);
    return id;
  }
  int64_t KeepAlive(int64_t lease) {
    auto [ttl, err] = Within("keep-alive", [&] { return etcd.KeepAliveOnce(lease); });
    EXPECT_FALSE(err) << err.Message();
    return ttl;
  }
  void Revoke(int64_t lease) {
    base::Error err = Within("revoke", [&] { return etcd.Revoke(lease); });
    EXPECT_FALSE(err) << err.Message();
  }
  // Whether it created (or already held) the key; `holder` gets the value
  // found otherwise.
  bool Create(const std::string& key, const std::string& value, int64_t lease, std::string* holder = nullptr) {
    std::string h;
    auto [created, err] = Within("create", [&] { return etcd.CreateIfAbsent(key, value, lease, h); });
    EXPECT_FALSE(err) << key << ": " << err.Message();
    if (holder != nullptr) *holder = h;
    return created;
  }
  ha::Etcd::Got Get(const std::string& key) {
    auto [got, err] = Within("get", [&] { return etcd.Get(key); });
    EXPECT_FALSE(err) << key << ": " << err.Message();
    return got;
  }
  void DeleteIfLease(const std::string& key, int64_t lease) {
    base::Error err = Within("delete", [&] { return etcd.DeleteIfLease(key, lease); });
    EXPECT_FALSE(err) << key << ": " << err.Message();
  }
};

std::string TestKey(const std::string& suffix = "") {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string("/gbt/test/") + info->test_suite_name() + "/" + info->name() + suffix;
}

// Polls until `done` holds, for at most `bound`; whether it did.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One member shared by the suites that leave it running.
class EtcdTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new EtcdServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static EtcdServer& server() { return *server_; }

  std::unique_ptr<ha::Etcd> NewClient() { return Connect(Plain({server_->endpoint()})); }

 private:
  static EtcdServer* server_;
};

EtcdServer* EtcdTest::server_ = nullptr;

// ------------------------------------------------------------------ leases

TEST_F(EtcdTest, LeaseGrantKeepAliveRevoke) {
  auto etcd = NewClient();
  Calls c{*etcd};
  const int64_t lease = c.Grant(30s);
  // A renewal sets the lease back to its whole TTL; the second round trip
  // goes over the same stream.
  EXPECT_EQ(c.KeepAlive(lease), 30);
  EXPECT_EQ(c.KeepAlive(lease), 30);
  c.Revoke(lease);
  EXPECT_LE(c.KeepAlive(lease), 0) << "a revoked lease renewed";
  // Revoking what is gone already is what a second resignation does.
  c.Revoke(lease);
  EXPECT_LE(c.KeepAlive(lease + 1000), 0) << "a lease never granted renewed";
  // The stream that answered "gone" still serves a live lease.
  const int64_t other = c.Grant(20s);
  EXPECT_EQ(c.KeepAlive(other), 20);
  c.Revoke(other);
}

TEST_F(EtcdTest, KeyGoesWithItsExpiredLease) {
  auto a = NewClient();
  auto b = NewClient();
  Calls ca{*a}, cb{*b};
  const std::string key = TestKey();
  const int64_t lease = ca.Grant(1s);
  ASSERT_TRUE(ca.Create(key, "a", lease));
  // No keep-alive: etcd revokes the lease once its TTL has passed (its
  // expiry sweep runs twice a second), and the key with it.
  EXPECT_TRUE(WaitFor([&] { return !cb.Get(key).found; }, 30s)) << "the key outlived its lease";
  EXPECT_LE(ca.KeepAlive(lease), 0);
  const int64_t next = cb.Grant(30s);
  EXPECT_TRUE(cb.Create(key, "b", next)) << "the key of an expired leader could not be taken over";
  cb.Revoke(next);
}

// -------------------------------------------------------------- election

TEST_F(EtcdTest, CreateIfAbsentElectsOneHolder) {
  auto a = NewClient();
  auto b = NewClient();
  Calls ca{*a}, cb{*b};
  const std::string key = TestKey();
  EXPECT_FALSE(ca.Get(key).found);

  const int64_t la = ca.Grant(30s);
  const int64_t lb = cb.Grant(30s);
  std::string holder;
  EXPECT_TRUE(ca.Create(key, "instance-a", la, &holder));
  EXPECT_FALSE(cb.Create(key, "instance-b", lb, &holder));
  EXPECT_EQ(holder, "instance-a");
  // A campaign retried by the holder (its first answer lost) still leads.
  EXPECT_TRUE(ca.Create(key, "instance-a", la, &holder));

  const ha::Etcd::Got got = cb.Get(key);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.value, "instance-a");
  EXPECT_EQ(got.lease, la);
  EXPECT_GT(got.modRevision, 0);

  // A key without a lease would outlive its holder: refused.
  std::string h;
  auto [created, err] = Within("create without lease", [&] { return a->CreateIfAbsent(key + "-x", "v", 0, h); });
  EXPECT_TRUE(err);
  EXPECT_FALSE(created);
  EXPECT_FALSE(ca.Get(key + "-x").found);

  ca.Revoke(la);
  cb.Revoke(lb);
}

TEST_F(EtcdTest, DeleteIfLeaseRemovesOnlyItsOwnKey) {
  auto etcd = NewClient();
  Calls c{*etcd};
  const int64_t holder = c.Grant(30s);
  const int64_t other = c.Grant(30s);
  struct Case {
    const char* name;
    bool present;           // the key exists, attached to `holder`
    bool asHolder;          // deleted with `holder` (else with `other`)
    bool remains;
  } cases[] = {
      {"own key", true, true, false},
      {"successor's key", true, false, true},
      {"absent key", false, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string key = TestKey(std::string("/") + tc.name);
    if (tc.present) {
      ASSERT_TRUE(c.Create(key, "v", holder));
    }
    c.DeleteIfLease(key, tc.asHolder ? holder : other);
    const ha::Etcd::Got got = c.Get(key);
    EXPECT_EQ(got.found, tc.remains);
    if (tc.remains) {
      EXPECT_EQ(got.lease, holder);
    }
  }
  c.Revoke(holder);
  c.Revoke(other);
}

TEST_F(EtcdTest, RevokeDeletesTheKeysOfTheLease) {
  auto etcd = NewClient();
  Calls c{*etcd};
  const int64_t lease = c.Grant(30s);
  const int64_t other = c.Grant(30s);
  ASSERT_TRUE(c.Create(TestKey("/1"), "v", lease));
  ASSERT_TRUE(c.Create(TestKey("/2"), "v", lease));
  ASSERT_TRUE(c.Create(TestKey("/other"), "v", other));
  c.Revoke(lease);
  EXPECT_FALSE(c.Get(TestKey("/1")).found);
  EXPECT_FALSE(c.Get(TestKey("/2")).found);
  EXPECT_TRUE(c.Get(TestKey("/other")).found) << "revoking one lease took another lease's key";
  c.Revoke(other);
  EXPECT_FALSE(c.Get(TestKey("/other")).found);
}

// The renewal loop and the campaign share one client.
TEST_F(EtcdTest, TwoThreadsShareOneClient) {
  auto etcd = NewClient();
  Calls c{*etcd};
  const int64_t lease = c.Grant(30s);
  const std::string key = TestKey();
  constexpr int kRounds = 40;
  auto renew = std::async(std::launch::async, [&] {
    int renewed = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto [ttl, err] = etcd->KeepAliveOnce(lease);
      if (!err && ttl > 0) ++renewed;
    }
    return renewed;
  });
  auto campaign = std::async(std::launch::async, [&] {
    int held = 0;
    for (int i = 0; i < kRounds; ++i) {
      std::string holder;
      auto [created, err] = etcd->CreateIfAbsent(key, "me", lease, holder);
      auto [got, gerr] = etcd->Get(key);
      if (!err && created && !gerr && got.found && got.lease == lease) ++held;
    }
    return held;
  });
  EXPECT_EQ(testsupport::GetWithin(renew, 60s, "keep-alive loop"), kRounds);
  EXPECT_EQ(testsupport::GetWithin(campaign, 60s, "campaign loop"), kRounds);
  c.DeleteIfLease(key, lease);
  EXPECT_FALSE(c.Get(key).found);
  c.Revoke(lease);
}

// ------------------------------------------------------------- failover

// Every call of a campaign against a client; each must succeed.
void Campaign(ha::Etcd& etcd, const std::string& key) {
  Calls c{etcd};
  const int64_t lease = c.Grant(30s);
  EXPECT_EQ(c.KeepAlive(lease), 30);
  EXPECT_TRUE(c.Create(key, "me", lease));
  EXPECT_EQ(c.Get(key).lease, lease);
  c.DeleteIfLease(key, lease);
  EXPECT_FALSE(c.Get(key).found);
  c.Revoke(lease);
}

TEST_F(EtcdTest, UnreachableEndpointsAreSkipped) {
  const std::string live = server().endpoint();
  const std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const std::string dead2 = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"dead first", {dead, live}},
      {"two dead first", {dead, dead2, live}},
      {"live first", {live, dead}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto etcd = Connect(Plain(tc.endpoints));
    ASSERT_TRUE(etcd);
    Campaign(*etcd, TestKey(std::string("/") + tc.name));
    EXPECT_EQ(etcd->CurrentEndpoint(), live);
  }
}

// Only Transient errors from calls no endpoint could serve; a call on a
// fresh stream or channel each, so every kind of call is seen failing.
void ExpectAllFailTransient(ha::Etcd& etcd, int64_t lease, const std::string& key) {
  std::string holder;
  struct Call {
    const char* name;
    std::function<base::Error()> run;
  } calls[] = {
      {"grant", [&] { return etcd.Grant(30s).second; }},
      {"keep-alive", [&] { return etcd.KeepAliveOnce(lease).second; }},
      {"create", [&] { return etcd.CreateIfAbsent(key + "/new", "v", lease, holder).second; }},
      {"get", [&] { return etcd.Get(key).second; }},
      {"delete", [&] { return etcd.DeleteIfLease(key + "/gone", lease); }},
      {"revoke", [&] { return etcd.Revoke(lease + 1); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    const base::Error err = Within(call.name, call.run);
    EXPECT_TRUE(err) << "succeeded without a reachable member";
    EXPECT_TRUE(base::IsTransient(err)) << err.Message();
  }
}

TEST(EtcdUnreachable, NoEndpointAnswersIsTransient) {
  auto etcd = Connect(Plain({"127.0.0.1:" + std::to_string(testsupport::FreePort()),
                             "127.0.0.1:" + std::to_string(testsupport::FreePort())},
                            500ms));
  ASSERT_TRUE(etcd);
  ExpectAllFailTransient(*etcd, 12345, TestKey());
}

TEST(EtcdOutage, PausedMemberFailsCallsUntilResumed) {
  EtcdServer server;
  auto etcd = Connect(Plain({server.endpoint()}, 500ms));
  ASSERT_TRUE(etcd);
  Calls c{*etcd};
  const std::string key = TestKey();
  const int64_t lease = c.Grant(60s);
  ASSERT_TRUE(c.Create(key, "me", lease));
  ASSERT_EQ(c.KeepAlive(lease), 60);  // the stream is open when the member stops

  ASSERT_TRUE(server.Pause());
  // The requests of the paused member's connections wait in its buffers:
  // those that change something (they get the keys and lease of their own)
  // may still be carried out once it runs again.
  ExpectAllFailTransient(*etcd, lease, key);
  server.Resume();

  EXPECT_TRUE(WaitFor([&] { return !Within("get", [&] { return etcd->Get(key); }).second; }, 30s))
      << "no call succeeded after the member was resumed";
  EXPECT_EQ(c.KeepAlive(lease), 60);
  const ha::Etcd::Got got = c.Get(key);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.lease, lease);
  EXPECT_TRUE(c.Create(key, "me", lease));
  c.Revoke(lease);
}

TEST(EtcdOutage, RestartedMemberServesAgain) {
  EtcdServer server;
  auto etcd = Connect(Plain({server.endpoint()}));
  ASSERT_TRUE(etcd);
  Calls c{*etcd};
  const std::string key = TestKey();
  const int64_t lease = c.Grant(60s);
  ASSERT_TRUE(c.Create(key, "me", lease));
  ASSERT_EQ(c.KeepAlive(lease), 60);

  server.Stop();
  ExpectAllFailTransient(*etcd, lease, key);
  ASSERT_TRUE(server.Start());

  // The lease and its key are in the member's data.
  EXPECT_EQ(c.KeepAlive(lease), 60);
  const ha::Etcd::Got got = c.Get(key);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.lease, lease);

  // A restart between two renewals: the stream of the first is dead when
  // the second comes, which goes over a new one without failing.
  server.Stop();
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(c.KeepAlive(lease), 60);
  c.Revoke(lease);
  EXPECT_FALSE(c.Get(key).found);
}

// ------------------------------------------------------------------ TLS

TEST(EtcdTls, CertificatesAndNames) {
  const testsupport::Certs& certs = testsupport::TestCerts();
  ASSERT_EQ(certs.error, "");
  // One member that wants client certificates, one whose certificate is
  // for another name than its address.
  EtcdServer verified(testsupport::TLSListener{certs.ca, certs.serverCert, certs.serverKey, true});
  EtcdServer named(testsupport::TLSListener{certs.ca, certs.namedCert, certs.namedKey, false});
  struct Case {
    const char* name;
    const EtcdServer& server;
    std::string ca, cert, key, serverName;
    bool works;
  } cases[] = {
      {"client certificate shown", verified, certs.ca, certs.clientCert, certs.clientKey, "", true},
      {"client certificate missing", verified, certs.ca, "", "", "", false},
      {"server of another CA", verified, certs.otherCa, certs.clientCert, certs.clientKey, "", false},
      {"server name given", named, certs.ca, "", "", testsupport::Certs::kOtherName, true},
      {"server name not matching", named, certs.ca, "", "", "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ha::EtcdSettings s = Plain({tc.server.endpoint()});
    s.tls = true;
    s.caFile = tc.ca;
    s.certFile = tc.cert;
    s.keyFile = tc.key;
    s.serverName = tc.serverName;
    auto etcd = Connect(s);
    ASSERT_TRUE(etcd);
    auto [got, err] = Within("get", [&] { return etcd->Get(TestKey()); });
    if (tc.works) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(got.found);
      Campaign(*etcd, TestKey(std::string("/") + tc.name));
    } else {
      EXPECT_TRUE(err) << "a call succeeded over a link that should not have been trusted";
    }
  }
}

TEST(EtcdConnect, RefusesBadSettings) {
  const testsupport::Certs& certs = testsupport::TestCerts();
  ASSERT_EQ(certs.error, "");
  const std::string notPem = testsupport::TempDir() + "/not-a-certificate.txt";
  std::ofstream(notPem) << "not a certificate\n";
  auto tls = [](std::string ca, std::string cert, std::string key) {
    ha::EtcdSettings s = Plain({"127.0.0.1:2379"});
    s.tls = true;
    s.caFile = std::move(ca);
    s.certFile = std::move(cert);
    s.keyFile = std::move(key);
    return s;
  };
  struct Case {
    const char* name;
    ha::EtcdSettings settings;
  } cases[] = {
      {"no endpoints", Plain({})},
      {"empty endpoint", Plain({"127.0.0.1:2379", ""})},
      {"zero call timeout", Plain({"127.0.0.1:2379"}, 0ms)},
      {"missing CA file", tls(testsupport::TempDir() + "/no-such-ca.pem", "", "")},
      {"CA file without PEM", tls(notPem, "", "")},
      {"certificate without key", tls(certs.ca, certs.clientCert, "")},
      {"key without certificate", tls(certs.ca, "", certs.clientKey)},
      {"missing key file", tls(certs.ca, certs.clientCert, testsupport::TempDir() + "/no-such-key.pem")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [etcd, err] = ha::Etcd::Connect(tc.settings);
    EXPECT_TRUE(err);
    EXPECT_FALSE(etcd);
  }
}

}  // namespace
