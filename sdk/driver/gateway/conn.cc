#include "sdk/driver/gateway/conn.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/fmt.h"

namespace gateway {

namespace {

constexpr char kClosing[] = "grpc: the client connection is closing";

// The contents of one TLS file.
base::Error ReadFile(const char* setting, const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Errorf("连接driver: %s=%s. 读取文件错误, %s", setting, path, std::strerror(errno));
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return base::Errorf("连接driver: %s=%s. 读取文件错误, %s", setting, path, std::strerror(errno));
  out = s.str();
  return nullptr;
}

// The files are parsed here only to refuse what gRPC cannot use, naming
// the setting: gRPC itself would take an empty CA for "the system's roots",
// and would fail every call on a CA, certificate or key it cannot load with
// nothing but "empty address list".
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bio Reader(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free); }

// The first certificate of `pem`; none when it holds none.
X509Ptr FirstCert(const std::string& pem) {
  Bio bio = Reader(pem);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  ERR_clear_error();
  return cert;
}

// No passphrase: an encrypted key is not asked for on the terminal but
// refused (gRPC could not use it either).
int NoPassphrase(char*, int, int, void*) { return -1; }

KeyPtr PrivateKey(const std::string& pem) {
  Bio bio = Reader(pem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr, EVP_PKEY_free);
  ERR_clear_error();
  return key;
}

}  // namespace

base::Error TransportCredentials(const grpccfg::TLS& tls, grpc::ChannelArguments& args,
                                 std::shared_ptr<grpc::ChannelCredentials>& creds) {
  if (!tls.Enable) {
    creds = grpc::InsecureChannelCredentials();
    return nullptr;
  }
  if (tls.CertFile.empty() != tls.KeyFile.empty()) {
    return base::Errorf("连接driver: driverGrpc.tls.certFile=%s,driverGrpc.tls.keyFile=%s. 客户端证书和私钥须同时配置",
                        tls.CertFile, tls.KeyFile);
  }
  grpc::SslCredentialsOptions opts;
  if (!tls.CAFile.empty()) {
    if (base::Error err = ReadFile("driverGrpc.tls.caFile", tls.CAFile, opts.pem_root_certs)) return err;
    if (!FirstCert(opts.pem_root_certs)) {
      return base::Errorf("连接driver: driverGrpc.tls.caFile=%s. 文件中没有可用的证书", tls.CAFile);
    }
  }
  if (!tls.CertFile.empty()) {
    if (base::Error err = ReadFile("driverGrpc.tls.certFile", tls.CertFile, opts.pem_cert_chain)) return err;
    if (base::Error err = ReadFile("driverGrpc.tls.keyFile", tls.KeyFile, opts.pem_private_key)) return err;
    X509Ptr cert = FirstCert(opts.pem_cert_chain);
    if (!cert) return base::Errorf("连接driver: driverGrpc.tls.certFile=%s. 文件中没有可用的证书", tls.CertFile);
    KeyPtr key = PrivateKey(opts.pem_private_key);
    if (!key) return base::Errorf("连接driver: driverGrpc.tls.keyFile=%s. 文件中没有可用的私钥", tls.KeyFile);
    const bool matches = X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    if (!matches) {
      return base::Errorf("连接driver: driverGrpc.tls.certFile=%s,driverGrpc.tls.keyFile=%s. 私钥与证书不匹配",
                          tls.CertFile, tls.KeyFile);
    }
  }
  if (!tls.ServerName.empty()) args.SetSslTargetNameOverride(tls.ServerName);
  creds = grpc::SslCredentials(opts);
  if (!creds) return base::Error::New("连接driver: 无法建立TLS凭据");
  return nullptr;
}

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
