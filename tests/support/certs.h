// Certificates for the tests of TLS links, made with the openssl command in
// the scratch directory once per test binary: a CA, a server certificate it
// signed for localhost and 127.0.0.1, a client certificate it signed, a
// server certificate it signed for another name only, and an unrelated CA
// that signed none of them.
#pragma once

#include <string>

namespace testsupport {

// Paths of PEM files; the keys are unencrypted.
struct Certs {
  std::string ca, caKey;
  std::string serverCert, serverKey;  // subjectAltName DNS:localhost, IP:127.0.0.1
  std::string clientCert, clientKey;  // CN kClientName
  std::string otherCa;
  std::string namedCert, namedKey;  // signed by ca for kOtherName only
  // Why they could not be made ("" when they were).
  std::string error;

  static constexpr const char* kClientName = "gbt-client";
  static constexpr const char* kOtherName = "gateway.gbt26875.test";

  static const Certs& Shared();
};

// Made on the first call (a failure fails the calling test and leaves
// paths to files that do not exist).
const Certs& TestCerts();

}  // namespace testsupport
