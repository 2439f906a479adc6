/*
 * Makes a throwaway set of CAs, keys and certificates with the openssl tool and hands out their
 * paths. Shared() runs Make() once, on first use, and later callers get the same set. Make()
 * creates the CAs first, because each leaf is signed with ca.pem and ca.key from the same
 * directory. A failed step does not throw: its message ends up in the error field, which a test
 * must check before it relies on the paths.
 */
#include "tests/gateway/certs.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/servers.h"

namespace gwtest {

namespace {

using namespace std::chrono_literals;

// Runs the openssl tool; what went wrong, or "".
std::string OpenSSL(const std::string& dir, const std::string& step, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::Proc p(dir, "openssl-" + step, argv);
  const std::optional<int> status = p.WaitExit(30s);
  // An exit that does not come within 30s leaves status empty, which is unequal to 0 and so counts
  // as a failure.
  if (status == 0) return "";
  // args[0] is the openssl subcommand, so args must not be empty.
  return "openssl " + args[0] + " (" + step + ") failed: " + p.Err();
}

// A fresh P-256 key: quick to make, and every TLS stack here takes it.
std::vector<std::string> NewKey(const std::string& keyFile) {
  // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyFile};
}

// With -x509 the request is self-signed at once, so a CA takes one run where MakeLeaf takes two.
std::string MakeCA(const std::string& dir, const std::string& name, const std::string& cn) {
  std::vector<std::string> args{"req", "-x509", "-days", "3", "-subj", "/CN=" + cn, "-out", dir + "/" + name + ".pem"};
  for (std::string& a : NewKey(dir + "/" + name + ".key")) args.push_back(std::move(a));
  return OpenSSL(dir, name, args);
}

// A certificate `name`.pem (key `name`.key) that ca.pem signs, with these
// extensions.
std::string MakeLeaf(const std::string& dir, const std::string& name, const std::string& cn, int serial,
                     const std::string& extensions) {
  const std::string base = dir + "/" + name;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(base + ".ext") << "basicConstraints=CA:FALSE\n" << extensions;
  std::vector<std::string> req{"req", "-new", "-subj", "/CN=" + cn, "-out", base + ".csr"};
  for (std::string& a : NewKey(base + ".key")) req.push_back(std::move(a));
  // Without the request the signing would fail too, and its message would hide the real cause.
  if (std::string err = OpenSSL(dir, name + "-req", req); !err.empty()) return err;
  return OpenSSL(dir, name,
                 {"x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
                  "-set_serial", std::to_string(serial), "-days", "3", "-extfile", base + ".ext", "-out",
                  base + ".pem"});
}

Certs Make() {
  Certs c;
  const std::string dir = testsupport::TempDir() + "/gateway-certs";
  std::filesystem::create_directories(dir);
  // A braced list is evaluated from left to right, so the CA exists before the first leaf needs
  // it. The leaves take serials 1, 2 and 3, since one CA must not issue the same serial twice.
  const std::string steps[] = {
      MakeCA(dir, "ca", "gbt26875 test CA"),
      MakeCA(dir, "other-ca", "unrelated test CA"),
      MakeLeaf(dir, "server", "localhost", 1,
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"),
      MakeLeaf(dir, "client", Certs::kClientName, 2, "extendedKeyUsage=clientAuth\n"),
      MakeLeaf(dir, "named", Certs::kOtherName, 3,
               std::string("subjectAltName=DNS:") + Certs::kOtherName + "\nextendedKeyUsage=serverAuth\n"),
  };
  for (const std::string& err : steps) {
    // Keeps the first error only: if the CA fails, the leaves fail after it and say less about the
    // cause.
    if (!err.empty() && c.error.empty()) c.error = err;
  }
  c.ca = dir + "/ca.pem";
  c.otherCa = dir + "/other-ca.pem";
  c.serverCert = dir + "/server.pem";
  c.serverKey = dir + "/server.key";
  c.clientCert = dir + "/client.pem";
  c.clientKey = dir + "/client.key";
  c.namedCert = dir + "/named.pem";
  c.namedKey = dir + "/named.key";
  return c;
}

}  // namespace

const Certs& Certs::Shared() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const Certs certs = Make();
  return certs;
}

}  // namespace gwtest
