// One open request stream: the call, its context and the lock that keeps
// the replies of concurrent handlers from interleaving.
#pragma once

#include "sdk/driver/gateway/grpc_api.h"  // first: see there

#include <memory>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "sdk/driver/gateway/conn.h"
#include "sdk/driver/gateway/metadata.h"

namespace gateway {

// Req: what the gateway sends on the stream; Res: the driver's replies.
template <class Req, class Res>
class Stream {
 public:
  using ReaderWriter = grpc::ClientReaderWriter<Res, Req>;

  Stream(std::shared_ptr<Conn> conn, const Metadata& md) : call_(std::move(conn), &ctx_) {
    for (const auto& [k, v] : md) ctx_.AddMetadata(k, v);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Opens the call with `open(stub, context)`; false when the connection
  // was closed already.
  template <class OpenFn>
  bool Open(OpenFn&& open) {
    if (!call_.stub()) return false;
    rw_ = open(*call_.stub(), &ctx_);
    return rw_ != nullptr;
  }

  // Only the stream's receive task reads.
  bool Read(Req* req) { return rw_->Read(req); }

  // Sends one reply. After the stream has ended, and when the call fails
  // while writing, the reply is lost with "EOF" (the call's own error is
  // what the receive task reports).
  base::Error Send(const Res& res) {
    base::MutexLock lock(sendMu_);
    if (ended_ || !rw_->Write(res)) return base::Error::New("EOF");
    return nullptr;
  }

  // After the last Read: half-closes the sending side and returns the
  // call's final status. `halfCloseFailed` tells that the half-close failed
  // although the call itself ended well (when the call failed, the
  // half-close fails with it and the status already says why).
  grpc::Status End(bool& halfCloseFailed) {
    base::MutexLock lock(sendMu_);
    ended_ = true;
    const bool halfClosed = rw_->WritesDone();
    grpc::Status s = rw_->Finish();
    halfCloseFailed = !halfClosed && s.ok();
    return s;
  }

 private:
  // Destroyed in reverse: the call, then its registration, then the
  // context the two refer to.
  grpc::ClientContext ctx_;
  TrackedCall call_;
  std::unique_ptr<ReaderWriter> rw_;
  base::Mutex sendMu_;
  bool ended_ GUARDED_BY(sendMu_) = false;
};

}  // namespace gateway
