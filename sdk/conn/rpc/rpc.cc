/*
 * Checks the TLS files of a gRPC link before a channel is built from them, and puts failed calls
 * into words. TransportCredentials reads the configured PEM files straight into the options gRPC
 * receives, then parses the same text with OpenSSL just to prove it usable; the parsed objects are
 * dropped afterwards. Failures come back as error values, and a refused file leaves `creds` as it
 * was. CodeName and StatusText are independent of this and keep no state.
 */
#include "sdk/conn/rpc/rpc.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/fmt.h"

namespace rpc {

namespace {

// The contents of one TLS file.
base::Error ReadFile(const std::string& context, const std::string& key, const std::string& path,
                     std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Errorf("%s: %s=%s. 读取文件错误, %s", context, key, path, std::strerror(errno));
  std::ostringstream s;
  // An empty file is no error here: inserting from an empty buffer sets the fail bit of `s`, not
  // the bad bit of `f`, and `out` ends up empty. The caller notices when the text yields no
  // certificate or key.
  s << f.rdbuf();
  if (f.bad()) return base::Errorf("%s: %s=%s. 读取文件错误, %s", context, key, path, std::strerror(errno));
  out = s.str();
  return nullptr;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads the bytes of `pem` in place and does not copy them, so the string has to outlive
// the result.
Bio Reader(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free); }

// The first certificate of `pem`; none when it holds none.
X509Ptr FirstCert(const std::string& pem) {
  Bio bio = Reader(pem);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  // OpenSSL's error queue belongs to the thread and keeps its entries until cleared. One left by a
  // failed parse could make a later, unrelated TLS call on this thread look failed.
  ERR_clear_error();
  return cert;
}

// No passphrase: an encrypted key is not asked for on the terminal but
// refused (gRPC could not use it either).
int NoPassphrase(char*, int, int, void*) { return -1; }

// Null stands for text without a key, for a damaged key and for an encrypted one alike; the caller
// cannot tell them apart.
KeyPtr PrivateKey(const std::string& pem) {
  Bio bio = Reader(pem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr, EVP_PKEY_free);
  ERR_clear_error();
  return key;
}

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

std::string StatusText(const grpc::Status& status) {
  return base::Sprintf("rpc error: code = %s desc = %s", CodeName(status.error_code()), status.error_message());
}

base::Error TransportCredentials(const TlsFiles& tls, const std::string& context, const std::string& setting,
                                 grpc::ChannelArguments& args, std::shared_ptr<grpc::ChannelCredentials>& creds) {
  // With TLS off the file settings are not looked at, so even a certificate without its key is
  // accepted, and `args` stays untouched.
  if (!tls.enable) {
    creds = grpc::InsecureChannelCredentials();
    return nullptr;
  }
  const std::string caKey = setting + ".caFile", certKey = setting + ".certFile", keyKey = setting + ".keyFile";
  // True when exactly one of the two is set. Both empty means no client certificate; both set are
  // read and compared below.
  if (tls.certFile.empty() != tls.keyFile.empty()) {
    return base::Errorf("%s: %s=%s,%s=%s. 客户端证书和私钥须同时配置", context, certKey, tls.certFile, keyKey,
                        tls.keyFile);
  }
  grpc::SslCredentialsOptions opts;
  if (!tls.caFile.empty()) {
    if (base::Error err = ReadFile(context, caKey, tls.caFile, opts.pem_root_certs)) return err;
    if (!FirstCert(opts.pem_root_certs)) return base::Errorf("%s: %s=%s. 文件中没有可用的证书", context, caKey, tls.caFile);
  }
  if (!tls.certFile.empty()) {
    if (base::Error err = ReadFile(context, certKey, tls.certFile, opts.pem_cert_chain)) return err;
    if (base::Error err = ReadFile(context, keyKey, tls.keyFile, opts.pem_private_key)) return err;
    // The key is compared with the first certificate of the file alone, so the client's own
    // certificate must stand before any intermediates.
    X509Ptr cert = FirstCert(opts.pem_cert_chain);
    if (!cert) return base::Errorf("%s: %s=%s. 文件中没有可用的证书", context, certKey, tls.certFile);
    KeyPtr key = PrivateKey(opts.pem_private_key);
    if (!key) return base::Errorf("%s: %s=%s. 文件中没有可用的私钥", context, keyKey, tls.keyFile);
    const bool matches = X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    if (!matches) {
      return base::Errorf("%s: %s=%s,%s=%s. 私钥与证书不匹配", context, certKey, tls.certFile, keyKey, tls.keyFile);
    }
  }
  if (!tls.serverName.empty()) args.SetSslTargetNameOverride(tls.serverName);
  creds = grpc::SslCredentials(opts);
  if (!creds) return base::Errorf("%s: 无法建立TLS凭据", context);
  return nullptr;
}

}  // namespace rpc
