/*
 * Checks the TLS settings of a broker link, watches handshakes made through an SSL_CTX, and can
 * run a handshake of its own to learn why one fails. Attach stores the watch in the context, where
 * static OpenSSL callbacks find it again and note the first failure, which Reason returns under
 * the lock. ProbeHandshake ties this together: it builds a context, attaches a watch, dials,
 * connects and turns the outcome into text.
 */
#include "sdk/conn/mq/tls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/fmt.h"
#include "logger/logger.h"

namespace mq {
namespace {

// How long the probe waits after its handshake for a broker's late alert.
constexpr auto kLateAlertWait = std::chrono::milliseconds(1000);

bool IsIP(const std::string& name) {
  in6_addr a;
  return inet_pton(AF_INET, name.c_str(), &a) == 1 || inet_pton(AF_INET6, name.c_str(), &a) == 1;
}

base::Error Readable(std::string_view key, std::string_view field, const std::string& path) {
  // An empty path is an unset setting, not an error.
  if (path.empty()) return nullptr;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Errorf("%s.tls.%s: 无法读取%s: %s", key, field, path, std::strerror(errno));
  std::fclose(f);
  return nullptr;
}

// The last OpenSSL error of this thread, as its reason text.
std::string LastSSLError() {
  // Peeking leaves the entry queued, so ProbeHandshake clears the queue itself, before and after
  // its work.
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return "";
  const char* r = ERR_reason_error_string(e);
  return r != nullptr ? r : base::Sprintf("OpenSSL error %d", static_cast<int>(ERR_GET_REASON(e)));
}

// A loopback or remote TCP connection with send and receive timeouts; -1
// when it cannot be made.
int Dial(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // 2500 ms becomes 2 s and 500000 us. A zero timeval would mean no timeout at all.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  // A failed connect sets fd back to -1, which keeps the loop going to the next address. The
  // timeout applies to each address, so several dead ones add up.
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // also bounds connect
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

base::Error CheckTLSFiles(std::string_view key, const TLSConfig& tls) {
  if (!tls.Enable) return nullptr;
  if (base::Error err = Readable(key, "caFile", tls.CAFile)) return err;
  if (base::Error err = Readable(key, "certFile", tls.CertFile)) return err;
  if (base::Error err = Readable(key, "keyFile", tls.KeyFile)) return err;
  // The reverse, a certificate without a key file, passes: ProbeHandshake then reads the key from
  // the certificate file.
  if (!tls.KeyFile.empty() && tls.CertFile.empty()) return base::Errorf("%s.tls.keyFile: 缺少certFile", key);
  return nullptr;
}

void WarnInsecure(std::string_view link, const std::string& address, const TLSConfig& tls) {
  if (tls.Enable && tls.InsecureSkipVerify) {
    logger::Warnf("%s连接: 地址=%s. tls.insecureSkipVerify=true, 不校验服务端证书和名称, 连接可被冒充", link, address);
  }
}

std::string ExpectedName(const std::string& host, const TLSConfig& tls) {
  return tls.ServerName.empty() ? host : tls.ServerName;
}

// ---------------------------------------------------------------- the watch

void HandshakeWatch::Attach(SSL_CTX* ctx, bool verify, const std::string& name, const std::string& sni) {
  // A name, never an address, goes in the hello.
  sni_ = IsIP(sni) ? "" : sni;
  // The context has one app data slot, so a second watch attached to it would replace this one.
  SSL_CTX_set_app_data(ctx, this);
  SSL_CTX_set_info_callback(ctx, OnInfo);
  // The info callback is already set here, so the server name and the peer's alerts are handled
  // even without verification.
  if (!verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return;
  }
  // Inherited by every connection of the context.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  // OpenSSL matches addresses and host names against different certificate entries, so an address
  // set as a host would not match its IP entry.
  if (IsIP(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    // "*.example.com" can still match, but "mq*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, OnVerify);
}

std::string HandshakeWatch::Reason() {
  base::MutexLock lock(mu_);
  return reason_;
}

void HandshakeWatch::Note(std::string reason) {
  base::MutexLock lock(mu_);
  // The first reason wins, so a later alert cannot hide the certificate verdict. It is not reset,
  // so a watch reused for another handshake still reports the old failure.
  if (reason_.empty()) reason_ = std::move(reason);
}

HandshakeWatch* HandshakeWatch::Of(const SSL* ssl) {
  return static_cast<HandshakeWatch*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

int HandshakeWatch::OnVerify(int ok, X509_STORE_CTX* store) {
  // The verdict is returned unchanged on each path; this callback records and never overrides
  // OpenSSL's decision.
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (HandshakeWatch* w = ssl != nullptr ? Of(ssl) : nullptr) {
    w->Note(base::Sprintf("服务端证书校验失败: %s", X509_verify_cert_error_string(X509_STORE_CTX_get_error(store))));
  }
  return ok;
}

void HandshakeWatch::OnInfo(const SSL* ssl, int where, int ret) {
  HandshakeWatch* w = Of(ssl);
  if (w == nullptr) return;
  // Before the hello is written: the library has set its own name by now.
  if ((where & SSL_CB_HANDSHAKE_START) && !w->sni_.empty()) {
    SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), w->sni_.c_str());
  }
  // ret packs the alert level in the high byte and the description in the low one: 0x0228 is level
  // 2, fatal, and description 40. Requiring SSL_CB_READ skips alerts this side sends, and the
  // level test skips warnings such as close_notify.
  if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ) && (ret >> 8) == SSL3_AL_FATAL) {
    const int desc = ret & 0xff;
    // OpenSSL has no text for TLS 1.3's alert of a missing certificate.
    const char* text = desc == TLS13_AD_CERTIFICATE_REQUIRED ? "certificate required" : SSL_alert_desc_string_long(ret);
    w->Note(base::Sprintf("服务端拒绝握手: %s", text));
  }
}

// ---------------------------------------------------------------- the probe

std::string ProbeHandshake(const std::string& host, int port, const TLSConfig& tls,
                           std::chrono::milliseconds timeout) {
  // Errors left on this thread by earlier calls would otherwise be reported as this probe's
  // reason.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return LastSSLError();
  const bool caLoaded = tls.CAFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                                           : SSL_CTX_load_verify_locations(ctx.get(), tls.CAFile.c_str(), nullptr) == 1;
  if (!caLoaded) return base::Sprintf("无法读取CA证书: %s", LastSSLError());
  if (!tls.CertFile.empty()) {
    const std::string& key = tls.KeyFile.empty() ? tls.CertFile : tls.KeyFile;
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return base::Sprintf("无法读取客户端证书或私钥: %s", LastSSLError());
    }
  }
  const std::string name = ExpectedName(host, tls);
  // Declared before ssl, so the watch outlives the connection whose callbacks use its raw pointer.
  HandshakeWatch watch;
  watch.Attach(ctx.get(), !tls.InsecureSkipVerify, name, name);

  const int fd = Dial(host, port, timeout);
  // An empty result therefore also covers a failed lookup or connect and does not prove that a
  // handshake succeeded.
  if (fd < 0) return "";  // not a matter of TLS
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  std::string reason;
  if (SSL_connect(ssl.get()) != 1) {
    // The watch knows the verdict or the peer's alert, which says more than OpenSSL's general
    // error, so it is asked first.
    reason = watch.Reason();
    if (reason.empty()) reason = LastSSLError();
    if (reason.empty()) reason = "服务端关闭了连接";
  } else {
    // A broker that wanted a certificate it did not get says so now; one
    // that is content waits for the client to speak first.
    pollfd p{fd, POLLIN, 0};
    // Silence makes poll return 0 and leaves the reason empty, so a successful probe of a quiet
    // broker takes this extra second.
    if (poll(&p, 1, static_cast<int>(kLateAlertWait.count())) > 0) {
      char byte;
      // OpenSSL handles an alert only while reading. The data may also be just session tickets;
      // the read then waits on until the socket timeout, which leaves no reason.
      if (SSL_read(ssl.get(), &byte, 1) <= 0) {
        reason = watch.Reason();
        if (reason.empty()) reason = LastSSLError();
      }
    }
  }
  // SSL_set_fd does not hand over ownership of the socket, so it is closed separately, after the
  // SSL object is gone.
  ssl.reset();
  close(fd);
  ERR_clear_error();
  return reason;
}

}  // namespace mq
