// A minimal client of etcd's v3 gRPC API for the leader election of the two
// service instances: leases (grant, keep alive, revoke) and the few
// conditional key operations a campaign needs.
//
// Every call is bounded by the call timeout. Failures of an etcd that cannot
// be reached (refused, unanswered, no raft leader, timed out) are
// base::Transient, and the next call goes to the next endpoint; etcd's own
// refusals (an unknown lease, a bad request) are not transient.
//
// Calls may come from several threads at once (the lease renewal loop and
// the campaign).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace grpc {
class Channel;
class ChannelCredentials;
class ChannelArguments;
}  // namespace grpc

namespace ha {

struct EtcdSettings {
  // host:port of the cluster's members, tried in turn on failure.
  std::vector<std::string> endpoints;
  bool tls = false;
  // PEM files: the CA that signed the members' certificates (empty: the
  // system's roots), and our client certificate and key (both or neither).
  std::string caFile, certFile, keyFile;
  // The name the members' certificates are checked against, when it is not
  // the host of the endpoint.
  std::string serverName;
  // Deadline of every call, a keep-alive round trip included.
  std::chrono::milliseconds callTimeout{1000};
};

class Etcd {
 public:
  // Checks the settings and reads the TLS files; connects lazily, on the
  // first call, so an etcd that is down fails calls, not this.
  static std::pair<std::unique_ptr<Etcd>, base::Error> Connect(const EtcdSettings& s);
  ~Etcd();
  Etcd(const Etcd&) = delete;
  Etcd& operator=(const Etcd&) = delete;

  // A new lease of `ttl` (etcd raises a TTL below its minimum); its id.
  std::pair<int64_t, base::Error> Grant(std::chrono::seconds ttl);
  // Ends the lease and deletes the keys attached to it. A lease that is
  // already gone is no error: resigning twice, or after expiry, is fine.
  base::Error Revoke(int64_t lease);
  // One keep-alive round trip on a long-lived bidirectional stream (opened
  // again after a failure): the TTL the lease was renewed to, 0 or less
  // when the lease is gone (expired or revoked).
  std::pair<int64_t, base::Error> KeepAliveOnce(int64_t lease);
  // Creates `key` = `value` attached to `lease` unless the key exists.
  // true: this call created it, or it already was ours (attached to
  // `lease`: a retried call whose first attempt went through); false: it
  // belongs to someone else, whose value is put into `holder`.
  std::pair<bool, base::Error> CreateIfAbsent(const std::string& key, const std::string& value, int64_t lease,
                                              std::string& holder);

  struct Got {
    bool found = false;
    std::string value;
    int64_t lease = 0;
    int64_t modRevision = 0;
  };
  // The key's value and lease (a linearizable read); found=false when the
  // key does not exist.
  std::pair<Got, base::Error> Get(const std::string& key);
  // Deletes `key` only while it is attached to `lease`: resigning never
  // removes a successor's key. A key that is absent or another lease's is
  // left alone without error.
  base::Error DeleteIfLease(const std::string& key, int64_t lease);

  // The endpoint the next call goes to (for logs and tests).
  std::string CurrentEndpoint() const;

 private:
  struct Target;
  class KeepAliveStream;

  Etcd(EtcdSettings s, std::shared_ptr<grpc::ChannelCredentials> creds, std::unique_ptr<grpc::ChannelArguments> args);

  std::shared_ptr<Target> newTarget(size_t index, uint64_t generation) const;
  // The current endpoint's channel and the generation it belongs to.
  std::shared_ptr<Target> current() const EXCLUDES(mu_);
  // Called after a call on `failed` could not reach etcd: the next call
  // goes to the next endpoint, on a fresh channel. Only the first report
  // of a failed target moves on, so two threads failing together do not
  // skip an endpoint.
  void failover(const std::shared_ptr<Target>& failed) EXCLUDES(mu_);
  // Runs one unary call against the current endpoint, moving on through
  // the endpoints while they refuse and time remains (each one is tried at
  // most once per call). `call` gets the target and the deadline.
  template <class Fn>
  base::Error unary(const char* what, Fn&& call);

  const EtcdSettings settings_;
  const std::shared_ptr<grpc::ChannelCredentials> creds_;
  const std::unique_ptr<grpc::ChannelArguments> args_;

  // Lock order: kaMu_ before mu_.
  mutable base::Mutex mu_;
  size_t index_ GUARDED_BY(mu_) = 0;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Target> target_ GUARDED_BY(mu_);

  // Keep-alive round trips are serialized: one request in flight on the
  // stream at a time, so a response always answers the request before it.
  base::Mutex kaMu_ ACQUIRED_BEFORE(mu_);
  std::unique_ptr<KeepAliveStream> ka_ GUARDED_BY(kaMu_);
};

}  // namespace ha
