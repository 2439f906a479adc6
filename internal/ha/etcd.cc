#include "internal/ha/etcd.h"

#include "sdk/conn/rpc/rpc.h"

#include "base/fmt.h"
#include "etcd/etcd.grpc.pb.h"

namespace ha {

namespace {

using Clock = std::chrono::system_clock;  // gRPC's deadlines are wall-clock
namespace pb = etcdserverpb;

// The member could not serve the call: gRPC found no connection (refused,
// TLS handshake failed), nothing answered in time, or etcd itself said it
// has no raft leader or timed out waiting for one (it reports those as
// Unavailable). Another member, or the same one later, may do better.
bool Unreachable(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

base::Error StatusError(const char* what, const std::string& endpoint, const grpc::Status& st) {
  base::Error err = base::Errorf("etcd %s (%s): %s", what, endpoint, rpc::StatusText(st));
  return Unreachable(st.error_code()) ? base::Transient(err) : err;
}

}  // namespace

// One endpoint's channel. A failover replaces it with a fresh one (a new
// generation), so a connection that went bad, or a channel that backs off
// before reconnecting, is never reused when the rotation comes back to its
// endpoint.
struct Etcd::Target {
  size_t index = 0;
  uint64_t generation = 0;
  std::string endpoint;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Lease::Stub> lease;
};

// The keep-alive stream, driven through a completion queue of its own so
// that every wait has a deadline: a member that stops answering (paused,
// partitioned) must fail the round trip at the call timeout, where the
// blocking stream API would wait for ever. Not thread-safe: the owner
// serializes round trips.
class Etcd::KeepAliveStream {
 public:
  explicit KeepAliveStream(std::shared_ptr<Target> target) : target_(std::move(target)) {
    // The call's headers go out with the first request: starting it then
    // takes no operation of its own, which the first write would otherwise
    // have to wait for (a stream takes one write at a time).
    ctx_.set_initial_metadata_corked(true);
    rw_ = target_->lease->PrepareAsyncLeaseKeepAlive(&ctx_, &cq_);
    rw_->StartCall(nullptr);
  }
  ~KeepAliveStream() {
    // Every operation must have come back before the call and its queue
    // go; cancelling makes those still out complete at once (and tells the
    // member the stream is over).
    ctx_.TryCancel();
    Drain();
    rw_.reset();
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  KeepAliveStream(const KeepAliveStream&) = delete;
  KeepAliveStream& operator=(const KeepAliveStream&) = delete;

  const std::shared_ptr<Target>& target() const { return target_; }

  // One request and its response: the TTL the lease was renewed to. A
  // failed round trip leaves the stream unusable: the caller drops it.
  grpc::Status RoundTrip(int64_t lease, Clock::time_point deadline, int64_t& ttl) {
    pb::LeaseKeepAliveRequest req;
    req.set_id(lease);
    resp_.Clear();
    rw_->Write(req, Tag(kWrite));  // serialized here: `req` may go
    rw_->Read(&resp_, Tag(kRead));
    pending_ += 2;
    switch (Await(deadline)) {
      case kDone: break;
      case kTimedOut:
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no keep-alive response within the call timeout");
      case kFailed: return Ended(deadline);
    }
    if (resp_.id() != lease) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          base::Sprintf("keep-alive response for lease %d, sent %d", resp_.id(), lease));
    }
    ttl = resp_.ttl();
    return grpc::Status::OK;
  }

 private:
  enum Op : intptr_t { kWrite = 1, kRead, kFinish };
  enum Outcome { kDone, kFailed, kTimedOut };
  static void* Tag(Op op) { return reinterpret_cast<void*>(static_cast<intptr_t>(op)); }

  // Waits for every operation out to come back.
  Outcome Await(Clock::time_point deadline) {
    while (pending_ > 0) {
      void* tag;
      bool ok = false;
      if (cq_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return kTimedOut;
      --pending_;
      if (!ok) return kFailed;
    }
    return kDone;
  }

  void Drain() {
    void* tag;
    bool ok;
    while (pending_ > 0 && cq_.Next(&tag, &ok)) --pending_;
  }

  // The status the server ended the call with, once an operation failed.
  grpc::Status Ended(Clock::time_point deadline) {
    if (Await(deadline) == kTimedOut) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "keep-alive stream did not end within the call timeout");
    }
    grpc::Status st;
    rw_->Finish(&st, Tag(kFinish));
    ++pending_;
    if (Await(deadline) == kTimedOut) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "keep-alive stream did not end within the call timeout");
    }
    // A stream the server closes without an error is no less gone.
    if (st.ok()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "keep-alive stream closed by the server");
    return st;
  }

  const std::shared_ptr<Target> target_;
  // Destroyed in reverse: the stream before its call (the context), both
  // before the queue.
  grpc::CompletionQueue cq_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>> rw_;
  // Filled by a read that may still be out when a round trip gives up: it
  // lives as long as the stream.
  pb::LeaseKeepAliveResponse resp_;
  int pending_ = 0;
};

std::pair<std::unique_ptr<Etcd>, base::Error> Etcd::Connect(const EtcdSettings& s) {
  if (s.endpoints.empty()) return {nullptr, base::Error::New("etcd: no endpoints")};
  for (const std::string& e : s.endpoints) {
    if (e.empty()) return {nullptr, base::Error::New("etcd: an empty endpoint")};
  }
  if (s.callTimeout <= std::chrono::milliseconds::zero()) {
    return {nullptr, base::Errorf("etcd: call timeout %d ms is not positive", s.callTimeout.count())};
  }
  auto args = std::make_unique<grpc::ChannelArguments>();
  // Channels to one target otherwise share their connections process-wide:
  // the fresh channel of a failover would get the one it means to leave.
  args->SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (base::Error err = rpc::TransportCredentials({s.tls, s.caFile, s.certFile, s.keyFile, s.serverName}, "连接etcd",
                                                  "ha.etcd.tls", *args, creds)) {
    return {nullptr, err};
  }
  return {std::unique_ptr<Etcd>(new Etcd(s, std::move(creds), std::move(args))), nullptr};
}

Etcd::Etcd(EtcdSettings s, std::shared_ptr<grpc::ChannelCredentials> creds,
           std::unique_ptr<grpc::ChannelArguments> args)
    : settings_(std::move(s)), creds_(std::move(creds)), args_(std::move(args)) {
  base::MutexLock lock(mu_);
  target_ = newTarget(0, 0);
}

std::shared_ptr<Etcd::Target> Etcd::newTarget(size_t index, uint64_t generation) const {
  auto t = std::make_shared<Target>();
  t->index = index;
  t->generation = generation;
  t->endpoint = settings_.endpoints[index];
  // No I/O: the channel connects on its first call.
  t->channel = grpc::CreateCustomChannel(t->endpoint, creds_, *args_);
  t->kv = pb::KV::NewStub(t->channel);
  t->lease = pb::Lease::NewStub(t->channel);
  return t;
}

Etcd::~Etcd() {
  base::MutexLock lock(kaMu_);
  ka_.reset();
}

std::shared_ptr<Etcd::Target> Etcd::current() const {
  base::MutexLock lock(mu_);
  return target_;
}

std::string Etcd::CurrentEndpoint() const { return current()->endpoint; }

void Etcd::failover(const std::shared_ptr<Target>& failed) {
  base::MutexLock lock(mu_);
  if (target_->generation != failed->generation) return;  // someone moved on already
  index_ = (index_ + 1) % settings_.endpoints.size();
  ++generation_;
  target_ = newTarget(index_, generation_);
}

template <class Fn>
base::Error Etcd::unary(const char* what, Fn&& call) {
  const Clock::time_point deadline = Clock::now() + settings_.callTimeout;
  base::Error err;
  // Each endpoint at most once: a refusal is quick and leaves time for the
  // next; a member that does not answer takes the whole deadline.
  for (size_t tried = 0; tried < settings_.endpoints.size(); ++tried) {
    std::shared_ptr<Target> t = current();
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    const grpc::Status st = call(*t, ctx);
    if (st.ok()) return nullptr;
    err = StatusError(what, t->endpoint, st);
    if (!Unreachable(st.error_code())) return err;
    failover(t);
    if (Clock::now() >= deadline) break;
  }
  return err;
}

std::pair<int64_t, base::Error> Etcd::Grant(std::chrono::seconds ttl) {
  pb::LeaseGrantRequest req;
  req.set_ttl(ttl.count());
  pb::LeaseGrantResponse resp;
  // A grant retried on another member after the first went through but its
  // answer was lost leaves a lease nobody keeps alive: it expires by itself.
  base::Error err = unary("lease grant", [&](Target& t, grpc::ClientContext& ctx) {
    resp.Clear();
    return t.lease->LeaseGrant(&ctx, req, &resp);
  });
  if (err) return {0, err};
  if (!resp.error().empty()) return {0, base::Errorf("etcd lease grant: %s", resp.error())};
  if (resp.id() == 0) return {0, base::Error::New("etcd lease grant: no lease id in the response")};
  return {resp.id(), nullptr};
}

base::Error Etcd::Revoke(int64_t lease) {
  pb::LeaseRevokeRequest req;
  req.set_id(lease);
  pb::LeaseRevokeResponse resp;
  return unary("lease revoke", [&](Target& t, grpc::ClientContext& ctx) {
    grpc::Status st = t.lease->LeaseRevoke(&ctx, req, &resp);
    // etcd's answer for a lease it does not know: expired, revoked before,
    // or by an attempt of this very call whose answer was lost.
    if (st.error_code() == grpc::StatusCode::NOT_FOUND) return grpc::Status::OK;
    return st;
  });
}

std::pair<int64_t, base::Error> Etcd::KeepAliveOnce(int64_t lease) {
  const Clock::time_point deadline = Clock::now() + settings_.callTimeout;
  base::MutexLock lock(kaMu_);
  base::Error err;
  // A stream opened before this call may have died since (the member
  // restarted, or ended its streams): whatever its failure, the request
  // goes again over a new one. A new stream that cannot reach its member
  // moves on through the endpoints like a unary call.
  size_t opened = 0;
  while (opened < settings_.endpoints.size()) {
    bool fresh = false;
    if (!ka_) {
      ka_ = std::make_unique<KeepAliveStream>(current());
      fresh = true;
      ++opened;
    }
    int64_t ttl = 0;
    const grpc::Status st = ka_->RoundTrip(lease, deadline, ttl);
    if (st.ok()) return {ttl, nullptr};
    const std::shared_ptr<Target> t = ka_->target();
    ka_.reset();
    err = StatusError("lease keep-alive", t->endpoint, st);
    if (Unreachable(st.error_code())) {
      failover(t);
    } else if (fresh) {
      return {0, err};  // the member's own answer
    }
    if (Clock::now() >= deadline) break;
  }
  return {0, err};
}

std::pair<bool, base::Error> Etcd::CreateIfAbsent(const std::string& key, const std::string& value, int64_t lease,
                                                  std::string& holder) {
  // Without a lease the key would outlive a crashed leader, and "ours"
  // could not be told from anyone else's.
  if (lease == 0) return {false, base::Errorf("etcd create %q: no lease", key)};
  pb::TxnRequest req;
  pb::Compare* absent = req.add_compare();
  absent->set_key(key);
  absent->set_target(pb::Compare::CREATE);
  absent->set_result(pb::Compare::EQUAL);
  absent->set_create_revision(0);  // what etcd compares a missing key's revision as
  pb::PutRequest* put = req.add_success()->mutable_request_put();
  put->set_key(key);
  put->set_value(value);
  put->set_lease(lease);
  req.add_failure()->mutable_request_range()->set_key(key);
  pb::TxnResponse resp;
  if (base::Error err = unary("create", [&](Target& t, grpc::ClientContext& ctx) {
        resp.Clear();
        return t.kv->Txn(&ctx, req, &resp);
      })) {
    return {false, err};
  }
  if (resp.succeeded()) return {true, nullptr};
  if (resp.responses_size() != 1 || !resp.responses(0).has_response_range() ||
      resp.responses(0).response_range().kvs_size() == 0) {
    return {false, base::Errorf("etcd create %q: the key exists but its read came back empty", key)};
  }
  const mvccpb::KeyValue& kv = resp.responses(0).response_range().kvs(0);
  holder = kv.value();
  // Attached to our lease: an earlier attempt of ours (one whose answer was
  // lost before a retry) created it.
  return {kv.lease() == lease, nullptr};
}

std::pair<Etcd::Got, base::Error> Etcd::Get(const std::string& key) {
  pb::RangeRequest req;
  req.set_key(key);
  pb::RangeResponse resp;
  if (base::Error err = unary("get", [&](Target& t, grpc::ClientContext& ctx) {
        resp.Clear();
        return t.kv->Range(&ctx, req, &resp);
      })) {
    return {Got{}, err};
  }
  Got got;
  if (resp.kvs_size() == 0) return {got, nullptr};
  const mvccpb::KeyValue& kv = resp.kvs(0);
  got.found = true;
  got.value = kv.value();
  got.lease = kv.lease();
  got.modRevision = kv.mod_revision();
  return {got, nullptr};
}

base::Error Etcd::DeleteIfLease(const std::string& key, int64_t lease) {
  if (lease == 0) return base::Errorf("etcd delete %q: no lease", key);
  pb::TxnRequest req;
  pb::Compare* ours = req.add_compare();
  ours->set_key(key);
  ours->set_target(pb::Compare::LEASE);
  ours->set_result(pb::Compare::EQUAL);
  // A missing key compares as lease 0, never equal to ours.
  ours->set_lease(lease);
  req.add_success()->mutable_request_delete_range()->set_key(key);
  pb::TxnResponse resp;
  return unary("delete", [&](Target& t, grpc::ClientContext& ctx) {
    resp.Clear();
    return t.kv->Txn(&ctx, req, &resp);
  });
}

}  // namespace ha
