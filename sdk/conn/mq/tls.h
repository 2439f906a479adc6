// TLS of the broker links: what the three publishers share around their
// libraries' own OpenSSL support. The libraries do the handshakes; this
// checks the settings before, says at start when the broker goes unchecked,
// and finds out why a handshake failed when a library only says that it did.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "sdk/conn/mq/mq.h"

namespace mq {

// `link` names the link in records and errors ("MQTT", "AMQP", "kafka");
// `address` is the broker's.

// The files the settings name can be read, and a key comes with a
// certificate; else an error naming the setting ("mq.<key>.tls.caFile").
base::Error CheckTLSFiles(std::string_view key, const TLSConfig& tls);
// With insecureSkipVerify on, one warning at start.
void WarnInsecure(std::string_view link, const std::string& address, const TLSConfig& tls);
// The name the broker's certificate must carry: `ServerName`, else `host`.
std::string ExpectedName(const std::string& host, const TLSConfig& tls);

// Checks the peer of every handshake of one SSL_CTX against a CA and a
// name, sends `sni` as the server name, and keeps why a handshake failed:
// the certificate check's verdict or the alert the peer sent. Must outlive
// the SSL_CTX's connections.
class HandshakeWatch {
 public:
  // `verify` false: the peer is not checked at all (insecureSkipVerify).
  // `name`: a host name or an IP address the certificate must match.
  // `sni`: overrides the server name the library sends ("" or an IP
  // address leaves it).
  void Attach(SSL_CTX* ctx, bool verify, const std::string& name, const std::string& sni);
  // "" when nothing failed.
  std::string Reason();

 private:
  static int OnVerify(int ok, X509_STORE_CTX* store);
  static void OnInfo(const SSL* ssl, int where, int ret);
  static HandshakeWatch* Of(const SSL* ssl);
  void Note(std::string reason);

  std::string sni_;
  base::Mutex mu_;
  std::string reason_ GUARDED_BY(mu_);
};

// A handshake of its own to host:port with the settings of `tls` (a
// certificate shown when one is configured, the broker checked against the
// CA and ExpectedName), for a library that does not say why its own failed.
// The reason, or "" when this one succeeds within `timeout`. After the
// handshake it waits a moment for the alert of a broker that wanted a
// client certificate (TLS 1.3 tells that only then).
std::string ProbeHandshake(const std::string& host, int port, const TLSConfig& tls,
                           std::chrono::milliseconds timeout);

}  // namespace mq
