// One connection to the gateway: the gRPC channel, the service stub on it
// and the calls running on it, so that closing the connection ends them.
#pragma once

#include "sdk/driver/gateway/grpc_api.h"  // first: see there

#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "sdk/driver/gateway/settings.h"

namespace gateway {

using Stub = ::driver::DriverService::Stub;

// The error of a failed call as the platform's logs know it:
// "rpc error: code = Unavailable desc = ...".
base::Error StatusError(const grpc::Status& status);

// The transport of a new channel as driverGrpc.tls asks for it: plaintext
// when TLS is off, otherwise TLS with the configured CA (the system's roots
// when none), the client certificate and key when given, and the name to
// check when it differs from the host (set on `args`). The files are read
// at every connection, so a renewed certificate is taken by the next one; a
// file that cannot be read fails the connection instead of weakening it.
base::Error TransportCredentials(const grpccfg::TLS& tls, grpc::ChannelArguments& args,
                                 std::shared_ptr<grpc::ChannelCredentials>& creds);

// A gRPC channel cannot be closed the way the link needs it (every call on
// it ended at once, later calls refused), so the connection keeps the
// contexts of its running calls and cancels them when it closes. It then
// drops its channel: once the cancelled calls have let go of it, the
// transport closes.
class Conn {
 public:
  // `tls`: the settings the channel was made with, for Explain.
  explicit Conn(std::shared_ptr<grpc::Channel> channel, grpccfg::TLS tls = {});
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Cancels every running call and refuses new ones. A second close fails
  // with the error of a closing connection.
  base::Error Close();

  // Whether the channel has a connected transport.
  bool Ready();

  // Registers a call made with `ctx` for cancellation by Close; the stub to
  // make it on, or none when the connection is closed. Every Track that
  // returns a stub is paired with an Untrack before `ctx` is destroyed.
  std::shared_ptr<Stub> Track(grpc::ClientContext* ctx);
  void Untrack(grpc::ClientContext* ctx);

  // Makes one unary call with `ctx`; a closed connection fails at once.
  template <class Fn>
  grpc::Status Call(grpc::ClientContext& ctx, Fn&& fn) {
    std::shared_ptr<Stub> stub = Track(&ctx);
    if (!stub) return ClosingStatus();
    grpc::Status s = fn(*stub, &ctx);
    Untrack(&ctx);
    return Explain(s);
  }

  // `status` with what it most likely means for this link added, where
  // gRPC's text of a TLS connection that could not be made leaves the
  // reader guessing; any other status unchanged.
  grpc::Status Explain(const grpc::Status& status) const;

  static grpc::Status ClosingStatus();

 private:
  const grpccfg::TLS tls_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<grpc::Channel> channel_ GUARDED_BY(mu_);
  std::shared_ptr<Stub> stub_ GUARDED_BY(mu_);
  std::set<grpc::ClientContext*> calls_ GUARDED_BY(mu_);
};

// Keeps one call registered with its connection for the life of the guard.
class TrackedCall {
 public:
  TrackedCall(std::shared_ptr<Conn> conn, grpc::ClientContext* ctx);
  ~TrackedCall();
  TrackedCall(const TrackedCall&) = delete;
  TrackedCall& operator=(const TrackedCall&) = delete;

  // The stub, or none when the connection was already closed.
  const std::shared_ptr<Stub>& stub() const { return stub_; }

 private:
  std::shared_ptr<Conn> conn_;
  grpc::ClientContext* ctx_;
  std::shared_ptr<Stub> stub_;
};

}  // namespace gateway
