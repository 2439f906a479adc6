// Certificates for the TLS tests of the gateway link, made with the openssl
// tool in the test binary's scratch directory: a CA, a server certificate
// for localhost and 127.0.0.1 and a client certificate it signed, a server
// certificate it signed for another name only, and a CA that signed none of
// them. All paths are of PEM files.
#pragma once

#include <string>

namespace gwtest {

struct Certs {
  std::string ca;
  std::string serverCert;  // DNS localhost, IP 127.0.0.1
  std::string serverKey;
  std::string clientCert;  // CN kClientName
  std::string clientKey;
  std::string otherCa;
  std::string namedCert;  // DNS kOtherName only
  std::string namedKey;
  // Why they could not be made ("" when they were).
  std::string error;

  // Made on first use, once per test binary.
  static const Certs& Shared();

  static constexpr const char* kClientName = "gbt26875d-test";
  static constexpr const char* kOtherName = "gateway.gbt26875.test";
};

}  // namespace gwtest
