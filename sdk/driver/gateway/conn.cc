#include "sdk/driver/gateway/conn.h"

#include <utility>

#include "base/fmt.h"

namespace gateway {

namespace {
constexpr char kClosing[] = "grpc: the client connection is closing";
}  // namespace

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

base::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return nullptr;
  return base::Errorf("rpc error: code = %s desc = %s", CodeName(status.error_code()), status.error_message());
}

grpc::Status Conn::ClosingStatus() { return grpc::Status(grpc::StatusCode::CANCELLED, kClosing); }

Conn::Conn(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(std::make_shared<Stub>(channel_)) {}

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
