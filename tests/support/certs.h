// Certificates for the tests of TLS links, made with the openssl command in
// the scratch directory once per test binary: a CA, a server certificate it
// signed for localhost and 127.0.0.1, a client certificate it signed, and an
// unrelated CA that signed neither.
#pragma once

#include <string>

namespace testsupport {

// Paths of PEM files; the keys are unencrypted.
struct Certs {
  std::string ca, caKey;
  std::string serverCert, serverKey;  // subjectAltName DNS:localhost, IP:127.0.0.1
  std::string clientCert, clientKey;  // CN gbt-client
  std::string otherCa;
};

// Made on the first call (a failure fails the calling test and leaves
// paths to files that do not exist).
const Certs& TestCerts();

}  // namespace testsupport
