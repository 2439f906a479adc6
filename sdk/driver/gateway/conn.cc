#include "sdk/driver/gateway/conn.h"

#include <utility>

#include "base/fmt.h"
#include "sdk/conn/rpc/rpc.h"

namespace gateway {

namespace {

constexpr char kClosing[] = "grpc: the client connection is closing";

}  // namespace

base::Error TransportCredentials(const grpccfg::TLS& tls, grpc::ChannelArguments& args,
                                 std::shared_ptr<grpc::ChannelCredentials>& creds) {
  return rpc::TransportCredentials({tls.Enable, tls.CAFile, tls.CertFile, tls.KeyFile, tls.ServerName}, "连接driver",
                                   "driverGrpc.tls", args, creds);
}

base::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return nullptr;
  return base::Error::New(rpc::StatusText(status));
}

grpc::Status Conn::ClosingStatus() { return grpc::Status(grpc::StatusCode::CANCELLED, kClosing); }

Conn::Conn(std::shared_ptr<grpc::Channel> channel, grpccfg::TLS tls)
    : tls_(std::move(tls)), channel_(std::move(channel)), stub_(std::make_shared<Stub>(channel_)) {}

grpc::Status Conn::Explain(const grpc::Status& status) const {
  const std::string& text = status.error_message();
  // Only a connection that could not be made: a link that was up and
  // dropped is another story.
  if (!tls_.Enable || status.error_code() != grpc::StatusCode::UNAVAILABLE ||
      !text.starts_with("failed to connect to all addresses")) {
    return status;
  }
  std::string why;
  if (text.ends_with("Socket closed")) {
    // Under TLS 1.3 the gateway judges the client's certificate after the
    // client has finished its part of the handshake, and refuses it by
    // closing the connection without a word: this is all the client sees.
    why = tls_.CertFile.empty()
              ? "TLS 握手后网关关闭了连接, 网关可能要求客户端证书, 而 driverGrpc.tls.certFile 未配置"
              : base::Sprintf("TLS 握手后网关关闭了连接, 网关可能不接受客户端证书 driverGrpc.tls.certFile=%s",
                              tls_.CertFile);
  } else if (text.find("wrong version number") != std::string::npos) {
    why = "TLS 握手失败, 网关可能未启用TLS";
  } else {
    return status;
  }
  return grpc::Status(status.error_code(), text + "; " + why, status.error_details());
}

base::Error Conn::Close() {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<Stub> stub;
  {
    base::MutexLock lock(mu_);
    if (closed_) return StatusError(ClosingStatus());
    closed_ = true;
    for (grpc::ClientContext* c : calls_) c->TryCancel();
    channel.swap(channel_);
    stub.swap(stub_);
  }
  return nullptr;  // the channel goes here, outside the lock
}

bool Conn::Ready() {
  std::shared_ptr<grpc::Channel> channel;
  {
    base::MutexLock lock(mu_);
    channel = channel_;
  }
  return channel && channel->GetState(false) == GRPC_CHANNEL_READY;
}

std::shared_ptr<Stub> Conn::Track(grpc::ClientContext* ctx) {
  base::MutexLock lock(mu_);
  if (closed_) return nullptr;
  calls_.insert(ctx);
  return stub_;
}

void Conn::Untrack(grpc::ClientContext* ctx) {
  base::MutexLock lock(mu_);
  calls_.erase(ctx);
}

TrackedCall::TrackedCall(std::shared_ptr<Conn> conn, grpc::ClientContext* ctx)
    : conn_(std::move(conn)), ctx_(ctx), stub_(conn_ ? conn_->Track(ctx) : nullptr) {}

TrackedCall::~TrackedCall() {
  if (stub_) conn_->Untrack(ctx_);
}

}  // namespace gateway
